/*
 * Turns a requested volume's fields into the strings kept or used for it: its name, the SHA-1 name
 * derived from that, and JSON texts for configurations, metadata and instance ids. The functions
 * share no state. The stored-path check compares against the same SHA-1 name, so a change to
 * VolumeFileName also changes which stored paths are accepted.
 */
#include "cmd/quarnctl/utils/volume_config.h"

#include <optional>

#include "core/fmt.h"
#include "core/path.h"
#include "util/sha1.h"

namespace utils {

std::string VolumeFileName(std::string_view volume_name) { return util::Sha1Hex(volume_name); }

std::string GenerateVolumeName(std::string_view cfg_name, std::string_view instance_id, std::string_view mode,
                               std::string_view node_name) {
  // Leaving the instance id out gives instances on one node a common name: data on n1 becomes
  // mirot-data-n1.
  if (mode == kVolumeModeShared) return core::Sprintf("mirot-%s-%s", cfg_name, node_name);
  return core::Sprintf("mirot-%s-%s-%s", cfg_name, instance_id, node_name);
}

std::string EncodeInstanceIDs(const std::vector<std::string>& ids) {
  return core::json::Marshal(std::optional<std::vector<std::string>>(ids));
}

core::Error DecodeInstanceIDs(std::string_view text, std::vector<std::string>& ids) {
  return core::json::Unmarshal(text, ids);
}

bool ContainsID(const std::vector<std::string>& ids, std::string_view id) {
  for (const auto& i : ids) {
    if (i == id) return true;
  }
  return false;
}

std::string EncodeUserConfig(const UserConfig& cfg) { return core::json::Marshal(cfg); }

core::Error DecodeUserConfig(std::string_view text, UserConfig& cfg) { return core::json::Unmarshal(text, cfg); }

std::string EncodeMetadata(const Metadata& meta) { return core::json::Marshal(std::optional<Metadata>(meta)); }

bool AcceptableStoredMountPath(std::string_view path, std::string_view volume_name) {
  if (path.empty() || !core::path::IsAbs(path)) return false;
  // Comparing instead of cleaning refuses a path such as /a/../b outright.
  if (core::path::Clean(path) != path) return false;
  return core::path::Base(path) == VolumeFileName(volume_name);
}

}  // namespace utils
