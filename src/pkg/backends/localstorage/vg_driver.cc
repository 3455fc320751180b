/*
 * Carries out pool operations on LVM volume groups, keeping LVM, the registered group object and
 * the returned JSON in step. Create registers a group before it works on LVM and takes the
 * registration back on failure. Update, Extend and Reduce find the registered group, lock it,
 * change it and return its JSON made under that lock. Delete works from the decoded private data
 * instead and unregisters last. Names and devices are checked before they reach an LVM call.
 */
#include "pkg/backends/localstorage/vg_driver.h"

#include "core/fmt.h"
#include "core/strings.h"
#include "pkg/backends/localstorage/lvm_cmd.h"
#include "pkg/backends/localstorage/lvm_query.h"
#include "pkg/backends/localstorage/lvm_topology.h"
#include "pkg/backends/localstorage/vg_manager.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/clustermanager/pool_tag.h"
#include "pkg/monitor/log.h"
#include "util/size.h"
#include "volume/tag.h"

namespace localstorage {

namespace {

using clustermanager::PoolOptions;

// Null means the option is absent, which differs from present but empty. The pointer goes into
// opts and is valid only while opts lives unchanged.
const std::string* Find(const PoolOptions& opts, const char* key) {
  auto it = opts.find(key);
  return it == opts.end() ? nullptr : &it->second;
}

bool IsRestore(const PoolOptions& opts) {
  const std::string* status = Find(opts, "status");
  return status != nullptr && *status == "restore";
}

core::Error CheckName(const std::string& name) {
  if (!clustermanager::CheckPoolNameValid(name)) return InvalidPoolName(name);
  return {};
}

// Every device path of the list must lie under /dev; with block_device each
// must also be a block device.
core::Error CheckDevices(const std::vector<std::string>& devices, const std::string& vg_name, bool block_device) {
  // The first refused device ends the check and gives the error; an empty list passes.
  for (const auto& dev : devices) {
    if (auto err = CheckPoolDevice(dev, vg_name, block_device)) return err;
  }
  return {};
}

}  // namespace

core::Error InvalidPoolName(const std::string& name) {
  return core::Error::New(core::Sprintf("invaid pool name: %s", name), core::ErrorKind::kInvalid);
}

// Checks come first, so a refused name or device list leaves no registration behind. From the
// registration on, each error must leave through fail, which unlocks and unregisters.
core::Result<std::string> VGDriver::Create(const std::string& pool_name, const PoolOptions& opts) {
  monitor::Debugf("create pool %s, opts: %v", pool_name, opts);
  if (auto err = CheckName(pool_name)) return err;
  std::vector<VgOption> options;
  if (auto v = Find(opts, "vgtag")) options.push_back(VgWithTag(*v));
  if (auto v = Find(opts, "entrust")) options.push_back(VgWithEntrust(*v));
  if (auto v = Find(opts, "stripe")) options.push_back(VgWithStripe(*v));
  const std::string* devices = Find(opts, "devices");
  if (devices) options.push_back(VgWithPV(*devices));
  // An absent and an empty device list are refused alike, for a restore too.
  if (devices == nullptr || devices->empty()) {
    return core::Error::New(core::Sprintf("There are no devices in vg %s when create", pool_name),
                            core::ErrorKind::kInvalid);
  }
  if (auto err = CheckDevices(core::Fields(*devices), pool_name, false)) return err;
  // A stripeNum that is no number counts as 0.
  if (auto v = Find(opts, "stripeNum")) options.push_back(VgWithStripeNum(core::Atoi(*v).value_or(0)));

  auto manager = GetVgManager();
  if (!manager) return core::Error::New("vg manager is not initialized", core::ErrorKind::kUnavailable);
  // A name already registered returns here, before fail exists, so a second create cannot
  // unregister the first group.
  auto made = manager->CreateVolumeGroup(pool_name, options);
  if (!made.ok()) return made.err();
  VolumeGroup& vg = **made;
  // Locked by hand instead of with VolumeGroupLock, as fail has to release the mutex before it
  // calls the registry. made keeps the group alive after the registry has dropped it.
  vg.Lock();
  auto fail = [&](core::Error err) -> core::Result<std::string> {
    vg.UnLock();
    // the registry's lock is never taken while a group's mutex is held
    manager->DeleteVolumeGroup(pool_name);
    return err;
  };

  if (IsRestore(opts)) {
    // Only a group with Entrust "false" needs a tag here; with another Entrust value an empty tag
    // passes.
    if (vg.Entrust == "false" && vg.tag.empty()) {
      return fail(core::Error::New("options do not contain tag field when create restore", core::ErrorKind::kInvalid));
    }
    if (auto err = vg.restoreUUIDMap()) return fail(err);
    if (auto err = vg.TryUpdateTag()) return fail(err);
    if (auto err = Restore(vg)) return fail(err);
  } else {
    if (auto err = VgCreate(vg, *devices)) return fail(err);
    // A striped group spans its PVs: with three devices in PvPool StripeNum becomes 3, whatever
    // the stripeNum option said.
    if (vg.Stripe == "true") vg.StripeNum = static_cast<int64_t>(vg.PvPool.size());
  }
  // Asked only now, as LVM can report sizes only for a group that exists.
  auto sizes = GetVgTotalAndFreeSize(pool_name);
  if (!sizes.ok()) return fail(sizes.err());
  vg.Size = sizes->total;
  vg.FreeSize = sizes->free;
  // Made while the mutex is still held, so the JSON matches the sizes just set.
  auto data = vg.ConvertToStore();
  if (!data.ok()) return fail(data.err());
  monitor::Infof("create pool %s success, size=%d, freesize=%d, pv=%v, entrust=%s, stripe=%s", vg.Name, vg.Size,
                 vg.FreeSize, vg.PvPool, vg.Entrust, vg.Stripe);
  vg.UnLock();
  return *data;
}

// The group is found by "vgname" in the options; the private data is not read. The device list is
// required even when only other options change.
core::Result<std::string> VGDriver::Update(const PoolOptions& opts, const std::string& /*priv*/) {
  const std::string* name = Find(opts, "vgname");
  if (name == nullptr) return core::Error::New("vgname must be specified", core::ErrorKind::kInvalid);
  monitor::Debugf("update pool %s, opts: %v", *name, opts);
  if (auto err = CheckName(*name)) return err;
  const std::string* devices = Find(opts, "devices");
  if (devices == nullptr || devices->empty()) {
    return core::Error::New(core::Sprintf("There are no devices in vg %s when update", *name),
                            core::ErrorKind::kInvalid);
  }
  if (auto err = CheckDevices(core::Fields(*devices), *name, false)) return err;
  auto found = GetVolumeGroup(*name);
  if (!found.ok()) return found.err();
  VolumeGroup& vg = **found;
  VolumeGroupLock lock(vg);
  fillVg(opts, vg, *devices);
  if (auto err = restoreDevice(opts, vg)) return err;
  // Comes before the JSON is made, so that the returned data is taken from the group with its
  // rebuilt LVs.
  if (IsRestore(opts)) {
    if (auto err = Restore(vg)) return err;
  }
  auto data = vg.ConvertToStore();
  if (!data.ok()) return data.err();
  monitor::Infof("update pool %s success", *name);
  return *data;
}

// Reads the cache, not LVM, so the cache must be filled beforehand; with an empty cache the group
// ends up with no LVs.
core::Error VGDriver::Restore(VolumeGroup& vg) {
  vg.PreAlloc.clear();
  auto lvs = QueryCachedLogicalVolumes();
  if (!lvs.ok()) return lvs.err();
  std::map<std::string, LogicalVolume> records;
  for (const auto& [name, lv] : *lvs) {
    // This check precedes the group check, so an LV of another group with a refused tag is logged
    // as well.
    if (!volume::CheckVolumeTagValid(lv.Tag)) {
      monitor::Warnf("check lv tag failed when restore pool, nodeLv: %#v", &lv);
      continue;
    }
    if (lv.Group != vg.Name) continue;
    LogicalVolume rec = NewLogicalVolume(lv.Name);
    rec.Path = lv.LvPath;
    rec.Device = lv.DevicePath;
    rec.VgName = lv.Group;
    // The cached size is text such as "1024MB"; the record holds a number.
    rec.Size = util::GetMegaBytesSizeNum(lv.Size);
    rec.HostName = nodes::GetNodeName();
    rec.Created = true;
    records.insert_or_assign(lv.Name, std::move(rec));
  }
  // Replaces the whole pool instead of merging, so LVs that the cache does not list disappear from
  // the group.
  vg.LvPool = std::move(records);
  monitor::Infof("restore pool %s success", vg.Name);
  return {};
}

core::Error VGDriver::Delete(const PoolOptions& opts, const std::string& priv) {
  // No fall-back name: a group that the data does not name is not removed.
  auto decoded = DecodeVolumeGroup(priv, "");
  if (!decoded.ok()) return decoded.err();
  VolumeGroup& vg = **decoded;
  if (vg.Name.empty()) {
    return core::Error::New("the pool's data names no volume group, refusing to delete", core::ErrorKind::kInvalid);
  }
  if (auto err = CheckName(vg.Name)) return err;
  auto manager = GetVgManager();
  // Works without a registry too, so a delete can run before NewVgManager.
  auto unregister = [&] {
    if (manager) manager->DeleteVolumeGroup(vg.Name);
  };
  if (IsRestore(opts)) {
    unregister();
    return {};
  }
  // These paths come from the stored data and go to PvRemove below, so they are checked again
  // here.
  if (auto err = CheckDevices(vg.PvPool, vg.Name, false)) return err;
  auto topo = QueryVolumeGroupByVg(vg.Name);
  if (!topo.ok()) {
    // A group already gone counts as deleted, so a repeated delete succeeds. Any other query error
    // keeps the registration, as the group may still exist.
    if (topo.err().Is(core::ErrorKind::kNotFound)) {
      monitor::Warnf("vg %s to be deleted not exist", vg.Name);
      unregister();
      return {};
    }
    return topo.err();
  }
  if (!topo->Lvs.empty()) {
    return core::Error::New(core::Sprintf("There are some volumes in the vg(%s), please delete first", vg.Name),
                            core::ErrorKind::kConflict);
  }
  // The group goes before its PVs, because LVM refuses to remove a PV that a group still uses.
  if (auto err = VgRemove(vg.Name)) {
    monitor::Errorf("failed to delete vg %s, err:%v", vg.Name, err);
    return err;
  }
  // a group without devices in its data has no PVs to remove
  if (!vg.PvPool.empty()) {
    if (auto err = PvRemove(vg.PvPool)) {
      monitor::Errorf("failed to remove pv of vg %s, err:%v", vg.Name, err);
      return err;
    }
  }
  // Reached only when the LVM steps have succeeded; a failed step leaves the group registered.
  unregister();
  return {};
}

// The private data supplies only the name. With neither "devices" nor "size" the group's JSON is
// returned unchanged.
core::Result<std::string> VGDriver::Extend(const PoolOptions& opts, const std::string& priv) {
  auto decoded = DecodeVolumeGroup(priv, "");
  if (!decoded.ok()) return decoded.err();
  const std::string name = (*decoded)->Name;
  if (auto err = CheckName(name)) return err;
  // The extension goes to the registered group, whose JSON becomes the
  // pool's private data: a decoded copy would be overwritten by the group's
  // next publication.
  auto found = GetVolumeGroup(name);
  if (!found.ok()) return found.err();
  VolumeGroup& vg = **found;
  VolumeGroupLock lock(vg);
  if (const std::string* devices = Find(opts, "devices")) {
    // The value is taken as one path and not split, unlike in Create and Reduce.
    if (auto err = CheckPoolDevice(*devices, name, true)) return err;
    if (auto err = VgExtend(name, *devices, vg)) return err;
  } else if (const std::string* size = Find(opts, "size")) {
    if (!util::CheckSizeString(*size)) {
      return core::Error::New(core::Sprintf("Invalid format of size(%s) when extend vg(%s)", *size, name),
                              core::ErrorKind::kInvalid);
    }
    const int64_t s = util::GetMegaBytesSizeNum(*size);
    // The limit is the space in use. With Size 1000 and FreeSize 400, 600 passes (1000 < 1000 is
    // false) and 601 is refused (1000 < 1001).
    if (vg.Size < s + vg.FreeSize) {
      return core::Error::New(core::Sprintf("Extend size(%d) is larger than max(%d)", s, vg.Size - vg.FreeSize),
                              core::ErrorKind::kInvalid);
    }
    auto free = GetVgFreeSize(name);
    if (!free.ok()) return free.err();
    // Only the free size is refreshed from LVM; Size stays, and the requested size is not added.
    vg.FreeSize = MiBOf(*free);
  }
  return vg.ConvertToStore();
}

core::Result<std::string> VGDriver::Reduce(const PoolOptions& opts, const std::string& /*priv*/) {
  const std::string* vgname = Find(opts, "vgname");
  // A missing "vgname" goes to CheckName as an empty name.
  const std::string name = vgname ? *vgname : std::string();
  if (auto err = CheckName(name)) return err;
  auto found = GetVolumeGroup(name);
  if (!found.ok()) return found.err();
  VolumeGroup& vg = **found;
  VolumeGroupLock lock(vg);
  monitor::Debugf("reduce pool %s, opts:%#v, pre-total-size:%d, pre-free-size:%d", name, opts, vg.Size, vg.FreeSize);
  if (const std::string* devices = Find(opts, "devices")) {
    // The split list serves only the check; VgReduce gets the original string with all its
    // devices.
    if (auto err = CheckDevices(core::Fields(*devices), name, true)) return err;
    if (auto err = VgReduce(name, *devices, vg)) return err;
  } else if (const std::string* size = Find(opts, "size")) {
    auto normal = util::FormatSizeString(*size);
    if (!normal.ok()) {
      return core::Error::New(core::Sprintf("reduce pool(%s) failed: invalid size(%s) format", name, *size),
                              core::ErrorKind::kInvalid);
    }
    // Asks LVM instead of using vg.FreeSize, which may be out of date. With 500 MiB free, a size
    // of 500 passes and 501 is refused.
    auto free = GetVgFreeSize(name);
    if (!free.ok()) return free.err();
    const int64_t free_mib = MiBOf(*free);
    // A reduce by a size takes nothing out of the group; it cannot give back
    // more than the group has free, and is refused rather than answered
    // with a success that changed nothing.
    if (util::GetMegaBytesSizeNum(*normal) > free_mib) {
      return core::Error::New(core::Sprintf("reduce pool(%s) failed: size(%s) is larger than the free size(%dMB) "
                                            "of the pool",
                                            name, *normal, free_mib),
                              core::ErrorKind::kInvalid);
    }
    vg.FreeSize = free_mib;
  }
  return vg.ConvertToStore();
}

}  // namespace localstorage
