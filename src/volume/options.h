// The volume option keys that the volume engine reads, and the pure checks
// that turn option values into record fields. Free functions without state;
// the record calls them from Create, UpdateVolume, Mount and Umount.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/error.h"
#include "volume/driver.h"

namespace volume {

// Option keys.
inline constexpr const char* kOptType = "type";                // the volume's kind
inline constexpr const char* kOptSize = "size";                // a size text
inline constexpr const char* kOptDesc = "desc";                // free description
inline constexpr const char* kOptMetaData = "MetaData";        // a JSON object of texts
inline constexpr const char* kOptMultiAttach = "multiattach";  // "yes" or "no"
inline constexpr const char* kOptMountMode = "mountmode";      // mount options
inline constexpr const char* kOptVolumeType = "volume-type";   // the resource pool's name
inline constexpr const char* kOptTag = "tag";                  // an LVM tag text
inline constexpr const char* kOptDriverName = "driver-name";   // a backend name
inline constexpr const char* kOptFsType = "fstype";            // "ext3" or "ext4"
inline constexpr const char* kOptMountPoint = "mountpoint";    // an absolute path

// The kinds of volume.
inline constexpr const char* kTypeFilesystem = "filesystem";
inline constexpr const char* kTypeBlockDevice = "blockdevice";
inline constexpr const char* kTypeRawBlock = "rawblock";

// The backend of the LVM local storage.
inline constexpr const char* kBackendLocalStorage = "ls_driver";

// Controls of VolumeCtrl.
inline constexpr const char* kActionExtendVolume = "extend-volume";
inline constexpr const char* kActionUpdateTag = "update-tag";

// The option's value, or "" when it is absent.
std::string OptionValue(const Options& opts, const std::string& key);

// The kind named by "type"; "volume type <kind> not support" for an absent
// value or one that is not a kind of volume.
core::Result<std::string> VolumeKindOf(const Options& opts);

// Whether a volume of the kind may be attached on several nodes: true for a
// "filesystem" volume unless "multiattach" says otherwise ("yes" or "no";
// anything else fails with "multi attach value can be yes or no, not <v>").
core::Result<bool> MultiAttachOf(const std::string& kind, const Options& opts);

// The mount options text: "rw" without "mountmode", the value when it holds
// "rw" anywhere, else "rw," and the value.
std::string MountModeOf(const Options& opts);

// A JSON object whose values are texts, as a map; the JSON reader's error
// otherwise.
core::Result<std::map<std::string, std::string>> ParseMetaData(const std::string& text);
// The JSON text of a metadata map (keys in ascending order; {} when empty).
std::string MetaDataText(const std::map<std::string, std::string>& metadata);

// A "tag" option that a caller gives for a volume is accepted only when it is
// a volume tag describing that very volume: its namespace, its name and its
// logical volume (the UUID). A tag of another volume would make a later node
// restore rebuild the other volume's record from this volume's storage.
core::Error CheckTagOption(const std::string& tag, const std::string& ns, const std::string& name,
                           const std::string& uuid);

// The whole number before a trailing "GB" of a size text; 1 when nothing
// remains before it; 0 when the rest is not a decimal number.
int64_t SizeInGB(const std::string& size);

}  // namespace volume
