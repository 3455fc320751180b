// A resource pool of driver "vg" is one LVM2 volume group on this node. The
// in-memory model of such a group, whose JSON text is the pool's private data
// in the cluster store, the options of a new group, the device-UUID list of
// the group's tag, and the group-level LVM steps of the pool driver.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "pkg/backends/localstorage/logical_volume.h"
#include "pkg/backends/localstorage/lvm_query.h"

namespace localstorage {

// One pool's volume group: its devices with their PV UUIDs, its sizes in MiB,
// the space reserved by volumes whose LV does not exist yet, and the LVs this
// node knows in it. Registered in the VgManager and shared as VolumeGroupPtr.
// The fields are guarded by the group's mutex (Lock/UnLock), held by the pool
// driver's operations and the LV operations across all their LVM commands.
// Lock order: pool or volume SequenceLock -> this mutex -> the pool manager's
// lock (SyncToDataStore) and the LVM message queue's lock (failing commands).
class VolumeGroup {
 public:
  explicit VolumeGroup(std::string name);
  VolumeGroup(const VolumeGroup&) = delete;
  VolumeGroup& operator=(const VolumeGroup&) = delete;

  std::map<std::string, LogicalVolume> LvPool;  // by LV name
  std::string Name;
  int64_t Size = 0;               // MiB, as LVM last reported it
  int64_t FreeSize = 0;           // MiB, as LVM last reported it, adjusted by LVs made and removed since
  std::string Entrust = "false";  // "true": handed over, adopted, never created or re-tagged
  std::string Stripe = "true";
  int64_t StripeNum = 0;  // stripe count of new LVs, 0: none
  std::string tag;        // the volume-group tag as far as known; not stored
  // MiB reserved by volume creates whose LV does not exist yet, keyed by the
  // volume's UUID (the digest of its namespace and name, also its LV's name),
  // so that volumes of one name in two namespaces keep their own reservation.
  std::map<std::string, int64_t> PreAlloc;
  std::vector<std::string> PvPool;              // device paths
  std::map<std::string, std::string> PvToUUID;  // device path -> PV UUID

  QUARN_RECORD(VolumeGroup, "localstorage.VolumeGroup", QUARN_FIELD(LvPool, "LvPool"), QUARN_FIELD(Name, "Name"),
               QUARN_FIELD(Size, "Size"), QUARN_FIELD(FreeSize, "FreeSize"), QUARN_FIELD(Entrust, "Entrust"),
               QUARN_FIELD(Stripe, "Stripe"), QUARN_FIELD(StripeNum, "StripeNum"), QUARN_FIELD(PreAlloc, "PreAlloc"),
               QUARN_FIELD(PvPool, "PvPool"), QUARN_FIELD(PvToUUID, "PvToUUID"));

  void Lock() { lock_.lock(); }
  void UnLock() { lock_.unlock(); }

  // The pool's private data: the group's JSON.
  core::Result<std::string> ConvertToStore() const;
  // Publishes the group as its pool's private data and marks the pool for the
  // pool manager's next sync. Called with the group's mutex held; failures
  // are only logged.
  void SyncToDataStore();

  // The group's record of the LV when LVM still lists it; a record LVM no
  // longer lists is dropped (and the group published). Refreshes FreeSize
  // from LVM. Called with the group's mutex held.
  core::Result<std::optional<LogicalVolume>> GetLogicalVolume(const std::string& name);

  // Gives an adopted, not entrusted group a tag with its device-UUID list when
  // it has none, swapping the tags in one vgchange.
  core::Error TryUpdateTag();
  // Whether the group has to be made (true) or adopted from LVM (false).
  core::Result<bool> needCreate();
  // Compares the group's devices with LVM's view of it (topology, or a fresh
  // query when none is given). Entrusted groups only get warnings.
  core::Result<bool> checkDevicesValid(const LVMVolumeGroupTopology* topo);
  // Fills PvToUUID from LVM for every device of PvPool.
  core::Error getUUIDofPv();
  // Fills PvToUUID from the device-UUID list of the group's tag.
  core::Error restoreUUIDMap();

 private:
  std::mutex lock_;
};

using VolumeGroupPtr = std::shared_ptr<VolumeGroup>;

// Holds a group's mutex for the rest of a scope.
class VolumeGroupLock {
 public:
  explicit VolumeGroupLock(VolumeGroup& vg) : vg_(vg) { vg_.Lock(); }
  ~VolumeGroupLock() { vg_.UnLock(); }
  VolumeGroupLock(const VolumeGroupLock&) = delete;
  VolumeGroupLock& operator=(const VolumeGroupLock&) = delete;

 private:
  VolumeGroup& vg_;
};

// Applied to a new group before it is registered.
using VgOption = std::function<void(VolumeGroup&)>;
VgOption VgWithTag(std::string tag);
VgOption VgWithEntrust(std::string entrust);
VgOption VgWithStripe(std::string stripe);
// Appends each device of a text of device paths separated by white space.
VgOption VgWithPV(std::string devices);
VgOption VgWithStripeNum(int64_t num);

// A new group: Entrust "false", Stripe "true", everything else empty.
VolumeGroupPtr NewVolumeGroup(const std::string& name);
// A group read from a pool's private data, starting from the defaults of a
// new group with the given name.
core::Result<VolumeGroupPtr> DecodeVolumeGroup(const std::string& priv, const std::string& default_name);

// Whether an existing group is this node's pool by its own word: its tag is
// a valid volume-group tag naming the group itself (a valid pool name), and
// its device-UUID list is not empty and names only PVs of the group as LVM
// on this node reports them (device path and PV UUID). Such a group was made
// by this node's pool and is adopted, not refused, when the pool starts
// again or a node restore finds it filtered.
bool OwnPoolGroup(const LVMVolumeGroupTopology& topo);

// The device-UUID list of a tag: "<device>:<uuid>" pairs joined by "+".
std::string FormatDeviceUUIDList(const std::map<std::string, std::string>& pv_to_uuid);

// A device path of a pool request, before it reaches an LVM command line:
// it must lie under /dev (so it can never read as an option) and, with
// block_device, exist and be a block device (links followed). Messages name
// the device and the group.
core::Error CheckPoolDevice(const std::string& device, const std::string& vg_name, bool block_device);

// The group-level LVM steps of the pool driver, called with the group's mutex
// held (VgRemove: by the driver's Delete, under the pool's SequenceLock).
// Makes the group's PVs and the group in LVM, or adopts an entrusted group
// that LVM has; devices is the text of the pool's "devices" option.
core::Error VgCreate(VolumeGroup& vg, const std::string& devices);
core::Error VgRemove(const std::string& name);
// Adds one device to the group and refreshes its sizes.
core::Error VgExtend(const std::string& name, const std::string& device, VolumeGroup& vg);
// Removes the devices (white-space separated) from the group and refreshes its sizes.
core::Error VgReduce(const std::string& name, const std::string& devices, VolumeGroup& vg);
// Takes "vgtag", "entrust", "stripe" and "stripeNum" when present; PvPool
// becomes the devices.
void fillVg(const std::map<std::string, std::string>& opts, VolumeGroup& vg, const std::string& devices);
// The device check of an update ("restore": the tag's device-UUID list),
// then the group's sizes from LVM.
core::Error restoreDevice(const std::map<std::string, std::string>& opts, VolumeGroup& vg);

// A whole number of MiB from a digit text of the LVM size queries.
int64_t MiBOf(const std::string& digits);

}  // namespace localstorage
