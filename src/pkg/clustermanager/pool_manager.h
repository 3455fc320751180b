// The pool manager: the node-wide registry of resource pools, the filtered
// pools (those that failed at start), and a cluster store of its own through
// which it saves pool records; a sync loop saves what a failed or deferred
// save left marked, the deletes of forgotten pools included.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "pkg/clustermanager/resource_pool.h"
#include "pkg/datastore/datastore.h"
#include "pkg/datastore/sync.h"

namespace clustermanager {

using Duration = datastore::Duration;

// The refusal of a pool that is not registered: "pool not exist", kNotFound.
// Another node's answer carries it as plain text (IsPoolNotExist tells it).
core::Error PoolNotExist();
bool IsPoolNotExist(const core::Error& err);

// Keeps a pool in a listing when it answers true.
using FilterOption = std::function<bool(const ResourcePool&)>;
// Visits a pool in a listing; an error is logged and the listing goes on.
using ConvertFunc = std::function<core::Error(const ResourcePoolPtr&)>;

// Owns the map of pools, the filtered names, its store and the sync loop's
// thread. Called from any thread: request handlers, the message receiver,
// the node restore, the LVM backend and its own sync loop.
// Lock order: mu_ is held only inside the manager's own operations and never
// while waiting for anything else: SyncPools copies the pool list under it
// and takes each pool's SequenceLock after releasing it, and nothing that
// holds a pool's SequenceLock or a volume group's lock is kept waiting by it.
class PoolManager {
 public:
  // A manager over the given store, saving marked pools every sync_interval
  // once started. It is not the process-wide manager.
  PoolManager(datastore::DatastorePtr store, Duration sync_interval);
  ~PoolManager();
  PoolManager(const PoolManager&) = delete;
  PoolManager& operator=(const PoolManager&) = delete;

  // Starts the sync loop's thread (once; later calls do nothing while it runs).
  void Start();
  // Ends the sync loop and waits for its thread.
  void Stop();

  // Registers a new pool (not global, with its own SequenceLock) after
  // applying the options in order; "pool already exist" for a registered
  // name. Nothing is written to the store.
  core::Result<ResourcePoolPtr> CreatePool(const std::string& name, const std::vector<PoolOption>& opts = {});
  // Forgets the pool when registered. A pool whose record still has to be
  // deleted from the store (its "delete" save failed) stays pending for the
  // sync loop, which deletes the record unless a pool of the same name has
  // been registered since.
  void DeletePool(const std::string& name);
  // Forgets the pool only while its name still stands for this very pool;
  // pending deletes as DeletePool.
  void ForgetPool(const ResourcePoolPtr& pool);
  // The names of the forgotten pools whose record deletes are pending.
  std::vector<std::string> PendingDeletes();
  // The pool, or "pool not exist".
  core::Result<ResourcePoolPtr> GetPool(const std::string& name);
  bool PoolExist(const std::string& name);
  // Adds the name to the filtered pools unless it is there.
  void SetFilterPool(const std::string& name);
  // A copy of the filtered pools, in the order of their first addition.
  std::vector<std::string> GetFilterPool();
  // Drops the name from the filtered pools (a node restore adopted its
  // group); true when it was there.
  bool RemoveFilterPool(const std::string& name);

  // "add" and "update" write the record (no revision check), "delete"
  // removes every key below the pool's prefix; other types fail with "pool
  // sync type %s not supported". A store failure marks the pool with the
  // type for the sync loop; a success clears the marks (and a written record
  // ends a pending delete of the same name). A global pool is never written
  // or deleted. The caller holds the pool's SequenceLock or knows that nobody
  // else changes the pool.
  core::Error SavePoolToDataStore(ResourcePool& pool, const PoolSyncType& type);
  // Marks the pool for the next sync with the type; the types and pools that
  // SavePoolToDataStore refuses are refused here too.
  core::Error MarkPoolForSync(ResourcePool& pool, const PoolSyncType& type);

  // The registered pools that pass every filter (asked in order). With a
  // converter, the converter visits each of them and the result is empty.
  // The converter and the filters run under the manager's lock and must not
  // call the manager.
  std::vector<ResourcePoolPtr> ListPool(const ConvertFunc& convert, const std::vector<FilterOption>& filters = {});

  // Runs SyncPools every sync interval until stop fires.
  void SyncLoop(const datastore::StopSignal& stop);
  // Saves every marked pool, each under its SequenceLock, then deletes the
  // records of pending deletes; stops at the first failed save and returns
  // its error.
  core::Error SyncPools();

  // Deletes every key below cluster/<node>/<pool>/ (below cluster/<node>/
  // without a pool, below cluster/ without a node).
  core::Error DeletePoolKey(const std::string& node_name, const std::string& pool_name);
  // The manager's store (fixed at construction).
  datastore::DatastorePtr GetDataStoreClient();
  Duration SyncInterval() const { return sync_interval_; }

 private:
  // Moves a forgotten pool whose "delete" save failed to pending_deletes_
  // (mu_ held).
  void KeepPendingDeleteLocked(const ResourcePoolPtr& pool);
  // Deletes the records of the pending deletes whose names no registered
  // pool holds; stops at the first failure. Holds mu_ over the store calls,
  // so that no pool of the same name is registered meanwhile.
  core::Error SyncPendingDeletes();

  std::shared_mutex mu_;  // guards pools_, filter_pools_ and pending_deletes_
  std::map<std::string, ResourcePoolPtr> pools_;
  // Forgotten pools whose records are still to be deleted, by name.
  std::map<std::string, ResourcePoolPtr> pending_deletes_;
  std::vector<std::string> filter_pools_;
  const datastore::DatastorePtr store_;
  const Duration sync_interval_;

  std::mutex loop_mu_;  // guards loop_stop_ and loop_thread_
  datastore::StopSignal loop_stop_;
  std::thread loop_thread_;
};

using PoolManagerPtr = std::shared_ptr<PoolManager>;

// Makes a manager with a store of its own from the service configuration
// (store settings, store name, lock time-out) and a sync interval of the given
// minutes (30 when 0 or less); it becomes the process-wide manager. The sync loop is
// not started.
core::Result<PoolManagerPtr> NewPoolManager(int minutes);
// The same with the sync interval and the store's timings given.
core::Result<PoolManagerPtr> NewPoolManagerWithOptions(Duration sync_interval,
                                                       const datastore::StoreOptions& store_options);
// The process-wide manager, made on first use with a 30-minute interval;
// null when its store cannot be made (the next call tries again).
PoolManagerPtr GetPoolManager();

// For tests: installs a manager as the process-wide one.
void SetPoolManagerForTest(PoolManagerPtr manager);
// For tests: stops the process-wide manager's sync loop and forgets it.
void ResetPoolManagerForTest();

}  // namespace clustermanager
