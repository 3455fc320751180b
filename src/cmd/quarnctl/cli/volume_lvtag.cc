// The LV-tag fallback of "volume setup": a volume that the daemon does not
// know may still have its logical volume on the node, described by its tag.
#include <optional>

#include "cmd/quarnctl/cli/volume_commands.h"
#include "pkg/backends/localstorage/lvm_query.h"
#include "volume/tag.h"

namespace cli {

std::optional<volume::TagInfo> getLvWithVolume(const std::string& volume_name) {
  std::map<std::string, std::string> tags = localstorage::LvmQueryLvTag();
  for (const auto& [lv, tag] : tags) {
    if (!volume::CheckVolumeTagValid(tag)) continue;
    auto info = volume::ParseVolumeTag(tag);
    if (!info.ok()) continue;
    if (info->Name == volume_name) return *info;
  }
  return std::nullopt;
}

std::optional<utils::Metadata> lvTagMetadata(const std::string& volume_name) {
  std::optional<volume::TagInfo> info = getLvWithVolume(volume_name);
  if (!info) return std::nullopt;
  return info->MetaData.value_or(utils::Metadata{});
}

}  // namespace cli
