// What one write of the cluster store can carry: the full keys of records
// and the size check against etcd's request limit.
#include "core/fmt.h"
#include "core/strings.h"
#include "pkg/datastore/datastore.h"

namespace datastore {

std::string FullKey(const std::string& name, const std::vector<std::string>& elems) {
  std::vector<std::string> all = {"quarn", "1.0", name};
  all.insert(all.end(), elems.begin(), elems.end());
  // Appended rather than "/" + Join(...): GCC 12 at -O3 warns falsely
  // (-Werror=restrict) on a literal prepended to a temporary.
  std::string key = "/";
  key += core::Join(all, "/");
  return key;
}

core::Error CheckRecordSize(const std::string& full_key, std::size_t value_size, std::size_t room) {
  uint64_t write = 2 * full_key.size() + value_size + kRequestOverhead;
  if (write + room <= kMaxRequestBytes) return {};
  std::string text =
      core::Sprintf("the record %s is too large for the cluster store: %d bytes to write", core::Clip(full_key), write);
  if (room > 0) text += core::Sprintf(" and %d kept for its growth", static_cast<uint64_t>(room));
  text += core::Sprintf(", at most %d", static_cast<uint64_t>(kMaxRequestBytes));
  return core::Error::New(std::move(text), core::ErrorKind::kInvalid);
}

}  // namespace datastore
