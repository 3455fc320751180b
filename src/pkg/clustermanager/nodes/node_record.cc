/*
 * Matches listed store keys against node records and renders keys and records as text.
 */
#include "pkg/clustermanager/nodes/node_record.h"

#include "core/fmt.h"
#include "core/strings.h"

namespace nodes {

bool NodeRecord::MatchKey(const std::string& key) const {
  // "node/n1/value" matches; "node/n1/alive" and "node//value" do not, so liveness keys are not
  // taken for records.
  std::vector<std::string> parts = core::Split(key, "/");
  return parts.size() == 3 && parts[0] == kNodeRoot && !parts[1].empty() && parts[2] == "value";
}

std::string NodeRecord::GoString() const { return core::Sprintf("%#v", this); }
std::string NodeAlive::GoString() const { return core::Sprintf("%#v", this); }

std::string RelKey(const datastore::KVObject& obj) { return core::Join(obj.Key(), "/"); }

}  // namespace nodes
