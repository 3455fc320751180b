// The 600-second check of the metadata-sync loop: the configured pools
// against the groups and PVs LVM lists.
#include "core/strings.h"
#include "pkg/backends/localstorage/lvm_msg.h"
#include "pkg/backends/localstorage/lvm_topology.h"
#include "pkg/monitor/log.h"

namespace localstorage {

namespace {

std::mutex g_pools_mu;
std::function<std::vector<ConfiguredPool>()> g_pools_source;

}  // namespace

void SetConfiguredPoolsSource(std::function<std::vector<ConfiguredPool>()> source) {
  std::lock_guard<std::mutex> l(g_pools_mu);
  g_pools_source = std::move(source);
}

// Gives true at the first pool that LVM no longer shows as configured, be it the group itself or a
// device its tag names. A failed topology query gives false, since it says nothing about the
// pools; the next interval checks again.
bool LVMMsgManager::needSyncLVMMetadata() {
  auto topo = QueryVolumeGroupsTopoSimple();
  if (!topo.ok()) return false;
  std::vector<ConfiguredPool> pools;
  {
    std::lock_guard<std::mutex> l(g_pools_mu);
    // The source runs under g_pools_mu, so it must not call SetConfiguredPoolsSource.
    if (g_pools_source) pools = g_pools_source();
  }
  for (const auto& pool : pools) {
    if (pool.Entrust) {
      monitor::Warnf("pool is entrust, skip");
      continue;
    }
    auto it = topo->find(pool.Name);
    if (it == topo->end()) {
      monitor::Warnf("pool(%s) of config.yml not exist in vgsMeta", pool.Name);
      return true;
    }
    // Without a Vg record the tag is empty and no device is compared.
    const std::string tag = it->second.Vg ? it->second.Vg->Tag : std::string();
    for (const auto& uuid : getUUIDsFromVgTag(tag)) {
      bool found = false;
      for (const auto& [dev, pv] : it->second.Pvs) {
        if (pv.UUID == uuid) {
          found = true;
          break;
        }
      }
      if (!found) {
        monitor::Warnf("device(%s) of config.yml not exist in vgsMeta", uuid);
        return true;
      }
    }
  }
  return false;
}

std::vector<std::string> getUUIDsFromVgTag(const std::string& tag) {
  std::vector<std::string> out;
  if (tag.empty()) return out;
  for (const auto& piece : core::Split(tag, "+")) {
    auto parts = core::Split(piece, ":");
    // The last part is taken as the UUID: "a:U1+b:U2" gives U1 and U2, and a piece without ":" is
    // skipped.
    if (parts.size() >= 2) out.push_back(parts.back());
  }
  return out;
}

}  // namespace localstorage
