// The volume resource of a node restore: compares the logical volumes of the
// LVM topology cache with the volumes of the volume manager, makes the
// volume manager match LVM (an LV with a valid volume tag is a volume), then
// reconciles the volume records in the store. Runs after the pool resource
// in the same run: the scheduler places a restored volume on the LVM
// backend only when the pool manager holds its pool.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/backends/localstorage/lvm_topology.h"
#include "restore/plans.h"

namespace restore {

// Stateless; runs on the restore run's thread (Collect) and on the item
// tasks (the plans), under the restore mutex. An item task holds its
// volume's SequenceLock across that volume's steps and takes the volume
// manager's locks inside its calls.
class volumeResource : public restoreInterface {
 public:
  // "add" or "update" per LV with a valid volume tag (an LV goes with the
  // registered volume made for it, else with the one its tag names, names
  // that differ only by their JSON form being the same); for a registered
  // volume without one: "update" from its LV when the LV is there untagged;
  // when it was never attached (it has no LV yet) nothing while its pool is
  // held or filtered, else "delete"; nothing when LVM does not show its
  // pool's group; else "delete".
  core::Result<std::vector<RestoreItem>> Collect(manager::Manager& facade) override;
  // Runs the volume plans in waves, then reconciles the store.
  core::Error Restore(manager::Manager& facade, const std::vector<RestoreItem>& items) override;

  // Deletes the stale keys below "volume" (each exactly; never a volume's
  // cluster lock), then syncs and reconciles the volume manager's records.
  core::Error syncWithETCD(manager::Manager& facade);
};

// A plan from an LV and its parsed tag ("update" of the registered volume,
// under its names, when one is given, else "add"), or from a registered
// volume alone ("delete"); none when neither is given. The registered volume's fields are read by the
// caller under its lock.
std::optional<restoreVolumeInfo> genRestoreVolumeInfo(const localstorage::LVMLogicalVolume* lv,
                                                      const restoreVolumeInfo* registered);

// The "update" plan of a registered volume whose LV carries no tag that
// describes it: the registered volume's description with the LV's device,
// file system and mounts; no tag, so the record keeps its own fields.
restoreVolumeInfo UntaggedLvPlan(const restoreVolumeInfo& registered, const localstorage::LVMLogicalVolume& lv);

}  // namespace restore
