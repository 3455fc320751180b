// The node's LVM topology: volume groups with their PVs and LVs, queried from
// LVM (lvm_query.h) and assembled, and the process-wide topology cache that
// the node restore fills once (after LVM's rescans) and reads afterwards.
// The cache is a shared snapshot: readers keep the one they got while a new
// one replaces it; its mutex guards only the pointer.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "pkg/backends/localstorage/lvm_report.h"

namespace localstorage {

// Every group with its PVs and LVs.
core::Result<Topology> queryVolumeGroupsTopo();
// Every group with its PVs, without LVs.
core::Result<Topology> QueryVolumeGroupsTopoSimple();
// One group with its PVs and LVs; "vg %s not exist" (kNotFound) when LVM does
// not list it.
core::Result<LVMVolumeGroupTopology> QueryVolumeGroupByVg(const std::string& vg);

// Rescans (vgscan, pvscan, lvscan), then fills the cache with the topology;
// the cache is left as it was when a step fails.
core::Error QueryVolumeGroupsToCache();
// The LVs of every cached group, by LV name.
core::Result<std::map<std::string, LVMLogicalVolume>> QueryCachedLogicalVolumes();

std::shared_ptr<Topology> GetVgTopologyCache();
void SetVgTopologyCache(Topology topo);
void ResetVgTopologyCacheForTest();

}  // namespace localstorage
