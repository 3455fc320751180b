// Store access of the management operations on the real etcd: volume-name
// locks, key listings and deletes, pool records, one node's pool listing and
// the removal of its expired pool lock keys.
#include <gtest/gtest.h>

#include "manager_test_support.h"

using mgrtest::PoolRequestFixture;

namespace {

using StoreAccessTest = PoolRequestFixture;

TEST_F(StoreAccessTest, VolumeNameLocks) {
  auto first = mgr_->KVLockNew("data");
  ASSERT_TRUE(first.ok()) << first.err().message();
  EXPECT_EQ(first->KeyPath, "volume/data");
  auto stored = raw_.Get(Full("volume/data/lock"));
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(R"("LockStatus":1)"), std::string::npos);
  ASSERT_FALSE(mgr_->KVUnlock(*first));
  EXPECT_NE(raw_.Get(Full("volume/data/lock"))->find(R"("LockStatus":0)"), std::string::npos);

  // a second create fails, the record still comes back
  auto again = mgr_->KVLockNew("data");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(again.value().KeyPath, "volume/data");

  auto taken = mgr_->KVLock("data");
  ASSERT_TRUE(taken.ok()) << taken.err().message();
  ASSERT_FALSE(mgr_->KVUnlock(*taken));
  ASSERT_FALSE(mgr_->KVRemoveLock(*taken));
  EXPECT_FALSE(raw_.Get(Full("volume/data/lock")));

  // no record: the store's text, the record along
  auto missing = mgr_->KVLock("other");
  EXPECT_EQ(missing.err().message(), "key volume/other/lock not found");
  EXPECT_TRUE(missing.has_value());
}

TEST_F(StoreAccessTest, KeysAndNamespaces) {
  raw_.Put(Full("volume/team/data/nodeA/value"), "{}");
  raw_.Put(Full("volume/team/logs/nodeA/value"), "{}");
  raw_.Put(Full("volume/ops/db/nodeB/value"), "{}");
  auto keys = mgr_->ListkeyOnly("volume/team");
  ASSERT_TRUE(keys.ok()) << keys.err().message();
  EXPECT_EQ(*keys, (std::vector<std::string>{"data/nodeA/value", "logs/nodeA/value"}));
  auto spaces = mgr_->ListNamespace();
  ASSERT_TRUE(spaces.ok());
  EXPECT_EQ(*spaces, (std::vector<std::string>{"ops", "team"}));
  // a prefix delete: every key that begins with the text
  ASSERT_FALSE(mgr_->DelKeyOnly("volume/team/d"));
  EXPECT_EQ(raw_.Keys(Full("volume/")),
            (std::vector<std::string>{Full("volume/ops/db/nodeB/value"), Full("volume/team/logs/nodeA/value")}));
}

TEST_F(StoreAccessTest, VolumeRecords) {
  raw_.Put(Full("volume/team/data/east/value"),
           R"({"name":"data","ns":"team","uuid":"u1","size":"1GB","nodename":"east"})");
  raw_.Put(Full("volume/team/data/west/value"),
           R"({"name":"data","ns":"team","uuid":"u1","size":"2GB","nodename":"west"})");
  raw_.Put(Full("volume/ops/db/east/value"), R"({"name":"db","ns":"ops","uuid":"u2","nodename":"east"})");
  raw_.Put(Full("volume/team/data/east/lock"), R"({"LockStatus":0})");

  auto vol = volume::NewVolume("", "", "", "");
  ASSERT_FALSE(mgr_->LoadVolume("team/data/west", *vol));
  EXPECT_EQ(vol->VolumeSize, "2GB");
  EXPECT_TRUE(vol->Exists());
  EXPECT_EQ(mgr_->LoadVolume("team/data/north", *vol).message(), "key volume/team/data/north/value not found");

  // the empty namespace takes in every namespace; namespace/name one record per node
  auto all = mgr_->ListVolume("");
  ASSERT_TRUE(all.ok()) << all.err().message();
  EXPECT_EQ(all->size(), 3u);
  auto one = mgr_->ListVolume("team/data");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 2u);
  EXPECT_EQ((*one)[0]->NodeName, "east");
  EXPECT_EQ((*one)[1]->NodeName, "west");
  // the listing's key is a cleaned path, the load's key is taken as it is
  EXPECT_EQ(mgr_->ListVolume("x/../ops")->size(), 1u);
  EXPECT_EQ(mgr_->LoadVolume("x/../ops/db/east", *vol).message(), "key volume/x/../ops/db/east/value not found");

  // the delete takes the record's whole tree, no other node's
  ASSERT_FALSE(mgr_->DeleteVolume(*(*one)[0]));
  EXPECT_EQ(raw_.Keys(Full("volume/")),
            (std::vector<std::string>{Full("volume/ops/db/east/value"), Full("volume/team/data/west/value")}));
}

TEST_F(StoreAccessTest, PoolRecords) {
  clustermanager::ResourcePool pool;
  pool.NodeName = "nodeA";
  pool.PoolName = "gold";
  pool.DriveName = "vg";
  pool.SetPrivate("p1");
  auto exists = mgr_->ResourcePoolExist(pool);
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  ASSERT_FALSE(mgr_->SaveResourcePool(pool));
  EXPECT_TRUE(*mgr_->ResourcePoolExist(pool));
  // the save checks the revision: a stale copy is refused
  clustermanager::ResourcePool stale;
  stale.NodeName = "nodeA";
  stale.PoolName = "gold";
  EXPECT_TRUE(mgr_->SaveResourcePool(stale));

  clustermanager::ResourcePool back;
  back.NodeName = "nodeA";
  back.PoolName = "gold";
  ASSERT_FALSE(mgr_->LoadResourcePool(back));
  EXPECT_EQ(back.GetPrivate(), "p1");
  EXPECT_EQ(back.DriveName, "vg");
  EXPECT_TRUE(back.Exists());

  raw_.Put(Full("cluster/nodeA/gold/extra"), "x");
  raw_.Put(Full("cluster/nodeA/gold2/value"), "{}");
  ASSERT_FALSE(mgr_->DeleteResourcePool(back));
  EXPECT_EQ(raw_.Keys(Full("cluster/")), std::vector<std::string>{Full("cluster/nodeA/gold2/value")});

  // a pool without a node name would name another node's record
  clustermanager::ResourcePool nameless;
  nameless.PoolName = "gold";
  EXPECT_EQ(mgr_->LoadResourcePool(nameless).message(), "pool gold: the node name is empty");
  EXPECT_FALSE(mgr_->ResourcePoolExist(nameless).ok());
}

TEST_F(StoreAccessTest, ListLocalResourcePoolListsOneNodeOnly) {
  raw_.Put(Full("cluster/east/gold/value"), R"({"nodename":"east","name":"gold","drivename":"vg"})");
  raw_.Put(Full("cluster/east/gold/lock"), R"({"LockStatus":0})");
  raw_.Put(Full("cluster/east/lead/value"), R"({"nodename":"east","name":"lead","drivename":"vg"})");
  raw_.Put(Full("cluster/eastern/tin/value"), R"({"nodename":"eastern","name":"tin","drivename":"vg"})");
  auto pools = mgr_->ListLocalResourcePool("east");
  ASSERT_TRUE(pools.ok()) << pools.err().message();
  ASSERT_EQ(pools->size(), 2u);
  EXPECT_EQ((*pools)[0]->PoolName, "gold");
  EXPECT_EQ((*pools)[1]->PoolName, "lead");
  EXPECT_TRUE((*pools)[0]->Exists());

  for (const std::string node : {"", ".", "..", "east/.."}) {
    auto refused = mgr_->ListLocalResourcePool(node);
    ASSERT_FALSE(refused.ok()) << node;
    EXPECT_TRUE(refused.err().Is(core::ErrorKind::kInvalid)) << node;
  }
  EXPECT_EQ(mgr_->ListLocalResourcePool("").err().message(), "list pools: the node name is empty");

  // a node without records: an empty list
  auto none = mgr_->ListLocalResourcePool("west");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreAccessTest, DelExpiredPoolKeysDeletesExactlyThisNodesLockKeys) {
  nodes::SetNodeManager(std::make_shared<nodes::NodeManager>("east"));
  for (const std::string key :
       {"gold/value", "gold/lock", "gold/locked", "lock", "lock/gold", "lockers", "silver/x/lock"}) {
    raw_.Put(Full("cluster/east/" + key), "v");
  }
  raw_.Put(Full("cluster/eastern/gold/lock"), "v");
  raw_.Put(Full("cluster/west/gold/lock"), "v");
  ASSERT_FALSE(mgr_->DelExpiredPoolKeys());
  EXPECT_EQ(raw_.Keys(Full("cluster/")),
            (std::vector<std::string>{Full("cluster/east/gold/locked"), Full("cluster/east/gold/value"),
                                      Full("cluster/east/lock/gold"), Full("cluster/east/lockers"),
                                      Full("cluster/eastern/gold/lock"), Full("cluster/west/gold/lock")}));

  // failing deletes do not stop the walk and are not reported
  raw_.Put(Full("cluster/east/a/lock"), "v");
  auto store_fail = std::make_shared<mgrtest::FaultStore>(store_);
  manager::Manager failing(nullptr, nullptr, pools_, store_fail);
  store_fail->Fail("DeleteKeyExact", mgrtest::DeadlineError());
  EXPECT_FALSE(failing.DelExpiredPoolKeys());
  EXPECT_EQ(store_fail->Count("DeleteKeyExact"), 1);
  // a listing failure is reported
  store_fail->Fail("ListKey", mgrtest::DeadlineError());
  EXPECT_EQ(failing.DelExpiredPoolKeys().message(), "[etcd]  rpc error: code = 4 desc = context deadline exceeded");

  // without a node name nothing of any node is touched
  nodes::SetNodeManager(std::make_shared<nodes::NodeManager>(""));
  auto err = mgr_->DelExpiredPoolKeys();
  EXPECT_EQ(err.message(), "delete expired pool keys: the node name is empty");
  EXPECT_TRUE(raw_.Get(Full("cluster/west/gold/lock")));
}

}  // namespace
