/*
 * Keeps an in-memory model of one LVM volume group in step with LVM and runs the group-level
 * commands on it. VgCreate first lets needCreate look the group up in LVM: an existing group is
 * adopted by taking over its tag and reading the device UUIDs back out of it, a missing one is
 * built by MakeGroup. PvPool (the configured devices), PvToUUID and tag are the shared state, so
 * an option or fillVg has to fill PvPool before VgCreate runs. Later changes go through VgExtend,
 * VgReduce and restoreDevice, which read the sizes from LVM again.
 */
#include "pkg/backends/localstorage/volume_group.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/fmt.h"
#include "core/path.h"
#include "core/strings.h"
#include "pkg/backends/localstorage/lvm_cmd.h"
#include "pkg/backends/localstorage/lvm_query.h"
#include "pkg/backends/localstorage/lvm_topology.h"
#include "pkg/clustermanager/pool_functions.h"
#include "pkg/clustermanager/pool_tag.h"
#include "pkg/monitor/log.h"

namespace localstorage {

namespace {

// The sizes of the group from two size queries.
core::Error RefreshSizes(VolumeGroup& vg, const std::string& name) {
  // Each size is stored as soon as its own query succeeds, so an error from the second query
  // leaves the new Size beside the old FreeSize.
  auto total = GetVgTotalSize(name);
  if (!total.ok()) return total.err();
  vg.Size = MiBOf(*total);
  auto free = GetVgFreeSize(name);
  if (!free.ok()) return free.err();
  vg.FreeSize = MiBOf(*free);
  return {};
}

// The PVs and the group of VgCreate in LVM, the group's PV UUIDs and tag
// filled on the way.
core::Error MakeGroup(VolumeGroup& vg, const std::string& devices) {
  // the checked devices (the words of the devices text) reach the commands
  const std::string checked = core::Join(vg.PvPool, " ");
  // The order is fixed by what each step feeds to the next: a PV has a UUID only once pvcreate has
  // run, the tag is built from the UUIDs, and vgcreate takes the tag.
  if (auto err = PvCreate(checked)) {
    monitor::Errorf("failed to create pv %s of %s, err:%v", devices, vg.Name, err);
    return err;
  }
  if (auto err = vg.getUUIDofPv()) {
    // The first lookup can miss PVs that were just made, so the LVM cache is rescanned for these
    // devices and the lookup is tried once more. A second miss is final.
    monitor::Errorf("failed to create vg %s, err:%v, exec pvscan --cache, retry again", vg.Name, err);
    if (auto scan = PvscanCache(checked)) return scan;
    if (auto again = vg.getUUIDofPv()) return again;
  }
  // A tag given beforehand, by an option or by "vgtag", goes to LVM as it is; only an empty one is
  // generated here.
  if (vg.tag.empty()) {
    auto tag = clustermanager::GenResourcePoolTag(vg.Name, vg.Entrust, vg.Stripe, FormatDeviceUUIDList(vg.PvToUUID),
                                                  vg.PvPool);
    if (!tag.ok()) return tag.err();
    vg.tag = *tag;
  }
  if (auto err = LVMvgCreate(vg.Name, checked, vg.tag)) {
    monitor::Errorf("failed to create vg %s, err:%v", vg.Name, err);
    return err;
  }
  return {};
}

}  // namespace

// Turns "2048" into 2048 and an empty text into 0. A text such as "99999999999999999999" does not
// fit and becomes the largest int64_t, so a huge group never looks like an empty one.
int64_t MiBOf(const std::string& digits) {
  auto n = core::Atoi(digits);
  if (n.ok()) return *n;
  // the size queries give digits only; a run too long for 64 bits saturates
  return digits.empty() ? 0 : std::numeric_limits<int64_t>::max();
}

VolumeGroup::VolumeGroup(std::string name) : Name(std::move(name)) {}

VolumeGroupPtr NewVolumeGroup(const std::string& name) { return std::make_shared<VolumeGroup>(name); }

// The tag is not a field of the stored record, so a decoded group starts with an empty tag until a
// later step sets it.
core::Result<VolumeGroupPtr> DecodeVolumeGroup(const std::string& priv, const std::string& default_name) {
  auto vg = NewVolumeGroup(default_name);
  if (auto err = core::json::Unmarshal(priv, *vg)) return err;
  return vg;
}

// The option owns its text, so it may outlive the caller's string, and it copies on use, so one
// option can be applied to several groups.
VgOption VgWithTag(std::string tag) {
  return [tag = std::move(tag)](VolumeGroup& vg) { vg.tag = tag; };
}
VgOption VgWithEntrust(std::string entrust) {
  return [entrust = std::move(entrust)](VolumeGroup& vg) { vg.Entrust = entrust; };
}
VgOption VgWithStripe(std::string stripe) {
  return [stripe = std::move(stripe)](VolumeGroup& vg) { vg.Stripe = stripe; };
}
// Appends to PvPool, whereas fillVg replaces it; applying this option twice would list each device
// twice.
VgOption VgWithPV(std::string devices) {
  return [devices = std::move(devices)](VolumeGroup& vg) {
    for (auto& d : core::Fields(devices)) vg.PvPool.push_back(std::move(d));
  };
}
VgOption VgWithStripeNum(int64_t num) {
  return [num](VolumeGroup& vg) { vg.StripeNum = num; };
}

// Two devices give "/dev/sda:u1+/dev/sdb:u2", and an empty map gives an empty text. The map's key
// order makes the text the same for the same devices, whatever order they were configured in.
// restoreUUIDMap and OwnPoolGroup split on these same two separators, so the three have to change
// together.
std::string FormatDeviceUUIDList(const std::map<std::string, std::string>& pv_to_uuid) {
  std::string list;
  for (const auto& [dev, uuid] : pv_to_uuid) {
    if (list.empty()) {
      list = core::Sprintf("%s:%s", dev, uuid);
    } else {
      list = core::Sprintf("%s+%s:%s", list, dev, uuid);
    }
  }
  return list;
}

core::Error CheckPoolDevice(const std::string& device, const std::string& vg_name, bool block_device) {
  // Both tests are needed: the first refuses relative paths and options, the second refuses paths
  // that climb out again. "/dev/../etc/x" passes the first but cleans to "/etc/x" and fails the
  // second.
  if (!device.starts_with("/dev/") || !core::path::Clean(device).starts_with("/dev/")) {
    return core::Error::New(core::Sprintf("device %s in vg %s is not a device path under /dev", device, vg_name),
                            core::ErrorKind::kInvalid);
  }
  if (!block_device) return {};
  struct stat st;
  if (::stat(device.c_str(), &st) != 0) {
    // Only a missing path counts as not found; other stat failures, such as a denied directory,
    // are reported as invalid.
    return core::Error::New(core::Sprintf("device %s in vg %s not exist", device, vg_name),
                            errno == ENOENT ? core::ErrorKind::kNotFound : core::ErrorKind::kInvalid);
  }
  if (!S_ISBLK(st.st_mode)) {
    return core::Error::New(core::Sprintf("device %s in vg %s is not a block device", device, vg_name),
                            core::ErrorKind::kInvalid);
  }
  return {};
}

core::Result<std::string> VolumeGroup::ConvertToStore() const { return core::json::Marshal(*this); }

void VolumeGroup::SyncToDataStore() {
  auto data = ConvertToStore();
  if (!data.ok()) {
    monitor::Errorf("convert vg %s err: %v", Name, data.err());
    return;
  }
  // The private data has to be in the pool before the pool is marked, since the mark is what makes
  // the next sync pick it up. If setting it fails, no mark is made.
  if (auto err = clustermanager::ResourcePoolSetPrivate(Name, *data)) {
    monitor::Errorf("failed to set vg %s, err: %v", Name, err);
    return;
  }
  if (auto err = clustermanager::ResourcePoolSyncToDataStore(Name, clustermanager::kPoolSyncUpdate, true, false)) {
    monitor::Errorf("failed to mark pool of vg %s for sync, err: %v", Name, err);
  }
}

core::Result<std::optional<LogicalVolume>> VolumeGroup::GetLogicalVolume(const std::string& name) {
  auto it = LvPool.find(name);
  // A name without a record returns here without any LVM command, so FreeSize is not refreshed in
  // that case.
  if (it == LvPool.end()) return std::optional<LogicalVolume>();
  auto free = GetVgFreeSize(Name);
  if (!free.ok()) {
    monitor::Warnf("update free size of vg %s err:%v", Name, free.err());
    return free.err();
  }
  // A text that does not parse leaves the previous FreeSize in place.
  if (auto n = core::Atoi(*free); n.ok()) FreeSize = *n;
  auto listed = LogicalVolumeExist(LvPath(Name, name));
  if (!listed.ok()) return listed.err();
  // The caller gets a copy; changing it does not change the record in LvPool.
  if (*listed) return std::optional<LogicalVolume>(it->second);
  // Reached only when LVM answered and did not list the LV. A failed query has returned above, so
  // a command error cannot cost the group a record.
  LvPool.erase(it);
  SyncToDataStore();
  return std::optional<LogicalVolume>();
}

core::Error VolumeGroup::TryUpdateTag() {
  if (Entrust == "true") return {};
  // A tag that already carries a device-UUID list is kept, which makes repeated calls harmless:
  // only an empty tag or one without the list is replaced.
  if (!tag.empty() && !clustermanager::ParseResourcePoolTag(tag).Extra.empty()) return {};
  if (auto err = getUUIDofPv()) {
    monitor::Errorf("failed to create vg %s, err:%v", Name, err);
    return err;
  }
  auto new_tag = clustermanager::GenResourcePoolTag(Name, Entrust, Stripe, FormatDeviceUUIDList(PvToUUID), PvPool);
  if (!new_tag.ok()) return new_tag.err();
  // LVM is changed first and the member after it. If the change fails, tag still holds the old
  // text, which the next attempt needs in order to name the tag to remove.
  if (auto err = LVMvgChangeTag(Name, tag, *new_tag)) {
    monitor::Errorf("failed to remove tag %s of vg %s, detail:%s", tag, Name, "");
    return err;
  }
  tag = *new_tag;
  return {};
}

bool OwnPoolGroup(const LVMVolumeGroupTopology& topo) {
  if (!topo.Vg) return false;
  const std::string& tag = topo.Vg->Tag;
  if (!clustermanager::CheckResourcePoolTagValid(tag)) return false;
  clustermanager::PoolTagInfo info = clustermanager::ParseResourcePoolTag(tag);
  // The name inside the tag must equal the name LVM reports, so a tag written for one group does
  // not vouch for another.
  if (info.Name != topo.Vg->Name || !clustermanager::CheckPoolNameValid(info.Name)) return false;
  if (info.Extra.empty()) return false;
  // With "/dev/sda:u1+/dev/sdb:u2", both devices must be PVs of this group with exactly those
  // UUIDs; one mismatch refuses the group. PVs of the group that the list does not name are not
  // looked at here; checkDevicesValid compares the counts later.
  for (const std::string& pair : core::Split(info.Extra, "+")) {
    auto parts = core::Split(pair, ":");
    if (parts.size() != 2) return false;
    auto pv = topo.Pvs.find(parts[0]);
    if (pv == topo.Pvs.end() || pv->second.UUID != parts[1]) return false;
  }
  return true;
}

// More than a question: when the group exists, this also overwrites tag and fills PvToUUID from
// it, so the caller finds an adopted group ready to use when the answer is false.
core::Result<bool> VolumeGroup::needCreate() {
  auto topo = QueryVolumeGroupsTopoSimple();
  if (!topo.ok()) return topo.err();
  auto it = topo->find(Name);
  if (it != topo->end()) {
    if (Entrust == "false") {
      // made by this pool before (a daemon that starts again): adopted
      if (!OwnPoolGroup(it->second)) {
        return core::Error::New(core::Sprintf("the lvm %s is exist, but not entrust", Name), core::ErrorKind::kExists);
      }
      monitor::Infof("vg %s exists with the tag of this pool, adopt it", Name);
    }
    // The tag has to be set before restoreUUIDMap, which parses it, and the map has to be filled
    // before checkDevicesValid, which compares against it.
    tag = it->second.Vg ? it->second.Vg->Tag : std::string();
    if (auto err = restoreUUIDMap()) return err;
    auto valid = checkDevicesValid(&it->second);
    if (!valid.ok()) return valid.err();
    return false;
  }
  if (Entrust == "true") {
    return core::Error::New(core::Sprintf("entrust vg %s not exist", Name), core::ErrorKind::kNotFound);
  }
  return true;
}

// The result is either true or an error, never false; callers therefore look only at ok().
core::Result<bool> VolumeGroup::checkDevicesValid(const LVMVolumeGroupTopology* topo) {
  std::optional<LVMVolumeGroupTopology> queried;
  if (topo == nullptr) {
    auto r = QueryVolumeGroupByVg(Name);
    if (!r.ok()) return r.err();
    // The optional keeps the queried topology alive for as long as topo points into it.
    queried = std::move(*r);
    topo = &*queried;
  }
  if (Entrust == "true") {
    if (topo->Pvs.size() != PvPool.size()) {
      monitor::Warnf("vg(%s) Entrust is true, the device number is not equal with lvm on node", Name);
    } else {
      for (const auto& [dev, pv] : topo->Pvs) {
        if (std::find(PvPool.begin(), PvPool.end(), pv.Name) == PvPool.end()) {
          monitor::Warnf("vg(%s) Entrust is true, the devices are not same with lvm on node", Name);
          break;
        }
      }
    }
    return true;
  }
  // Without recorded UUIDs, for instance after a tag with no device list, there is nothing to
  // compare and the group passes.
  if (PvToUUID.empty()) return true;
  // Two comparisons follow. The configured devices are matched with the recorded ones by path,
  // which notices a changed configuration. The PVs in LVM are then matched by UUID alone, so a
  // disk that came back under another path is still recognised at that step.
  if (PvPool.size() != PvToUUID.size()) return core::Error::New("the device number configed may be changed");
  for (const auto& dev : PvPool) {
    if (!PvToUUID.count(dev)) return core::Error::New("the devices configed may be changed");
  }
  if (topo->Pvs.size() != PvToUUID.size()) return core::Error::New("the device number is not equal with lvm on node");
  for (const auto& [dev, pv] : topo->Pvs) {
    bool known = std::any_of(PvToUUID.begin(), PvToUUID.end(), [&](const auto& kv) { return kv.second == pv.UUID; });
    if (!known) return core::Error::New("the devices are not same with lvm on node");
  }
  return true;
}

// Entries are written one by one, so a missing device returns an error with the earlier ones
// already in PvToUUID. VgCreate keeps a copy of the map for this reason.
core::Error VolumeGroup::getUUIDofPv() {
  auto pvs = QueryPhysicalVolumes();
  if (!pvs.ok()) return pvs.err();
  for (const auto& dev : PvPool) {
    auto it = pvs->find(dev);
    if (it == pvs->end()) {
      return core::Error::New(core::Sprintf("uuid for device %s not exist", dev), core::ErrorKind::kNotFound);
    }
    PvToUUID[dev] = it->second.UUID;
  }
  return {};
}

core::Error VolumeGroup::restoreUUIDMap() {
  if (!clustermanager::CheckResourcePoolTagValid(tag)) {
    return core::Error::New(core::Sprintf("invalid tag %s of vg %s when restor", tag, Name), core::ErrorKind::kInvalid);
  }
  auto info = clustermanager::ParseResourcePoolTag(tag);
  // A valid tag without a device list is not an error; PvToUUID stays as it was.
  if (info.Extra.empty()) return {};
  for (const auto& pair : core::Split(info.Extra, "+")) {
    auto parts = core::Split(pair, ":");
    if (parts.size() != 2) {
      return core::Error::New(core::Sprintf("invalid tag filed %s when restore vg %s", pair, Name),
                              core::ErrorKind::kInvalid);
    }
    PvToUUID[parts[0]] = parts[1];
  }
  return {};
}

core::Error VgCreate(VolumeGroup& vg, const std::string& devices) {
  auto create = vg.needCreate();
  if (!create.ok()) return create.err();
  monitor::Debugf("try to create vg %s, need-create:%v, devices:%s, tag:%s", vg.Name, *create, devices, vg.tag);
  // An adopted group ends here, and no LVM command that changes it has been run.
  if (!*create) return {};
  if (vg.PvPool.empty() && vg.Stripe == "true") {
    return core::Error::New(core::Sprintf("there are no devices in vg %s, but enable stripe", vg.Name),
                            core::ErrorKind::kInvalid);
  }
  // All devices are checked before the first command, so a bad last device does not leave PVs on
  // the ones before it.
  for (const auto& dev : vg.PvPool) {
    if (auto err = CheckPoolDevice(dev, vg.Name, true)) return err;
  }
  // A group that could not be made keeps the PV UUIDs and the tag it had:
  // those of the steps before are only true of a made group.
  const std::map<std::string, std::string> kept_uuids = vg.PvToUUID;
  const std::string kept_tag = vg.tag;
  core::Error err = MakeGroup(vg, devices);
  if (err) {
    vg.PvToUUID = kept_uuids;
    vg.tag = kept_tag;
  }
  return err;
}

core::Error VgRemove(const std::string& name) {
  if (auto err = LVMvgRemove(name)) {
    monitor::Errorf("failed to remove vg %s, err:%v", name, err);
    return err;
  }
  return {};
}

core::Error VgExtend(const std::string& name, const std::string& device, VolumeGroup& vg) {
  monitor::Debugf("extend vg %s, devices: %s", name, device);
  if (auto err = LVMvgExtend(name, device)) {
    monitor::Errorf("failed to extend vg %s, err:%v", name, err);
    return err;
  }
  // The device list follows only after LVM accepted the change. An error from the size queries
  // below therefore does not mean that the group was left unextended.
  vg.PvPool.push_back(device);
  if (auto err = RefreshSizes(vg, name)) return err;
  monitor::Infof("extend vg %s success, size=%d, freesize=%d,  pv=%#v", name, vg.Size, vg.FreeSize, vg.PvPool);
  return {};
}

core::Error VgReduce(const std::string& name, const std::string& devices, VolumeGroup& vg) {
  monitor::Debugf("reduce vg %s, devices: %s", name, devices);
  if (auto err = LVMvgReduce(name, devices)) {
    monitor::Errorf("failed to reduce vg %s, devices:%s, err:%v", name, devices, err);
    return err;
  }
  // The search starts afresh for each device because erasing invalidates iterators. Names that
  // PvPool does not hold are skipped.
  for (const auto& dev : core::Fields(devices)) {
    auto it = std::find(vg.PvPool.begin(), vg.PvPool.end(), dev);
    if (it != vg.PvPool.end()) vg.PvPool.erase(it);
  }
  if (auto err = RefreshSizes(vg, name)) return err;
  monitor::Infof("reduce vg %s success, size=%d, freesize=%d,  pv=%#v", name, vg.Size, vg.FreeSize, vg.PvPool);
  return {};
}

// Options that are absent leave their fields alone, but PvPool is replaced even by an empty device
// text.
void fillVg(const std::map<std::string, std::string>& opts, VolumeGroup& vg, const std::string& devices) {
  if (auto it = opts.find("vgtag"); it != opts.end()) vg.tag = it->second;
  if (auto it = opts.find("entrust"); it != opts.end()) vg.Entrust = it->second;
  if (auto it = opts.find("stripe"); it != opts.end()) vg.Stripe = it->second;
  // A text that is no number counts as 0, meaning no stripe count.
  if (auto it = opts.find("stripeNum"); it != opts.end()) vg.StripeNum = core::Atoi(it->second).value_or(0);
  vg.PvPool = core::Fields(devices);
}

core::Error restoreDevice(const std::map<std::string, std::string>& opts, VolumeGroup& vg) {
  auto status = opts.find("status");
  // A restore takes the device UUIDs from the tag instead of comparing devices, so a group that is
  // not entrusted must bring a tag. Any other update passes nullptr, which makes checkDevicesValid
  // query LVM afresh.
  if (status != opts.end() && status->second == "restore") {
    if (vg.Entrust == "false" && vg.tag.empty()) {
      return core::Error::New("options do not contain tag field when update restore", core::ErrorKind::kInvalid);
    }
    if (auto err = vg.restoreUUIDMap()) return err;
  } else {
    auto valid = vg.checkDevicesValid(nullptr);
    if (!valid.ok()) return valid.err();
  }
  auto sizes = GetVgTotalAndFreeSize(vg.Name);
  if (!sizes.ok()) return sizes.err();
  vg.Size = sizes->total;
  vg.FreeSize = sizes->free;
  return {};
}

}  // namespace localstorage
