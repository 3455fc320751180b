/*
 * Serves the block-device layer from LVM volume groups by translating its option maps into pool
 * calls and LV operations. InitNewBlockInstance parses the pools into a Config stored as the
 * instance's private data, and StartBlockInstance, which needs that Config, creates the pools and
 * picks the default one. Create only reserves space in the group; the LV is made when the volume
 * is first attached, and Delete removes the LV along with any reservation. The reservation and the
 * LV share the volume's UUID as their key, which ties these steps together.
 */
#include "pkg/backends/localstorage/ls_driver.h"

#include <uuid/uuid.h>

#include <any>
#include <numeric>

#include "core/fmt.h"
#include "core/strings.h"
#include "pkg/alarm/alarm.h"
#include "pkg/backends/localstorage/logical_volume.h"
#include "pkg/backends/localstorage/lvm_cmd.h"
#include "pkg/backends/localstorage/lvm_query.h"
#include "pkg/backends/localstorage/vg_driver.h"
#include "pkg/backends/localstorage/vg_manager.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/clustermanager/pool_functions.h"
#include "pkg/clustermanager/pool_tag.h"
#include "pkg/monitor/log.h"
#include "util/size.h"
#include "volume/blockdevdriver/instance.h"

namespace localstorage {

namespace {

using blockdevdriver::BackendOptions;
using blockdevdriver::BlockDevInstance;
using blockdevdriver::kOptActionType;
using blockdevdriver::kOptCurrentSize;
using blockdevdriver::kOptDevice;
using blockdevdriver::kOptNodeName;
using blockdevdriver::kOptTag;
using blockdevdriver::kOptVolDrivePath;
using blockdevdriver::kOptVolName;
using blockdevdriver::kOptVolResPool;
using blockdevdriver::kOptVolSize;
using blockdevdriver::kOptVolStatus;
using blockdevdriver::kOptVolUUID;

// An absent key and an empty value look the same here. Where the difference matters, the code asks
// CheckConfig or count instead.
std::string Opt(const BackendOptions& opts, const char* key) {
  auto it = opts.find(key);
  return it == opts.end() ? std::string() : it->second;
}

core::Error MissingParameter(const std::vector<std::string>& keys, const BackendOptions& opts) {
  if (auto missing = CheckConfig(keys, opts)) {
    return core::Error::New(core::Sprintf("Missing parameter: %s", *missing), core::ErrorKind::kInvalid);
  }
  return {};
}

// The instance's Config; "invalid instance parameter" when it has none.
core::Result<ConfigPtr> InstanceConfig(const BlockDevInstance& inst) {
  std::any priv = inst.GetPrivate();
  // The pointer form of any_cast gives null on a wrong type instead of throwing, and the last test
  // rejects an empty shared pointer. The returned pointer shares ownership, so the Config outlives
  // the local any.
  if (const ConfigPtr* cfg = std::any_cast<ConfigPtr>(&priv); cfg != nullptr && *cfg) return *cfg;
  return core::Error::New("invalid instance parameter", core::ErrorKind::kInvalid);
}

// The pool of an attach or extend: "vol-respool", or the default pool.
std::string PoolOf(const BackendOptions& opts, const BlockDevInstance& inst) {
  std::string pool = Opt(opts, kOptVolResPool);
  if (!pool.empty()) return pool;
  auto cfg = InstanceConfig(inst);
  return cfg.ok() ? (*cfg)->DefaultPool() : std::string();
}

// A failed deletion is only logged, so that start-up goes on with the remaining pools.
void RollbackPool(const std::string& name) {
  clustermanager::SetFilterResourcePool(name);
  if (auto err = clustermanager::ResourcePoolDelete(name)) {
    monitor::Warnf("failed to rollback vg %s, err:%v", name, err);
  }
}

// Reserves the volume's size in its pool; no LVM volume is made here.
core::Result<std::string> CreateVolume(BackendOptions& opts) {
  // A restore gets an id and nothing else: no group is looked up and no space is reserved.
  if (Opt(opts, "status") == "restore") return NewVolumeID();
  auto found = GetVolumeGroup(Opt(opts, "volume-type"));
  if (!found.ok()) return found.err();
  VolumeGroup& vg = **found;
  VolumeGroupLock lock(vg);
  // Reservations are keyed by the volume's UUID, the digest of its namespace
  // and name, so that volumes of one name in two namespaces keep their own.
  const std::string uuid = Opt(opts, kOptVolUUID);
  const std::string name = Opt(opts, "name");
  auto existing = vg.GetLogicalVolume(uuid);
  if (!existing.ok()) return existing.err();
  // The LV is already recorded in the group, so its space is taken and a reservation would count
  // it again.
  if (existing->has_value()) {
    monitor::Debugf("Create volume %s success, reuse exist volume %s", name, uuid);
    return NewVolumeID();
  }
  // Space promised to volumes that have no LV yet. FreeSize does not include it, because it only
  // changes when LVs are really made, grown or removed.
  const int64_t reserved = std::accumulate(vg.PreAlloc.begin(), vg.PreAlloc.end(), int64_t{0},
                                           [](int64_t sum, const auto& kv) { return sum + kv.second; });
  const int64_t size = util::GetMegaBytesSizeNum(Opt(opts, "size"));
  // With 1000 MiB free and reservations of 300 and 200, a request for 500 passes and one for 501
  // is refused. The group lock is held from this check to the reservation, so two creations cannot
  // claim the same space.
  if (vg.FreeSize - reserved < size) {
    return core::Error::New(core::Sprintf("volume size larger than resource pool size.request:%d,free:%d, preAlloc:%d",
                                          size, vg.FreeSize, reserved),
                            core::ErrorKind::kInvalid);
  }
  // LvCreate and LvRemove erase the reservation by their "lvname", so the key must be the same
  // UUID that Attach and Delete pass there.
  vg.PreAlloc[uuid] = size;
  std::string id = NewVolumeID();
  monitor::Infof("Create volume %s success, volume-id=%s", name, id);
  vg.SyncToDataStore();
  return id;
}

core::Error ExtendVolume(const BackendOptions& opts, const BlockDevInstance& inst) {
  // The mere presence of the key refuses the call, even with an empty value.
  if (opts.count(kOptDevice)) {
    return core::Error::New("localstorage does not support extend after attach", core::ErrorKind::kConflict);
  }
  const std::string size = Opt(opts, "size");
  // Checked before the size is converted, so that the comparison below works on a valid number.
  if (!util::CheckSizeString(size)) {
    return core::Error::New("new Size is not valid, must be number and larger than zero", core::ErrorKind::kInvalid);
  }
  // Both sides are compared in MiB, and an equal size is refused. The size handed on is the new
  // total, not the increase.
  if (util::GetMegaBytesSizeNum(Opt(opts, kOptCurrentSize)) >= util::GetMegaBytesSizeNum(size)) {
    return core::Error::New("new size must greater than current size", core::ErrorKind::kInvalid);
  }
  return LvExtend({{"vgname", PoolOf(opts, inst)}, {"lvname", Opt(opts, kOptVolName)}, {"size", size}});
}

core::Error UpdateTag(const BackendOptions& opts) {
  if (auto err = MissingParameter({"poolname", "lvname", kOptTag}, opts)) return err;
  const std::string pool = Opt(opts, "poolname"), lv = Opt(opts, "lvname"), tag = Opt(opts, kOptTag);
  if (tag.size() > kTagLengthLimit) {
    return core::Error::New(core::Sprintf("the length of tag(%s:%s) larger than %d", pool, lv, kTagLengthLimit),
                            core::ErrorKind::kInvalid);
  }
  monitor::Debugf("Ready to update tag of lv:%s, vg:%s", lv, pool);
  // Old tags go first so that the LV ends up with the new one alone. An empty tag is valid as long
  // as its key is present: it clears the old tags and adds none.
  if (auto err = LvRemoveTags(pool, lv)) return err;
  monitor::Infof("remove old tag of lv:%s, vg:%s success", lv, pool);
  if (tag.empty()) return {};
  return LvAddTag(pool, lv, tag);
}

}  // namespace

// Returns a copy made under the mutex, because StartBlockInstance may set the name while another
// thread reads it through PoolOf.
std::string Config::DefaultPool() const {
  std::lock_guard<std::mutex> l(mu);
  return defaultPool;
}

void Config::SetDefaultPool(std::string name) {
  std::lock_guard<std::mutex> l(mu);
  defaultPool = std::move(name);
}

// Gives the first missing key in the order of keys: for "a" and "b" with only "a" present it gives
// "b". A key with an empty value counts as present.
std::optional<std::string> CheckConfig(const std::vector<std::string>& keys,
                                       const std::map<std::string, std::string>& opts) {
  for (const auto& key : keys) {
    if (!opts.count(key)) return key;
  }
  return std::nullopt;
}

// The id is random and not derived from the volume, so two calls for the same volume give
// different ids. The LV is therefore found by UUID and not by this id.
std::string NewVolumeID() {
  uuid_t id;
  uuid_generate_random(id);
  // 32 hex digits, 4 hyphens and the closing zero byte.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

core::Result<blockdevdriver::BlockDriverPtr> InitDriver() {
  auto driver = std::make_shared<Driver>();
  // A second activation keeps the registered groups of the first.
  if (!GetVgManager()) NewVgManager();
  return blockdevdriver::BlockDriverPtr(driver);
}

core::Result<blockdevdriver::BlockBackendOperationsPtr> Driver::BlockBackendOps() {
  // shared_from_this works only on an object owned by a shared_ptr, so a Driver must be made as in
  // InitDriver and not on the stack.
  return blockdevdriver::BlockBackendOperationsPtr(shared_from_this());
}

// Only parses and stores; no pool is touched before StartBlockInstance. The "host-name" key must
// be present, but the name kept is the one from GetNodeName. The private data is set last, so a
// parse error leaves it as it was.
core::Error Driver::InitNewBlockInstance(BlockDevInstance& inst, const std::map<std::string, std::string>& config) {
  if (auto missing = CheckConfig({"host-name", "pools"}, config)) {
    return core::Error::New(core::Sprintf("Missing configuration: %s", *missing), core::ErrorKind::kInvalid);
  }
  monitor::Infof("Create local storage instance, instance-name=%s, config:%v", inst.InstanceName(), config);
  auto cfg = std::make_shared<Config>();
  cfg->hostname = nodes::GetNodeName();
  auto pools = configs::UnmarshalPoolConfigs(config.at("pools"));
  if (!pools.ok()) return pools.err();
  cfg->pools = std::move(*pools);
  inst.SetPrivate(cfg);
  return {};
}

// A bad pool does not fail the start: it is rolled back, its name is collected for one common
// alarm, and the loop goes on. An error is returned only when the instance has no Config.
core::Error Driver::StartBlockInstance(BlockDevInstance& inst) {
  auto found = InstanceConfig(inst);
  if (!found.ok()) return found.err();
  Config& cfg = **found;
  // Starting at -1 lets a pool of priority 0 win. The comparison below is strict, so of equal
  // priorities the earlier pool stays: 1, 3, 3 selects the second. When no pool qualifies, the
  // default name is empty.
  int best = -1;
  std::string default_pool;
  std::vector<std::string> failed;
  for (const auto& pool : cfg.pools) {
    if (!clustermanager::CheckPoolNameValid(pool.Name)) {
      monitor::Warnf("failed to check pool %s config, err:%v", pool.Name, InvalidPoolName(pool.Name));
      failed.push_back(pool.Name);
      RollbackPool(pool.Name);
      continue;
    }
    monitor::Infof("check pool %s ok", pool.Name);
    clustermanager::PoolOptions opts = {
        {"nodename", cfg.hostname},
        {"driver-name", kVgDriverName},
        {"vgname", pool.Name},
        {"devices", pool.Devices},
        {"entrust", pool.Entrust ? "true" : "false"},
        {"stripe", pool.Stripe ? "true" : "false"},
    };
    if (auto err = clustermanager::ResourcePoolCreate(pool.Name, opts)) {
      failed.push_back(pool.Name);
      monitor::Errorf("failed to create or update vg %s, err:%v", pool.Name, err);
      RollbackPool(pool.Name);
      continue;
    }
    // A failed sync is only a warning; the pool exists by now and can still become the default.
    if (auto err = clustermanager::ResourcePoolSyncToDataStore(pool.Name, clustermanager::kPoolSyncAdd, false, true)) {
      monitor::Warnf("failed to sync pool %s to etcd when start driver instance, err: %v", pool.Name, err);
    }
    if (pool.Priority > best) {
      default_pool = pool.Name;
      best = pool.Priority;
    }
  }
  cfg.SetDefaultPool(default_pool);
  // One of the two calls is made on every completed start, so an alarm about pools that work again
  // is withdrawn. Both are delayed: the message stays pending until SendPendingAlarms runs.
  if (!failed.empty()) {
    alarms::ReportAlarm(kVgAlarmID, core::Sprintf("exception vg: %v", failed), true);
  } else {
    alarms::ClearAlarm(kVgAlarmID, true);
  }
  return {};
}

core::Result<std::string> Driver::Create(const std::string& volume_name, BlockDevInstance&, BackendOptions& opts) {
  opts["name"] = volume_name;
  // The UUID is required because the reservation is keyed by it; without it, volumes would share
  // the empty key.
  if (auto err = MissingParameter({"name", "size", kOptVolUUID}, opts)) return err;
  return CreateVolume(opts);
}

core::Error Driver::Delete(const std::string& volume_id, BlockDevInstance&, BackendOptions& opts) {
  opts["volume-id"] = volume_id;
  monitor::Infof("Ready to delete lv, opts:%v", opts);
  LvOptions lv = {
      {"vgname", Opt(opts, kOptVolResPool)}, {"lvname", Opt(opts, kOptVolUUID)}, {"vol-name", Opt(opts, kOptVolName)}};
  if (auto it = opts.find(kOptNodeName); it != opts.end()) lv["node-name"] = it->second;
  monitor::Infof("Ready to delete lv %s, opts:%v", Opt(opts, "name"), lv);
  core::Error err = LvRemove(lv);
  if (err && err.Is(core::ErrorKind::kNotFound)) {
    // A group that LVM does not show (its disk is gone, or not there yet)
    // cannot be reached: the volume goes without its LV, which keeps its
    // data and tag, so that a restore that sees the group again brings the
    // volume back.
    auto shown = queryVolumeGroups();
    // Deletion counts as done only if the query worked and does not list the group. If the query
    // itself fails, the group may still be there, so the not-found error is returned.
    if (shown.ok() && shown->count(lv["vgname"]) == 0) {
      monitor::Warnf("lvm does not show the volume group %s, lv %s in it is left as it is", lv["vgname"],
                     lv["lvname"]);
      return {};
    }
  }
  return err;
}

core::Result<blockdevdriver::AttachResult> Driver::Attach(const std::string& volume_id, BlockDevInstance& inst,
                                                          BackendOptions& opts) {
  opts["volume-id"] = volume_id;
  // Only the presence of the pool key is required; when its value is empty, PoolOf falls back to
  // the default pool.
  if (auto err = MissingParameter({"volume-id", kOptVolName, kOptVolSize, kOptVolResPool}, opts)) return err;
  monitor::Infof("Ready to attach lv, volume-id:%s", volume_id);
  // A missing or unreadable status counts as 0, which leads to creating the LV. The test below
  // looks at one bit: 2 and 3 have it set, 1 and 4 do not.
  const int64_t status = core::Atoi(Opt(opts, kOptVolStatus)).value_or(0);
  if (status & 2) {
    // attached before (states in use and idle): the LV exists
    monitor::Infof("the volume %s has been attached, device:%s", volume_id, Opt(opts, kOptVolDrivePath));
    return blockdevdriver::AttachResult{Opt(opts, kOptVolDrivePath), volume_id, false};
  }
  // The LV is named by the volume's UUID, the key under which CreateVolume reserved the space, so
  // LvCreate can release that reservation.
  LvOptions lv = {{"lvname", Opt(opts, kOptVolUUID)},
                  {"vol-name", Opt(opts, kOptVolName)},
                  {"tag", Opt(opts, kOptTag)},
                  {"vgname", PoolOf(opts, inst)},
                  {"size", Opt(opts, kOptVolSize)}};
  monitor::Debugf("Ready to attach lv %s", Opt(opts, kOptVolName));
  auto made = LvCreate(lv);
  if (!made.ok()) {
    monitor::Errorf("failed to create lv %s of volume %s, err:%v", lv["lvname"], lv["vol-name"], made.err());
    return made.err();
  }
  // The reused flag is passed on so that the caller can tell a fresh LV from one that already
  // existed.
  return blockdevdriver::AttachResult{made->device, volume_id, made->reused};
}

// Changes nothing: the LV stays in its group after a detach and goes away only through Delete.
core::Error Driver::Detach(const std::string&, BlockDevInstance&, BackendOptions& opts) {
  monitor::Infof("Ready to detach lv, opts:%v", opts);
  return {};
}

core::Error Driver::BackendCtrl(const std::string& volume_id, BlockDevInstance& inst, BackendOptions& opts) {
  opts["volume-id"] = volume_id;
  if (auto err = MissingParameter({"volume-id", kOptActionType}, opts)) return err;
  const std::string action = Opt(opts, kOptActionType);
  monitor::Infof("Ready to ctrl lv, type:%s, volume-id:%s", action, volume_id);
  // The parameters checked above are those common to both actions; UpdateTag and ExtendVolume
  // check their own before they change anything.
  if (action == "update-tag") return UpdateTag(opts);
  if (action == "extend-volume") return ExtendVolume(opts, inst);
  return core::Error::New(core::Sprintf("action-type(%s) does not support", action), core::ErrorKind::kInvalid);
}

core::Error Driver::Clone(const std::string&, const std::string&) {
  return core::Error::New("Not Supported Yet", core::ErrorKind::kInvalid);
}

}  // namespace localstorage
