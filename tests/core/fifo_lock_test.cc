/*
 * Checks a lock that serves its waiters in order of arrival, lets a waiter give up after a timeout
 * and may be released by a thread other than the holder. Most tests take the lock first, let other
 * threads queue up behind it, and then release it to see who gets it. The last one mixes blocking
 * waits, timed waits and foreign releases under load.
 */
#include "core/fifo_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(FifoLock, ReleasedByAnotherThread) {
  core::FifoLock lock;
  lock.lock();
  // A std::mutex has to be unlocked by the thread that locked it; this lock is not tied to a
  // thread.
  std::thread t([&] { lock.unlock(); });
  t.join();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Waits until n threads hold or wait for the lock.
void WaitQueued(const core::FifoLock& lock, std::size_t n) {
  while (lock.queue_length() != n) std::this_thread::yield();
}

TEST(FifoLock, StateAndTryLock) {
  core::FifoLock lock;
  EXPECT_FALSE(lock.locked());
  EXPECT_EQ(lock.queue_length(), 0u);
  EXPECT_TRUE(lock.try_lock());
  EXPECT_TRUE(lock.locked());
  // The lock is not recursive: the thread that holds it is refused like any other.
  EXPECT_FALSE(lock.try_lock());
  std::thread other([&] { EXPECT_FALSE(lock.try_lock()); });
  other.join();
  lock.unlock();
  EXPECT_FALSE(lock.locked());
  EXPECT_TRUE(lock.try_lock_for(0ms));
  EXPECT_FALSE(lock.try_lock_for(1ms));
  lock.unlock();
  {
    std::lock_guard<core::FifoLock> g(lock);
    EXPECT_TRUE(lock.locked());
  }
  EXPECT_FALSE(lock.locked());
}

TEST(FifoLock, WaitersAreServedInOrder) {
  constexpr int kWaiters = 8;
  core::FifoLock lock;
  std::vector<int> order;
  std::vector<std::thread> threads;
  lock.lock();
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      lock.lock();
      order.push_back(i);
      lock.unlock();
    });
    // Thread i must be queued before the next one starts, or the order would be up to the
    // scheduler. For i = 0 the holder and one waiter make 2. The order vector needs no mutex, as
    // it is changed under the lock and read after the joins.
    WaitQueued(lock, i + 2);
  }
  // nobody may jump the queue, not even with try_lock
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
  for (auto& t : threads) t.join();
  std::vector<int> want;
  for (int i = 0; i < kWaiters; ++i) want.push_back(i);
  EXPECT_EQ(order, want);
  EXPECT_FALSE(lock.locked());
}

// A waiter that gives up does not hold back the ones behind it.
TEST(FifoLock, TimedOutWaiterDoesNotBlockLaterOnes) {
  core::FifoLock lock;
  std::vector<std::string> order;
  lock.lock();
  std::thread b([&] {
    lock.lock();
    order.push_back("b");
    lock.unlock();
  });
  WaitQueued(lock, 2);
  std::atomic<bool> a_done{false};
  // Starts as true, so that the check below proves the timed try reported failure.
  bool a_got = true;
  std::thread a([&] {
    a_got = lock.try_lock_for(20ms);
    a_done = true;
  });
  a.join();
  EXPECT_FALSE(a_got);
  // Back to the holder and b: the waiter that gave up is no longer counted.
  EXPECT_EQ(lock.queue_length(), 2u);
  std::thread c([&] {
    lock.lock();
    order.push_back("c");
    lock.unlock();
  });
  WaitQueued(lock, 3);
  lock.unlock();
  b.join();
  c.join();
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(lock.locked());
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(FifoLock, SeveralTimedOutWaitersInARow) {
  core::FifoLock lock;
  lock.lock();
  std::vector<std::thread> quitters;
  for (int i = 0; i < 4; ++i) {
    quitters.emplace_back([&] { EXPECT_FALSE(lock.try_lock_for(5ms)); });
  }
  for (auto& t : quitters) t.join();
  EXPECT_EQ(lock.queue_length(), 1u);
  // released from another thread: the lock is free again
  std::thread([&] { lock.unlock(); }).join();
  EXPECT_FALSE(lock.locked());
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(FifoLock, TimedWaiterGetsTheLockWhenReleasedInTime) {
  core::FifoLock lock;
  lock.lock();
  bool got = false;
  std::thread a([&] {
    got = lock.try_lock_for(60s);
    if (got) lock.unlock();
  });
  WaitQueued(lock, 2);
  lock.unlock();
  a.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(lock.locked());
}

// Many threads, blocking and timed waits mixed, some releases done by a
// thread other than the holder: exclusion holds and nobody is left waiting.
TEST(FifoLock, ContentionWithoutLostWakeups) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 1500;
  core::FifoLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  // Not atomic: the lock alone protects it, so overlapping holders could lose an update and leave
  // it behind taken.
  long counter = 0;
  std::atomic<long> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        bool got;
        // One round in three uses a timed wait of 0 to 200 microseconds. Adding t shifts these
        // rounds from thread to thread, so that both kinds of wait meet in the queue.
        if ((i + t) % 3 == 0) {
          got = lock.try_lock_for(std::chrono::microseconds(50 * (i % 5)));
        } else {
          lock.lock();
          got = true;
        }
        if (!got) continue;
        if (inside.fetch_add(1) != 0) overlaps++;
        ++counter;
        inside.fetch_sub(1);
        taken++;
        if (i % 50 == 0) {
          std::thread([&] { lock.unlock(); }).join();
        } else {
          lock.unlock();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, taken.load());
  // Blocking rounds cannot fail, and each thread has 1000 of them in its 1500 rounds, so 8 threads
  // take the lock at least 8000 times.
  EXPECT_GE(taken.load(), static_cast<long>(kThreads) * kRounds * 2 / 3);
  EXPECT_FALSE(lock.locked());
  EXPECT_EQ(lock.queue_length(), 0u);
}

}  // namespace
