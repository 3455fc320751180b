// The logical volumes of the block backend: one LV per volume, named by the
// volume's UUID, inside the volume group of its pool. The record a group
// keeps per LV, and the operations that create, grow and remove an LV with
// their space accounting, roll-back and clean-up of dirty LVs.
//
// The operations run on request threads. Each takes the group's mutex
// (VolumeGroup::Lock) for its whole run, LVM commands and the publication of
// the group (SyncToDataStore, which takes the pool manager's lock last)
// included; the helpers below it are called with that mutex held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "volume/tag.h"

namespace localstorage {

class VolumeGroup;

// The longest LV tag accepted, in bytes.
using volume::kTagLengthLimit;

// One logical volume of a group, as kept in the group's LvPool and in the
// pool's private data.
struct LogicalVolume {
  std::string Name;    // the LV's name: the volume UUID
  std::string Path;    // "/dev/<vg>/<lv>"
  std::string Device;  // the device-mapper path (LogicalDevice)
  std::string VgName;
  int64_t Size = 0;        // MiB
  std::string Status;      // always empty in the records written here
  std::string HostName;    // the node's name
  bool Created = false;    // true for every record kept in LvPool
  std::string CreateTime;  // RFC 3339, whole seconds, local zone offset

  friend bool operator==(const LogicalVolume&, const LogicalVolume&) = default;

  QUARN_RECORD(LogicalVolume, "localstorage.LogicalVolume", QUARN_FIELD(Name, "Name"), QUARN_FIELD(Path, "Path"),
               QUARN_FIELD(Device, "Device"), QUARN_FIELD(VgName, "VgName"), QUARN_FIELD(Size, "Size"),
               QUARN_FIELD(Status, "Status"), QUARN_FIELD(HostName, "HostName"), QUARN_FIELD(Created, "Created"),
               QUARN_FIELD(CreateTime, "CreateTime"));
};

// A record with the name, made now; every other field empty.
LogicalVolume NewLogicalVolume(const std::string& name);

// The options the block backend builds for the LV operations: "vgname",
// "lvname" (the volume UUID), "size" (a normalised size text), "tag",
// "vol-name" (the volume's name, for logs) and "node-name" (not read). An
// absent key reads as "".
using LvOptions = std::map<std::string, std::string>;

struct LvCreated {
  std::string device;   // the device-mapper path
  bool reused = false;  // an existing LV was taken over
};

// Makes the LV of "lvname" in "vgname" (or takes over one that exists and is
// not dirty), drops the volume's space reservation, charges the group's free
// size and publishes the group. A failed lvcreate is rolled back and reported
// as "exec lvcreate failed.err:...".
core::Result<LvCreated> LvCreate(const LvOptions& opts);
// Grows the LV to "size" (its new total size) and publishes the group.
core::Error LvExtend(const LvOptions& opts);
// Removes the LV (also one the group does not record, and a dirty one),
// gives its size back to the group, drops the reservation and publishes the
// group. An LV nobody knows is removed successfully.
core::Error LvRemove(const LvOptions& opts);

// Steps of the operations, called with the group's mutex held.
// The group's record of the LV (made when missing, Created set); charges the
// size unless reused; publishes the group.
LogicalVolume getLvByName(VolumeGroup& vg, const std::string& name, int64_t size_mib, bool reused);
// lvcreate with roll-back; gives whether an existing LV was taken over.
core::Result<bool> createLV(VolumeGroup& vg, const std::string& name, const std::string& size, const std::string& tag,
                            const std::string& vg_name);

struct DirtyCheck {
  bool exists = false;  // LVM lists the LV
  bool dirty = false;   // ... and its LVM path is missing or not a link; it was removed
};
// Looks whether LVM lists the LV and whether it is dirty; removes a dirty one.
core::Result<DirtyCheck> tryDeleteDirtyLogicalVolume(const std::string& vg_name, const std::string& name);

}  // namespace localstorage
