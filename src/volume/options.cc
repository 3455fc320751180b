/*
 * Turns a volume's string options into checked values. The functions share no state, but the kind
 * that VolumeKindOf accepts is the one MultiAttachOf expects, since the attach default depends on
 * it. Rejected kinds, attach values, metadata and tags come back as kInvalid errors, whereas
 * SizeInGB has no error path and answers unreadable text with 0.
 */
#include "volume/options.h"

#include <optional>

#include "core/fmt.h"
#include "core/json.h"
#include "core/strings.h"
#include "volume/tag.h"

namespace volume {

std::string OptionValue(const Options& opts, const std::string& key) {
  auto it = opts.find(key);
  return it == opts.end() ? std::string() : it->second;
}

core::Result<std::string> VolumeKindOf(const Options& opts) {
  std::string kind = OptionValue(opts, kOptType);
  if (kind != kTypeFilesystem && kind != kTypeBlockDevice && kind != kTypeRawBlock) {
    return core::Error::New(core::Sprintf("volume type %s not support", kind), core::ErrorKind::kInvalid);
  }
  return kind;
}

core::Result<bool> MultiAttachOf(const std::string& kind, const Options& opts) {
  // The kind only sets the default; an explicit value wins both ways, so "yes" also applies to a
  // "rawblock" volume.
  bool multi = kind == kTypeFilesystem;
  auto it = opts.find(kOptMultiAttach);
  if (it == opts.end()) return multi;
  if (it->second == "yes") return true;
  if (it->second == "no") return false;
  return core::Error::New(core::Sprintf("multi attach value can be yes or no, not %s", it->second),
                          core::ErrorKind::kInvalid);
}

std::string MountModeOf(const Options& opts) {
  auto it = opts.find(kOptMountMode);
  if (it == opts.end()) return "rw";
  // "noatime" becomes "rw,noatime", while "rw,noatime" is returned unchanged.
  if (it->second.find("rw") != std::string::npos) return it->second;
  return "rw," + it->second;
}

core::Result<std::map<std::string, std::string>> ParseMetaData(const std::string& text) {
  std::map<std::string, std::string> metadata;
  // Whatever kind the JSON reader gave its error, callers see kInvalid.
  if (core::Error err = core::json::Unmarshal(text, metadata)) return err.WithKind(core::ErrorKind::kInvalid);
  return metadata;
}

std::string MetaDataText(const std::map<std::string, std::string>& metadata) {
  return core::json::Marshal(std::optional<std::map<std::string, std::string>>(metadata));
}

core::Error CheckTagOption(const std::string& tag, const std::string& ns, const std::string& name,
                           const std::string& uuid) {
  core::Result<TagInfo> info = ParseVolumeTag(tag);
  if (!info.ok()) {
    return core::Error::New(core::Sprintf("invalid tag of volume %s:%s, %v", ns, name, info.err()),
                            core::ErrorKind::kInvalid);
  }
  if (info->Namespace != ns || info->Name != name || info->LvName != uuid) {
    return core::Error::New(core::Sprintf("invalid tag of volume %s:%s, it describes volume %s:%s on lv %s", ns, name,
                                          info->Namespace, info->Name, info->LvName),
                            core::ErrorKind::kInvalid);
  }
  return core::Error();
}

int64_t SizeInGB(const std::string& size) {
  std::string number = size;
  // The length test keeps size() - 2 from wrapping around on shorter texts. Stripping comes before
  // the empty test, so "GB" and "" both give 1, "10GB" gives 10, and "10G" keeps its suffix and
  // gives 0.
  if (number.size() >= 2 && number.compare(number.size() - 2, 2, "GB") == 0) number.resize(number.size() - 2);
  if (number.empty()) return 1;
  core::Result<long long> n = core::Atoi(number);
  return n.ok() ? static_cast<int64_t>(*n) : 0;
}

}  // namespace volume
