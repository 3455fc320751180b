// Volume requests of the service API: create, remove, list, inspect, the
// extend action, attach, detach, update, and the host mount and unmount of a
// volume's device. Each finds the volume in the volume manager, holds its
// SequenceLock around the operation and the save, and returns the engine's
// error texts unchanged.
#include <utility>

#include "configs/config.h"
#include "core/fmt.h"
#include "core/json.h"
#include "manager/manager.h"
#include "manager/names.h"
#include "pkg/monitor/log.h"
#include "util/exec.h"
#include "util/size.h"
#include "volume/options.h"

namespace manager {

namespace {

// This node as the volume's per-node maps name it.
std::string ThisNode() {
  // Without a global config the name is empty. Lookups in VolumeAttach then find no entry, unless
  // one was recorded under the empty name, so inspect leaves the drive path out and a local mount
  // is refused as not attached.
  auto config = configs::GConfig();
  return config ? config->NodeName() : std::string();
}

// kInvalid marks a request that is wrong in itself. A volume in the wrong state for a correct
// request gets kConflict below, and a missing one kNotFound.
core::Error Invalid(std::string text) { return core::Error::New(std::move(text), core::ErrorKind::kInvalid); }

// The value of an option that must be present and not empty.
const std::string* Required(const volume::Options& opts, const char* key) {
  // The pointer leads into opts, so it shows later changes to the entry and dangles once the entry
  // is erased. A missing key and an empty value give the same nullptr.
  auto it = opts.find(key);
  return it == opts.end() || it->second.empty() ? nullptr : &it->second;
}

// The list entry of a volume: its metadata snapshot must decode. A volume
// made without metadata (by the container engine or a bare API create) has
// an empty snapshot: it reads as the empty object.
core::Result<types::VolumeInfo> InfoOf(const volume::Volume::Showing& shown) {
  std::map<std::string, std::string> metadata;
  // Empty text is not valid JSON, so it must not reach Unmarshal. A snapshot that does not decode
  // fails this one volume, and CLIListVolume then leaves it out.
  if (!shown.MetaDataSnapshot.empty()) {
    if (core::Error err = core::json::Unmarshal(shown.MetaDataSnapshot, metadata)) return err;
  }
  return types::VolumeInfo{shown.VolumeName, shown.Drivername, shown.VolumeSize, std::move(metadata)};
}

}  // namespace

// Goes through GetVolume and not LockVolume, so a caller that means to change the volume has to
// take its lock separately.
core::Result<volume::VolumePtr> Manager::FindVolume(const std::string& ns, const std::string& name) {
  auto vol = volMgr_->GetVolume(ns, name);
  if (!vol.ok()) return vol.err().Wrap(core::Sprintf("failed to get volume(%s/%s), err:", ns, name));
  return vol;
}

// Drops a refusal when the manager already holds the volume. Inspect, remove, umount and detach
// use it, so a volume whose name the checks refuse can still be looked at and taken down, while
// create, attach, mount, extend and update apply the checks without exception. The lookup runs
// only if there is a refusal. It takes no lasting hold: a volume that disappears right after it is
// reported by the later LockVolume.
core::Error Manager::RefusedUnlessHeld(const std::string& ns, const std::string& name, core::Error refusal) {
  if (refusal && volMgr_->GetVolume(ns, name).ok()) return {};
  return refusal;
}

// On success the volume comes back locked, and the caller owes one VolUnLock on every path out,
// error returns included. On failure there is nothing to unlock.
core::Result<volume::VolumePtr> Manager::LockVolume(const std::string& ns, const std::string& name) {
  auto vol = volMgr_->LockVolume(ns, name);
  if (!vol.ok()) return vol.err().Wrap(core::Sprintf("failed to get volume(%s/%s), err:", ns, name));
  return vol;
}

// Lets a change be refused before it starts when its record could not be saved. A manager without
// a store client has nothing that can be down, so that case counts as no error.
core::Error Manager::StoreDown() const {
  datastore::DatastorePtr store = volMgr_->GetDataStoreClient();
  if (!store) return {};
  datastore::StoreHealth health = store->Health();
  if (health.up) return {};
  return core::Errorf("[etcd]  %v", health.cause).WithKind(core::ErrorKind::kUnavailable);
}

// The common frame of extend, mount, umount, attach, detach and update: lock, change, save,
// unlock. The result is that of change alone. Both callbacks run under the volume's lock, so
// neither may lock the same volume again, and save_failed must be callable because it is invoked
// without a test.
core::Error Manager::ChangeVolume(const std::string& ns, const std::string& name,
                                  const std::function<core::Error(volume::Volume&)>& change,
                                  const std::function<void(const core::Error&)>& save_failed) {
  auto locked = LockVolume(ns, name);
  if (!locked.ok()) return locked.err();
  volume::Volume& vol = **locked;
  core::Error err = change(vol);
  // A failed change is not saved, so change should touch the volume's fields only after the work
  // on the device has succeeded. A failed save goes to save_failed and not to the caller: after a
  // mount that worked but was not saved, the request still reports success, since the directory
  // really is mounted.
  if (!err) {
    if (core::Error save = volMgr_->SaveVolumeToDataStore(vol, volume::kSyncUpdate)) save_failed(save);
  }
  vol.VolUnLock();
  return err;
}

core::Error Manager::CLICreateVolume(const auth::Tenant& who, const types::VolumeCreateRequest& req) {
  volume::Options opts = req.VolumeOpts.Items();
  // These two keys are reserved for the request's own Backup and Snapshot fields, which are
  // written into the same map below. Accepting them here would let an option stand in for the
  // field.
  if (opts.count("backup")) return Invalid("invalid Volume-opts, can not use backup as keyword");
  if (opts.count("snapshot")) return Invalid("invalid Volume-opts, can not use snapshot as keyword");
  // A volume has at most one source. Past this check at most one of the two fields is set, so the
  // else branch below cannot silently drop a snapshot.
  if (!req.Backup.empty() && !req.Snapshot.empty())
    return Invalid("invalid Volume-opts, can not use backup as keyword");
  if (!req.Backup.empty()) {
    opts["backup"] = req.Backup;
  } else if (!req.Snapshot.empty()) {
    opts["snapshot"] = req.Snapshot;
  }
  auto vol = CreateVolumeInner(who.Namespace(), req.Name, std::move(opts));
  return vol.err();
}

// Checks everything that can be checked from the request, then asks the scheduler for a place,
// enters the volume locked in the manager, makes the storage and saves the record. A failure after
// the entry undoes the earlier steps, so the name does not stay taken by a half-made volume. The
// volume is returned unlocked.
core::Result<volume::VolumePtr> Manager::CreateVolumeInner(const std::string& ns, const std::string& name,
                                                           volume::Options opts) {
  if (core::Error err = CheckVolumeRef(ns, name)) return err;
  if (!Required(opts, volume::kOptType))
    return Invalid(core::Sprintf("create volume(%s) failed: missing type option", name));
  const std::string* size = Required(opts, volume::kOptSize);
  if (!size) return Invalid(core::Sprintf("create volume(%s) failed: missing size option", name));
  // A copy, because size points into opts and the entry is overwritten with the normalized form
  // below. The messages and the log keep the size as the caller wrote it.
  const std::string org_size = *size;
  if (!util::CheckSizeString(org_size)) {
    return Invalid(core::Sprintf("create volume(%s) failed: invalid size(%s) format", name, org_size));
  }
  auto normal = util::FormatSizeString(org_size);
  if (!normal.ok()) return normal.err();
  // From here on the fit check, the scheduler and the driver all see the normalized size.
  opts[volume::kOptSize] = *normal;
  if (!Required(opts, volume::kOptVolumeType)) {
    return Invalid(core::Sprintf("create volume(%s) failed: missing volume-type option", name));
  }
  // What the store or the LV tag cannot keep is refused before anything is made.
  core::Error unfit = volume::CheckCreateFits(ns, name, opts);
  // The tag check runs only if the first check passed, so the caller gets the first reason and not
  // the last one.
  if (!unfit) unfit = volume::CheckTagFits(ns, name);
  if (unfit) return unfit.Wrap(core::Sprintf("create volume(%s) failed: ", core::Clip(name)));
  monitor::Infof("[manager]CreateVolume: volumeName(%s/%s), orgSize(%s)", core::Clip(ns), core::Clip(name),
                 core::Clip(org_size));
  // Asked before the scheduler and the driver do any work. Without it a create during a store
  // outage would make the storage only to remove it again when the save fails.
  if (core::Error err = StoreDown()) return err;

  // The options decide the placement: the scheduler answers with the driver and the instance that
  // the new volume is bound to.
  auto placement = schd_->Work(opts);
  if (!placement.ok()) return placement.err();
  // The volume is entered already locked. A request that finds it by name from now on waits for
  // the lock until the storage and the record exist, or until the volume has been forgotten again.
  auto made = volMgr_->CreateLockedVolume(
      ns, name,
      {volume::OptionWithDriverName(placement->DriverName), volume::OptionWithInstanceName(placement->InstanceName)});
  if (!made.ok()) return made.err().Wrap(core::Sprintf("failed to create volume(%s/%s), err:", ns, name));
  const volume::VolumePtr& vol = *made;

  if (core::Error err = vol->Create(opts)) {
    // Nothing is left of a volume whose storage was not made; it is
    // forgotten before a request that found it meanwhile gets its lock.
    (void)volMgr_->DeleteVolume(vol);
    vol->VolUnLock();
    return err;
  }
  if (core::Error err = volMgr_->SaveVolumeToDataStore(*vol, volume::kSyncAdd)) {
    monitor::Warningf("failed to save volume %s/%s to datastore when create, err:%v", core::Clip(ns), core::Clip(name),
                      core::Clip(err));
    // Not made after all: a volume without a record is gone after a restart
    // (it has no LV to be found by yet).
    if (core::Error undo = vol->Remove()) {
      // A failed undo is only logged. The caller gets the save error that caused it, and the
      // volume is forgotten in either case, so the same name can be tried again.
      monitor::Warnf("removing volume %s/%s again after its record was not saved failed, err:%v", core::Clip(ns),
                     core::Clip(name), core::Clip(undo));
    }
    (void)volMgr_->DeleteVolume(vol);
    vol->VolUnLock();
    return err;
  }
  // The caller gets the volume without its lock; other requests may change or remove it from this
  // point on.
  vol->VolUnLock();
  return vol;
}

core::Error Manager::CLIRemoveVolume(const auth::Tenant& who, const types::VolumeDeleteRequest& req) {
  // Only the namespace is checked here; RemoveVolumeAfter checks the name in the same way. A
  // volume that is held passes both.
  if (core::Error err = RefusedUnlessHeld(who.Namespace(), req.VolumeName, CheckNamespace(who.Namespace()))) {
    return err;
  }
  return RemoveVolumeInner(who.Namespace(), req.VolumeName, req.Force, req.Recursive, volume::Options{});
}

core::Error Manager::RemoveVolumeInner(const std::string& ns, const std::string& name, bool force, bool,
                                       const volume::Options&) {
  // Nothing runs ahead of the removal, so there is nothing to undo if it fails.
  return RemoveVolumeAfter(ns, name, force, nullptr);
}

// The order is lock, store check, first, record, storage, manager entry, unlock. first may do
// extra work under the lock and can still stop the removal, with nothing deleted. undo is the
// counterpart of first: it runs when the record cannot be deleted or when an unforced storage
// removal fails. It does not run when first itself fails, so first must clean up after its own
// errors.
core::Error Manager::RemoveVolumeAfter(const std::string& ns, const std::string& name, bool force,
                                       const std::function<core::Error(volume::Volume&)>& first,
                                       const std::function<void(volume::Volume&)>& undo) {
  if (core::Error err = RefusedUnlessHeld(ns, name, CheckVolumeName(name))) return err;
  monitor::Infof("[manager]Begin to Delete Volume: %s/%s", core::Clip(ns), core::Clip(name));
  auto locked = LockVolume(ns, name);
  if (!locked.ok()) return locked.err();
  const volume::VolumePtr& vol = *locked;
  // Asked after the lock is taken, as the wait for it may be long, and before first, so that its
  // work is not done for a removal that cannot go on.
  if (core::Error err = StoreDown()) {
    vol->VolUnLock();
    return err;
  }
  if (first) {
    if (core::Error err = first(*vol)) {
      vol->VolUnLock();
      return err;
    }
  }
  // The record goes first: a removal that the store has not heard of would
  // be undone by the next restart, and one that fails gives it back.
  if (core::Error err = volMgr_->SaveVolumeToDataStore(*vol, volume::kSyncDelete)) {
    monitor::Warningf("failed to save volume %s/%s to datastore when delete", core::Clip(ns), core::Clip(name));
    // undo comes before the volume is marked for saving, so that the sync loop writes the state
    // after the undo and not the one first left behind.
    if (undo) undo(*vol);
    // The record stays as it is: the sync loop puts it back, should the
    // delete have gone through after all (no second call to a store that
    // has just failed).
    volMgr_->MarkUnsaved(*vol, volume::kSyncUpdate);
    vol->VolUnLock();
    return err;
  }
  if (core::Error err = vol->Remove()) {
    // Without force the volume lives on: first is undone, the record is added again, and the
    // volume stays in the manager, so the remove can be repeated. The caller gets the storage
    // error even if putting the record back fails too, which is only logged.
    if (!force) {
      if (undo) undo(*vol);
      if (core::Error save = volMgr_->SaveVolumeToDataStore(*vol, volume::kSyncAdd)) {
        monitor::Warningf("failed to save volume %s/%s to datastore when delete, err:%v", core::Clip(ns),
                          core::Clip(name), core::Clip(save));
      }
      vol->VolUnLock();
      return err.Wrap(core::Sprintf("remove volume %s error: ", name));
    }
    // With force the record is already gone and the volume is forgotten below, so storage that is
    // still there has to be cleaned up by other means. This warning is the only trace of the
    // error, as the caller is told the remove succeeded.
    monitor::Warningf("forced remove of volume %s/%s goes on although its storage was not removed, err:%v",
                      core::Clip(ns), core::Clip(name), core::Clip(err));
  }
  // Forgotten before the lock is released: the requests queued behind this
  // remove then find the volume gone instead of acting on it.
  (void)volMgr_->DeleteVolume(vol);
  vol->VolUnLock();
  monitor::Infof("[manager]Success to Delete Volume %s", core::Clip(name));
  return {};
}

types::ListVolumeResponse Manager::CLIListVolume(const auth::Tenant&, const types::VolumeListRequest& req) {
  types::ListVolumeResponse answer;
  // Only the volumes this node's manager holds are listed here; a request that does not ask for
  // them gets an empty list and no error. ListStoredVolumes reads the records in the store.
  if (!req.LocalNode) return answer;
  // Each volume as its last lock holder left it: a request that holds a
  // volume's lock (a save waiting for the store, a slow remove) does not hold
  // up the list.
  for (const auto& vol : volMgr_->ListVolume(nullptr)) {
    // A volume with nothing to show is left out without a message.
    std::optional<volume::Volume::Showing> shown = vol->Listed();
    if (!shown) continue;
    auto info = InfoOf(*shown);
    // Metadata that does not decode costs one entry, not the whole list.
    if (!info.ok()) {
      monitor::Warnf("failed to convert volume %s/%s to target obj, err: %v", core::Clip(shown->Namespace),
                     core::Clip(shown->VolumeName), core::Clip(info.err()));
      continue;
    }
    answer.Volumes.push_back(std::move(*info));
  }
  return answer;
}

// Reads the records of the tenant's namespace from the store, so volumes of other nodes can appear
// as well. Unlike CLIListVolume it fails as a whole when the store cannot be read, and it takes
// the metadata straight from the record without decoding a snapshot.
core::Result<types::ListVolumeResponse> Manager::ListStoredVolumes(const auth::Tenant& who) {
  // The namespace becomes part of the key prefix in ListVolume, so it is checked before it is used
  // there.
  if (core::Error err = CheckListNamespace(who.Namespace())) return err;
  auto stored = ListVolume(who.Namespace());
  if (!stored.ok()) return stored.err();
  types::ListVolumeResponse answer;
  for (const auto& vol : *stored) {
    answer.Volumes.push_back(types::VolumeInfo{vol->VolumeName, vol->Drivername, vol->VolumeSize, vol->MetaData});
  }
  return answer;
}

// Answers from one of two sources: the manager's own volume when local is set, otherwise the
// record in the store. Both end in the same volume type, so the answer is filled in by the same
// code.
core::Result<types::VolumeResponse> Manager::CLIInspectVolume(const auth::Tenant& who, const std::string& name,
                                                              bool local) {
  const std::string& ns = who.Namespace();
  if (core::Error err = RefusedUnlessHeld(ns, name, CheckVolumeRef(ns, name))) return err;
  volume::VolumePtr vol;
  if (local) {
    // A clone, so the many fields below are read without holding the volume's lock while other
    // requests go on changing the original.
    auto copy = volMgr_->CloneVolume(ns, name);
    if (!copy.ok()) return copy.err();
    vol = *copy;
  } else {
    std::string path = manager::VolumePath(ns, name);
    // ListVolume puts its argument below "volume", so the path of a single volume narrows the
    // listing just as a namespace does.
    auto stored = ListVolume(path);
    if (!stored.ok()) return stored.err();
    std::vector<volume::VolumePtr> mine;
    // only records of this very volume (an empty namespace would list a whole namespace)
    for (const auto& v : *stored) {
      // Compares the fields of the record and not its key. Should the listing for vol1 also bring
      // in vol10, that record is dropped here.
      if (v->Namespace == ns && v->VolumeName == name) mine.push_back(v);
    }
    if (mine.empty()) return core::Error::New(core::Sprintf("Volume %s not exist", path), core::ErrorKind::kNotFound);
    // Two records for one volume are reported instead of picking one, because nothing here tells
    // which of them is current.
    if (mine.size() > 1) {
      return core::Error::New(core::Sprintf("Volume %s has multi key in etcd", path), core::ErrorKind::kConflict);
    }
    vol = mine[0];
  }
  types::VolumeResponse answer;
  answer.UUID = vol->UUID;
  answer.VolumeName = vol->VolumeName;
  answer.DriverName = vol->Drivername;
  answer.Size = vol->VolumeSize;
  answer.Type = vol->VolumeType;
  answer.FSType = vol->FsType;
  // Only this node's attachment is shown. For a volume attached elsewhere DrivePath stays empty,
  // which is not an error.
  auto attach = vol->VolumeAttach.find(ThisNode());
  if (attach != vol->VolumeAttach.end()) answer.DrivePath = attach->second.RawBlockDevice;
  answer.RefCount = vol->RefCount;
  answer.InstanceName = vol->Instancename;
  answer.MountPoint = vol->AllPath();
  answer.CreatedTime = vol->CreatedTime;
  answer.Metadata = vol->MetaData;
  answer.NodeName = vol->NodeName;
  return answer;
}

// Extending is the only action accepted. Action type and size are checked before the volume is
// locked, so a bad request does not wait behind a slow operation.
core::Error Manager::VolumeAction(const auth::Tenant& who, const types::VolumeActionRequest& req) {
  const std::string& ns = who.Namespace();
  const std::string& name = req.VolumeName;
  if (core::Error err = CheckVolumeRef(ns, name)) return err;
  volume::Options opts = req.Opts.Items();
  monitor::Infof("[manager]Begin to Handle Volume Action: (%s), type(%s)", core::Clip(manager::VolumePath(ns, name)),
                 core::Clip(req.ActionType));
  if (req.ActionType != volume::kActionExtendVolume) return Invalid("action Type not supported");
  auto size = opts.find(volume::kOptSize);
  if (size == opts.end()) return Invalid("[Fail] Volume Action: Missing Parameter size");
  auto normal = util::FormatSizeString(size->second);
  if (!normal.ok())
    return Invalid(core::Sprintf("[Fail] Volume Action: format size string failed.size:%s", size->second));
  // Written through the iterator into opts, which the change below passes on, so the driver gets
  // the normalized size.
  size->second = *normal;
  return ChangeVolume(
      ns, name,
      [&](volume::Volume& vol) {
        // Both keys are filled from the locked volume and replace values the request may have sent
        // under the same names; the action therefore reaches the storage of the named volume only.
        opts["vol-respool"] = vol.VolumePool;
        opts["vol-name"] = vol.UUID;
        return vol.VolumeCtrl(req.ActionType, opts).err();
      },
      [&](const core::Error& err) {
        monitor::Warningf("failed to save volume %s/%s to datastore after the action %s, err:%v", core::Clip(ns),
                          core::Clip(name), core::Clip(req.ActionType), core::Clip(err));
      });
}

// Mounts the device of a volume already attached to this node on a host directory and records the
// directory for LocalUmountVolume. The checks run under the volume's lock, so an attach, detach or
// second mount through ChangeVolume cannot slip in between a check and the mount.
core::Error Manager::LocalMountVolume(const auth::Tenant& who, const types::VolumeMountRequest& req) {
  const std::string& ns = who.Namespace();
  const std::string& name = req.Name;
  if (core::Error err = CheckVolumeRef(ns, name)) return err;
  monitor::Infof("[manager]LocalMountVolume: volume(%s) path(%s) mountpoint(%s)", core::Clip(name),
                 core::Clip(manager::VolumePath(ns, name)), core::Clip(req.MountPoint));
  const std::string node = ThisNode();
  // Declared outside the change so that it outlives ChangeVolume: the claim is released when this
  // function returns, after the save and the unlock.
  std::unique_ptr<HostMountClaim> claimed;
  core::Error err = ChangeVolume(
      ns, name,
      [&](volume::Volume& vol) -> core::Error {
        // Only for a block device volume is a missing device file enough to refuse. Other types go
        // on to the attach record, which decides for them.
        if (!util::FileExist(req.Device) && vol.VolumeType == volume::kTypeBlockDevice) {
          return core::Error::New("must attach first", core::ErrorKind::kConflict);
        }
        auto attach = vol.VolumeAttach.find(node);
        if (attach == vol.VolumeAttach.end()) {
          return core::Error::New(core::Sprintf("Volume must be attached first vol=%s", name),
                                  core::ErrorKind::kConflict);
        }
        // The request must name exactly the device recorded at attach. With /dev/sdb recorded, a
        // request for /dev/sdc is refused even if that device exists, so this call cannot mount
        // some other disk of the host.
        if (attach->second.RawBlockDevice != req.Device) {
          return Invalid(core::Sprintf("Volume device is=%s, can not mount other device=%s",
                                       attach->second.RawBlockDevice, req.Device));
        }
        auto local = vol.LocalMountPoint.find(node);
        if (local != vol.LocalMountPoint.end()) {
          auto at = local->second.MountPoint.find(req.MountPoint);
          // Only the same directory is refused. With /mnt/a recorded, a second mount on /mnt/a is
          // a conflict, while /mnt/b goes on to the claim. An entry with an empty value counts as
          // not mounted.
          if (at != local->second.MountPoint.end() && !at->second.empty()) {
            return core::Error::New(core::Sprintf("volume is mounted on this node,local mountpoint:%v", local->second),
                                    core::ErrorKind::kConflict);
          }
        }
        // held until the mount is recorded and this volume's lock released
        auto claim = ClaimHostMountDir(vol, req.MountPoint);
        if (!claim.ok()) return claim.err();
        claimed = std::move(*claim);
        // The directory is recorded only after the mount has worked. On an error the record stays
        // as it was and ChangeVolume skips the save.
        if (core::Error mount_err = vol.LocalMount(req.Device, req.MountPoint, req.FsType)) {
          monitor::Errorf("[manager]Volume Local Mount(%s) Failed: %s", core::Clip(req.MountPoint),
                          core::Clip(mount_err.message()));
          return mount_err;
        }
        // The directory is both key and value: the umount looks for the key, the check above also
        // wants the value not to be empty. The first mount on this node creates the node's entry.
        vol.LocalMountPoint[node].MountPoint[req.MountPoint] = req.MountPoint;
        return {};
      },
      [&](const core::Error&) {
        monitor::Warningf("failed to save volume %s/%s to datastore when local mount", core::Clip(ns),
                          core::Clip(name));
      });
  if (!err) monitor::Infof("[manager]Local Mount Volume (%s) successful.", core::Clip(req.MountPoint));
  return err;
}

core::Error Manager::LocalUmountVolume(const auth::Tenant& who, const types::VolumeUmountRequest& req) {
  const std::string& ns = who.Namespace();
  const std::string& name = req.Name;
  if (core::Error err = RefusedUnlessHeld(ns, name, CheckVolumeRef(ns, name))) return err;
  monitor::Infof("[manager]LocalUmountVolume: volume(%s) path(%s) mountpoint(%s)", core::Clip(name),
                 core::Clip(manager::VolumePath(ns, name)), core::Clip(req.MountPoint));
  const std::string node = ThisNode();
  core::Error err = ChangeVolume(
      ns, name,
      [&](volume::Volume& vol) -> core::Error {
        // only a directory this node recorded is unmounted
        auto local = vol.LocalMountPoint.find(node);
        // No entry means that no mount on this node is recorded for the volume. The entry is
        // dropped with its last directory, so repeating the last umount ends here and not at the
        // directory check below.
        if (local == vol.LocalMountPoint.end()) {
          return core::Error::New("volume data is error on this node", core::ErrorKind::kConflict);
        }
        auto& dirs = local->second.MountPoint;
        if (dirs.find(req.MountPoint) == dirs.end()) {
          return core::Error::New(
              core::Sprintf("local mountpoint %s of volume %s is not recorded on this node", req.MountPoint, name),
              core::ErrorKind::kNotFound);
        }
        // Unmount first, forget afterwards: if the unmount fails, the directory is still recorded
        // and the request can be repeated.
        if (core::Error umount_err = vol.LocalUmount(req.MountPoint)) return umount_err;
        dirs.erase(req.MountPoint);
        // dirs refers into the entry that local points to, so it must not be used after this
        // erase. With /mnt/a and /mnt/b recorded, unmounting /mnt/a leaves the entry in place and
        // unmounting /mnt/b removes it.
        if (dirs.empty()) vol.LocalMountPoint.erase(local);
        return {};
      },
      [&](const core::Error&) {
        monitor::Warningf("failed to save volume %s/%s to datastore when local umount", core::Clip(ns),
                          core::Clip(name));
      });
  if (!err) monitor::Infof("[manager]Local Umount Volume (%s) successful.", core::Clip(req.MountPoint));
  return err;
}

core::Result<std::string> Manager::CLIAttachVolume(const auth::Tenant& who, const types::VolumeAttachRequest& req) {
  const std::string& ns = who.Namespace();
  const std::string& name = req.Name;
  if (core::Error err = CheckVolumeRef(ns, name)) return err;
  monitor::Infof("[manager]CLIAttachVolume: Volume(%s) Path(%s)", core::Clip(name),
                 core::Clip(manager::VolumePath(ns, name)));
  // Carries the device path out of the change, whose own result can only be an error.
  std::string device;
  core::Error err = ChangeVolume(
      ns, name,
      [&](volume::Volume& vol) -> core::Error {
        auto attached = vol.Attach();
        if (!attached.ok()) return attached.err();
        device = *attached;
        return {};
      },
      [&](const core::Error&) {
        monitor::Warningf("failed to save volume %s/%s to datastore when attach", core::Clip(ns), core::Clip(name));
      });
  // Only a failed attach ends here. If just the save failed, the device is attached and its path
  // is still returned.
  if (err) return err;
  monitor::Infof("[manager]Volume(%s) attach successful.", core::Clip(name));
  return device;
}

core::Error Manager::CLIDetachVolume(const auth::Tenant& who, const types::VolumeDetachRequest& req) {
  const std::string& ns = who.Namespace();
  const std::string& name = req.Name;
  // A detach is let through for a volume the manager holds even if its name would be refused
  // today; attach has no such exception.
  if (core::Error err = RefusedUnlessHeld(ns, name, CheckVolumeRef(ns, name))) return err;
  monitor::Infof("[manager]CLIDetachVolume: Volume(%s) Path(%s)", core::Clip(name),
                 core::Clip(manager::VolumePath(ns, name)));
  core::Error err = ChangeVolume(
      ns, name, [](volume::Volume& vol) { return vol.Detach(); },
      [&](const core::Error&) {
        monitor::Warningf("failed to save volume %s/%s to datastore when detach", core::Clip(ns), core::Clip(name));
      });
  if (!err) monitor::Infof("[manager]Volume(%s) detach successful.", core::Clip(name));
  return err;
}

core::Error Manager::CLIUpdateVolume(const auth::Tenant& who, const types::VolumeUpdateRequest& req) {
  const std::string& ns = who.Namespace();
  const std::string& name = req.VolumeName;
  // Checked without exception, as an update is not needed to get rid of a volume.
  if (core::Error err = CheckVolumeRef(ns, name)) return err;
  monitor::Infof("[manager]CLIUpdateVolume: Volume (%s) volumePath(%s).", core::Clip(name),
                 core::Clip(manager::VolumePath(ns, name)));
  // The options are handed over as they came; which of them may be changed is left to
  // UpdateVolume, whose error goes back to the caller and prevents the save.
  core::Error err = ChangeVolume(
      ns, name, [&](volume::Volume& vol) { return vol.UpdateVolume(req.Opts.Items()); },
      [&](const core::Error&) {
        monitor::Warningf("failed to save volume %s/%s to datastore when update", core::Clip(ns), core::Clip(name));
      });
  if (!err) monitor::Infof("[manager]Volume(%s) update successful.", core::Clip(name));
  return err;
}

}  // namespace manager
