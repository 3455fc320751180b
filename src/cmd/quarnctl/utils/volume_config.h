// The volume configuration that the platform asks for, the metadata keys the
// tool keeps in the daemon's volume record, and the names and texts derived
// from them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace utils {

// One requested volume.
struct UserConfig {
  std::string Name;
  std::string Size;
  std::string FsType;
  std::string VolumeType;
  std::string ContainerPath;
  std::string Mode;
  std::string DeletePolicy;
  std::string MountMode;
  std::string Model;

  QUARN_RECORD(UserConfig, "utils.UserConfig", QUARN_FIELD(Name, "name"), QUARN_FIELD(Size, "size"),
               QUARN_FIELD(FsType, "fsType"), QUARN_FIELD(VolumeType, "volumeType"),
               QUARN_FIELD(ContainerPath, "containerPath"), QUARN_FIELD(Mode, "mode"),
               QUARN_FIELD(DeletePolicy, "deletePolicy"), QUARN_FIELD(MountMode, "mountMode"),
               QUARN_FIELD(Model, "model"));
};

// Keys of the volume metadata written by the tool.
inline constexpr char kMetaInstanceID[] = "instance-id";
inline constexpr char kMetaUserConfig[] = "user-config";
inline constexpr char kMetaVMID[] = "vmid";
inline constexpr char kMetaHostname[] = "hostname";
inline constexpr char kMetaMountpoint[] = "mountpoint";
inline constexpr char kMetaLockfile[] = "lockfile";
inline constexpr char kMetaStatus[] = "status";

inline constexpr char kVolumeModeShared[] = "shared";
inline constexpr char kVolumeModePrivate[] = "private";
inline constexpr char kDeletePolicyDelete[] = "delete";
inline constexpr char kDeletePolicyRetain[] = "retain";
inline constexpr char kVolumeStatusDelete[] = "delete";
inline constexpr char kVolumeStatusRetain[] = "retain";
inline constexpr char kDefaultVolumeNamespace[] = "mirot";
inline constexpr char kBackendBlockDevice[] = "blockdevice";

using Metadata = std::map<std::string, std::string>;

// The 40 lower-case hexadecimal digits of the SHA-1 of the volume name; it
// names both the volume's lock file and its mount directory.
std::string VolumeFileName(std::string_view volume_name);

// "mirot-<name>-<node>" for a shared volume, otherwise
// "mirot-<name>-<instance>-<node>".
std::string GenerateVolumeName(std::string_view cfg_name, std::string_view instance_id, std::string_view mode,
                               std::string_view node_name);

// The JSON text of a list of instance ids; an empty list is "[]".
std::string EncodeInstanceIDs(const std::vector<std::string>& ids);
// Reads the JSON text of a list of instance ids.
core::Error DecodeInstanceIDs(std::string_view text, std::vector<std::string>& ids);
bool ContainsID(const std::vector<std::string>& ids, std::string_view id);

// The compact JSON text of a configuration.
std::string EncodeUserConfig(const UserConfig& cfg);
core::Error DecodeUserConfig(std::string_view text, UserConfig& cfg);

// The compact JSON text of a metadata map (keys sorted).
std::string EncodeMetadata(const Metadata& meta);

// Whether a mount path that comes from outside (the daemon's stored metadata,
// an LV tag) may stand for the volume's mount path: absolute, clean, and its
// last element is the volume's own SHA-1 name.
bool AcceptableStoredMountPath(std::string_view path, std::string_view volume_name);

}  // namespace utils
