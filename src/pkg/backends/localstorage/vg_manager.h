// The process-wide registry of the node's volume groups. It exists only
// after NewVgManager, which the block backend's factory runs; NewVgManager
// also makes and starts the LVM metadata-sync loop.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "pkg/backends/localstorage/lvm_msg.h"
#include "pkg/backends/localstorage/volume_group.h"

namespace localstorage {

// Maps volume-group names to their groups. Called from any thread; its
// read-write lock guards only the map and is never held while a group's
// mutex is taken or an LVM command runs.
class VgManager {
 public:
  // Makes and registers a group with the options applied in order; "vg %s
  // already exist" (kExists) for a registered name.
  core::Result<VolumeGroupPtr> CreateVolumeGroup(const std::string& name, const std::vector<VgOption>& opts);
  // The registered group, or null.
  VolumeGroupPtr GetVolumeGroup(const std::string& name);
  // Forgets the group; an unknown name is no error.
  void DeleteVolumeGroup(const std::string& name);

 private:
  std::shared_mutex mu_;  // guards vgAll_
  std::map<std::string, VolumeGroupPtr> vgAll_;
};

using VgManagerPtr = std::shared_ptr<VgManager>;

// Makes the registry and the process-wide LVM message manager (empty queue,
// its loop started with the given intervals, the configured pools read from
// the service configuration) and installs both, replacing (and stopping) any
// earlier ones.
VgManagerPtr NewVgManager();
VgManagerPtr NewVgManager(const LVMMsgManager::Options& loop);
// The process-wide registry; null before NewVgManager.
VgManagerPtr GetVgManager();
// The group registered in the process-wide registry, or "vg %s not exist"
// (kNotFound).
core::Result<VolumeGroupPtr> GetVolumeGroup(const std::string& name);

// The configured pools of every configured driver, in configured order, from
// the service configuration (none without one).
std::vector<ConfiguredPool> ConfiguredPoolsFromGConfig();

// For tests: forgets the registry and stops and forgets the message manager.
void ResetVgManagerForTest();

}  // namespace localstorage
