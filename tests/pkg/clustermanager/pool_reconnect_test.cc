// A pool save while etcd is stopped, and the sync that repeats it once etcd
// is back on the same ports.
#include <gtest/gtest.h>

#include "pool_test_support.h"

namespace {

using PoolReconnectTest = pooltest::PoolFixture;

TEST_F(PoolReconnectTest, FailedUpdateIsSavedBySyncOnceEtcdIsBack) {
  auto pool = NewPool("gold");
  ASSERT_FALSE(clustermanager::ResourcePoolSyncToDataStore("gold", "add", false, true));
  auto other = NewPool("iron");

  auto& server = etcdtest::EtcdEnvironment::server();
  ASSERT_FALSE(server.Stop());
  ASSERT_FALSE(clustermanager::ResourcePoolCreate("gold", {{"vgname", "gold"}}));  // the update in memory
  auto err = clustermanager::ResourcePoolSyncToDataStore("gold", "update", false, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("[etcd]  ", 0), 0u) << err.message();
  EXPECT_TRUE(pool->NeedSync());
  EXPECT_EQ(pool->SyncType(), "update");
  // a sync while etcd is down fails and keeps the mark
  EXPECT_TRUE(manager_->SyncPools());
  EXPECT_EQ(pool->SyncType(), "update");

  ASSERT_FALSE(server.Restart());
  EXPECT_TRUE(dstest::Eventually([&] { return !manager_->SyncPools(); }, std::chrono::milliseconds(60000)));
  EXPECT_FALSE(pool->NeedSync());
  EXPECT_EQ(pool->SyncType(), "none");
  EXPECT_EQ(pooltest::PrivateAt(raw_, PoolKey("nodeA", "gold")), pool->GetPrivate());
  EXPECT_TRUE(pooltest::RecordingDriver::IsAnswer(pool->GetPrivate(), "update"));
  // the pool that was never marked was not written
  EXPECT_FALSE(raw_.Get(PoolKey("nodeA", "iron")));
  EXPECT_FALSE(other->NeedSync());
}

}  // namespace
