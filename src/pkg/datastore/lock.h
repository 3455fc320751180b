// Cluster locks: the lock record kept in the store and the process-wide
// table of in-process per-key locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/fifo_lock.h"
#include "core/json.h"
#include "pkg/datastore/datastore.h"

namespace datastore {

// The lock record, stored under its key path and "lock".
//
// A locked record names its holder when the process that took it is a node's
// daemon: the node and the daemon's process instance. Both are left out of
// the stored value when empty, so an unlocked record, and one taken by a
// process that names no holder (or by an older daemon), has the form that
// older readers know; they ignore the two keys in any case.
class DataLock : public KVObject {
 public:
  int LockStatus = 0;  // 1 locked, 0 unlocked
  std::string KeyPath;
  std::string UpdateTime;     // lock time layout, local time
  int MaxTime = 0;            // seconds
  std::string HolderNode;     // the holder's node, empty when not named
  std::string HolderProcess;  // the holder's process instance (LockProcessID)
  uint64_t DBIndex = 0;
  bool DBExists = false;

  QUARN_RECORD(DataLock, "datastore.DataLock", QUARN_FIELD(LockStatus, "LockStatus"), QUARN_FIELD(KeyPath, "KeyPath"),
               QUARN_FIELD(UpdateTime, "UpdateTime"), QUARN_FIELD(MaxTime, "MaxTime"),
               QUARN_FIELD(HolderNode, "HolderNode", core::json::kOmitEmpty),
               QUARN_FIELD(HolderProcess, "HolderProcess", core::json::kOmitEmpty), QUARN_FIELD(DBIndex, "DBIndex"),
               QUARN_FIELD(DBExists, "DBExists"));

  uint64_t Index() const override { return DBIndex; }
  std::vector<std::string> Key() const override { return {KeyPath, "lock"}; }
  std::vector<std::string> KeyPrefix() const override { return {KeyPath}; }
  bool MatchKey(const std::string&) const override { return false; }
  void SetIndex(uint64_t index) override {
    DBIndex = index;
    DBExists = true;
  }
  core::Error SetValue(const std::string& value) override;
  std::string Value() const override;
  std::string TypeName() const override { return "*datastore.DataLock"; }
  std::string GoString() const override;
  bool Exists() const { return DBExists; }

  // Locked now, by this process (named as the holder when it is a node's
  // daemon).
  void Lock();
  // Unlocked: no holder.
  void Unlock();
  bool Locked() const { return LockStatus == 1; }
  void SetTimeOut(int seconds) { MaxTime = seconds; }
  // Whether the lock's time-out has passed since UpdateTime: now, or at the
  // given time (both read at one-second precision).
  core::Result<bool> IsTimeout() const;
  core::Result<bool> IsTimeoutAt(std::chrono::system_clock::time_point now) const;
  // The relative key of the lock record: the key path, "/" and "lock".
  std::string LockKey() const { return KeyPath + "/lock"; }
  // Whether the record names as its holder an earlier process instance of
  // this process's node. Only one daemon runs per node, so that process has
  // ended: the lock it left is free. False in a process that names no node.
  bool HeldByEndedProcessOfThisNode() const;
  // Whether the record names this very process as its holder. False in a
  // process that names no node.
  bool HeldByThisProcess() const;
};

// A new lock record: locked, stamped now, the default lock time as time-out.
DataLock NewDataLock(const std::string& key_path);

// Formats a time in the lock time layout ("02/01/2006 15:04:05 PM", local).
std::string FormatLockTime(std::chrono::system_clock::time_point t);

// The process-wide default lock time in seconds (0 until a store is made).
int DefaultLockTime();
void SetDefaultLockTime(int seconds);

// The node that this process takes locks for, named in the records it locks.
// Only a node's daemon sets it (only one runs per node: it refuses to start
// beside a live one); other processes leave it empty and name no holder.
void SetLockHolderNode(const std::string& node);
std::string LockHolderNode();
// The id of this process instance: random, made once per process.
const std::string& LockProcessID();

// The in-process lock of one lock key. Any thread may release it.
class PathLock {
 public:
  void Lock() {
    mutex_.lock();
    locked_.store(true);
  }
  void Unlock() {
    locked_.store(false);
    mutex_.unlock();
  }
  bool IsLocked() const { return locked_.load(); }
  // Seconds since 1970 of the entry's last look-up.
  int64_t time() const { return time_.load(); }
  void set_time(int64_t t) { time_.store(t); }

 private:
  core::FifoLock mutex_;
  std::atomic<int64_t> time_{0};
  std::atomic<bool> locked_{false};
};

// The table's look-ups: with creation, and without (null when absent).
std::shared_ptr<PathLock> getPathLockWithCreate(const std::string& lock_key);
std::shared_ptr<PathLock> getPathLock(const std::string& lock_key);
// One sweep at now: removes entries idle longer than max_idle and not locked.
void doPathLockCollect(std::chrono::system_clock::time_point now,
                       std::chrono::seconds max_idle = std::chrono::seconds(600));
// Number of entries, for tests.
std::size_t PathLockTableSize();

// The package start: starts the lock-table sweep (every 120 seconds). The
// process start-up calls it once; later calls do nothing while it runs.
void Init();
// Starts the sweep with the given interval (tests use short ones).
void StartLockTableSweep(Duration interval);
// Stops the sweep and waits for its task to end.
void StopLockTableSweep();
// For tests: stops the sweep, empties the table, resets the default lock time
// and the holder node.
void ResetLockTableForTest();

}  // namespace datastore
