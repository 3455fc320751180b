// Reading the node's LVM state: the name-prefixed vgs/lvs reports, the PV
// scan, file-system types from lsblk and mount points from the mount table,
// turned into topology records; the process-wide topology cache of the node
// restore; the LV tag query of "volume setup"; the existence test of one LV.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <memory>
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
  QUARN_RECORD(LVMVolumeGroup, "localstorage.LVMVolumeGroup",
               QUARN_FIELD(Name, "Name"), QUARN_FIELD(Tag, "Tag"));
};

struct LVMPhysicalVolume {
  std::string Name;    // LVM2_PV_NAME: device path
  std::string Group;   // LVM2_VG_NAME
  std::string Device;  // same as Name
  std::string UUID;    // LVM2_PV_UUID
  QUARN_RECORD(LVMPhysicalVolume, "localstorage.LVMPhysicalVolume",
               QUARN_FIELD(Name, "Name"), QUARN_FIELD(Group, "Group"), QUARN_FIELD(Device, "Device"),
               QUARN_FIELD(UUID, "UUID"));
};

struct LVMLogicalVolume {
  std::string Name;        // LVM2_LV_NAME
  std::string Group;       // LVM2_VG_NAME
  std::string DevicePath;  // LVM2_LV_DM_PATH
  std::string Size;        // LVM2_LV_SIZE; after a query whole MiB followed by "MB"
  std::string Tag;         // LVM2_LV_TAGS
  std::string LvPath;      // LVM2_LV_PATH
  std::string FsType;      // from lsblk, "" when none
  std::vector<std::string> MountPoints;  // mount paths of DevicePath, in table order
  QUARN_RECORD(LVMLogicalVolume, "localstorage.LVMLogicalVolume",
               QUARN_FIELD(Name, "Name"), QUARN_FIELD(Group, "Group"), QUARN_FIELD(DevicePath, "DevicePath"),
               QUARN_FIELD(Size, "Size"), QUARN_FIELD(Tag, "Tag"), QUARN_FIELD(LvPath, "LvPath"),
               QUARN_FIELD(FsType, "FsType"), QUARN_FIELD(MountPoints, "MountPoints"));
};

struct LVMVolumeGroupTopology {
  // Shared with every reader of the cache; the node restore rewrites its Tag.
  std::shared_ptr<LVMVolumeGroup> Vg;
  std::map<std::string, LVMPhysicalVolume> Pvs;  // by device path
  std::map<std::string, LVMLogicalVolume> Lvs;   // by LV name
};

using Topology = std::map<std::string, LVMVolumeGroupTopology>;

// Runs "<command> --unquoted --noheadings --nameprefix --units m -o <fields>
// --separator ;" followed by extra and parses its report.
core::Result<std::vector<ReportRecord>> lvmQuery(const std::string& command, const std::string& fields,
                                                 const std::vector<std::string>& extra = {});
// The report parser of lvmQuery.
std::vector<ReportRecord> ParseNamePrefixedReport(std::string_view out);

// Report records copied into topology records by report key.
LVMVolumeGroup VolumeGroupFromReport(const ReportRecord& r);
LVMLogicalVolume LogicalVolumeFromReport(const ReportRecord& r);

core::Result<std::map<std::string, LVMVolumeGroup>> queryVolumeGroups();
core::Result<std::map<std::string, LVMPhysicalVolume>> QueryPhysicalVolumes();
// The PV parser of QueryPhysicalVolumes ("pvscan -u" output).
std::map<std::string, LVMPhysicalVolume> ParsePvscanUuid(std::string_view out);
core::Result<std::map<std::string, LVMLogicalVolume>> QueryLogicalVolumes();
// The LV assembly of QueryLogicalVolumes from its four sources.
std::map<std::string, LVMLogicalVolume> AssembleLogicalVolumes(
    const std::vector<ReportRecord>& records, const std::map<std::string, std::string>& fs_types,
    const std::map<std::string, std::vector<std::string>>& mounts, const std::map<std::string, std::string>& tags);

core::Result<Topology> queryVolumeGroupsTopo();
core::Result<Topology> QueryVolumeGroupsTopoSimple();
core::Result<LVMVolumeGroupTopology> QueryVolumeGroupByVg(const std::string& vg);
core::Error QueryVolumeGroupsToCache();
core::Result<std::map<std::string, LVMLogicalVolume>> QueryCachedLogicalVolumes();

std::map<std::string, std::string> lvmQueryFsSystem();
std::map<std::string, std::vector<std::string>> lvmQueryMountTables();
// LV name to its tag text; an empty map when lvs fails.
std::map<std::string, std::string> LvmQueryLvTag();
// The parser of LvmQueryLvTag and lvmQueryFsSystem: lines of exactly two
// blank-separated words, first word to second.
std::map<std::string, std::string> ParseTwoWordLines(std::string_view out);
core::Result<bool> LogicalVolumeExist(const std::string& path);

// The process-wide topology cache of the node restore.
std::shared_ptr<Topology> GetVgTopologyCache();
void SetVgTopologyCache(Topology topo);
void ResetVgTopologyCacheForTest();
// The mount table lvmQueryMountTables reads ("/proc/mounts").
void SetQueryMountsPathForTest(const std::string& path);

}  // namespace localstorage
