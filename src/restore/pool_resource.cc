/*
 * Brings the registered pools in line with the volume groups found on the node. Collect matches
 * the cached topology against the pool registry by name and yields add, update and delete plans.
 * Restore turns these into tasks, hands them to RunInWaves, then reconciles the store with the
 * registry through syncWithETCD. Store sync failures are logged and do not change the result of
 * Restore, which is what RunInWaves returned.
 */
#include "restore/pool_resource.h"

#include <algorithm>
#include <atomic>

#include "configs/config.h"
#include "core/fmt.h"
#include "core/strings.h"
#include "manager/manager.h"
#include "pkg/alarm/alarm.h"
#include "pkg/backends/localstorage/volume_group.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/clustermanager/pool_functions.h"
#include "pkg/clustermanager/pool_tag.h"
#include "pkg/monitor/log.h"
#include "restore/waves.h"

namespace restore {

namespace {

using clustermanager::PoolOptions;
using localstorage::LVMVolumeGroupTopology;

// The alarm of the configured pools that cannot be used.
constexpr int kVgAlarmID = 31302;

std::string Bool(bool v) { return v ? "true" : "false"; }

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The first configured pool of the name, drivers and pools in configured order.
std::optional<configs::PoolConfig> ConfiguredPool(const std::string& name) {
  auto config = configs::GConfig();
  if (!config) return std::nullopt;
  for (const auto& driver : config->DriverConfigs) {
    for (const auto& pool : driver.Pools) {
      // Returned as a copy, so the caller does not depend on the configuration object staying
      // alive.
      if (pool.Name == name) return pool;
    }
  }
  return std::nullopt;
}

// The names of the registered pools.
std::vector<std::string> RegisteredPools(manager::Manager& facade) {
  // The names are copied out, so Collect can strike entries off its list without touching the
  // registry.
  std::vector<std::string> names;
  facade.GetPoolManager()->ListPool([&](const clustermanager::ResourcePoolPtr& pool) {
    names.push_back(pool->PoolName);
    return core::Error();
  });
  return names;
}

// Registers (or updates) the pool of the plan from its group and marks it for
// the final store sync with the type.
core::Error CreateOrUpdatePool(const restorePoolInfo& plan, const clustermanager::PoolSyncType& type) {
  PoolOptions opts = {{"status", "restore"},
                      {"nodename", plan.NodeName},
                      {"vgname", plan.PoolName},
                      {"vgtag", plan.PoolTag},
                      {"devices", core::Join(plan.Pvs, " ")},
                      {"entrust", plan.Entrust},
                      {"stripe", plan.Stripe},
                      {"stripeNum", plan.StripeNum}};
  if (core::Error err = clustermanager::ResourcePoolCreate(plan.PoolName, opts)) return err;
  // A failure here is only logged: the pool has been created by now, and Restore runs syncWithETCD
  // over the registry once the tasks are through.
  if (core::Error err = clustermanager::ResourcePoolSyncToDataStore(plan.PoolName, type, true, true)) {
    if (type == clustermanager::kPoolSyncAdd) {
      monitor::Warningf("failed to sync pool %s to etcd when restore opt[create], err: %v", plan.PoolName, err);
    } else {
      monitor::Warningf("failed to sync pool %s to etcd when restore opt[update], err: %v", plan.PoolName, err);
    }
  }
  return {};
}

core::Error createPool(const restorePoolInfo& plan) { return CreateOrUpdatePool(plan, clustermanager::kPoolSyncAdd); }

core::Error updatePool(const restorePoolInfo& plan) {
  return CreateOrUpdatePool(plan, clustermanager::kPoolSyncUpdate);
}

// The lookup comes first because its pointer is needed after the registry entry is gone:
// DeletePool removes by name, then Delete runs on the object still held here. A failed lookup
// returns before anything is synced or removed.
core::Error deletePool(manager::Manager& facade, const restorePoolInfo& plan) {
  auto pool = facade.GetPoolManager()->GetPool(plan.PoolName);
  if (!pool.ok()) return pool.err();
  if (core::Error err =
          clustermanager::ResourcePoolSyncToDataStore(plan.PoolName, clustermanager::kPoolSyncUpdate, true, true)) {
    monitor::Warningf("failed to sync pool %s to etcd when restore opt[delete], err: %v", plan.PoolName, err);
  }
  facade.GetPoolManager()->DeletePool(plan.PoolName);
  return (*pool)->Delete({{"status", "restore"}});
}

}  // namespace

// True only for an entrusted pool: a configured pool of this name without Entrust gives false, as
// does a missing configuration. If several drivers configure the name, one entrusted entry is
// enough.
bool isConfigVg(const std::string& name) {
  auto config = configs::GConfig();
  if (!config) return false;
  for (const auto& driver : config->DriverConfigs) {
    for (const auto& pool : driver.Pools) {
      if (pool.Name == name && pool.Entrust) return true;
    }
  }
  return false;
}

// A valid tag is sufficient even for a group the configuration does not mention. An entrusted
// configured group passes with an empty or invalid tag too, since generateVgTag builds its tag
// afterwards.
bool isValidPool(const LVMVolumeGroupTopology& topo) {
  const std::string& tag = topo.Vg->Tag;
  if (!tag.empty() && clustermanager::CheckResourcePoolTagValid(tag)) return true;
  return isConfigVg(topo.Vg->Name);
}

// Keeps a valid tag unless the group is an entrusted configured pool; for that one the tag is
// rebuilt from the configuration each time, so changed settings reach the plan. The result is
// stored in the topology passed in, which for Collect is the shared cache entry, and must be there
// before genRestorePoolInfo parses it.
core::Error generateVgTag(LVMVolumeGroupTopology& topo) {
  const std::string& name = topo.Vg->Name;
  const std::string& tag = topo.Vg->Tag;
  if (!isConfigVg(name) && !tag.empty() && clustermanager::CheckResourcePoolTagValid(tag)) return {};
  auto pool = ConfiguredPool(name);
  if (!pool) return {};
  auto made = clustermanager::GenResourcePoolTag(pool->Name, Bool(pool->Entrust), Bool(pool->Stripe), "",
                                                 core::Fields(pool->Devices));
  if (!made.ok()) return made.err();
  topo.Vg->Tag = *made;
  return {};
}

// The null pointers choose the operation: a group alone means add, a group with a registered name
// means update, a registered name alone means delete, and neither gives no plan. A delete plan
// carries just the pool name, node name and operation.
std::optional<restorePoolInfo> genRestorePoolInfo(const LVMVolumeGroupTopology* topo, const std::string* registered) {
  if (topo == nullptr && registered == nullptr) return std::nullopt;
  restorePoolInfo plan;
  plan.NodeName = nodes::GetNodeName();
  if (topo == nullptr) {
    plan.PoolName = *registered;
    plan.OpType = kOpDelete;
    return plan;
  }
  for (const auto& [device, pv] : topo->Pvs) plan.Pvs.push_back(device);
  clustermanager::PoolTagInfo info = clustermanager::ParseResourcePoolTag(topo->Vg->Tag);
  // An empty name is taken as a tag that did not parse; the group then gets no plan.
  if (info.Name.empty()) {
    monitor::Errorf("parse vg tag %s error", topo->Vg->Tag);
    return std::nullopt;
  }
  plan.PoolName = info.Name;
  plan.Entrust = info.Entrust;
  plan.Stripe = info.Stripe;
  plan.StripeNum = info.StripeNum;
  plan.PoolTag = topo->Vg->Tag;
  plan.OpType = registered != nullptr ? kOpUpdate : kOpAdd;
  return plan;
}

// The registered list doubles as a worklist: a matched name is struck off, and what is left at the
// end becomes delete plans. With a and b registered and usable groups b and c in the cache, b is
// updated, c added and a deleted.
core::Result<std::vector<RestoreItem>> poolResource::Collect(manager::Manager& facade) {
  std::shared_ptr<localstorage::Topology> cache = localstorage::GetVgTopologyCache();
  std::vector<std::string> registered = RegisteredPools(facade);
  std::vector<std::string> filtered = facade.GetPoolManager()->GetFilterPool();
  monitor::Infof("collect info success, ready to compare between nodeVgs and memVgs with filter pools %v", filtered);

  std::vector<RestoreItem> plans;
  if (cache) {
    for (auto& [name, topo] : *cache) {
      if (!isValidPool(topo)) continue;
      if (Contains(filtered, name)) {
        if (!localstorage::OwnPoolGroup(topo)) continue;
        monitor::Infof("vg %s is a filtered pool whose tag names this node's pool, adopt it", name);
      }
      if (core::Error err = generateVgTag(topo)) {
        monitor::Warningf("generate tag for vg %s err: %v", name, err);
        continue;
      }
      auto it = std::find(registered.begin(), registered.end(), name);
      std::optional<restorePoolInfo> plan;
      if (it != registered.end()) {
        plan = genRestorePoolInfo(&topo, &*it);
        // Erased only after the plan is made, because the call above reads the name through the
        // iterator. It happens even without a plan, so a group whose tag fails to parse does not
        // cause its pool's deletion.
        registered.erase(it);
      } else {
        plan = genRestorePoolInfo(&topo, nullptr);
      }
      if (plan) plans.push_back(std::move(*plan));
    }
  }
  for (const std::string& name : registered) {
    if (auto plan = genRestorePoolInfo(nullptr, &name)) plans.push_back(std::move(*plan));
  }
  return plans;
}

core::Error poolResource::Restore(manager::Manager& facade, const std::vector<RestoreItem>& items) {
  // Atomic because the item tasks may count at the same time.
  std::atomic<int> adopted{0};
  std::vector<RestoreTask> tasks;
  for (const auto& item : items) {
    const restorePoolInfo* plan = std::get_if<restorePoolInfo>(&item);
    if (plan == nullptr) {
      // An item of another kind gets an empty task, which keeps task i paired with item i.
      tasks.emplace_back();
      continue;
    }
    // The task holds a reference to adopted and a pointer into items, so both must stay alive
    // until it has run.
    tasks.emplace_back([&facade, &adopted, plan]() -> core::Error {
      monitor::Infof("begin to restore pool %v", plan);
      core::Error err;
      if (plan->OpType == kOpAdd) {
        err = createPool(*plan);
      } else if (plan->OpType == kOpUpdate) {
        err = updatePool(*plan);
      } else if (plan->OpType == kOpDelete) {
        err = deletePool(facade, *plan);
      }
      if (err) {
        monitor::Warningf("failed to restore pool %v, err: %v", plan, err);
        return core::Errorf("restore pool %s err, %v", plan->PoolName, err);
      }
      monitor::Infof("success to restore pool %v", plan);
      // Reached only after success, so a pool that failed to restore stays filtered.
      if (plan->OpType != kOpDelete && facade.GetPoolManager()->RemoveFilterPool(plan->PoolName)) {
        monitor::Infof("pool %s restored, no longer filtered", plan->PoolName);
        ++adopted;
      }
      return {};
    });
  }
  core::Error first = RunInWaves(tasks);

  // Runs even when some tasks failed.
  if (core::Error err = syncWithETCD(facade)) {
    monitor::Warningf("failed to sync pool with etcd, err:%v", err);
  } else {
    monitor::Infof("success to sync pool with etcd");
  }
  // Needs both an adoption in this run and an empty filter list. With a and b filtered and only a
  // restored, b remains and the alarm stays.
  if (adopted > 0 && facade.GetPoolManager()->GetFilterPool().empty()) {
    monitor::Infof("no configured pool is filtered any more, clear alarm %d", kVgAlarmID);
    alarms::ClearAlarm(kVgAlarmID, false);
  }
  return first;
}

// Removes stored pools of this node that the registry lacks: with a and b registered and b and c
// stored, c is deleted. Failing to drop expired keys is tolerated, but any later error ends the
// sync at once.
core::Error poolResource::syncWithETCD(manager::Manager& facade) {
  if (core::Error err = facade.DelExpiredPoolKeys()) {
    monitor::Warningf("failed to delete old version of pool key, err:%v", err);
  }
  std::vector<std::string> registered = RegisteredPools(facade);
  auto stored = facade.ListLocalResourcePool(nodes::GetNodeName());
  if (!stored.ok()) return stored.err();
  monitor::Infof("collect pool info success, ready to compare between memory and etcd");
  // Comes before the deletions, so a failed sync leaves the stored records below undeleted.
  if (core::Error err = facade.GetPoolManager()->SyncPools()) {
    monitor::Debugf("sync pool to etcd failed, err:%v", err);
    return err;
  }
  for (const auto& pool : *stored) {
    if (Contains(registered, pool->PoolName)) continue;
    monitor::Infof("sync pool %s with etcd, opt=delete", pool->PoolName);
    if (core::Error err = facade.DeleteResourcePool(*pool)) {
      monitor::Warningf("failed to delete pool %s form etcd, err:%v", pool->PoolName, err);
      return err;
    }
  }
  return {};
}

}  // namespace restore
