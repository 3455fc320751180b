/*
 * Creates, grows and removes LVM logical volumes and keeps the group's in-memory records,
 * reservations and free size in step with them. Each operation looks up the group, holds its lock
 * to the end, changes the free size only after the LVM command succeeded, and publishes the
 * changed group with SyncToDataStore. LvCreate passes through createLV and then getLvByName.
 * Creation and removal share tryDeleteDirtyLogicalVolume, which tells an intact LV from a dirty
 * leftover.
 */
#include "pkg/backends/localstorage/logical_volume.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "core/fmt.h"
#include "core/path.h"
#include "core/time.h"
#include "pkg/backends/localstorage/lvm_cmd.h"
#include "pkg/backends/localstorage/lvm_query.h"
#include "pkg/backends/localstorage/vg_manager.h"
#include "pkg/backends/localstorage/volume_group.h"
#include "pkg/backends/localstorage/who_uses.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/monitor/log.h"
#include "util/size.h"

namespace localstorage {

namespace {

std::string Opt(const LvOptions& opts, const char* key) {
  auto it = opts.find(key);
  return it == opts.end() ? std::string() : it->second;
}

}  // namespace

LogicalVolume NewLogicalVolume(const std::string& name) {
  LogicalVolume lv;
  lv.Name = name;
  lv.CreateTime = core::FormatRFC3339(std::chrono::system_clock::now(), false);
  return lv;
}

// Three results are possible: not listed {false, false}, listed and intact {true, false}, and
// listed but dirty {true, true}. In the last case the LV is already gone when the function
// returns, so callers must not remove it again.
core::Result<DirtyCheck> tryDeleteDirtyLogicalVolume(const std::string& vg_name, const std::string& name) {
  const std::string path = LvPath(vg_name, name);
  auto listed = LogicalVolumeExist(path);
  if (!listed.ok()) return listed.err();
  if (!*listed) return DirtyCheck{false, false};
  bool dirty = false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing path counts as dirty. Another stat error, such as a denied permission, says
    // nothing about the LV, so it is returned instead of removing a volume that may be in use.
    if (errno != ENOENT) return core::Error::Sys("stat", path, errno);
    dirty = true;
  } else {
    auto target = core::path::EvalSymlinks(path);
    if (!target.ok()) {
      monitor::Errorf("failed to get device path of %s", path);
      return target.err();
    }
    // An intact LVM path is a link to a device node, so it resolves to another name: "/dev/vg0/a"
    // giving "/dev/dm-3" is intact, while "/dev/vg0/a" giving itself is dirty.
    dirty = target->empty() || *target == path;
  }
  if (dirty) {
    auto out = LVMlvRemove(vg_name, name);
    if (!out.ok()) {
      monitor::Errorf("failed to remove dirty lv %s in vg %s, detail: %s, err:%v", name, vg_name, *out, out.err());
      return out.err();
    }
  }
  return DirtyCheck{true, dirty};
}

// A record that is already in LvPool keeps its fields, size included, and only gets Created set;
// size_mib fills in new records and the charge below.
LogicalVolume getLvByName(VolumeGroup& vg, const std::string& name, int64_t size_mib, bool reused) {
  auto it = vg.LvPool.find(name);
  if (it != vg.LvPool.end()) {
    it->second.Created = true;
  } else {
    LogicalVolume lv = NewLogicalVolume(name);
    lv.Device = LogicalDevice(vg.Name, name);
    lv.Path = LvPath(vg.Name, name);
    lv.VgName = vg.Name;
    lv.Size = size_mib;
    lv.HostName = nodes::GetNodeName();
    lv.Created = true;
    it = vg.LvPool.emplace(name, std::move(lv)).first;
  }
  // A reused LV already takes up its space in the group, so charging it again would count it
  // twice. With 1000 MiB free, a new LV of 200 leaves 800 and a reused one leaves 1000.
  if (!reused) vg.FreeSize -= size_mib;
  vg.SyncToDataStore();
  const LogicalVolume& lv = it->second;
  monitor::Infof("create lv success, lvname=%s, vgname=%s, path=%s, device=%s, size=%d", lv.Name, lv.VgName, lv.Path,
                 lv.Device, lv.Size);
  return lv;
}

core::Result<bool> createLV(VolumeGroup& vg, const std::string& name, const std::string& size, const std::string& tag,
                            const std::string& vg_name) {
  auto out = LVMlvCreate(vg_name, name, size, static_cast<int>(vg.StripeNum), tag);
  if (out.ok()) return false;
  // An intact LV of that name is taken over (true). A dirty one has just been removed, and the
  // caller gets kConflict to retry, since no second lvcreate is run here.
  if (out.err().Is(core::ErrorKind::kExists)) {
    auto check = tryDeleteDirtyLogicalVolume(vg_name, name);
    if (!check.ok()) return check.err();
    if (!check->dirty) return true;
    return core::Error::New(core::Sprintf("%s/%s is dirty, and remove successfully, please retry", vg_name, name),
                            core::ErrorKind::kConflict);
  }
  // A failed lvcreate may have left something behind, so removal is attempted. If that fails too,
  // it is only recorded and logged; the caller gets the lvcreate error, which is the cause.
  auto rollback = LVMlvRemove(vg_name, name);
  if (!rollback.ok()) {
    TryToRecordUserOfLV(LogicalDevice(vg_name, name), rollback.err());
    monitor::Warnf("create %s/%s failed, and rollback failed, err:%v, detail:%s", vg_name, name, rollback.err(),
                   *rollback);
  }
  vg.LvPool.erase(name);
  return core::Errorf("exec lvcreate failed.err:%v", out.err());
}

core::Result<LvCreated> LvCreate(const LvOptions& opts) {
  const std::string name = Opt(opts, "lvname"), vg_name = Opt(opts, "vgname"), tag = Opt(opts, "tag");
  const std::string size = Opt(opts, "size");
  monitor::Infof("create lv %s of vg %s", name, vg_name);
  if (tag.size() > kTagLengthLimit) {
    return core::Error::New(core::Sprintf("the length of tag(%s:%s) larger than %d", vg_name, name, kTagLengthLimit),
                            core::ErrorKind::kInvalid);
  }
  auto found = GetVolumeGroup(vg_name);
  if (!found.ok()) return found.err();
  VolumeGroup& vg = **found;
  VolumeGroupLock lock(vg);
  auto existing = vg.GetLogicalVolume(name);
  if (!existing.ok()) return existing.err();
  // The group already records this LV. If it is intact, its device is returned without running
  // lvcreate; if it was dirty, it has been removed, its record is dropped and creation continues
  // below.
  if (existing->has_value()) {
    auto check = tryDeleteDirtyLogicalVolume(vg_name, name);
    if (!check.ok()) return check.err();
    if (!check->dirty) {
      monitor::Debugf("reuse lv %s of vg %s", name, vg_name);
      return LvCreated{(*existing)->Device, true};
    }
    monitor::Warnf("lv %s of vg %s is dirty, and remove successfully, continue to create", name, vg_name);
    vg.LvPool.erase(name);
  }
  auto reused = createLV(vg, name, size, tag, vg_name);
  if (!reused.ok()) return reused.err();
  // The reservation ends as the real charge begins, otherwise the space would count twice. With
  // 1000 MiB free and 200 reserved, 800 are available; afterwards 800 are free with nothing
  // reserved. It is erased before getLvByName because that call publishes the group.
  vg.PreAlloc.erase(name);
  LogicalVolume lv = getLvByName(vg, name, util::GetMegaBytesSizeNum(size), *reused);
  return LvCreated{lv.Device, *reused};
}

core::Error LvExtend(const LvOptions& opts) {
  const std::string name = Opt(opts, "lvname"), vg_name = Opt(opts, "vgname");
  monitor::Debugf("extend lv %s of vg %s, opts:%#v", name, vg_name, opts);
  auto found = GetVolumeGroup(vg_name);
  if (!found.ok()) return found.err();
  VolumeGroup& vg = **found;
  VolumeGroupLock lock(vg);
  const int64_t size = util::GetMegaBytesSizeNum(Opt(opts, "size"));
  if (vg.FreeSize < size) {
    return core::Error::New(
        core::Sprintf("volume size larger than resource pool size.request:%d,free:%d", size, vg.FreeSize),
        core::ErrorKind::kInvalid);
  }
  auto out = ExtendLogicalVolume(name, vg_name, std::to_string(size));
  if (!out.ok()) return out.err();
  // Read back from LVM rather than computed, because size is the new total: growing from 100 to
  // 300 MiB uses 200 more, not 300.
  auto free = GetVgFreeSize(vg_name);
  if (!free.ok()) return free.err();
  vg.FreeSize = MiBOf(*free);
  if (auto it = vg.LvPool.find(name); it != vg.LvPool.end()) it->second.Size = size;
  vg.SyncToDataStore();
  return {};
}

core::Error LvRemove(const LvOptions& opts) {
  const std::string name = Opt(opts, "lvname"), vg_name = Opt(opts, "vgname");
  monitor::Infof("remove lv %s of vg %s, opts:%#v", name, vg_name, opts);
  auto found = GetVolumeGroup(vg_name);
  if (!found.ok()) return found.err();
  VolumeGroup& vg = **found;
  VolumeGroupLock lock(vg);
  auto record = vg.GetLogicalVolume(name);
  if (!record.ok()) return record.err();
  // The optional holds its own copy of the record, so its Size can still be read after the entry
  // is erased from LvPool.
  if (record->has_value()) {
    auto out = LVMlvRemove(vg_name, name);
    if (!out.ok()) {
      TryToRecordUserOfLV((*record)->Device, out.err());
      return out.err();
    }
    vg.LvPool.erase(name);
    vg.FreeSize += (*record)->Size;
  } else {
    // LVM may still have an LV that the group does not record. A dirty one is removed by this
    // check, an intact one by the command below, and one that is not listed counts as removed.
    auto check = tryDeleteDirtyLogicalVolume(vg_name, name);
    if (!check.ok()) {
      monitor::Warnf("try to delete lv %s of vg %s error, err:%s", name, vg_name, check.err());
      return check.err();
    }
    if (check->exists && !check->dirty) {
      auto out = LVMlvRemove(vg_name, name);
      if (!out.ok()) {
        monitor::Errorf("failed to remove dirty lv %s in vg %s, detail: %s, err:%v", name, vg_name, *out, out.err());
        return out.err();
      }
    }
  }
  // A volume that was created but never attached has only a reservation, and this is where it is
  // released.
  vg.PreAlloc.erase(name);
  vg.SyncToDataStore();
  return {};
}

}  // namespace localstorage
