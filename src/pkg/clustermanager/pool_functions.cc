/*
 * Fetches the process-wide pool manager, looks a pool up by name and acts on it. Create, delete
 * and, on request, sync hold the pool's own lock while they work on it. Creation enters the pool
 * in the manager first and takes it out again when Create fails; deletion tries the store first
 * and forgets the pool last.
 */
#include "pkg/clustermanager/pool_functions.h"

#include "core/fmt.h"
#include "pkg/clustermanager/pool_manager.h"
#include "pkg/monitor/log.h"

namespace clustermanager {

namespace {

constexpr char kDefaultPoolDriver[] = "vg";

// GetPoolManager tries to build a manager whenever none is installed, so kUnavailable is not
// final: the next call tries again.
core::Result<PoolManagerPtr> Manager() {
  auto manager = GetPoolManager();
  if (!manager) {
    return core::Error::New("pool manager not available: its cluster store cannot be made",
                            core::ErrorKind::kUnavailable);
  }
  return manager;
}

}  // namespace

bool ResourcePoolExist(const std::string& name) {
  auto manager = GetPoolManager();
  return manager && manager->PoolExist(name);
}

core::Error ResourcePoolSetPrivate(const std::string& name, const std::string& priv) {
  auto manager = Manager();
  if (!manager.ok()) return manager.err();
  auto pool = (*manager)->GetPool(name);
  if (!pool.ok()) return pool.err();
  (*pool)->SetPrivate(priv);
  return {};
}

core::Error ResourcePoolCreate(const std::string& name, const PoolOptions& opts) {
  auto manager = Manager();
  if (!manager.ok()) return manager.err();
  auto pool = (*manager)->GetPool(name);
  // Selects Create or Update below, and limits the rollback to a pool this call added: a failed
  // update leaves the pool registered.
  bool fresh = false;
  if (!pool.ok()) {
    if (!pool.err().Is(core::ErrorKind::kNotFound)) return pool.err();
    auto node = opts.find("nodename");
    if (node == opts.end()) {
      return core::Error::New(core::Sprintf("create resource pool(%s) failed: missing nodename option", name),
                              core::ErrorKind::kInvalid);
    }
    auto driver = opts.find("driver-name");
    // From here other threads can find the pool, although Create has not run yet. Of two calls
    // that both missed the name, the later one gets kExists from CreatePool.
    pool = (*manager)->CreatePool(
        name, {PoolWithNode(node->second), PoolWithDriver(driver == opts.end() ? kDefaultPoolDriver : driver->second)});
    if (!pool.ok()) return pool.err();
    fresh = true;
  }
  auto& p = *pool;
  p->Lock();
  core::Error err;
  if (fresh) {
    monitor::Debugf("pool %s not exist, ready to create with opts:%v", name, opts);
    err = p->Create(opts);
  } else {
    monitor::Debugf("pool %s already exist, ready to update with opts:%v", name, opts);
    err = p->Update(opts);
  }
  p->UnLock();
  // forgotten after the pool's lock is released: the manager's lock is
  // never waited for while a pool's lock is held
  if (err && fresh) (*manager)->ForgetPool(p);
  return err;
}

core::Error ResourcePoolDelete(const std::string& name) {
  auto manager = Manager();
  if (!manager.ok()) return manager.err();
  auto pool = (*manager)->GetPool(name);
  // An unknown pool counts as deleted, so the call can be repeated.
  if (!pool.ok()) return pool.err().Is(core::ErrorKind::kNotFound) ? core::Error() : pool.err();
  auto& p = *pool;
  p->Lock();
  // a delete that ran while this one waited has removed the record already
  if (!p->Removed()) {
    // The pool is forgotten even when this fails, as it does for a global pool, which has no
    // record. ForgetPool keeps a pool still marked for deletion, so that a later sync can retry.
    if (auto err = (*manager)->SavePoolToDataStore(*p, kPoolSyncDelete)) {
      monitor::Warningf("failed to delete pool %s, err:%v", name, err);
    }
  }
  p->UnLock();
  (*manager)->ForgetPool(p);
  return {};
}

core::Error SetFilterResourcePool(const std::string& name) {
  auto manager = Manager();
  if (!manager.ok()) return manager.err();
  (*manager)->SetFilterPool(name);
  return {};
}

core::Error ResourcePoolSyncToDataStore(const std::string& name, const PoolSyncType& type, bool deferred,
                                        bool take_lock) {
  auto manager = Manager();
  if (!manager.ok()) return manager.err();
  auto pool = (*manager)->GetPool(name);
  if (!pool.ok()) return pool.err();
  auto& p = *pool;
  // With take_lock false the locking is left to the caller.
  if (take_lock) p->Lock();
  core::Error err;
  // A deferred call only sets a mark; the write and its possible failure come with a later sync.
  if (deferred) {
    err = (*manager)->MarkPoolForSync(*p, type);
  } else {
    err = (*manager)->SavePoolToDataStore(*p, type);
  }
  if (take_lock) p->UnLock();
  return err;
}

}  // namespace clustermanager
