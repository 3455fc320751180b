/*
 * Builds, checks and takes apart the dot-separated tag text, and checks pool names. Parsing runs
 * the validity check first, which guarantees the parts it then picks out by position.
 */
#include "pkg/clustermanager/pool_tag.h"

#include "core/strings.h"

namespace clustermanager {

namespace {

constexpr char kTagHead[] = "QUARN";

bool IsBoolText(const std::string& s) { return s == "true" || s == "false"; }

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

core::Result<std::string> GenResourcePoolTag(const std::string& name, const std::string& entrust,
                                             const std::string& stripe, const std::string& extra,
                                             const std::vector<std::string>& devices) {
  // Three devices with stripe "true" give 3; the same devices with "false", or with "TRUE", give
  // 0.
  std::size_t count = (!devices.empty() && stripe == "true") ? devices.size() : 0;
  return std::string(kTagHead) + "." + name + "." + entrust + "." + stripe + "." + std::to_string(count) + "." + extra;
}

bool CheckResourcePoolTagValid(const std::string& tag) {
  auto parts = core::Split(tag, ".");
  // More than four parts means that parts[4] exists, which ParseResourcePoolTag relies on.
  return parts.size() > 4 && parts[0] == kTagHead && IsBoolText(parts[2]) && IsBoolText(parts[3]);
}

PoolTagInfo ParseResourcePoolTag(const std::string& tag) {
  if (!CheckResourcePoolTagValid(tag)) return {};
  auto parts = core::Split(tag, ".");
  PoolTagInfo info{parts[1], parts[2], parts[3], parts[4], ""};
  if (parts.size() == 6) info.Extra = parts[5];
  return info;
}

bool CheckPoolNameValid(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  // "A" to "z" holds the lower-case letters too
  if (name[0] < 'A' || name[0] > 'z') return false;
  // Digits are accepted from the second character on: "a1" passes and "1a" fails. The empty name
  // was refused above, so name[0] could be read.
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (!IsWordChar(name[i])) return false;
  }
  return true;
}

}  // namespace clustermanager
