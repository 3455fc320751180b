// The pool functions over the process-wide pool manager, through which the
// scheduler, the LVM backend and the node restore reach the pools. Each
// fails with a kUnavailable error when the pool manager cannot be made.
// Lock order: the pool manager's lock is taken briefly and released before
// a pool's SequenceLock is taken; they may be called while a volume's
// SequenceLock and a volume group's lock are held.
#pragma once

#include <string>

#include "core/error.h"
#include "pkg/clustermanager/resource_pool.h"

namespace clustermanager {

// Whether the pool manager holds the pool (false without a pool manager).
bool ResourcePoolExist(const std::string& name);
// Replaces the pool's private data; "pool not exist" for an unknown pool.
core::Error ResourcePoolSetPrivate(const std::string& name, const std::string& priv);
// Creates a pool that is not registered (needs "nodename"; "driver-name",
// "vg" by default) or updates a registered one, under its SequenceLock; a
// pool whose create failed is forgotten again. The store is not written.
core::Error ResourcePoolCreate(const std::string& name, const PoolOptions& opts);
// Removes the pool's record from the store (a failure is only logged) and
// forgets the pool; an unknown pool is no error. The driver is not called.
core::Error ResourcePoolDelete(const std::string& name);
// Adds the name to the filtered pools.
core::Error SetFilterResourcePool(const std::string& name);
// Saves the pool with the type at once, or with deferred marks it for the
// next sync; with take_lock under the pool's SequenceLock.
core::Error ResourcePoolSyncToDataStore(const std::string& name, const PoolSyncType& type, bool deferred,
                                        bool take_lock);

}  // namespace clustermanager
