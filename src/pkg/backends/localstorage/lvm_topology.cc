/*
 * Turns LVM's separate lists of groups, PVs and LVs into one map of groups, and holds the latest
 * such map for the whole process. The queries return a freshly built topology and never touch the
 * cache. The cache fill runs the rescans first, then the full query, and installs its result;
 * readers of the cache see nothing newer until the next fill or set.
 */
#include "pkg/backends/localstorage/lvm_topology.h"

#include <mutex>

#include "core/fmt.h"
#include "pkg/backends/localstorage/lvm_command.h"
#include "pkg/backends/localstorage/lvm_query.h"

namespace localstorage {

namespace {

std::mutex g_cache_mu;
// Starts as an empty topology, not null, so that reading the cache before the first fill gives no
// LVs and needs no null check.
std::shared_ptr<Topology> g_cache = std::make_shared<Topology>();

// Joins the lists by group name. The groups decide what is kept: a PV or LV whose Group is not in
// vgs is dropped, so a PV in no group never appears. A null pvs or lvs leaves that part of each
// group empty.
template <class VG, class PV, class LV>
Topology BuildTopology(const VG& vgs, const PV* pvs, const LV* lvs) {
  Topology topo;
  for (const auto& [name, vg] : vgs) {
    LVMVolumeGroupTopology t;
    t.Vg = std::make_shared<LVMVolumeGroup>(vg);
    topo.emplace(name, std::move(t));
  }
  if (pvs) {
    for (const auto& [dev, pv] : *pvs) {
      auto it = topo.find(pv.Group);
      if (it != topo.end()) it->second.Pvs.emplace(dev, pv);
    }
  }
  if (lvs) {
    for (const auto& [name, lv] : *lvs) {
      auto it = topo.find(lv.Group);
      if (it != topo.end()) it->second.Lvs.emplace(name, lv);
    }
  }
  return topo;
}

}  // namespace

core::Result<Topology> queryVolumeGroupsTopo() {
  auto vgs = queryVolumeGroups();
  if (!vgs.ok()) return vgs.err();
  auto pvs = QueryPhysicalVolumes();
  if (!pvs.ok()) return pvs.err();
  auto lvs = QueryLogicalVolumes();
  if (!lvs.ok()) return lvs.err();
  return BuildTopology(*vgs, &*pvs, &*lvs);
}

core::Result<Topology> QueryVolumeGroupsTopoSimple() {
  auto vgs = queryVolumeGroups();
  if (!vgs.ok()) return vgs.err();
  auto pvs = QueryPhysicalVolumes();
  if (!pvs.ok()) return pvs.err();
  // The cast gives the template its LV type, which it cannot deduce from a bare nullptr.
  return BuildTopology(*vgs, &*pvs, static_cast<const std::map<std::string, LVMLogicalVolume>*>(nullptr));
}

core::Result<LVMVolumeGroupTopology> QueryVolumeGroupByVg(const std::string& vg) {
  auto vgs = queryVolumeGroups();
  if (!vgs.ok()) return vgs.err();
  auto it = vgs->find(vg);
  if (it == vgs->end()) return core::Error::New(core::Sprintf("vg %s not exist", vg), core::ErrorKind::kNotFound);
  auto pvs = QueryPhysicalVolumes();
  if (!pvs.ok()) return pvs.err();
  auto lvs = QueryLogicalVolumes();
  if (!lvs.ok()) return lvs.err();
  // With a single group in the map, BuildTopology drops the PVs and LVs of other groups, and
  // begin() below is that group.
  std::map<std::string, LVMVolumeGroup> one = {{it->first, it->second}};
  auto topo = BuildTopology(one, &*pvs, &*lvs);
  return std::move(topo.begin()->second);
}

core::Error QueryVolumeGroupsToCache() {
  for (const util::Command& cmd : lvmcmd::Rescans()) {
    auto out = RunLvm(cmd);
    if (!out.ok()) return core::Errorf("exec %s err:%v, detail:%s", cmd.name, out.error, "");
  }
  auto topo = queryVolumeGroupsTopo();
  if (!topo.ok()) return topo.err();
  SetVgTopologyCache(std::move(*topo));
  return {};
}

core::Result<std::map<std::string, LVMLogicalVolume>> QueryCachedLogicalVolumes() {
  std::map<std::string, LVMLogicalVolume> out;
  auto cache = GetVgTopologyCache();
  for (const auto& [vg, topo] : *cache) {
    for (const auto& [name, lv] : topo.Lvs) out.insert_or_assign(name, lv);
  }
  return out;
}

std::shared_ptr<Topology> GetVgTopologyCache() {
  std::lock_guard<std::mutex> l(g_cache_mu);
  return g_cache;
}

void SetVgTopologyCache(Topology topo) {
  // The new snapshot is allocated before the lock, which then covers just the pointer change.
  auto p = std::make_shared<Topology>(std::move(topo));
  std::lock_guard<std::mutex> l(g_cache_mu);
  g_cache = std::move(p);
}

void ResetVgTopologyCacheForTest() { SetVgTopologyCache({}); }

}  // namespace localstorage
