// Resource pools: the pool record kept by the pool manager and in the cluster
// store, the contract of a pool driver, the options of a new pool, and the
// operations of a pool that call its driver.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "pkg/datastore/datastore.h"
#include "util/sequence_lock.h"

namespace clustermanager {

// The options of a pool request ("nodename", "driver-name", "vgname", "size",
// "devices", ...).
using PoolOptions = std::map<std::string, std::string>;

// How a pool record has to reach the cluster store.
using PoolSyncType = std::string;
inline const PoolSyncType kPoolSyncAdd = "add";
inline const PoolSyncType kPoolSyncUpdate = "update";
inline const PoolSyncType kPoolSyncDelete = "delete";
inline const PoolSyncType kPoolSyncNone = "none";

// The contract of a pool driver. "priv" is the driver's private data of the
// pool; the operations that change it return the new private data. Called by
// the pool operations below, with the pool's SequenceLock held by the caller.
class ResourcePoolDriver {
 public:
  virtual ~ResourcePoolDriver() = default;
  virtual core::Result<std::string> Create(const std::string& pool_name, const PoolOptions& opts) = 0;
  virtual core::Error Delete(const PoolOptions& opts, const std::string& priv) = 0;
  virtual core::Result<std::string> Extend(const PoolOptions& opts, const std::string& priv) = 0;
  virtual core::Result<std::string> Reduce(const PoolOptions& opts, const std::string& priv) = 0;
  virtual core::Result<std::string> Update(const PoolOptions& opts, const std::string& priv) = 0;
};

using ResourcePoolDriverPtr = std::shared_ptr<ResourcePoolDriver>;

// One resource pool, stored at cluster/<node>/<pool>/value. Shared between
// threads as std::shared_ptr<ResourcePool>.
// NodeName, PoolName, DriveName and IsGlobal are fixed before the pool is
// shared. The private data, the store index and the sync marks are guarded by
// the pool's small field lock (fields_mu_), a leaf lock taken briefly by any
// path, also inside the SequenceLock, a volume group's lock or the pool
// manager's lock. The SequenceLock (Lock/UnLock) is held by callers around
// every change of the pool; the pool operations do not take it themselves.
class ResourcePool : public datastore::KVObject, public datastore::KVConstructor {
 public:
  ResourcePool();
  ResourcePool(const ResourcePool&) = delete;
  ResourcePool& operator=(const ResourcePool&) = delete;

  std::string NodeName;   // "nodename": the node that owns the pool
  std::string PoolName;   // "name": the pool's name, also its volume group's
  std::string DriveName;  // "drivename": its pool driver in the registry
  bool IsGlobal = false;  // "global": a pool of the whole cluster (never made here)

  QUARN_RECORD(ResourcePool, "clustermanager.ResourcePool", QUARN_FIELD(NodeName, "nodename"),
               QUARN_FIELD(PoolName, "name"), QUARN_FIELD(DriveName, "drivename"), QUARN_FIELD(IsGlobal, "global"),
               QUARN_FIELD(Private, "private"), QUARN_FIELD(DBIndex, "DBIndex"), QUARN_FIELD(DBExists, "DBExists"));

  // The record contract. Key and KeyPrefix are empty for a global pool.
  uint64_t Index() const override;
  std::vector<std::string> Key() const override;
  std::vector<std::string> KeyPrefix() const override;
  bool MatchKey(const std::string& key) const override;
  void SetIndex(uint64_t index) override;
  core::Error SetValue(const std::string& value) override;
  std::string Value() const override;
  std::string TypeName() const override { return "*clustermanager.ResourcePool"; }
  std::string GoString() const override;
  datastore::KVObjectPtr New() const override;
  bool Exists() const;

  // The driver's private data as text.
  std::string GetPrivate() const;
  void SetPrivate(std::string priv);

  // The sync marks: whether the record still has to reach the store, and how.
  bool NeedSync() const;
  PoolSyncType SyncType() const;
  // Whether the pool manager has forgotten the pool.
  bool Removed() const;

  // The pool operations: each looks up the driver by DriveName, logs, calls
  // it and keeps the returned private data. A driver's error is returned
  // unchanged and the private data stays as it was. The store is not written
  // and no lock is taken.
  core::Error Create(const PoolOptions& opts);
  core::Error Update(const PoolOptions& opts);
  core::Error Extend(const PoolOptions& opts);
  // Passes the pool name as "vgname" when opts has none.
  core::Error Reduce(const PoolOptions& opts);
  core::Error Delete(const PoolOptions& opts);

  // The pool's SequenceLock.
  void Lock();
  void UnLock();
  // The holder and the waiters of the SequenceLock (for diagnostics and tests).
  std::size_t LockQueueLength() const;

 private:
  friend class PoolManager;

  // Marks the record for the next sync with the type.
  void MarkSync(const PoolSyncType& type);
  // After a save of a value read at generation gen: on success clears the
  // marks, on failure marks the type; either only when no mark came since.
  void SettleSync(uint64_t gen, bool saved, const PoolSyncType& type);
  // Counts the marks made so far.
  uint64_t MarkGeneration() const;
  // Set once the pool manager has forgotten the pool.
  void MarkRemoved();

  core::Result<ResourcePoolDriverPtr> Driver() const;
  // One changing operation: looks the driver up, logs with verb, runs call
  // and keeps the private data it returns.
  using DriverCall = std::function<core::Result<std::string>(ResourcePoolDriver&)>;
  core::Error Change(std::string_view verb, const PoolOptions& opts, const DriverCall& call);

  mutable std::mutex fields_mu_;  // the small field lock
  std::string Private;            // "private"
  uint64_t DBIndex = 0;           // "DBIndex"
  bool DBExists = false;          // "DBExists"
  bool needSync_ = false;
  PoolSyncType syncType_ = kPoolSyncNone;
  uint64_t markGen_ = 0;  // counts the marks
  bool removed_ = false;
  std::unique_ptr<util::SequenceLock> lock_;
};

using ResourcePoolPtr = std::shared_ptr<ResourcePool>;

// Applied to a new pool by CreatePool of the pool manager.
using PoolOption = std::function<void(ResourcePool&)>;
PoolOption PoolWithNode(std::string node_name);
PoolOption PoolWithDriver(std::string driver_name);

}  // namespace clustermanager
