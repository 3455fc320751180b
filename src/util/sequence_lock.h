// A first-come-first-served lock: tasks obtain it strictly in the order in
// which they asked for it. Each waiting task has its own wake-up signal and a
// release wakes only the task whose turn it is. The lock is not re-entrant and
// not bound to a thread: any thread may release the current holding.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/fifo_lock.h"

namespace util {

class SequenceLock {
 public:
  SequenceLock() = default;
  SequenceLock(const SequenceLock&) = delete;
  SequenceLock& operator=(const SequenceLock&) = delete;

  // Takes a ticket and blocks until the caller holds the lock.
  void Lock();
  // Releases the current holding and hands the lock to the next ticket, if
  // any. Only called while the lock is held; any thread may call it.
  void Unlock();
  void UnLock() { Unlock(); }

  // Observers: the ticket the next Lock takes, and the number of entries in
  // the queue (the holder's included).
  uint64_t NextTicket() const;
  std::size_t QueueLength() const;

 private:
  struct SequenceChannel {
    uint64_t seq = 0;
    std::condition_variable ch;
    bool wait = false;
  };

  mutable std::mutex ch_lock_;                            // guards seq_chs_, g_seq_ and the wait marks
  std::deque<std::unique_ptr<SequenceChannel>> seq_chs_;  // head entry belongs to the holder
  uint64_t g_seq_ = 1;
  core::FifoLock acquire_lock_;  // held by the holder from the end of Lock until Unlock
};

// A new, free lock.
std::unique_ptr<SequenceLock> NewSequenceLock();

}  // namespace util
