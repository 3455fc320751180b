#include "restore/volume_resource.h"

#include <algorithm>
#include <set>

#include "core/fmt.h"
#include "core/json.h"
#include "core/strings.h"
#include "manager/manager.h"
#include "pkg/monitor/log.h"
#include "restore/waves.h"
#include "scheduler/scheduler.h"
#include "volume/manager.h"
#include "volume/options.h"
#include "volume/state.h"
#include "volume/tag.h"
#include "volume/volume.h"

namespace restore {

namespace {

using localstorage::LVMLogicalVolume;

// A registered volume as the collect step sees it: its "delete"-shaped plan
// and whether it was ever given storage.
struct Registered {
  restoreVolumeInfo plan;
  // created and never attached: no LV was made for it yet
  bool without_lv = false;
};

// The "delete"-shaped plan of a registered volume, read under its lock.
Registered RegisteredPlan(volume::Volume& vol) {
  vol.VolLock();
  Registered r;
  const int state = vol.Status();
  r.without_lv = state == volume::kStateNew || state == volume::kStateCreated;
  restoreVolumeInfo& plan = r.plan;
  plan.Name = vol.VolumeName;
  plan.Namespace = vol.Namespace;
  plan.VolumeType = vol.VolumePool;
  plan.FsType = vol.FsType;
  plan.Size = vol.VolumeSize;
  plan.LvName = vol.UUID;
  plan.Device = vol.DrivePath;
  vol.VolUnLock();
  return r;
}

// Writes the tag's description into the volume.
core::Error ApplyTag(const std::string& tag_text, volume::Volume& vol) {
  auto tag = volume::ParseVolumeTag(tag_text);
  if (!tag.ok()) return tag.err();
  return volume::ConvertToVolume(*tag, vol);
}

// The text as a record or a tag keeps it through its JSON form: bytes that
// are no valid UTF-8 become U+FFFD.
std::string AsStored(const std::string& text) {
  std::string out;
  if (core::json::Unmarshal(core::json::Marshal(text), out)) return text;
  return out;
}

// Whether the tag names the volume: the same namespace and name, where the
// two may differ only by what the JSON form changes.
bool NamesVolume(const volume::TagInfo& tag, const std::string& ns, const std::string& name) {
  return AsStored(tag.Namespace) == AsStored(ns) && AsStored(tag.Name) == AsStored(name);
}

// Writes the description of the tag on the plan's LV into the registered
// volume when it describes that volume on that LV; the volume keeps its own
// names (the volume manager's key). A tag of another volume or of another LV
// leaves the record as it is and is the error, "invalid tag of volume ...".
core::Error ApplyOwnTag(const restoreVolumeInfo& plan, volume::Volume& vol) {
  if (volume::CheckTagOption(plan.VolumeTag, AsStored(vol.Namespace), AsStored(vol.VolumeName), plan.LvName)) {
    // the text names the volume as it is registered
    return volume::CheckTagOption(plan.VolumeTag, vol.Namespace, vol.VolumeName, plan.LvName);
  }
  const std::string ns = vol.Namespace, name = vol.VolumeName;
  core::Error err = ApplyTag(plan.VolumeTag, vol);
  vol.Namespace = ns;
  vol.VolumeName = name;
  return err;
}

// The registered volume of the plan with its lock taken (also "volume not
// exist" when it was removed while this waited for the lock).
core::Result<volume::VolumePtr> LockRegistered(manager::Manager& facade, const restoreVolumeInfo& plan) {
  auto vol = facade.GetVolumeManager()->LockVolume(plan.Namespace, plan.Name);
  if (!vol.ok()) {
    return core::Errorf("failed to get volume(%s/%s), err:%v", plan.Namespace, plan.Name, vol.err());
  }
  return *vol;
}

core::Error createVolume(manager::Manager& facade, const restoreVolumeInfo& plan) {
  volume::Options opts = {{"type", volume::kTypeBlockDevice},
                          {"status", "restore"},
                          {"size", plan.Size},
                          {"volume-type", plan.VolumeType},
                          {"tag", plan.VolumeTag},
                          {"fsType", plan.FsType},
                          {"lvpath", plan.LvPath},
                          {"lvdevice", plan.Device},
                          {"mountmode", plan.MountMode}};
  auto placed = facade.GetScheduler()->Work(opts);
  if (!placed.ok()) return placed.err();
  auto made = facade.GetVolumeManager()->CreateLockedVolume(
      plan.Namespace, plan.Name,
      {volume::OptionWithDriverName(placed->DriverName), volume::OptionWithInstanceName(placed->InstanceName)});
  if (!made.ok()) {
    return core::Errorf("failed to create volume(%s/%s), err:%v", plan.Namespace, plan.Name, made.err());
  }
  volume::VolumePtr vol = *made;
  // the volume lives on this LV: its tag must describe this very LV
  vol->UUID = plan.LvName;
  core::Error err = vol->Create(opts);
  if (!err) err = ApplyTag(plan.VolumeTag, *vol);
  if (!err) err = vol->RestoreMountWithDevice(plan.Device, plan.MountPoints, plan.FormatFs);
  // a failed one is forgotten before requests queued behind it get in
  if (err) (void)facade.GetVolumeManager()->DeleteVolume(vol);
  vol->VolUnLock();
  return err;
}

core::Error updateVolume(manager::Manager& facade, const restoreVolumeInfo& plan) {
  auto found = LockRegistered(facade, plan);
  if (!found.ok()) return found.err();
  volume::Volume& vol = **found;
  // an LV without a (readable) tag leaves the record's own description
  core::Error err = plan.VolumeTag.empty() ? core::Error() : ApplyOwnTag(plan, vol);
  if (err) {
    // A tag that disagrees with the record: the volume stays registered as
    // its record says, with the mounts of its own LV, so that it can be
    // removed; the disagreement is this item's error.
    monitor::Warningf("volume %s/%s: the tag of its lv %s disagrees with its record, the volume is kept, err:%v",
                      vol.Namespace, vol.VolumeName, plan.LvName, err);
    if (plan.LvName == vol.UUID) {
      if (core::Error mounted = vol.RestoreMountWithDevice(plan.Device, plan.MountPoints, plan.FormatFs)) {
        monitor::Warningf("volume %s/%s: restore its mounts err:%v", vol.Namespace, vol.VolumeName, mounted);
      }
    }
  } else {
    err = vol.RestoreMountWithDevice(plan.Device, plan.MountPoints, plan.FormatFs);
  }
  vol.VolUnLock();
  return err;
}

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The LV of the name, when the cache lists one.
const LVMLogicalVolume* CachedLv(const std::map<std::string, LVMLogicalVolume>& lvs, const std::string& name) {
  auto it = lvs.find(name);
  return it == lvs.end() ? nullptr : &it->second;
}

core::Error deleteVolume(manager::Manager& facade, const restoreVolumeInfo& plan,
                         const std::map<std::string, LVMLogicalVolume>& lvs) {
  auto found = LockRegistered(facade, plan);
  if (!found.ok()) return found.err();
  volume::VolumePtr vol = *found;
  if (const LVMLogicalVolume* lv = CachedLv(lvs, plan.LvName)) {
    // The LV is there but its tag describes another volume: the data stay;
    // only this registration goes.
    monitor::Warningf(
        "volume %s/%s: its lv %s in vg %s carries the tag of another volume, the volume is "
        "unregistered and the lv is kept",
        plan.Namespace, plan.Name, lv->Name, lv->Group);
  } else if (facade.GetPoolManager()->PoolExist(plan.VolumeType)) {
    if (core::Error err = vol->Remove()) {
      vol->VolUnLock();
      return err;
    }
  }
  // forgotten before requests queued behind it get in
  (void)facade.GetVolumeManager()->DeleteVolume(vol);
  vol->VolUnLock();
  return {};
}

}  // namespace

restoreVolumeInfo UntaggedLvPlan(const restoreVolumeInfo& registered, const LVMLogicalVolume& lv) {
  restoreVolumeInfo plan = registered;
  plan.VolumeTag.clear();
  plan.LvPath = lv.LvPath;
  plan.FormatFs = lv.FsType;
  plan.Device = lv.DevicePath;
  plan.MountPoints = lv.MountPoints;
  plan.OpType = kOpUpdate;
  return plan;
}

std::optional<restoreVolumeInfo> genRestoreVolumeInfo(const LVMLogicalVolume* lv, const restoreVolumeInfo* registered) {
  if (lv == nullptr && registered == nullptr) return std::nullopt;
  if (lv == nullptr) {
    restoreVolumeInfo plan = *registered;
    plan.OpType = kOpDelete;
    return plan;
  }
  auto tag = volume::ParseVolumeTag(lv->Tag);
  if (!tag.ok()) return std::nullopt;
  restoreVolumeInfo plan;
  // an update names the registered volume as the volume manager holds it
  plan.Name = registered != nullptr ? registered->Name : tag->Name;
  plan.Namespace = registered != nullptr ? registered->Namespace : tag->Namespace;
  plan.VolumeType = lv->Group;
  plan.FsType = tag->FsType;
  plan.Size = lv->Size;
  plan.VolumeTag = lv->Tag;
  plan.LvPath = lv->LvPath;
  plan.LvName = lv->Name;
  plan.FormatFs = lv->FsType;
  plan.Device = lv->DevicePath;
  plan.MountPoints = lv->MountPoints;
  plan.MountMode = tag->MountMode;
  plan.OpType = registered != nullptr ? kOpUpdate : kOpAdd;
  return plan;
}

core::Result<std::vector<RestoreItem>> volumeResource::Collect(manager::Manager& facade) {
  auto lvs = localstorage::QueryCachedLogicalVolumes();
  if (!lvs.ok()) {
    monitor::Errorf("get all lv from node when collect volume, err:%v", lvs.err());
    return lvs.err();
  }
  // the registered volumes, each read under its own lock
  std::vector<Registered> registered;
  for (const volume::VolumePtr& vol : facade.GetVolumeManager()->ListVolume(nullptr)) {
    registered.push_back(RegisteredPlan(*vol));
  }

  // the groups LVM showed this run, and the configured pools that could not be used
  std::shared_ptr<localstorage::Topology> groups = localstorage::GetVgTopologyCache();
  const std::vector<std::string> filtered = facade.GetPoolManager()->GetFilterPool();

  std::vector<RestoreItem> plans;
  std::set<std::string> described;  // LVs whose tag describes a volume
  std::vector<std::pair<const LVMLogicalVolume*, volume::TagInfo>> tagged;
  for (const auto& [name, lv] : *lvs) {
    if (!volume::CheckVolumeTagValid(lv.Tag)) continue;
    auto tag = volume::ParseVolumeTag(lv.Tag);
    if (!tag.ok()) {
      monitor::Warningf("parse lv tag %s err: %v", lv.Tag, tag.err());
      continue;
    }
    described.insert(name);
    tagged.emplace_back(&lv, std::move(*tag));
  }
  // Each tagged LV goes with the registered volume it was made for (its
  // UUID names the LV in its pool), else with the one its tag names; first
  // the former for every LV, so that a tag that disagrees with its volume's
  // record never takes another volume's record nor registers a second
  // volume on the LV (the update reports the disagreement).
  auto match = [&](bool own_lv) {
    for (auto it = tagged.begin(); it != tagged.end();) {
      const auto& [lv, tag] = *it;
      auto reg = std::find_if(registered.begin(), registered.end(), [&](const Registered& r) {
        return own_lv ? r.plan.LvName == lv->Name && r.plan.VolumeType == lv->Group
                      : NamesVolume(tag, r.plan.Namespace, r.plan.Name);
      });
      if (reg == registered.end()) {
        ++it;
        continue;
      }
      if (auto plan = genRestoreVolumeInfo(lv, &reg->plan)) plans.push_back(std::move(*plan));
      registered.erase(reg);
      it = tagged.erase(it);
    }
  };
  match(true);
  match(false);
  for (const auto& [lv, tag] : tagged) {
    if (auto plan = genRestoreVolumeInfo(lv, nullptr)) plans.push_back(std::move(*plan));
  }
  for (const auto& r : registered) {
    // A registered volume whose LV is there without a tag that describes a
    // volume keeps its record and its data: its mounts are taken from the LV.
    if (auto lv = lvs->find(r.plan.LvName);
        lv != lvs->end() && lv->second.Group == r.plan.VolumeType && described.count(lv->first) == 0) {
      monitor::Warningf("volume %s/%s: its lv %s in vg %s carries no valid volume tag, the volume is kept",
                        r.plan.Namespace, r.plan.Name, lv->second.Name, lv->second.Group);
      plans.push_back(UntaggedLvPlan(r.plan, lv->second));
      continue;
    }
    const std::string& pool = r.plan.VolumeType;
    const bool group_shown = pool.empty() || (groups && groups->count(pool) != 0);
    if (r.without_lv) {
      // Created and never attached: there is no LV to find yet. It is kept
      // while its pool is held, or reported as a configured pool that could
      // not be used (its group may show later).
      if (facade.GetPoolManager()->PoolExist(pool) || (!group_shown && Contains(filtered, pool))) continue;
      monitor::Infof("volume %s/%s was never attached and its pool %s is not held, the volume is dropped",
                     r.plan.Namespace, r.plan.Name, pool);
    } else if (!group_shown) {
      // LVM does not show its pool's group (a disk that shows late): its LV
      // cannot be looked for, so the volume stays until a restore sees the group.
      monitor::Warningf("volume %s/%s: lvm does not show the volume group %s of its pool, the volume is kept",
                        r.plan.Namespace, r.plan.Name, pool);
      continue;
    }
    if (auto plan = genRestoreVolumeInfo(nullptr, &r.plan)) plans.push_back(std::move(*plan));
  }
  return plans;
}

core::Error volumeResource::Restore(manager::Manager& facade, const std::vector<RestoreItem>& items) {
  auto lvs = localstorage::QueryCachedLogicalVolumes();
  std::map<std::string, LVMLogicalVolume> cached = lvs.ok() ? *lvs : std::map<std::string, LVMLogicalVolume>{};
  std::vector<RestoreTask> tasks;
  for (const auto& item : items) {
    const restoreVolumeInfo* plan = std::get_if<restoreVolumeInfo>(&item);
    if (plan == nullptr) {
      tasks.emplace_back();
      continue;
    }
    tasks.emplace_back([&facade, &cached, plan]() -> core::Error {
      monitor::Debugf("begin to restore volume %v", plan);
      core::Error err;
      if (plan->OpType == kOpAdd) {
        err = createVolume(facade, *plan);
      } else if (plan->OpType == kOpUpdate) {
        err = updateVolume(facade, *plan);
      } else if (plan->OpType == kOpDelete) {
        err = deleteVolume(facade, *plan, cached);
      }
      if (err) {
        monitor::Warningf("failed to restore volume %v, err:%v", plan, err);
        return core::Errorf("restore volume %s err, %v", plan->Name, err);
      }
      monitor::Infof("success to restore volume %v", plan);
      return {};
    });
  }
  core::Error first = RunInWaves(tasks);

  if (core::Error err = syncWithETCD(facade)) {
    monitor::Warningf("failed to sync volume with etcd, err:%v", err);
  } else {
    monitor::Infof("success to sync volume with etcd");
  }
  return first;
}

core::Error volumeResource::syncWithETCD(manager::Manager& facade) {
  auto keys = facade.ListkeyOnly("volume");
  if (!keys.ok()) return keys.err();
  datastore::DatastorePtr store = facade.GetVolumeManager()->GetDataStoreClient();
  for (const std::string& key : *keys) {
    // a key the listing gives with its full path lies outside "volume/"
    if (key.empty() || key[0] == '/') continue;
    std::vector<std::string> parts = core::Split(key, "/");
    if (parts.size() == 4) continue;       // namespace, name, node, value: a volume record
    if (parts.back() == "lock") continue;  // a volume's cluster lock
    if (core::Error err = store->DeleteKeyExact("volume/" + key)) {
      monitor::Debugf("delete key from etcd failed, err:%v", err);
      return err;
    }
  }
  return facade.GetVolumeManager()->SyncVolumes("", "", false);
}

}  // namespace restore
