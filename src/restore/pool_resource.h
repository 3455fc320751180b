// The pool resource of a node restore: compares the volume groups of the
// LVM topology cache with the pools of the pool manager, makes the pool
// manager match LVM (adopting groups through the pool driver "vg" with the
// status "restore"), then reconciles this node's pool records in the store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/backends/localstorage/lvm_topology.h"
#include "restore/plans.h"

namespace restore {

// Stateless; runs on the restore run's thread (Collect) and on the item
// tasks (the plans), under the restore mutex. The item tasks take the pool
// manager's lock, their pool's SequenceLock and, through the pool driver,
// the lock of their volume group.
class poolResource : public restoreInterface {
 public:
  // A plan per cached group that is a pool ("add" or "update") and per
  // registered pool without one ("delete"). Filtered groups get no plan,
  // unless their tag shows the group is this node's pool (see
  // localstorage::OwnPoolGroup): such a group is adopted.
  core::Result<std::vector<RestoreItem>> Collect(manager::Manager& facade) override;
  // Runs the pool plans in waves, then reconciles the store. A filtered
  // group that was adopted leaves the filter list; once the list is empty,
  // alarm 31302 is cleared.
  core::Error Restore(manager::Manager& facade, const std::vector<RestoreItem>& items) override;

  core::Error syncWithETCD(manager::Manager& facade);
};

// Whether the group is a pool: its tag is a valid volume-group tag, or it is
// a configured entrusted pool.
bool isValidPool(const localstorage::LVMVolumeGroupTopology& topo);
// Whether some configured driver has an entrusted pool of the name.
bool isConfigVg(const std::string& name);
// Gives a configured group that is entrusted, untagged or wrongly tagged the
// tag of its configuration (written into the cached group record).
core::Error generateVgTag(localstorage::LVMVolumeGroupTopology& topo);
// The plan of a cached group (with the registered pool of its name, when
// there is one: "update", else "add"), or of a registered pool without a
// group ("delete"); none when neither is given or the tag names no pool.
std::optional<restorePoolInfo> genRestorePoolInfo(const localstorage::LVMVolumeGroupTopology* topo,
                                                  const std::string* registered);

}  // namespace restore
