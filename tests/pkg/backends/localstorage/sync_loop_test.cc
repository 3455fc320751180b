// The LVM metadata-sync loop as the backend starts it (NewVgManager): a
// failing LVM command queues a sync that the loop drains, and the timed check
// reads the configured pools from the service configuration.
#include "backend_test_env.h"
#include "pkg/backends/localstorage/lvm_cmd.h"

namespace localstorage {
namespace {

using Argv = std::vector<std::string>;

class SyncLoopTest : public BackendTest {};

TEST_F(SyncLoopTest, TheLoopDrainsAQueuedSync) {
  auto messages = GetLVMMsgManager();
  ASSERT_NE(messages, nullptr);
  // A size query of a group LVM does not know shows stale metadata.
  ASSERT_FALSE(GetVgFreeSize(lvm_->VgName("stale")).ok());
  ASSERT_TRUE(dstest::Eventually([&] {
    auto infos = messages->MsgInfos();
    auto it = infos.find(kLVMMetadataMsg);
    return messages->QueuedMsgs().empty() && it != infos.end() && it->second.Status == kMsgStatusProcessed;
  }));
  if (Real()) return;
  EXPECT_EQ(lvm_->Calls("vgscan"), (std::vector<Argv>{{"vgscan", "--cache"}}));
}

TEST_F(SyncLoopTest, TheTimedCheckReadsTheConfiguredPools) {
  std::string name = lvm_->VgName("cfg");
  MakePool(name);
  auto messages = GetLVMMsgManager();
  ASSERT_NE(messages, nullptr);
  struct Case {
    std::vector<configs::PoolConfig> pools;
    bool want;
  } cases[] = {
      {{}, false},
      {{{name, "", 1, false, true}}, false},  // the pool and its PV are in LVM
      {{{name, "", 1, false, true}, {lvm_->VgName("cfgnone"), "", 1, false, true}}, true},
      {{{lvm_->VgName("cfgnone"), "", 1, true, true}}, false},  // entrusted: skipped
  };
  for (const auto& c : cases) {
    Publish(c.pools);
    EXPECT_EQ(messages->needSyncLVMMetadata(), c.want) << c.pools.size();
  }
  // A PV of the tag's device list that the group lost makes the check sync.
  std::string d2 = lvm_->MakeLoopDevice(100);
  ASSERT_EQ(lvm_->Run({"pvcreate", "-y", d2}), 0);
  ASSERT_EQ(lvm_->Run({"vgextend", name, d2}), 0);
  ASSERT_EQ(lvm_->Run({"vgreduce", name, Group(name)->PvPool[0]}), 0);
  Publish({{name, "", 1, false, true}});
  EXPECT_TRUE(messages->needSyncLVMMetadata());
}

}  // namespace
}  // namespace localstorage
