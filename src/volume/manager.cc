// The volume manager's registry of held volumes and the save of one record.
#include "volume/manager.h"

#include <algorithm>

#include "core/fmt.h"
#include "core/json.h"
#include "pkg/monitor/log.h"
#include "volume/errors.h"

namespace volume {

CreateVolumeOption OptionWithDriverName(std::string driver_name) {
  // The option owns its copy of the name, so it can outlive the caller's string.
  return [driver_name = std::move(driver_name)](Volume& vol) { vol.Drivername = driver_name; };
}

CreateVolumeOption OptionWithInstanceName(std::string instance_name) {
  return [instance_name = std::move(instance_name)](Volume& vol) { vol.Instancename = instance_name; };
}

Manager::Manager(datastore::DatastorePtr store, Duration sync_interval)
    : store_(std::move(store)), sync_interval_(sync_interval) {}

// A std::thread destroyed while still joinable ends the process, so the loop is joined first.
Manager::~Manager() { Stop(); }

core::Error Manager::Start() {
  std::lock_guard<std::mutex> g(loop_mu_);
  // Joinable means started and not yet joined; after Stop the thread is no longer joinable, so
  // Start can run the loop again.
  if (loop_thread_.joinable()) return core::Error();
  loop_stop_ = datastore::NewStopSignal();
  loop_thread_ = std::thread([this, stop = loop_stop_] { SyncLoop(stop); });
  return core::Error();
}

void Manager::Stop() {
  std::lock_guard<std::mutex> g(loop_mu_);
  if (!loop_thread_.joinable()) return;
  // The signal fires before the join, which would otherwise wait for a loop nobody told to end.
  loop_stop_->Fire();
  loop_thread_.join();
}

core::Result<VolumePtr> Manager::CreateVolume(const std::string& ns, const std::string& name,
                                              const std::vector<CreateVolumeOption>& opts) {
  return Create(ns, name, opts, false);
}

core::Result<VolumePtr> Manager::CreateLockedVolume(const std::string& ns, const std::string& name,
                                                    const std::vector<CreateVolumeOption>& opts) {
  return Create(ns, name, opts, true);
}

core::Result<VolumePtr> Manager::Create(const std::string& ns, const std::string& name,
                                        const std::vector<CreateVolumeOption>& opts, bool locked) {
  // The write lock spans both the check and the insertion, so two creates of one name cannot both
  // succeed.
  std::unique_lock<std::shared_mutex> g(mu_);
  VolumeKey key{ns, name};
  if (volumes_.count(key) != 0) return ErrVolumeExist();
  VolumePtr vol = NewVolume(name, "", "", ns);
  // Options run under mu_ and must not call the manager. They must also leave namespace and name
  // alone: the map key is already fixed, and DeleteVolume derives its key from the record.
  for (const auto& opt : opts) opt(*vol);
  // nobody else knows the record yet: its lock is free
  if (locked) vol->VolLock();
  HoldLocked(key, vol);
  return vol;
}

void Manager::HoldLocked(const VolumeKey& key, const VolumePtr& vol) {
  // A pending deletion under this key is dropped, or the sync loop would later delete the store
  // record of the new volume.
  volumeExpired_.erase(key);
  volumes_[key] = vol;
  std::lock_guard<std::mutex> run(run_mu_);
  volumeRunInfo info;
  // The address tells the held record from a clone with the same key; NoteSave compares it.
  info.vol = vol.get();
  volRunInfo_[key] = info;
}

core::Error Manager::DeleteVolume(const VolumePtr& vol) {
  if (!vol) return ErrVolumeNotExist();
  std::unique_lock<std::shared_mutex> g(mu_);
  VolumeKey key = KeyOf(*vol);
  auto it = volumes_.find(key);
  // Comparing the pointer too keeps a caller with an old record from forgetting a newer volume of
  // the same name.
  if (it == volumes_.end() || it->second != vol) return ErrVolumeNotExist();
  volumes_.erase(it);
  // LockVolume tests this mark once its wait ends, since its pointer outlives the map entry.
  vol->MarkRemoved();
  std::lock_guard<std::mutex> run(run_mu_);
  auto info = volRunInfo_.find(key);
  if (info != volRunInfo_.end()) {
    // The kind of the failed save does not matter here: even a failed "add" or "update" leads to a
    // deletion, as the store may still hold an older record.
    if (info->second.needSync && volumeExpired_.count(key) == 0) {
      volumeExpired_[key] = vol;
      needSync_ = true;
    }
    volRunInfo_.erase(info);
  }
  return core::Error();
}

core::Result<VolumePtr> Manager::GetVolume(const std::string& ns, const std::string& name) {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = volumes_.find(VolumeKey{ns, name});
  if (it == volumes_.end()) return ErrVolumeNotExist();
  return it->second;
}

core::Result<VolumePtr> Manager::LockVolume(const std::string& ns, const std::string& name) {
  core::Result<VolumePtr> held = GetVolume(ns, name);
  if (!held.ok()) return held.err();
  // The volume's lock is taken after the manager's lock is released.
  monitor::Debugf("wait for the lock of volume %s/%s", ns, name);
  (*held)->VolLock();
  // A remove that held the lock before this call forgot the volume
  // before it let this call in.
  if ((*held)->Removed()) {
    (*held)->VolUnLock();
    monitor::Infof("volume %s/%s was removed while a request waited for it", ns, name);
    return ErrVolumeNotExist();
  }
  return held;
}

core::Result<VolumePtr> Manager::CloneVolume(const std::string& ns, const std::string& name) {
  core::Result<VolumePtr> held = LockVolume(ns, name);
  if (!held.ok()) return held.err();
  const Volume& vol = **held;
  VolumePtr copy = NewVolume(name, vol.Drivername, vol.Instancename, ns);
  core::Error err = core::json::Unmarshal(vol.Value(), *copy);
  (*held)->VolUnLock();
  // The error is looked at only after the unlock, so a failed decode does not leave the volume
  // locked.
  if (err) return err;
  return copy;
}

std::vector<VolumePtr> Manager::ListVolume(const ConvertFunc& convert, const std::vector<FilterOption>& filters) {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<VolumePtr> out;
  for (const auto& [key, vol] : volumes_) {
    // Without filters all_of is true, so every held volume is kept.
    bool keep = std::all_of(filters.begin(), filters.end(), [&](const FilterOption& f) { return f(*vol); });
    if (!keep) continue;
    if (!convert) {
      out.push_back(vol);
      continue;
    }
    if (core::Error err = convert(vol)) {
      monitor::Warnf("failed to convert volume %s/%s to target obj, err: %v", core::Clip(vol->Namespace),
                     core::Clip(vol->VolumeName), core::Clip(err));
    }
  }
  return out;
}

core::Error Manager::SaveVolumeToDataStore(Volume& vol, const SyncVolumeType& type) {
  core::Error err;
  if (type == kSyncAdd || type == kSyncUpdate) {
    err = store_->PutObjectDirect(&vol);
  } else if (type == kSyncDelete) {
    err = store_->DeleteTree(vol);
  } else {
    // An unknown type returns before NoteSave, leaving the earlier save state as it was.
    return core::Error::New(core::Sprintf("volume sync type %s not supported", type), core::ErrorKind::kInvalid);
  }
  // Successes are noted too, which clears the mark of an earlier failure.
  NoteSave(vol, type, err);
  return err;
}

void Manager::MarkUnsaved(Volume& vol, const SyncVolumeType& type) {
  // The error only selects the failure branch of NoteSave; no caller receives it.
  NoteSave(vol, type, core::Error::New("not saved", core::ErrorKind::kUnavailable));
}

void Manager::NoteSave(Volume& vol, const SyncVolumeType& type, const core::Error& err) {
  std::lock_guard<std::mutex> run(run_mu_);
  auto info = volRunInfo_.find(KeyOf(vol));
  // only the held record's own saves count (not those of a copy)
  if (info != volRunInfo_.end() && info->second.vol == &vol) {
    // Set whether or not the save worked, so a failed delete counts as a deletion too; a later
    // "add" or "update" resets it.
    info->second.deleted = type == kSyncDelete;
    if (err) {
      info->second.needSync = true;
      info->second.syncOpt = type;
      needSync_ = true;
    } else {
      // After a failed "update" the state is needSync true with syncOpt "update"; a successful
      // save makes it false and "none". The manager-wide needSync_ stays set, because other
      // volumes may still be pending.
      info->second.needSync = false;
      info->second.syncOpt = kSyncNone;
    }
  }
}

}  // namespace volume
