// Saves while etcd is stopped, and the sync pass that repeats them once etcd
// is back on the same ports.
#include <gtest/gtest.h>

#include "volume/manager/manager_test_support.h"

namespace managertest {
namespace {

using VolumeManagerReconnect = ManagerFixture;

TEST_F(VolumeManagerReconnect, FailedSavesAreRepeatedOnceEtcdIsBack) {
  auto data = Saved("team", "data", "1GB");
  auto logs = Saved("team", "logs", "1GB");
  auto gone = Saved("team", "gone", "1GB");

  auto& server = etcdtest::EtcdEnvironment::server();
  ASSERT_FALSE(server.Stop());
  data->VolumeSize = "2GB";
  logs->VolumeSize = "2GB";
  core::Error err = Save(*data, volume::kSyncUpdate);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("[etcd]  ", 0), 0u) << err.message();
  EXPECT_TRUE(Save(*logs, volume::kSyncUpdate));
  EXPECT_TRUE(Save(*gone, volume::kSyncUpdate));
  ASSERT_FALSE(manager_->DeleteVolume(gone));

  // a pass while etcd is down gives up at the first volume that the store
  // cannot save (the saves above have found the connection gone: the store
  // waits for etcd until its deadline, or fails at once once its health
  // check has found etcd down)
  int before = store_->Count("PutObjectDirect");
  manager_->SyncPass();
  EXPECT_EQ(store_->Count("PutObjectDirect") - before, 1);
  EXPECT_EQ(store_->Count("DeleteTree"), 1);

  ASSERT_FALSE(server.Restart());
  EXPECT_TRUE(dstest::Eventually(
      [&] {
        manager_->SyncPass();
        return StoredSize(RecordKey("team", "data")) == "2GB" && StoredSize(RecordKey("team", "logs")) == "2GB" &&
               !raw_.Get(RecordKey("team", "gone"));
      },
      std::chrono::milliseconds(60000)));
  // nothing is pending any more
  before = store_->Count("PutObjectDirect");
  manager_->SyncPass();
  EXPECT_EQ(store_->Count("PutObjectDirect"), before);
}

}  // namespace
}  // namespace managertest
