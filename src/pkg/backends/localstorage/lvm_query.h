// Reading the node's LVM state, one query each: the name-prefixed vgs/lvs
// reports, the PV scan, file-system types from lsblk and mount points from
// the mount table, turned into records by the parsers of lvm_report.h; the
// LV tag query of "volume setup"; the existence test of one LV. The
// topology built from them and its cache are in lvm_topology.h.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "pkg/backends/localstorage/lvm_report.h"

namespace localstorage {

// Runs "<command> --unquoted --noheadings --nameprefix --units m -o <fields>
// --separator ;" followed by extra and parses its report.
core::Result<std::vector<ReportRecord>> lvmQuery(const std::string& command, const std::string& fields,
                                                 const std::vector<std::string>& extra = {});

core::Result<std::map<std::string, LVMVolumeGroup>> queryVolumeGroups();
core::Result<std::map<std::string, LVMPhysicalVolume>> QueryPhysicalVolumes();
// The lvs report, then file-system types, mount points and tags, in this order.
core::Result<std::map<std::string, LVMLogicalVolume>> QueryLogicalVolumes();

std::map<std::string, std::string> lvmQueryFsSystem();
// Device to its mount paths, in table order; empty when the table cannot be read.
std::map<std::string, std::vector<std::string>> lvmQueryMountTables();
// LV name to its tag text; an empty map when lvs fails.
std::map<std::string, std::string> LvmQueryLvTag();
core::Result<bool> LogicalVolumeExist(const std::string& path);

}  // namespace localstorage
