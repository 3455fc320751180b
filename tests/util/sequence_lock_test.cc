#include "util/sequence_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Waits (yielding) until the lock's queue holds n entries.
void WaitForQueue(const util::SequenceLock& l, std::size_t n) {
  while (l.QueueLength() != n) std::this_thread::yield();
}

TEST(SequenceLock, FreeLockAndTickets) {
  auto l = util::NewSequenceLock();
  EXPECT_EQ(l->NextTicket(), 1u);
  EXPECT_EQ(l->QueueLength(), 0u);
  l->Lock();  // free: returns at once
  EXPECT_EQ(l->NextTicket(), 2u);
  EXPECT_EQ(l->QueueLength(), 1u);
  l->UnLock();
  EXPECT_EQ(l->QueueLength(), 0u);
  l->Lock();  // free again after the last holder's release
  EXPECT_EQ(l->NextTicket(), 3u);
  l->Unlock();
  EXPECT_EQ(l->QueueLength(), 0u);
}

TEST(SequenceLock, WaitersObtainTheLockInTheOrderOfTheirCalls) {
  util::SequenceLock l;
  l.Lock();
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> released_by{-1};  // who released last; -1: the first holder
  std::vector<int> saw_release;
  std::vector<std::thread> threads;
  constexpr int kWaiters = 3;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      l.Lock();
      {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(i);
        saw_release.push_back(released_by.load());
      }
      released_by = i;
      l.Unlock();
    });
    WaitForQueue(l, static_cast<std::size_t>(i) + 2);  // queued behind the ones before
  }
  EXPECT_EQ(l.NextTicket(), 5u);
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_TRUE(order.empty());  // nobody passes the holder
  }
  released_by = -1;
  l.Unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // each one got the lock after the previous holder's release
  EXPECT_EQ(saw_release, (std::vector<int>{-1, 0, 1}));
  EXPECT_EQ(l.QueueLength(), 0u);
}

TEST(SequenceLock, ReleaseFromAnotherThread) {
  util::SequenceLock l;
  std::thread locker([&] { l.Lock(); });
  locker.join();  // the holding outlives the thread that took it
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    l.Lock();
    got = true;
  });
  WaitForQueue(l, 2);
  EXPECT_FALSE(got.load());
  std::thread releaser([&] { l.UnLock(); });
  releaser.join();
  waiter.join();
  EXPECT_TRUE(got.load());
  // released by yet another thread
  std::thread([&] { l.Unlock(); }).join();
  EXPECT_EQ(l.QueueLength(), 0u);
  l.Lock();
  l.Unlock();
}

TEST(SequenceLock, HandOverWithoutWaitingMark) {
  // Release while the next task is queued and has not yet blocked; whatever
  // point it has reached, it obtains the lock without a further release.
  for (int round = 0; round < 2000; ++round) {
    util::SequenceLock l;
    l.Lock();
    std::atomic<bool> got{false};
    std::thread t([&] {
      l.Lock();
      got = true;
      l.Unlock();
    });
    if (round % 2 == 0) WaitForQueue(l, 2);
    l.Unlock();
    t.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(l.QueueLength(), 0u);
  }
}

TEST(SequenceLock, NoLostWakeUpUnderContention) {
  util::SequenceLock l;
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  long long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kRounds; ++k) {
        l.Lock();
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
        l.UnLock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, static_cast<long long>(kThreads) * kRounds);
  EXPECT_EQ(l.QueueLength(), 0u);
  EXPECT_EQ(l.NextTicket(), 1u + kThreads * kRounds);
}

TEST(SequenceLock, ContentionWithReleasesFromAnotherThread) {
  // Holders hand their release to a separate releaser thread.
  util::SequenceLock l;
  constexpr int kThreads = 6;
  constexpr int kRounds = 1000;
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;
  bool done = false;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::thread releaser([&] {
    std::unique_lock<std::mutex> g(mu);
    while (true) {
      cv.wait(g, [&] { return pending > 0 || done; });
      if (pending == 0 && done) return;
      --pending;
      g.unlock();
      inside.fetch_sub(1);
      l.Unlock();
      g.lock();
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kRounds; ++k) {
        l.Lock();
        if (inside.fetch_add(1) != 0) overlap = true;
        std::lock_guard<std::mutex> g(mu);
        ++pending;
        cv.notify_one();
      }
    });
  }
  for (auto& t : threads) t.join();
  {
    std::lock_guard<std::mutex> g(mu);
    done = true;
    cv.notify_one();
  }
  releaser.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(l.QueueLength(), 0u);
}

TEST(SequenceLock, ArrivalOrderUnderLoad) {
  // Waiters that queued one after another are served in that order, also
  // when many wait at once.
  util::SequenceLock l;
  l.Lock();
  constexpr int kWaiters = 32;
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      l.Lock();
      {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(i);
      }
      l.Unlock();
    });
    WaitForQueue(l, static_cast<std::size_t>(i) + 2);
  }
  l.Unlock();
  for (auto& t : threads) t.join();
  std::vector<int> want;
  for (int i = 0; i < kWaiters; ++i) want.push_back(i);
  EXPECT_EQ(order, want);
}

}  // namespace
