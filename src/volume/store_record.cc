// The volume record's form in the cluster store: its key, its value (the
// record's JSON form) and the key match of a listing.
#include <string_view>

#include "configs/config.h"
#include "core/fmt.h"
#include "volume/options.h"
#include "volume/volume.h"

namespace volume {

namespace {

constexpr std::string_view kKeyHead = "volume";
constexpr std::string_view kKeyTail = "value";

}  // namespace

std::vector<std::string> Volume::Key() const {
  return {std::string(kKeyHead), Namespace, VolumeName, NodeName, std::string(kKeyTail)};
}

std::vector<std::string> Volume::KeyPrefix() const { return {std::string(kKeyHead), Namespace, VolumeName, NodeName}; }

// Five parts that the pattern "volume/.*/.*/.*/value" matches somewhere: with
// exactly four "/" the match must use all of them, so the first part ends in
// "volume", the last begins with "value", and the three between hold no line
// break ("." stops at one).
bool Volume::MatchKey(const std::string& key) const {
  std::vector<std::string_view> parts;
  std::string_view rest = key;
  while (true) {
    std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() != 5) return false;
  if (!parts[0].ends_with(kKeyHead) || !parts[4].starts_with(kKeyTail)) return false;
  for (int i = 1; i <= 3; ++i) {
    if (parts[i].find('\n') != std::string_view::npos) return false;
  }
  return true;
}

void Volume::SetIndex(uint64_t index) {
  DBIndex = index;
  DBExists = true;
}

core::Error Volume::SetValue(const std::string& value) { return core::json::Unmarshal(value, *this); }

std::string Volume::Value() const { return core::json::Marshal(*this); }

core::Error Volume::CheckRecordFits() const {
  auto config = configs::GConfig();
  std::string store = config ? config->GetDomain() : std::string();
  return datastore::CheckRecordSize(datastore::FullKey(store, Key()), Value().size(), kRecordGrowth);
}

core::Error CheckCreateFits(const std::string& ns, const std::string& name, const Options& opts) {
  VolumePtr v = NewVolume(name, "", "", ns);
  v->Description = OptionValue(opts, kOptDesc);
  if (auto it = opts.find(kOptMetaData); it != opts.end()) {
    if (auto metadata = ParseMetaData(it->second); metadata.ok()) v->MetaData = std::move(*metadata);
  }
  v->MountMode = MountModeOf(opts);
  v->VolumePool = OptionValue(opts, kOptVolumeType);
  return v->CheckRecordFits();
}

std::string Volume::GoString() const { return core::Sprintf("%#v", this); }

datastore::KVObjectPtr Volume::New() const { return NewVolume("", "", "", ""); }

}  // namespace volume
