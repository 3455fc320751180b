/*
 * Keeps one shared object per volume-group name and hands the same object to every caller, so a
 * change made through one pointer is seen through the others. Making the registry also replaces
 * the LVM message manager and starts its loop. Two kinds of lock are used: g_mu for the registry
 * pointer, and the registry's own lock for its map.
 */
#include "pkg/backends/localstorage/vg_manager.h"

#include <mutex>

#include "configs/config.h"
#include "core/fmt.h"

namespace localstorage {

namespace {

std::mutex g_mu;  // guards g_manager
VgManagerPtr g_manager;

}  // namespace

core::Result<VolumeGroupPtr> VgManager::CreateVolumeGroup(const std::string& name, const std::vector<VgOption>& opts) {
  // Held exclusively over both the lookup and the insert, so two callers cannot both register one
  // name.
  std::unique_lock<std::shared_mutex> l(mu_);
  if (vgAll_.count(name)) {
    return core::Error::New(core::Sprintf("vg %s already exist", name), core::ErrorKind::kExists);
  }
  auto vg = NewVolumeGroup(name);
  // Applied before the insert, so no other thread sees a group with half its options.
  for (const auto& opt : opts) opt(*vg);
  vgAll_.emplace(name, vg);
  return vg;
}

VolumeGroupPtr VgManager::GetVolumeGroup(const std::string& name) {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = vgAll_.find(name);
  return it == vgAll_.end() ? nullptr : it->second;
}

void VgManager::DeleteVolumeGroup(const std::string& name) {
  std::unique_lock<std::shared_mutex> l(mu_);
  // Drops only the registry's reference; a caller still holding the pointer keeps a usable group.
  vgAll_.erase(name);
}

std::vector<ConfiguredPool> ConfiguredPoolsFromGConfig() {
  std::vector<ConfiguredPool> out;
  auto config = configs::GConfig();
  if (!config) return out;
  for (const auto& driver : config->DriverConfigs) {
    for (const auto& pool : driver.Pools) out.push_back(ConfiguredPool{pool.Name, pool.Entrust});
  }
  return out;
}

VgManagerPtr NewVgManager() { return NewVgManager(LVMMsgManager::Options{}); }

VgManagerPtr NewVgManager(const LVMMsgManager::Options& loop) {
  auto manager = std::make_shared<VgManager>();
  auto messages = std::make_shared<LVMMsgManager>();
  // Set before Start, so the new loop has its pools from its first round.
  SetConfiguredPoolsSource(ConfiguredPoolsFromGConfig);
  auto earlier = GetLVMMsgManager();
  SetLVMMsgManager(messages);
  if (earlier) earlier->Stop();  // its loop ends before the new one starts
  messages->Start(loop);
  std::lock_guard<std::mutex> l(g_mu);
  g_manager = manager;
  return manager;
}

VgManagerPtr GetVgManager() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_manager;
}

core::Result<VolumeGroupPtr> GetVolumeGroup(const std::string& name) {
  auto manager = GetVgManager();
  VolumeGroupPtr vg = manager ? manager->GetVolumeGroup(name) : nullptr;
  // A missing registry and an unknown name give the same error.
  if (!vg) return core::Error::New(core::Sprintf("vg %s not exist", name), core::ErrorKind::kNotFound);
  return vg;
}

void ResetVgManagerForTest() {
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_manager.reset();
  }
  ResetLVMMsgManagerForTest();
  SetConfiguredPoolsSource(nullptr);
}

}  // namespace localstorage
