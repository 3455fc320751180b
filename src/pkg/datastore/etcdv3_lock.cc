// Cluster locks over the store: the lock record written revision-checked,
// with the in-process lock of its key held from lock to unlock.
#include "pkg/datastore/etcdv3.h"
#include "pkg/monitor/log.h"

namespace datastore {

core::Error EtcdV3Storage::KVLockNew(DataLock& lock) {
  auto pl = getPathLockWithCreate(lock.LockKey());
  pl->Lock();
  if (auto err = addObjectAtomic(&lock)) {
    pl->Unlock();
    return err;
  }
  return {};
}

core::Error EtcdV3Storage::KVLock(DataLock& lock) {
  std::string lock_key = lock.LockKey();
  auto pl = getPathLockWithCreate(lock_key);
  pl->Lock();
  for (int waits = 0;; ++waits) {
    // a record of the older form names no holder: none is left over from
    // an earlier read
    lock.HolderNode.clear();
    lock.HolderProcess.clear();
    if (auto err = GetObject(lock_key, lock)) {
      pl->Unlock();
      return err;
    }
    if (lock.LockStatus != 1) break;
    if (lock.HeldByEndedProcessOfThisNode()) {
      monitor::Warningf("lock %s held by the ended process %s of this node, taken over", lock_key, lock.HolderProcess);
      break;
    }
    if (lock.HeldByThisProcess()) {
      // This process holds the key's in-process lock from lock to unlock,
      // and holds it now: the record was left by an unlock whose write failed.
      monitor::Warningf("lock %s left locked by this process, taken over", lock_key);
      break;
    }
    if (waits >= options_.lock_max_waits) {
      lock.Lock();
      monitor::Warningf("lock %s timeout, lock by force", lock_key);
      if (auto err = PutObject(&lock)) {
        monitor::Errorf("put data failed after lock timeout.err:%+v", err);
        pl->Unlock();
        return err;
      }
      return {};
    }
    options_.lock_wait(options_.lock_retry_wait);
  }
  lock.Lock();
  if (auto err = PutObject(&lock)) {
    monitor::Errorf("put data failed after get lock.err:%+v", err);
    pl->Unlock();
    return err;
  }
  return {};
}

core::Error EtcdV3Storage::KVUnlock(DataLock& lock) {
  std::string lock_key = lock.LockKey();
  auto pl = getPathLock(lock_key);
  auto release = [&] {
    if (pl && pl->IsLocked()) pl->Unlock();
  };
  auto exists = Exist(lock_key);
  if (!exists.ok()) {
    release();
    return exists.err();
  }
  if (*exists) {
    lock.Unlock();
    auto err = PutObject(&lock);
    release();
    return err;
  }
  release();
  return {};
}

core::Error EtcdV3Storage::KVRemoveLock(DataLock& lock) { return DeleteObject(lock); }

}  // namespace datastore
