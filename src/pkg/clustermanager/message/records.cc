/*
 * Builds the store keys of a node's message and result records and decides which names may stand
 * in them. Key picks the elements by store type, RelKey joins them, and CheckPlainName turns the
 * verdict of IsPlainNodeName into an error.
 */
#include "pkg/clustermanager/message/records.h"

#include "core/fmt.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace message {

std::vector<std::string> ClusterMessageStore::Key() const {
  if (StoreType == kStoreTypeMessage) return {kMessageRoot, NodeName, "value"};
  if (StoreType == kStoreTypeResult) return {kMessageRoot, NodeName, "result"};
  return {};
}

std::string ClusterMessageStore::RelKey() const {
  std::string key;
  // Elements are joined as they stand: node "n1" with type "result" gives
  // "daemon/message/n1/result", and an empty node name leaves a double slash.
  for (const auto& part : Key()) key += (key.empty() ? "" : "/") + part;
  return key;
}

std::string ClusterMessageStore::GoString() const { return core::Sprintf("%#v", this); }

bool IsPlainNodeName(const std::string& node) {
  if (node.empty() || node.size() > kMaxNodeNameBytes || node == "." || node == "..") return false;
  return node.find('/') == std::string::npos && !core::HasControlChar(node) && core::ValidUtf8(node);
}

core::Error CheckPlainName(std::string_view what, const std::string& name) {
  if (name.empty())
    return core::Error::New(core::Sprintf("%s name must not be empty", what), core::ErrorKind::kInvalid);
  if (!IsPlainNodeName(name)) {
    return core::Error::New(core::Sprintf("invalid %s name %q", what, name), core::ErrorKind::kInvalid);
  }
  return {};
}

}  // namespace message
