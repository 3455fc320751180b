// A first-come-first-served lock that any thread may release: the thread that
// unlocks need not be the one that locked. Waiters are served in the order in
// which they asked (ticket order). Not recursive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace core {

class FifoLock {
 public:
  FifoLock() = default;
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

  void lock() {
    std::unique_lock<std::mutex> g(mu_);
    uint64_t ticket = next_ticket_++;
    cv_.wait(g, [&] { return serving_ == ticket; });
  }

  // Takes the lock only when it is free and nobody waits.
  bool try_lock() {
    std::lock_guard<std::mutex> g(mu_);
    if (serving_ != next_ticket_) return false;
    ++next_ticket_;
    return true;
  }

  // Waits at most d; a waiter that gives up keeps its place from blocking others.
  template <class Rep, class Period>
  bool try_lock_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock<std::mutex> g(mu_);
    uint64_t ticket = next_ticket_++;
    if (cv_.wait_for(g, d, [&] { return serving_ == ticket; })) return true;
    // give the ticket back: the holder of the ticket before ours will pass
    // the turn to us; we pass it straight on.
    abandoned_.push_back(ticket);
    return false;
  }

  void unlock() {
    std::lock_guard<std::mutex> g(mu_);
    ++serving_;
    // skip tickets whose waiters gave up
    for (bool skipped = true; skipped;) {
      skipped = false;
      for (auto it = abandoned_.begin(); it != abandoned_.end(); ++it) {
        if (*it == serving_) {
          abandoned_.erase(it);
          ++serving_;
          skipped = true;
          break;
        }
      }
    }
    cv_.notify_all();
  }

  // The threads that hold the lock or wait for it (waiters that gave up not
  // counted).
  std::size_t queue_length() const {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<std::size_t>(next_ticket_ - serving_) - abandoned_.size();
  }

  // True while some thread holds the lock.
  bool locked() const {
    std::lock_guard<std::mutex> g(mu_);
    return serving_ != next_ticket_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  std::vector<uint64_t> abandoned_;
};

}  // namespace core
