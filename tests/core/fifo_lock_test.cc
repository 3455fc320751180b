#include "core/fifo_lock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(FifoLock, ReleasedByAnotherThread) {
  core::FifoLock lock;
  lock.lock();
  std::thread t([&] { lock.unlock(); });
  t.join();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
