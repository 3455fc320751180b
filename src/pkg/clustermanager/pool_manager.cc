/*
 * Holds the pools by name under mu_ and writes their records to the store, either at once through
 * SavePoolToDataStore or from a timed loop that saves the marked ones. A pool dropped with its
 * delete still outstanding moves to pending_deletes_, which a sync round works off after the live
 * pools. Code that holds mu_ must not wait for a pool's SequenceLock, because SyncPools holds that
 * lock while SavePoolToDataStore takes mu_. One manager is installed process-wide and made on
 * first use.
 */
#include "pkg/clustermanager/pool_manager.h"

#include <algorithm>

#include "configs/config.h"
#include "core/fmt.h"
#include "core/path.h"
#include "pkg/monitor/log.h"

namespace clustermanager {

namespace {

constexpr int kDefaultSyncMinutes = 30;

std::mutex g_manager_mu;  // guards g_manager
PoolManagerPtr g_manager;
// Separate from g_manager_mu because creation ends in Install, which locks that one; holding it
// during the creation would deadlock.
std::mutex g_create_mu;  // one creation at a time in GetPoolManager

void Install(PoolManagerPtr manager) {
  std::lock_guard<std::mutex> g(g_manager_mu);
  g_manager = std::move(manager);
}

PoolManagerPtr Installed() {
  std::lock_guard<std::mutex> g(g_manager_mu);
  return g_manager;
}

// The types that reach the store, for a pool that has a record there. A
// global pool has no key of its own: its key would stand for the root of the
// whole store.
core::Error CheckSyncable(const ResourcePool& pool, const PoolSyncType& type) {
  if (type != kPoolSyncAdd && type != kPoolSyncUpdate && type != kPoolSyncDelete) {
    return core::Error::New(core::Sprintf("pool sync type %s not supported", type), core::ErrorKind::kInvalid);
  }
  if (pool.IsGlobal) {
    return core::Error::New(core::Sprintf("pool %s is global and has no record in the store", pool.PoolName),
                            core::ErrorKind::kInvalid);
  }
  return {};
}

constexpr char kPoolNotExist[] = "pool not exist";

}  // namespace

core::Error PoolNotExist() { return core::Error::New(kPoolNotExist, core::ErrorKind::kNotFound); }

// Compares the message text and not the kind, so an error with a prefix added to its message no
// longer matches.
bool IsPoolNotExist(const core::Error& err) { return err.message() == kPoolNotExist; }

PoolManager::PoolManager(datastore::DatastorePtr store, Duration sync_interval)
    : store_(std::move(store)), sync_interval_(sync_interval) {}

PoolManager::~PoolManager() { Stop(); }

void PoolManager::Start() {
  std::lock_guard<std::mutex> g(loop_mu_);
  // A joinable thread means the loop runs, so a second Start changes nothing. Stop joins the
  // thread, after which Start may run again; it needs a new signal then, since the old one has
  // fired.
  if (loop_thread_.joinable()) return;
  loop_stop_ = datastore::NewStopSignal();
  loop_thread_ = std::thread([this, stop = loop_stop_] { SyncLoop(stop); });
}

void PoolManager::Stop() {
  std::lock_guard<std::mutex> g(loop_mu_);
  if (!loop_thread_.joinable()) return;
  loop_stop_->Fire();
  // Waits for a sync round in progress to end. Holding loop_mu_ meanwhile is possible because the
  // loop itself does not take it.
  loop_thread_.join();
}

core::Result<ResourcePoolPtr> PoolManager::CreatePool(const std::string& name, const std::vector<PoolOption>& opts) {
  std::unique_lock<std::shared_mutex> g(mu_);
  if (pools_.count(name)) return core::Error::New("pool already exist", core::ErrorKind::kExists);
  auto pool = std::make_shared<ResourcePool>();
  pool->PoolName = name;
  pool->IsGlobal = false;
  // The options run after the defaults and can override them. mu_ is held here and is not
  // recursive, so an option must not call back into the manager.
  for (const auto& opt : opts) opt(*pool);
  pools_.emplace(name, pool);
  return pool;
}

void PoolManager::KeepPendingDeleteLocked(const ResourcePoolPtr& pool) {
  // The caller holds mu_ exclusively. Only an outstanding delete outlives the pool; a pending add
  // or update is dropped with it. Entries are kept by name, so a later pool of the same name
  // replaces the earlier one.
  if (pool->NeedSync() && pool->SyncType() == kPoolSyncDelete) pending_deletes_[pool->PoolName] = pool;
}

void PoolManager::DeletePool(const std::string& name) {
  std::unique_lock<std::shared_mutex> g(mu_);
  auto it = pools_.find(name);
  if (it == pools_.end()) return;
  ResourcePoolPtr pool = it->second;
  // Others may still hold this pool's pointer, as SyncPools does with its copied list; the removed
  // mark tells them that it has left the map.
  pool->MarkRemoved();
  pools_.erase(it);
  KeepPendingDeleteLocked(pool);
}

void PoolManager::ForgetPool(const ResourcePoolPtr& pool) {
  std::unique_lock<std::shared_mutex> g(mu_);
  auto it = pools_.find(pool->PoolName);
  // Compares the pool itself and not just its name: if the name was deleted and created again
  // meanwhile, the map holds a different object, and a late call for the old one must not drop it.
  if (it == pools_.end() || it->second != pool) return;
  pool->MarkRemoved();
  pools_.erase(it);
  KeepPendingDeleteLocked(pool);
}

std::vector<std::string> PoolManager::PendingDeletes() {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<std::string> names;
  for (const auto& [name, pool] : pending_deletes_) names.push_back(name);
  return names;
}

core::Result<ResourcePoolPtr> PoolManager::GetPool(const std::string& name) {
  std::unique_lock<std::shared_mutex> g(mu_);
  auto it = pools_.find(name);
  if (it == pools_.end()) return PoolNotExist();
  return it->second;
}

bool PoolManager::PoolExist(const std::string& name) {
  std::unique_lock<std::shared_mutex> g(mu_);
  return pools_.count(name) > 0;
}

void PoolManager::SetFilterPool(const std::string& name) {
  std::unique_lock<std::shared_mutex> g(mu_);
  if (std::find(filter_pools_.begin(), filter_pools_.end(), name) == filter_pools_.end()) {
    filter_pools_.push_back(name);
  }
}

std::vector<std::string> PoolManager::GetFilterPool() {
  std::unique_lock<std::shared_mutex> g(mu_);
  return filter_pools_;
}

bool PoolManager::RemoveFilterPool(const std::string& name) {
  std::unique_lock<std::shared_mutex> g(mu_);
  auto it = std::find(filter_pools_.begin(), filter_pools_.end(), name);
  if (it == filter_pools_.end()) return false;
  filter_pools_.erase(it);
  return true;
}

core::Error PoolManager::SavePoolToDataStore(ResourcePool& pool, const PoolSyncType& type) {
  if (auto err = CheckSyncable(pool, type)) return err;
  // read before the store encodes the record: a mark that comes later
  // stays for the next sync
  uint64_t gen = pool.MarkGeneration();
  // Runs without mu_, so a slow store does not hold up lookups of other pools.
  core::Error err = type == kPoolSyncDelete ? store_->DeleteTree(pool) : store_->PutObjectDirect(&pool);
  pool.SettleSync(gen, !err, type);
  if (!err && type != kPoolSyncDelete) {
    // the record now belongs to this pool: an older pool's delete must not remove it
    std::unique_lock<std::shared_mutex> g(mu_);
    auto it = pending_deletes_.find(pool.PoolName);
    // An entry for this same pool object is left in place; only one from an earlier pool of that
    // name is dropped.
    if (it != pending_deletes_.end() && it->second.get() != &pool) pending_deletes_.erase(it);
  }
  return err;
}

core::Error PoolManager::MarkPoolForSync(ResourcePool& pool, const PoolSyncType& type) {
  if (auto err = CheckSyncable(pool, type)) return err;
  pool.MarkSync(type);
  return {};
}

std::vector<ResourcePoolPtr> PoolManager::ListPool(const ConvertFunc& convert,
                                                   const std::vector<FilterOption>& filters) {
  std::unique_lock<std::shared_mutex> g(mu_);
  std::vector<ResourcePoolPtr> out;
  for (const auto& [name, pool] : pools_) {
    // With no filters all_of is true, so every pool passes. Filters and convert run under mu_ and
    // must not call the manager.
    bool keep = std::all_of(filters.begin(), filters.end(), [&](const FilterOption& f) { return f(*pool); });
    if (!keep) continue;
    // Without convert the pools are returned. With it the result stays empty and the output is
    // whatever convert collects; a failed conversion is logged and the rest go on.
    if (!convert) {
      out.push_back(pool);
      continue;
    }
    if (auto err = convert(pool)) {
      monitor::Warningf("failed to convert pool %s to target obj, err: %v", pool->PoolName, err);
    }
  }
  return out;
}

void PoolManager::SyncLoop(const datastore::StopSignal& stop) {
  // The wait comes first, so the first sync runs one full interval after Start. A failed round is
  // logged and tried again after the next interval.
  while (!stop->WaitFor(sync_interval_)) {
    if (auto err = SyncPools()) monitor::Warningf("sync pools period failed, err:%v", err);
  }
}

core::Error PoolManager::SyncPools() {
  // The list is copied and the manager's lock released before any pool's
  // SequenceLock is waited for: a pool operation may hold that lock while it
  // waits for a volume group's lock, whose holder may in turn be waiting for
  // the manager's lock.
  std::vector<ResourcePoolPtr> pools;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    pools.reserve(pools_.size());
    for (const auto& [name, pool] : pools_) pools.push_back(pool);
  }
  for (const auto& pool : pools) {
    pool->Lock();
    core::Error err;
    // a pool forgotten since the copy keeps its marks to itself
    if (!pool->Removed() && pool->NeedSync()) {
      err = SavePoolToDataStore(*pool, pool->SyncType());
      monitor::Debugf("sync pool %s to etcd, err:%v", pool->PoolName, err);
    }
    pool->UnLock();
    // The first failure ends the round: if the second of three pools fails, the third and the
    // pending deletes wait for the next round with their marks kept.
    if (err) return err;
  }
  return SyncPendingDeletes();
}

core::Error PoolManager::SyncPendingDeletes() {
  // mu_ stays locked over the store calls, so no pool can be created under a name between the
  // check below and the deletion of its record. Lookups wait for that long.
  std::unique_lock<std::shared_mutex> g(mu_);
  for (auto it = pending_deletes_.begin(); it != pending_deletes_.end();) {
    const auto& [name, pool] = *it;
    // a pool registered again under the name decides about its record
    if (pools_.count(name)) {
      // The entry is kept, not dropped: SavePoolToDataStore removes it once the new pool's record
      // is written. If the new pool goes away unsaved, the delete is tried again.
      ++it;
      continue;
    }
    uint64_t gen = pool->MarkGeneration();
    core::Error err = store_->DeleteTree(*pool);
    pool->SettleSync(gen, !err, kPoolSyncDelete);
    monitor::Debugf("sync delete of pool %s to etcd, err:%v", name, err);
    if (err) return err;
    // name and pool refer into the erased entry, so they must not be used after this.
    it = pending_deletes_.erase(it);
  }
  return {};
}

core::Error PoolManager::DeletePoolKey(const std::string& node_name, const std::string& pool_name) {
  // Node n1 with pool p1 gives "cluster/n1/p1/", and n1 alone gives "cluster/n1/", which is no
  // prefix of "cluster/n10/". Without a node name the pool name is ignored and the key is
  // "cluster/", the root of the pool records.
  std::string key = "cluster";
  if (!node_name.empty()) {
    key = pool_name.empty() ? core::path::Join(key, node_name) : core::path::Join(key, node_name, pool_name);
  }
  // names with ".." must not lead the deletion out of the pool records
  if (key != "cluster" && key.rfind("cluster/", 0) != 0) {
    return core::Error::New(core::Sprintf("invalid pool key %s", key), core::ErrorKind::kInvalid);
  }
  return store_->DeleteKey(key + "/");
}

datastore::DatastorePtr PoolManager::GetDataStoreClient() { return store_; }

core::Result<PoolManagerPtr> NewPoolManager(int minutes) {
  // a negative number would make the loop spin: it counts as none too
  if (minutes <= 0) minutes = kDefaultSyncMinutes;
  return NewPoolManagerWithOptions(std::chrono::minutes(minutes), datastore::StoreOptions{});
}

core::Result<PoolManagerPtr> NewPoolManagerWithOptions(Duration sync_interval,
                                                       const datastore::StoreOptions& store_options) {
  auto config = configs::GConfig();
  auto store = config ? datastore::NewDatastoreWithOptions(&config->StorageConfig(), config->GetDomain(),
                                                           config->LockTimeout(), store_options)
                      : datastore::NewDatastoreWithOptions(nullptr, "", 0, store_options);
  if (!store.ok()) return store.err();
  auto manager = std::make_shared<PoolManager>(*store, sync_interval);
  // Replaces a manager installed before, without stopping it. The new one is installed with its
  // loop not running: periodic sync begins only with Start.
  Install(manager);
  return manager;
}

PoolManagerPtr GetPoolManager() {
  if (auto manager = Installed()) return manager;
  std::lock_guard<std::mutex> g(g_create_mu);
  // Checked again because another thread may have installed a manager while this one waited for
  // g_create_mu; a second creation would replace it.
  if (auto manager = Installed()) return manager;
  auto made = NewPoolManager(kDefaultSyncMinutes);
  if (!made.ok()) {
    monitor::Warningf("failed to new pool manager, err:%v", made.err());
    // The failure is not remembered, so the next call tries to create a manager again.
    return nullptr;
  }
  return *made;
}

void SetPoolManagerForTest(PoolManagerPtr manager) { Install(std::move(manager)); }

void ResetPoolManagerForTest() {
  auto manager = Installed();
  // Stopped explicitly because other holders may keep the manager alive, and dropping this pointer
  // alone would then leave its loop running.
  if (manager) manager->Stop();
  Install(nullptr);
}

}  // namespace clustermanager
