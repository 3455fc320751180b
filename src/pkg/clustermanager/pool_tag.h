// The volume-group tag that marks a volume group as a pool of the service,
// "QUARN.<name>.<entrust>.<stripe>.<stripe count>.<extra>", and the check of
// pool names. Pure functions.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace clustermanager {

// A parsed volume-group tag.
struct PoolTagInfo {
  std::string Name;
  std::string Entrust;
  std::string Stripe;
  std::string StripeNum;
  std::string Extra;
};

// The tag of a pool. The stripe count is the number of devices when stripe
// is "true" and devices is not empty, otherwise 0. Never fails.
core::Result<std::string> GenResourcePoolTag(const std::string& name, const std::string& entrust,
                                             const std::string& stripe, const std::string& extra,
                                             const std::vector<std::string>& devices);
// Valid: more than four parts separated by ".", the first "QUARN", the third
// and the fourth each "true" or "false".
bool CheckResourcePoolTagValid(const std::string& tag);
// The parts of a valid tag (Extra only when the tag has exactly six parts);
// empty texts for an invalid one.
PoolTagInfo ParseResourcePoolTag(const std::string& tag);

// A pool name: a first character from "a" to "z" or from "A" to "z" in ASCII
// order, then up to 63 ASCII letters, digits or underscores.
bool CheckPoolNameValid(const std::string& name);

}  // namespace clustermanager
