// The volume tag: the description of a volume that the LVM backend keeps in a
// tag of the volume's logical volume, so that a node can find and rebuild its
// volumes from LVM alone.
//
// Tag text: "QUARN" "." standard Base64 (with padding) of the JSON text of a
// TagInfo.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace volume {

// The longest tag the LVM backend puts on a logical volume, in bytes.
inline constexpr std::size_t kTagLengthLimit = 4000;

struct TagInfo {
  std::string Name;
  std::string Namespace;
  std::string VolumeType;  // the resource pool, not the kind of volume
  std::string FsType;
  std::string Size;
  std::string LvName;
  std::string MountMode;
  // Absent (null) and empty ({}) are told apart, as the volume record needs.
  std::optional<std::map<std::string, std::string>> MetaData;

  // The tag text of this record.
  core::Result<std::string> genVolumeTag() const;

  friend bool operator==(const TagInfo&, const TagInfo&) = default;

  QUARN_RECORD(TagInfo, "volume.TagInfo", QUARN_FIELD(Name, "Name"), QUARN_FIELD(Namespace, "Namespace"),
               QUARN_FIELD(VolumeType, "VolumeType"), QUARN_FIELD(FsType, "FsType"), QUARN_FIELD(Size, "Size"),
               QUARN_FIELD(LvName, "LvName"), QUARN_FIELD(MountMode, "MountMode"), QUARN_FIELD(MetaData, "MetaData"));
};

// True when splitting the text at every "." gives exactly two parts, the
// first being "QUARN". Nothing else is checked.
bool CheckVolumeTagValid(std::string_view tag);

// Decodes a volume tag; the Base64 and JSON decoders' errors come back
// unchanged.
core::Result<TagInfo> ParseVolumeTag(std::string_view tag);

// Standard Base64 with padding, and its decoder with Go's error texts
// ("illegal base64 data at input byte N").
std::string Base64StdEncode(std::string_view data);
core::Result<std::string> Base64StdDecode(std::string_view text);

}  // namespace volume
