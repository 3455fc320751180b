// The pool manager and the pool functions against the real etcd: register,
// save, list, get, the filtered pools, the sync loop, and the process-wide
// manager.
#include <gtest/gtest.h>

#include <atomic>

#include "pool_test_support.h"

using clustermanager::ResourcePool;
using clustermanager::ResourcePoolPtr;
using pooltest::PoolFixture;

namespace {

using PoolManagerTest = PoolFixture;

TEST_F(PoolManagerTest, RegisterSaveListGetDelete) {
  // a new pool: registered with the driver "vg" on its node, created by the
  // driver, not yet stored
  ASSERT_FALSE(clustermanager::ResourcePoolCreate("gold", {{"nodename", "nodeA"}, {"devices", "/dev/a"}}));
  auto pool = manager_->GetPool("gold");
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ((*pool)->NodeName, "nodeA");
  EXPECT_EQ((*pool)->DriveName, "vg");
  EXPECT_FALSE((*pool)->IsGlobal);
  EXPECT_EQ((*pool)->GetPrivate(), "create:1");
  EXPECT_EQ(driver_->Ops(), std::vector<std::string>{"create"});
  EXPECT_FALSE(raw_.Get(PoolKey("nodeA", "gold")));
  EXPECT_TRUE(manager_->PoolExist("gold"));
  EXPECT_TRUE(clustermanager::ResourcePoolExist("gold"));
  EXPECT_NE(dstest::LogFile::Text().find("pool gold not exist, ready to create with opts:map[devices:/dev/a "
                                         "nodename:nodeA]"),
            std::string::npos);

  // "add" writes the record at once
  ASSERT_FALSE(clustermanager::ResourcePoolSyncToDataStore("gold", "add", false, true));
  auto stored = raw_.Get(PoolKey("nodeA", "gold"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (*pool)->Value());
  EXPECT_FALSE((*pool)->NeedSync());
  EXPECT_EQ((*pool)->SyncType(), "none");

  // a listing of the node's records reads it back
  auto listed = manager_->GetDataStoreClient()->List("cluster/nodeA", ResourcePool());
  ASSERT_TRUE(listed.ok()) << listed.err().message();
  ASSERT_EQ(listed->size(), 1u);
  auto* back = dynamic_cast<ResourcePool*>((*listed)[0].get());
  EXPECT_EQ(back->PoolName, "gold");
  EXPECT_EQ(back->GetPrivate(), "create:1");
  EXPECT_TRUE(back->Exists());

  // a registered pool is updated, not created
  ASSERT_FALSE(clustermanager::ResourcePoolCreate("gold", {{"vgname", "gold"}}));
  EXPECT_EQ(driver_->Ops(), (std::vector<std::string>{"create", "update"}));
  EXPECT_EQ(driver_->Calls()[1].priv, "create:1");
  EXPECT_EQ((*pool)->GetPrivate(), "update:2");
  EXPECT_NE(dstest::LogFile::Text().find("pool gold already exist, ready to update with opts:map[vgname:gold]"),
            std::string::npos);
  ASSERT_FALSE(clustermanager::ResourcePoolSyncToDataStore("gold", "update", false, false));
  EXPECT_EQ(pooltest::PrivateAt(raw_, PoolKey("nodeA", "gold")), "update:2");

  // the same name cannot be registered twice; unknown names are not there
  auto again = manager_->CreatePool("gold");
  EXPECT_EQ(again.err().message(), "pool already exist");
  EXPECT_TRUE(again.err().Is(core::ErrorKind::kExists));
  auto missing = manager_->GetPool("lead");
  EXPECT_EQ(missing.err().message(), "pool not exist");
  EXPECT_TRUE(missing.err().Is(core::ErrorKind::kNotFound));
  EXPECT_FALSE(clustermanager::ResourcePoolExist("lead"));

  // delete: the record and everything below the pool go, a pool of a longer
  // name stays; the driver is not called; the pool is forgotten
  raw_.Put(Full("cluster/nodeA/gold/extra"), "x");
  raw_.Put(Full("cluster/nodeA/gold2/value"), "{}");
  ASSERT_FALSE(clustermanager::ResourcePoolDelete("gold"));
  EXPECT_EQ(raw_.Keys(Full("cluster/")), std::vector<std::string>{Full("cluster/nodeA/gold2/value")});
  EXPECT_FALSE(manager_->PoolExist("gold"));
  EXPECT_TRUE((*pool)->Removed());
  EXPECT_EQ(driver_->Ops(), (std::vector<std::string>{"create", "update"}));
  // deleting an unknown pool is no error
  EXPECT_FALSE(clustermanager::ResourcePoolDelete("gold"));
}

TEST_F(PoolManagerTest, CreateOfANewPool) {
  // no node name: refused before anything is registered
  auto err = clustermanager::ResourcePoolCreate("gold", {{"devices", "/dev/a"}});
  EXPECT_EQ(err.message(), "create resource pool(gold) failed: missing nodename option");
  EXPECT_FALSE(manager_->PoolExist("gold"));
  EXPECT_TRUE(driver_->Calls().empty());

  // a failed create leaves nothing registered and can be repeated
  driver_->FailWith("create", core::Error::New("exec vgcreate failed"));
  err = clustermanager::ResourcePoolCreate("gold", {{"nodename", "nodeA"}});
  EXPECT_EQ(err.message(), "exec vgcreate failed");
  EXPECT_FALSE(manager_->PoolExist("gold"));
  driver_->FailWith("create", core::Error());
  ASSERT_FALSE(clustermanager::ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  EXPECT_EQ(driver_->Ops(), (std::vector<std::string>{"create", "create"}));

  // a named driver that is not registered
  err = clustermanager::ResourcePoolCreate("iron", {{"nodename", "nodeA"}, {"driver-name", "lvm"}});
  EXPECT_EQ(err.message(), "Failed to get driver lvm");
  EXPECT_FALSE(manager_->PoolExist("iron"));

  // nothing of this reached the store
  EXPECT_TRUE(raw_.Keys(Full("")).empty());
}

TEST_F(PoolManagerTest, SaveTypes) {
  auto pool = NewPool("gold");
  ASSERT_NE(pool, nullptr);
  ASSERT_FALSE(manager_->MarkPoolForSync(*pool, "update"));
  for (const std::string type : {"none", "", "Update", "remove"}) {
    auto err = manager_->SavePoolToDataStore(*pool, type);
    EXPECT_EQ(err.message(), "pool sync type " + type + " not supported");
    EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid));
    // the marks are as they were
    EXPECT_TRUE(pool->NeedSync());
    EXPECT_EQ(pool->SyncType(), "update");
    // and a deferred mark of it is refused the same way
    EXPECT_EQ(clustermanager::ResourcePoolSyncToDataStore("gold", type, true, false).message(), err.message());
    EXPECT_EQ(pool->SyncType(), "update");
  }
  EXPECT_TRUE(raw_.Keys(Full("")).empty());

  ASSERT_FALSE(manager_->SavePoolToDataStore(*pool, "add"));
  EXPECT_FALSE(pool->NeedSync());
  EXPECT_TRUE(raw_.Get(PoolKey("nodeA", "gold")));
  ASSERT_FALSE(manager_->SavePoolToDataStore(*pool, "delete"));
  EXPECT_FALSE(raw_.Get(PoolKey("nodeA", "gold")));
  EXPECT_EQ(pool->SyncType(), "none");
}

TEST_F(PoolManagerTest, GlobalPoolNeverReachesTheStore) {
  raw_.Put(Full("cluster/nodeA/silver/value"), "{}");
  raw_.Put(Full("volume/team/data/nodeA/value"), "{}");
  auto made = manager_->CreatePool("world",
                                   {clustermanager::PoolWithNode("nodeA"), [](ResourcePool& p) { p.IsGlobal = true; }});
  ASSERT_TRUE(made.ok());
  auto& pool = *made;
  for (const std::string type : {"add", "update", "delete"}) {
    auto err = manager_->SavePoolToDataStore(*pool, type);
    EXPECT_EQ(err.message(), "pool world is global and has no record in the store") << type;
    EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid));
    EXPECT_FALSE(pool->NeedSync());
    EXPECT_TRUE(clustermanager::ResourcePoolSyncToDataStore("world", type, true, true));
    EXPECT_TRUE(clustermanager::ResourcePoolSyncToDataStore("world", type, false, true));
    EXPECT_FALSE(pool->NeedSync());
  }
  // the delete of the pool keeps the store as it was
  ASSERT_FALSE(clustermanager::ResourcePoolDelete("world"));
  EXPECT_EQ(raw_.Keys(Full("")),
            (std::vector<std::string>{Full("cluster/nodeA/silver/value"), Full("volume/team/data/nodeA/value")}));
  EXPECT_FALSE(raw_.Get("/quarn/1.0/" + domain_));
  EXPECT_FALSE(manager_->SyncPools());
}

TEST_F(PoolManagerTest, SyncStopsAtTheFirstFailedSaveAndTheNextSyncGoesOn) {
  auto a = NewPool("a"), b = NewPool("b"), c = NewPool("c"), quiet = NewPool("quiet");
  // b's record is too large for etcd: its save fails
  b->SetPrivate(std::string(2 << 20, 'x'));
  for (const auto& p : {a, b, c}) ASSERT_FALSE(manager_->MarkPoolForSync(*p, "update"));

  auto err = manager_->SyncPools();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("[etcd]  ", 0), 0u) << err.message();
  EXPECT_TRUE(raw_.Get(PoolKey("nodeA", "a")));
  EXPECT_FALSE(a->NeedSync());
  EXPECT_TRUE(b->NeedSync());
  EXPECT_EQ(b->SyncType(), "update");
  EXPECT_TRUE(c->NeedSync());
  EXPECT_FALSE(raw_.Get(PoolKey("nodeA", "c")));
  auto log = dstest::LogFile::Text();
  EXPECT_NE(log.find("sync pool a to etcd, err:<nil>"), std::string::npos);
  EXPECT_NE(log.find("sync pool b to etcd, err:[etcd]  "), std::string::npos);

  b->SetPrivate("small");
  ASSERT_FALSE(manager_->SyncPools());
  EXPECT_EQ(pooltest::PrivateAt(raw_, PoolKey("nodeA", "b")), "small");
  EXPECT_TRUE(raw_.Get(PoolKey("nodeA", "c")));
  for (const auto& p : {a, b, c}) EXPECT_FALSE(p->NeedSync());
  // a pool without marks is never written
  EXPECT_FALSE(raw_.Get(PoolKey("nodeA", "quiet")));
  EXPECT_EQ(quiet->SyncType(), "none");
}

TEST_F(PoolManagerTest, DeferredMarksWaitForTheSync) {
  auto pool = NewPool("gold");
  EXPECT_EQ(clustermanager::ResourcePoolSetPrivate("lead", "x").message(), "pool not exist");
  EXPECT_EQ(clustermanager::ResourcePoolSyncToDataStore("lead", "update", true, false).message(), "pool not exist");

  ASSERT_FALSE(clustermanager::ResourcePoolSetPrivate("gold", R"({"vg":"gold"})"));
  EXPECT_EQ(pool->GetPrivate(), R"({"vg":"gold"})");
  ASSERT_FALSE(clustermanager::ResourcePoolSyncToDataStore("gold", "add", true, false));
  ASSERT_FALSE(clustermanager::ResourcePoolSyncToDataStore("gold", "update", true, true));
  EXPECT_TRUE(pool->NeedSync());
  EXPECT_EQ(pool->SyncType(), "update");  // the last mark is the one repeated
  EXPECT_FALSE(raw_.Get(PoolKey("nodeA", "gold")));

  ASSERT_FALSE(manager_->SyncPools());
  EXPECT_EQ(pooltest::PrivateAt(raw_, PoolKey("nodeA", "gold")), R"({"vg":"gold"})");
  EXPECT_FALSE(pool->NeedSync());
}

TEST_F(PoolManagerTest, TakeLockWaitsForTheHolder) {
  auto pool = NewPool("gold");
  pool->Lock();
  // without the lock the mark is made while another holds the pool
  ASSERT_FALSE(clustermanager::ResourcePoolSyncToDataStore("gold", "update", true, false));
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_FALSE(clustermanager::ResourcePoolSyncToDataStore("gold", "add", false, true));
    done = true;
  });
  ASSERT_TRUE(dstest::Eventually([&] { return pool->LockQueueLength() == 2; }));
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(raw_.Get(PoolKey("nodeA", "gold")));
  pool->UnLock();
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(raw_.Get(PoolKey("nodeA", "gold")));
  EXPECT_FALSE(pool->NeedSync());
  EXPECT_EQ(pool->LockQueueLength(), 0u);
}

TEST_F(PoolManagerTest, ListPoolWithFiltersAndConverters) {
  for (const std::string name : {"a", "b", "c"}) NewPool(name, name == "c" ? "nodeB" : "nodeA");
  auto names = [](const std::vector<ResourcePoolPtr>& pools) {
    std::set<std::string> out;
    for (const auto& p : pools) out.insert(p->PoolName);
    return out;
  };
  EXPECT_EQ(names(manager_->ListPool(nullptr)), (std::set<std::string>{"a", "b", "c"}));

  // every filter must answer true; the first false ends the questions
  int second_asked = 0;
  auto on_a = [](const ResourcePool& p) { return p.NodeName == "nodeA"; };
  auto not_b = [&](const ResourcePool& p) {
    ++second_asked;
    return p.PoolName != "b";
  };
  EXPECT_EQ(names(manager_->ListPool(nullptr, {on_a, not_b})), (std::set<std::string>{"a"}));
  EXPECT_EQ(second_asked, 2);  // asked for a and b, not for c

  // a converter collects what it wants; the result is empty; its failures
  // are logged and the listing goes on
  std::set<std::string> seen;
  auto result = manager_->ListPool([&](const ResourcePoolPtr& p) {
    seen.insert(p->PoolName);
    return p->PoolName == "b" ? core::Error::New("cannot convert") : core::Error();
  });
  EXPECT_TRUE(result.empty());
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_NE(dstest::LogFile::Text().find("failed to convert pool b to target obj, err: cannot convert"),
            std::string::npos);
}

TEST_F(PoolManagerTest, FilteredPools) {
  EXPECT_TRUE(manager_->GetFilterPool().empty());
  manager_->SetFilterPool("b");
  ASSERT_FALSE(clustermanager::SetFilterResourcePool("a"));
  manager_->SetFilterPool("b");
  auto list = manager_->GetFilterPool();
  EXPECT_EQ(list, (std::vector<std::string>{"b", "a"}));
  list.push_back("changed");  // a copy
  EXPECT_EQ(manager_->GetFilterPool().size(), 2u);
}

TEST_F(PoolManagerTest, DeletePoolKey) {
  const std::vector<std::string> keys = {"cluster/nodeA/gold/value", "cluster/nodeA/gold2/value",
                                         "cluster/nodeAB/gold/value", "cluster/nodeB/gold/value",
                                         "volume/team/data/nodeA/value"};
  auto fill = [&] {
    for (const auto& k : keys) raw_.Put(Full(k), "{}");
  };
  auto left = [&] {
    std::vector<std::string> out;
    for (const auto& k : raw_.Keys(Full(""))) out.push_back(k.substr(Full("").size()));
    return out;
  };
  fill();
  ASSERT_FALSE(manager_->DeletePoolKey("nodeA", "gold"));
  EXPECT_EQ(left(), (std::vector<std::string>{"cluster/nodeA/gold2/value", "cluster/nodeAB/gold/value",
                                              "cluster/nodeB/gold/value", "volume/team/data/nodeA/value"}));
  fill();
  ASSERT_FALSE(manager_->DeletePoolKey("nodeA", ""));
  EXPECT_EQ(left(), (std::vector<std::string>{"cluster/nodeAB/gold/value", "cluster/nodeB/gold/value",
                                              "volume/team/data/nodeA/value"}));
  // without a node the pool is ignored: every pool record goes
  fill();
  ASSERT_FALSE(manager_->DeletePoolKey("", "gold"));
  EXPECT_EQ(left(), std::vector<std::string>{"volume/team/data/nodeA/value"});
  // names that lead out of the pool records are refused
  fill();
  for (const auto& [node, pool] :
       std::vector<std::pair<std::string, std::string>>{{"..", ""}, {"nodeA", "../../volume"}, {"../volume", "team"}}) {
    auto err = manager_->DeletePoolKey(node, pool);
    EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid)) << node << " " << pool;
  }
  EXPECT_EQ(left().size(), keys.size());
  // the path is cleaned: a "." element changes nothing
  ASSERT_FALSE(manager_->DeletePoolKey("./nodeB", ""));
  EXPECT_EQ(left().size(), keys.size() - 1);
}

TEST_F(PoolManagerTest, SyncLoopSavesMarkedPoolsUntilStopped) {
  auto loop =
      std::make_shared<clustermanager::PoolManager>(manager_->GetDataStoreClient(), std::chrono::milliseconds(30));
  clustermanager::SetPoolManagerForTest(loop);
  ASSERT_FALSE(clustermanager::ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  ASSERT_FALSE(clustermanager::ResourcePoolCreate("big", {{"nodename", "nodeA"}}));
  loop->Start();
  loop->Start();  // one loop only

  ASSERT_FALSE(clustermanager::ResourcePoolSyncToDataStore("gold", "add", true, false));
  EXPECT_TRUE(dstest::Eventually([&] { return raw_.Get(PoolKey("nodeA", "gold")).has_value(); }));

  // a failing cycle is logged and the loop goes on
  ASSERT_FALSE(clustermanager::ResourcePoolSetPrivate("big", std::string(2 << 20, 'x')));
  ASSERT_FALSE(clustermanager::ResourcePoolSyncToDataStore("big", "add", true, false));
  EXPECT_TRUE(dstest::Eventually(
      [&] { return dstest::LogFile::Text().find("sync pools period failed, err:[etcd]  ") != std::string::npos; }));
  ASSERT_FALSE(clustermanager::ResourcePoolSetPrivate("big", "small"));
  EXPECT_TRUE(dstest::Eventually([&] { return raw_.Get(PoolKey("nodeA", "big")).has_value(); }));

  loop->Stop();
  loop->Stop();
  // once stopped, marks stay until a sync runs
  ASSERT_FALSE(clustermanager::ResourcePoolSyncToDataStore("gold", "delete", true, false));
  EXPECT_EQ((*loop->GetPool("gold"))->SyncType(), "delete");
  // and it can be started again
  loop->Start();
  EXPECT_TRUE(dstest::Eventually([&] { return !raw_.Get(PoolKey("nodeA", "gold")).has_value(); }));
}

// ---- the process-wide manager ----------------------------------------------

class ProcessManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { clustermanager::ResetPoolManagerForTest(); }
  void TearDown() override {
    clustermanager::ResetPoolManagerForTest();
    configs::ResetGConfigForTest();
  }
};

TEST_F(ProcessManagerTest, SyncIntervals) {
  pooltest::PublishConfig(etcdtest::UniqueName("pools"));
  auto zero = clustermanager::NewPoolManager(0);
  ASSERT_TRUE(zero.ok()) << zero.err().message();
  EXPECT_EQ((*zero)->SyncInterval(), std::chrono::minutes(30));
  EXPECT_EQ(clustermanager::GetPoolManager(), *zero);  // the newest is the process-wide one
  auto five = clustermanager::NewPoolManager(5);
  ASSERT_TRUE(five.ok());
  EXPECT_EQ((*five)->SyncInterval(), std::chrono::minutes(5));
  EXPECT_EQ(clustermanager::GetPoolManager(), *five);

  clustermanager::ResetPoolManagerForTest();
  auto made = clustermanager::GetPoolManager();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->SyncInterval(), std::chrono::minutes(30));
}

TEST_F(ProcessManagerTest, ConcurrentFirstCallsMakeOneManager) {
  pooltest::PublishConfig(etcdtest::UniqueName("pools"));
  std::vector<clustermanager::PoolManagerPtr> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = clustermanager::GetPoolManager(); });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& m : got) EXPECT_EQ(m, got[0]);
}

TEST_F(ProcessManagerTest, WithoutAStoreThereIsNoManager) {
  // nothing filled the service configuration
  EXPECT_EQ(clustermanager::GetPoolManager(), nullptr);
  EXPECT_NE(dstest::LogFile::Text().find("failed to new pool manager, err:data store has empty config"),
            std::string::npos);
  EXPECT_FALSE(clustermanager::ResourcePoolExist("gold"));
  std::vector<core::Error> errs = {
      clustermanager::ResourcePoolCreate("gold", {{"nodename", "nodeA"}}),
      clustermanager::ResourcePoolDelete("gold"),
      clustermanager::ResourcePoolSetPrivate("gold", "x"),
      clustermanager::SetFilterResourcePool("gold"),
      clustermanager::ResourcePoolSyncToDataStore("gold", "update", true, false),
  };
  for (const auto& err : errs) {
    EXPECT_EQ(err.message(), "pool manager not available: its cluster store cannot be made");
    EXPECT_TRUE(err.Is(core::ErrorKind::kUnavailable));
  }
  // a wrong store type is refused the same way
  auto cfg = dstest::PlainConfig();
  cfg.Version = "v2";
  configs::SetGConfig(
      std::make_shared<const configs::Config>("/tmp", "pools", cfg, 0, "nodeA", std::vector<configs::DriverConfig>{}));
  auto bad = clustermanager::NewPoolManager(0);
  EXPECT_EQ(bad.err().message(), "creates a new instance of data store failed");
  EXPECT_EQ(clustermanager::GetPoolManager(), nullptr);

  // once the configuration is there the next call makes it
  pooltest::PublishConfig(etcdtest::UniqueName("pools"));
  EXPECT_NE(clustermanager::GetPoolManager(), nullptr);
}

}  // namespace
