// The store's health state read from other threads while etcd stops and
// starts under it, so that the health check moves the state meanwhile: a
// read that does not take the state's lock is a race, which the thread
// sanitizer reports (the test runs in the Tsan build too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());
auto* const g_log = ::testing::AddGlobalTestEnvironment(new dstest::LogEnvironment());

TEST(HealthRace, StateReadWhileEtcdStopsAndStarts) {
  using namespace std::chrono_literals;
  auto opts = dstest::FastOptions();
  // short cycles: the state moves soon after each change of etcd, and the
  // check tries new clients while etcd is away
  opts.health_interval = 200ms;
  opts.dial_timeout = 1s;
  opts.call_timeout = 2s;
  opts.ping_timeout = 2s;
  auto store = dstest::NewStore(etcdtest::UniqueName("healthrace"), opts);
  ASSERT_NE(store, nullptr);

  std::atomic<bool> done{false};
  std::atomic<int> seen_up{0}, seen_down{0}, mismatched{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        const datastore::StoreHealth h = store->Health();
        (h.up ? seen_up : seen_down)++;
        // the state is read as one: up without a cause, down with one
        if (h.up == static_cast<bool>(h.cause)) mismatched++;
        // Only the state: a call that fails on its way to etcd is reported
        // from inside gRPC's inlined status code, whose synchronisation the
        // sanitizer cannot see.
        (void)store->CurrentClientIdentity();
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  auto& server = etcdtest::EtcdEnvironment::server();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(server.Stop());
    EXPECT_TRUE(dstest::Eventually([&] { return !store->Health().up; }));
    ASSERT_FALSE(server.Restart());
    EXPECT_TRUE(dstest::Eventually([&] { return store->Health().up; }, 30000ms));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(seen_up.load(), 0);
  EXPECT_GT(seen_down.load(), 0);
  EXPECT_EQ(mismatched.load(), 0);
  EXPECT_EQ(store->Health().recoveries, 2u);
  dstest::TestRecord r("nodeR", "race", "x");
  EXPECT_FALSE(store->PutObjectAtomic(&r));
  store->Close();
}

}  // namespace
