// The record operations that create, remove, attach, detach, reset, control
// and update a volume. Each changes the record in memory and calls the volume
// operations of the record's driver instance; saving is the caller's business.
#include <utility>

#include "core/fmt.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/monitor/log.h"
#include "util/exec.h"
#include "util/mount.h"
#include "util/size.h"
#include "volume/options.h"
#include "volume/registry.h"
#include "volume/state.h"
#include "volume/volume.h"

namespace volume {

namespace {

using FieldUpdate = core::Error (Volume::*)(const std::string&);

}  // namespace

// Fills the record from opts step by step, asks the driver instance to create the volume, and sets
// the id, status, tag and creation time only once that has worked. CreateVolume receives this
// record, so type, size, metadata and mount mode must be in place before the call. Nothing is
// rolled back on an error: a bad metadata text, for example, returns after VolumeType and
// VolumeSize have already been assigned.
core::Error Volume::Create(Options& opts) {
  monitor::Infof("Create volume %s:%s, driver: %s, instance: %s, opts: %v", core::Clip(Namespace),
                 core::Clip(VolumeName), Drivername, Instancename, core::Clip(opts));
  core::Result<std::string> kind = VolumeKindOf(opts);
  if (!kind.ok()) return kind.err();
  VolumeType = *kind;

  core::Result<std::string> size = util::FormatSizeString(OptionValue(opts, kOptSize));
  if (!size.ok()) return size.err();
  VolumeSize = *size;
  // The formatted size is written back so that the backend, which is handed opts as well as the
  // record, sees the same text as VolumeSize.
  opts[kOptSize] = *size;

  // A missing description leaves the field as it was, while a present but empty one clears it.
  if (auto it = opts.find(kOptDesc); it != opts.end()) Description = it->second;

  if (auto it = opts.find(kOptMetaData); it != opts.end()) {
    core::Result<std::map<std::string, std::string>> metadata = ParseMetaData(it->second);
    if (!metadata.ok()) {
      core::Error err = core::Error::New(
          core::Sprintf("generate metadata of volume %s:%s err, %v", Namespace, VolumeName, metadata.err()),
          core::ErrorKind::kInvalid);
      monitor::Errorf("%s", core::Clip(err.message()));
      return err;
    }
    MetaData = std::move(*metadata);
    // The snapshot is rendered from the parsed map, not copied from the option text, so the two
    // fields describe the same entries. UpdateMetaDataField keeps the same pairing.
    MetaDataSnapshot = MetaDataText(MetaData);
  }

  // Needs VolumeType, which was derived from the same options above.
  core::Result<bool> multi = MultiAttachOf(VolumeType, opts);
  if (!multi.ok()) return multi.err();
  MultiAttach = *multi;
  MountMode = MountModeOf(opts);

  // An empty tag skips the check just as a missing one does. Checking here, ahead of CreateVolume,
  // means a refused tag leaves nothing behind in the backend.
  if (std::string tag = OptionValue(opts, kOptTag); !tag.empty()) {
    if (core::Error err = CheckTagOption(tag, Namespace, VolumeName, UUID)) {
      monitor::Errorf("%s", core::Clip(err.message()));
      return err;
    }
  }

  // A failed driver lookup is not reported here; it only skips the capability check, and control
  // goes on to VolumeOps, which has its own error path. The check matters only for a volume that
  // asks for multi-attach.
  if (core::Result<QuarnDriverPtr> driver = GetDriver(Drivername); driver.ok()) {
    if (MultiAttach && !HasMultiAttach((*driver)->Capability(Drivername))) {
      monitor::Errorf("backend %s of volume %s:%s has no multi-attach capability", Drivername, core::Clip(Namespace),
                      core::Clip(VolumeName));
      return core::Error::New(core::Sprintf("backend %s do not have multi-attach capability", Drivername),
                              core::ErrorKind::kInvalid);
    }
  }

  core::Result<std::shared_ptr<OperationsOfVolume>> ops = VolumeOps();
  if (!ops.ok()) {
    core::Error err =
        core::Errorf("failed to get volOps when create volume, volume-name: %s:%s, instance-name:%s, err: %v",
                     Namespace, VolumeName, Instancename, ops.err());
    monitor::Errorf("%s", core::Clip(err.message()));
    return err;
  }
  core::Result<std::string> id = (*ops)->CreateVolume(*this, opts);
  if (!id.ok()) {
    core::Error err = core::Errorf("failed to create volume %s:%s,  err: %v", Namespace, VolumeName, id.err());
    monitor::Errorf("%s", core::Clip(err.message()));
    return err;
  }

  // From here on the backend volume exists, and the remaining steps have no error return, so a
  // created volume cannot end in a failed Create.
  Volumeid = *id;
  VolumePool = OptionValue(opts, kOptVolumeType);
  SetStatus(kStateCreated);
  auto tag = opts.find(kOptTag);
  // Only a missing key leads to a generated tag; a key present with an empty value is stored as an
  // empty tag. The generator takes the whole record, so it runs after the fields above are set.
  tag_ = tag != opts.end() ? tag->second : GenerateVolumeTag(*this);
  CreatedTime = CreatedTimeNow();
  return core::Error();
}

// Clears away an unused base mount path, refuses if this node still has the attached device
// mounted, and then has the backend remove the volume. The record's own fields are not reset here,
// so dropping the record after success is left to the caller.
core::Error Volume::Remove() {
  monitor::Infof("Ready to remove volume %s:%s, refCount=%d, status=%d", core::Clip(Namespace), core::Clip(VolumeName),
                 RefCount, VolumeStatus);
  std::string base = BaseMountPath();
  core::Result<bool> mounted = util::IsMounted(base);
  // Not knowing whether the path is mounted is no reason to stop: the path is left alone and the
  // removal goes on. The directory is removed only when it is known not to be mounted.
  if (!mounted.ok()) {
    monitor::Warnf("failed to check base mount path %s of volume %s:%s, err: %v", base, core::Clip(Namespace),
                   core::Clip(VolumeName), core::Clip(mounted.err()));
  } else if (!*mounted) {
    RemoveBaseMountPath(base);
  }

  auto attach = VolumeAttach.find(nodes::GetNodeName());
  // The mount table is read only if this node has an attach entry, because the entry supplies the
  // device name to look for. Unlike the base path check above, a failure to read the table ends
  // the removal.
  if (attach != VolumeAttach.end()) {
    core::Result<std::vector<util::MountPoint>> table = util::GetProcMounts();
    if (!table.ok()) {
      core::Error err = core::Errorf("get mount tables error when remove, err: %v", table.err());
      monitor::Errorf("Check if volume %s:%s can do remove error, %v", core::Clip(Namespace), core::Clip(VolumeName),
                      core::Clip(err));
      return err;
    }
    for (const util::MountPoint& m : *table) {
      // The device text must match exactly. With RawBlockDevice "/dev/x", one table row whose
      // device is "/dev/x" is enough for a kConflict error, wherever it is mounted.
      if (m.Device == attach->second.RawBlockDevice) {
        return core::Error::New("volume remove failed: Volume has been mounted, Umount it first",
                                core::ErrorKind::kConflict);
      }
    }
  }

  core::Result<std::shared_ptr<OperationsOfVolume>> ops = VolumeOps();
  if (!ops.ok()) {
    return core::Errorf("failed to get volOps when remove volume, volume-name: %s:%s, instance-name:%s, err: %v",
                        Namespace, VolumeName, Instancename, ops.err());
  }
  if (core::Error err = (*ops)->RemoveVolume(*this)) {
    return core::Errorf("failed to remove volume %s:%s,  err: %v", Namespace, VolumeName, err);
  }
  return core::Error();
}

// Returns the block device path for this node. The method writes no VolumeAttach entry itself; it
// only reads the map to choose between the recorded path, a backend call and a refusal.
core::Result<std::string> Volume::Attach() {
  core::Result<std::shared_ptr<OperationsOfVolume>> ops = VolumeOps();
  if (!ops.ok()) return core::Errorf("Volume Attach: fail to get volOps: %s", ops.err());
  core::Result<QuarnDriverPtr> driver = GetDriver(Drivername);
  if (!driver.ok()) {
    return core::Errorf("Volume Attach: fail to get driver(%s): %s", Drivername, driver.err());
  }
  bool multi_capable = HasMultiAttach((*driver)->Capability(Drivername));
  std::string node = ConfigNodeName();
  monitor::Debugf("Volume Attach: volume %s:%s, node: %s, backend multiattach: %t, volume multiattach: %t",
                  core::Clip(Namespace), core::Clip(VolumeName), node, multi_capable, MultiAttach);
  // Tested before the map lookup, so a multi-attach volume on a backend without the capability is
  // refused even if this node already has an entry.
  if (!multi_capable && MultiAttach) {
    return core::Error::New("Volume Attach: backends multiattach is not support", core::ErrorKind::kInvalid);
  }
  // A repeated attach on the same node returns the recorded device without calling the backend
  // again.
  if (auto it = VolumeAttach.find(node); it != VolumeAttach.end()) return it->second.RawBlockDevice;
  // Past this point any entry belongs to another node. With an entry for "n1" and a call on "n2",
  // a backend without the capability falls through to the kConflict error below.
  if (VolumeAttach.empty() || multi_capable) return (*ops)->AttachVolume(*this);
  return core::Error::New("volume attach: volume has been attached by other node,node support multiattach",
                          core::ErrorKind::kConflict);
}

// Hands the volume to the backend only if this node has an attach entry and no local mount entry.
// The operations object is fetched first, so a failure there is reported ahead of either conflict.
core::Error Volume::Detach() {
  core::Result<std::shared_ptr<OperationsOfVolume>> ops = VolumeOps();
  if (!ops.ok()) return core::Errorf("volume detach: fail to get volOps: %s", ops.err());
  std::string node = ConfigNodeName();
  if (VolumeAttach.count(node) == 0) {
    return core::Error::New(core::Sprintf("volume do not attached on this node,attch:%v", nullptr),
                            core::ErrorKind::kConflict);
  }
  if (auto it = LocalMountPoint.find(node); it != LocalMountPoint.end()) {
    const volume::LocalMount* entry = &it->second;
    return core::Error::New(core::Sprintf("Volume detach: local mounted, unmount it first!,localm:%v", entry),
                            core::ErrorKind::kConflict);
  }
  monitor::Infof("Detach volume %s:%s on node %s", core::Clip(Namespace), core::Clip(VolumeName), node);
  return (*ops)->DetachVolume(*this);
}

// Drops the container references held in the record, for one node or for all of them. It works on
// the in-memory maps alone, asks nothing of the backend, and returns no error, even when this node
// has no entry.
core::Error Volume::Reset(bool all_nodes) {
  std::string node = ConfigNodeName();
  if (VolumeAttach.count(node) == 0) {
    monitor::Debugf("Reset volume %s:%s: not attached on node %s", core::Clip(Namespace), core::Clip(VolumeName), node);
  }
  auto reset_one = [this](std::map<std::string, volume::Mount>::iterator it) {
    volume::Mount& m = it->second;
    // Only the container share is taken off the total. With RefCount 5, DockerRef 3 and
    // CLIRefCount 2, RefCount becomes 2 and the entry stays; with CLIRefCount 0 the node's entries
    // go from both maps.
    RefCount -= m.DockerRef;
    m.DockerRef = 0;
    m.DockerIDs.clear();
    m.DockerRestored = 0;
    if (m.CLIRefCount == 0) {
      // This erase must come first, because it->first is read from the VolumeMp entry that the
      // next line destroys.
      VolumeAttach.erase(it->first);
      return VolumeMp.erase(it);
    }
    return std::next(it);
  };
  if (all_nodes) {
    // The iterator must be taken from reset_one, since the entry just handled may have been erased
    // and could not be incremented.
    for (auto it = VolumeMp.begin(); it != VolumeMp.end();) it = reset_one(it);
  } else if (auto it = VolumeMp.find(node); it != VolumeMp.end()) {
    reset_one(it);
  }
  return core::Error();
}

// Returns true only for kActionExtendVolume, after the backend call has succeeded and the new size
// has been recorded.
core::Result<bool> Volume::VolumeCtrl(const std::string& action_type, Options& opts) {
  core::Result<std::shared_ptr<OperationsOfVolume>> ops = VolumeOps();
  if (!ops.ok()) return ops.err();
  if (core::Error err = (*ops)->VolumeCtrl(*this, action_type, opts)) return err;
  if (action_type != kActionExtendVolume) {
    return core::Error::New("Action Type not supported", core::ErrorKind::kInvalid);
  }
  // The size is read after the backend call; opts is passed there as non-const, so the value used
  // is the one the call left in it.
  core::Result<std::string> size = util::FormatSizeString(OptionValue(opts, kOptSize));
  if (!size.ok()) {
    monitor::Errorf("extend volume %s:%s: %v", core::Clip(Namespace), core::Clip(VolumeName), core::Clip(size.err()));
    return size.err();
  }
  VolumeSize = *size;
  return true;
}

// Checks the whole request before applying any of it, so an unknown field or a refused tag leaves
// record and backend untouched. The table decides the order of the updates, not the key order in
// opts.
core::Error Volume::UpdateVolume(const Options& opts) {
  // The fields in the order they are applied: a new metadata text brings a
  // generated tag, which an explicit "tag" of the same request then replaces.
  static const std::pair<const char*, FieldUpdate> kFieldUpdates[] = {
      {kOptMetaData, &Volume::UpdateMetaDataField},
      {kOptTag, &Volume::UpdateTagField},
  };
  for (const auto& [key, value] : opts) {
    bool known = false;
    for (const auto& [field, update] : kFieldUpdates) known = known || key == field;
    if (!known) {
      monitor::Errorf("update volume %s:%s with opts %v: field %s not support", core::Clip(Namespace),
                      core::Clip(VolumeName), core::Clip(opts), core::Clip(key));
      return core::Error::New(core::Sprintf("field %s not support", key), core::ErrorKind::kInvalid);
    }
  }
  // The check has to happen here because UpdateTagField does not do it, and because the metadata
  // would otherwise be applied before the tag was refused. An empty tag is checked too, unlike in
  // Create.
  if (auto tag = opts.find(kOptTag); tag != opts.end()) {
    if (core::Error err = CheckTagOption(tag->second, Namespace, VolumeName, UUID)) {
      monitor::Errorf("%s", core::Clip(err.message()));
      return err;
    }
  }
  for (const auto& [field, update] : kFieldUpdates) {
    auto it = opts.find(field);
    if (it == opts.end()) continue;
    if (core::Error err = (this->*update)(it->second)) {
      monitor::Errorf("update field %s of volume %s:%s to %s failed, err: %v", field, core::Clip(Namespace),
                      core::Clip(VolumeName), core::Clip(it->second), core::Clip(err));
      return err;
    }
  }
  return core::Error();
}

// Replaces the metadata and then the tag generated from it, or puts the old metadata back. Parsing
// comes first, so a malformed text returns before anything has been moved out of the record.
core::Error Volume::UpdateMetaDataField(const std::string& value) {
  core::Result<std::map<std::string, std::string>> metadata = ParseMetaData(value);
  if (!metadata.ok()) return metadata.err();
  std::map<std::string, std::string> old_metadata = std::move(MetaData);
  std::string old_snapshot = std::move(MetaDataSnapshot);
  // The new values go into the record before the checks, since both the size check and the tag
  // generator work on the record itself.
  MetaData = std::move(*metadata);
  MetaDataSnapshot = MetaDataText(MetaData);
  // Refused before the tag changes: the record could not be stored.
  core::Error err = CheckRecordFits();
  if (!err) err = UpdateTagField(GenerateVolumeTag(*this));
  // Only the metadata fields need restoring: UpdateTagField assigns tag_ as its last step, after
  // the backend has accepted the value.
  if (err) {
    MetaData = std::move(old_metadata);
    MetaDataSnapshot = std::move(old_snapshot);
    return err;
  }
  return core::Error();
}

// Changes the tag in the backend first and in the record second, so a failed call leaves tag_ at
// its old value. It calls the operations object directly because Volume::VolumeCtrl accepts only
// the extend action.
core::Error Volume::UpdateTagField(const std::string& value) {
  core::Result<std::shared_ptr<OperationsOfVolume>> ops = VolumeOps();
  if (!ops.ok()) return ops.err();
  Options ctrl{{"poolname", VolumePool}, {"lvname", UUID}, {kOptTag, value}};
  if (core::Error err = (*ops)->VolumeCtrl(*this, kActionUpdateTag, ctrl)) return err;
  tag_ = value;
  return core::Error();
}

// Returns the driver's instance list as the driver gives it. An empty driver name is refused as
// invalid input before any lookup.
core::Result<std::map<std::string, std::string>> Volume::DriverInfo() const {
  if (Drivername.empty()) {
    return core::Error::New(core::Sprintf("volume driver %s is empty", Drivername), core::ErrorKind::kInvalid);
  }
  core::Result<QuarnDriverPtr> driver = GetDriver(Drivername);
  if (!driver.ok()) {
    monitor::Errorf("volume driverInfo: fail to get driver %s of volume %s:%s, err: %v", Drivername,
                    core::Clip(Namespace), core::Clip(VolumeName), core::Clip(driver.err()));
    return core::Errorf("volume driverInfo: fail to get driver: %s", driver.err());
  }
  return (*driver)->ListInstances();
}

}  // namespace volume
