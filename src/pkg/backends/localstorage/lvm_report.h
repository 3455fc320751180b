// The pure parsers of the backend's LVM reports (name-prefixed vgs/lvs
// reports, "pvscan -u", two-word lsblk and lvs lines, size answers) and the
// records they give. No command runs here; the queries (lvm_query.h) and the
// command layer (lvm_command.h) feed them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace localstorage {

// One line of a name-prefixed report: report key (LVM2_VG_NAME, ...) to value;
// a later key of the same name replaces the earlier value. Kept compact (the
// line's text and the places of its pairs), as a node may list thousands of
// LVs with a hundred keys each.
class ReportRecord {
 public:
  ReportRecord() = default;
  ReportRecord(std::initializer_list<std::pair<std::string, std::string>> pairs);

  // The value of key, none when the record has no such key.
  std::optional<std::string_view> find(std::string_view key) const;
  // The value of key; throws std::out_of_range when absent.
  std::string_view at(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key).has_value(); }
  // Number of distinct keys.
  size_t size() const;
  bool empty() const { return spans_.empty(); }
  std::map<std::string, std::string> ToMap() const;

  void Reserve(size_t bytes, size_t pairs);
  // Appends one pair (key and value are copied).
  void Add(std::string_view key, std::string_view value);

  friend bool operator==(const ReportRecord& a, const ReportRecord& b) { return a.ToMap() == b.ToMap(); }
  friend void PrintTo(const ReportRecord& r, std::ostream* os);

 private:
  struct Span {
    uint32_t key, key_len, value, value_len;
  };
  std::string text_;
  std::vector<Span> spans_;
};

struct LVMVolumeGroup {
  std::string Name;  // LVM2_VG_NAME
  std::string Tag;   // LVM2_VG_TAGS, several joined by ","
  QUARN_RECORD(LVMVolumeGroup, "localstorage.LVMVolumeGroup", QUARN_FIELD(Name, "Name"), QUARN_FIELD(Tag, "Tag"));
};

struct LVMPhysicalVolume {
  std::string Name;    // LVM2_PV_NAME: device path
  std::string Group;   // LVM2_VG_NAME
  std::string Device;  // same as Name
  std::string UUID;    // LVM2_PV_UUID
  QUARN_RECORD(LVMPhysicalVolume, "localstorage.LVMPhysicalVolume", QUARN_FIELD(Name, "Name"),
               QUARN_FIELD(Group, "Group"), QUARN_FIELD(Device, "Device"), QUARN_FIELD(UUID, "UUID"));
};

struct LVMLogicalVolume {
  std::string Name;                      // LVM2_LV_NAME
  std::string Group;                     // LVM2_VG_NAME
  std::string DevicePath;                // LVM2_LV_DM_PATH
  std::string Size;                      // LVM2_LV_SIZE; after a query whole MiB followed by "MB"
  std::string Tag;                       // LVM2_LV_TAGS
  std::string LvPath;                    // LVM2_LV_PATH
  std::string FsType;                    // from lsblk, "" when none
  std::vector<std::string> MountPoints;  // mount paths of DevicePath, in table order
  QUARN_RECORD(LVMLogicalVolume, "localstorage.LVMLogicalVolume", QUARN_FIELD(Name, "Name"),
               QUARN_FIELD(Group, "Group"), QUARN_FIELD(DevicePath, "DevicePath"), QUARN_FIELD(Size, "Size"),
               QUARN_FIELD(Tag, "Tag"), QUARN_FIELD(LvPath, "LvPath"), QUARN_FIELD(FsType, "FsType"),
               QUARN_FIELD(MountPoints, "MountPoints"));
};

struct LVMVolumeGroupTopology {
  // Shared with every reader of the cache; the node restore rewrites its Tag.
  std::shared_ptr<LVMVolumeGroup> Vg;
  std::map<std::string, LVMPhysicalVolume> Pvs;  // by device path
  std::map<std::string, LVMLogicalVolume> Lvs;   // by LV name
};

using Topology = std::map<std::string, LVMVolumeGroupTopology>;

// The report parser of the name-prefixed queries.
std::vector<ReportRecord> ParseNamePrefixedReport(std::string_view out);

// Report records copied into topology records by report key.
LVMVolumeGroup VolumeGroupFromReport(const ReportRecord& r);
LVMLogicalVolume LogicalVolumeFromReport(const ReportRecord& r);

// The PV parser of "pvscan -u": lines naming a device path that exists as a
// block or character device.
std::map<std::string, LVMPhysicalVolume> ParsePvscanUuid(std::string_view out);
// The LV assembly of the LV query from its four sources.
std::map<std::string, LVMLogicalVolume> AssembleLogicalVolumes(
    const std::vector<ReportRecord>& records, const std::map<std::string, std::string>& fs_types,
    const std::map<std::string, std::vector<std::string>>& mounts, const std::map<std::string, std::string>& tags);
// Lines of exactly two blank-separated words, first word to second (lsblk's
// file-system types, lvs's LV tags).
std::map<std::string, std::string> ParseTwoWordLines(std::string_view out);

// The answer of "lvs <path> -o lv_name --noheading" without its surrounding
// line breaks and blanks, and whether it is one word (one LV).
struct LvNameAnswer {
  std::string text;
  bool one_word = false;
};
LvNameAnswer ParseLvNameAnswer(std::string_view out);
// The tags of "lvs -o lv_tags --noheading <path>": the trimmed answer split
// at ","; none for an empty answer.
std::vector<std::string> ParseLvTags(std::string_view out);

// The first run of decimal digits in text, "" when there is none.
std::string FirstDigits(std::string_view text);

}  // namespace localstorage
