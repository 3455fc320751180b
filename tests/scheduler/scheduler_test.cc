// The scheduler over the real driver registry and a real pool manager (its
// cluster store on the test binary's etcd server).
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include "etcd_env.h"
#include "pkg/clustermanager/pool_manager.h"
#include "pkg/datastore/datastore.h"
#include "volume/fake_driver.h"
#include "volume/registry.h"

namespace scheduler {
namespace {

using volume::Options;

// Assigning the result to a constant runs the registration during static initialisation, so the
// etcd server is set up before the first test. The framework takes ownership of the environment
// object.
const ::testing::Environment* const kEtcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());

// Each test starts with one known pool, pool1, and two fake drivers that have no instances yet. A
// test adds the instances it needs, so the outcome depends on those and on the pools alone.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configs::DatastoreConfig c;
    c.Type = "etcd";
    c.Version = "v3";
    c.Endpoints = {etcdtest::EtcdEnvironment::server().endpoint()};
    datastore::StoreOptions o;
    o.dial_timeout = std::chrono::seconds(5);
    o.call_timeout = std::chrono::seconds(10);
    // The etcd server is shared by the whole test program, so each fixture asks for a store under
    // a name of its own.
    auto store = datastore::NewDatastoreWithOptions(&c, etcdtest::UniqueName("sched"), 0, o);
    ASSERT_TRUE(store.ok()) << store.err().message();
    store_ = *store;
    pools_ = std::make_shared<clustermanager::PoolManager>(store_, std::chrono::minutes(30));
    ASSERT_TRUE(pools_->CreatePool("pool1", {clustermanager::PoolWithNode("alpha")}).ok());
    // Scheduler is built without arguments, so it reaches the pools through this process-wide
    // setting. TearDown must reset it, or the next test would see this one's pools.
    clustermanager::SetPoolManagerForTest(pools_);
    block_ = volume_test::RegisterFakeDriver("blockdev", volume::kDriverTypeBlock, {{"ls_driver", 11}, {"san", 3}});
    shared_ = volume_test::RegisterFakeDriver("fakefs", volume::kDriverTypeSharedFs, {{"cephfs", 8}, {"nfs", 8}});
  }
  // The users of the store go first: the process-wide setting, then the fixture's own reference,
  // then the store. It also runs when an assertion in SetUp failed, hence the check for a null
  // store_.
  void TearDown() override {
    clustermanager::ResetPoolManagerForTest();
    pools_.reset();
    if (store_) store_->Close();
  }

  // Folds both outcomes into one string, the instance and driver as "ls1/ls_driver" or else the
  // error's message, so a single comparison covers success and failure.
  std::string Picked(const Options& opts) {
    auto p = Scheduler().Work(opts);
    return p.ok() ? p->InstanceName + "/" + p->DriverName : p.err().message();
  }

  // As a member it is in place before SetUp and outlives TearDown. Its node name matches the node
  // given to the pools.
  volume_test::EngineScope scope_{"/tmp/unused", "alpha"};
  datastore::DatastorePtr store_;
  clustermanager::PoolManagerPtr pools_;
  std::shared_ptr<volume_test::FakeDriver> block_;
  std::shared_ptr<volume_test::FakeDriver> shared_;
};

TEST_F(SchedulerTest, NothingRegistered) {
  // A known pool demands ls_driver, so its absence is reported as an unsupported driver. Without a
  // pool the search merely ends empty-handed, with the other message.
  EXPECT_EQ(Picked({{"type", "blockdevice"}, {"volume-type", "pool1"}}),
            "[schudler]: driver name(ls_driver) do not supported");
  EXPECT_EQ(Picked({{"type", "blockdevice"}}), "Can't find Driver to create volume: driverName(),  instanceName()");
  EXPECT_EQ(Picked({{"type", "filesystem"}}), "Can't find Driver to create volume: driverName(),  instanceName()");
  EXPECT_EQ(Picked({{"driver-name", "ls_driver"}}), "[schudler]: driver name(ls_driver) do not supported");
}

TEST_F(SchedulerTest, BlockVolumeInAKnownPool) {
  // san1 is added first, so ls1 cannot win just by being the earlier instance.
  volume_test::AddFakeInstance(*block_, "san1", "san");
  volume_test::AddFakeInstance(*block_, "ls1", "ls_driver");
  for (const char* kind : {"blockdevice", "rawblock"}) {
    EXPECT_EQ(Picked({{"type", kind}, {"volume-type", "pool1"}}), "ls1/ls_driver");
  }
}

TEST_F(SchedulerTest, BlockVolumeOutsideTheKnownPools) {
  volume_test::AddFakeInstance(*block_, "ls1", "ls_driver");
  // Only LVM instances: none may serve a pool the pool manager does not know.
  EXPECT_EQ(Picked({{"type", "blockdevice"}, {"volume-type", "pool9"}}),
            "Can't find Driver to create volume: driverName(ls_driver),  instanceName()");
  // A request without volume-type ends like one for an unknown pool. The message now names
  // ls_driver, where it is empty when no instance exists at all.
  EXPECT_EQ(Picked({{"type", "rawblock"}}),
            "Can't find Driver to create volume: driverName(ls_driver),  instanceName()");
  volume_test::AddFakeInstance(*block_, "san1", "san");
  EXPECT_EQ(Picked({{"type", "blockdevice"}, {"volume-type", "pool9"}}), "san1/san");
  // The empty pool is a pool name like any other.
  EXPECT_EQ(Picked({{"type", "blockdevice"}, {"volume-type", ""}}), "san1/san");
}

TEST_F(SchedulerTest, ThePoolDecidesWhenItComesAndGoes) {
  volume_test::AddFakeInstance(*block_, "ls1", "ls_driver");
  volume_test::AddFakeInstance(*block_, "san1", "san");
  // The same options are scheduled three times; only the pool's existence changes between the
  // calls, so the pool has to be looked up on every call.
  Options opts{{"type", "blockdevice"}, {"volume-type", "pool2"}};
  EXPECT_EQ(Picked(opts), "san1/san");
  ASSERT_TRUE(pools_->CreatePool("pool2", {clustermanager::PoolWithNode("alpha")}).ok());
  EXPECT_EQ(Picked(opts), "ls1/ls_driver");
  pools_->DeletePool("pool2");
  EXPECT_EQ(Picked(opts), "san1/san");
}

TEST_F(SchedulerTest, FilesystemVolume) {
  volume_test::AddFakeInstance(*shared_, "fs1", "cephfs");
  EXPECT_EQ(Picked({{"type", "filesystem"}}), "fs1/cephfs");
  // An instance named "nfs" comes first.
  volume_test::AddFakeInstance(*shared_, "nfs", "nfs");
  EXPECT_EQ(Picked({{"type", "filesystem"}}), "nfs/nfs");
}

TEST_F(SchedulerTest, AskedForBackendIgnoresTheType) {
  volume_test::AddFakeInstance(*block_, "ls1", "ls_driver");
  volume_test::AddFakeInstance(*block_, "san1", "san");
  // The type "bogus" would be rejected on its own, but a given driver-name settles the choice
  // before the type matters.
  EXPECT_EQ(Picked({{"driver-name", "ls_driver"}, {"type", "bogus"}}), "ls1/ls_driver");
  EXPECT_EQ(Picked({{"driver-name", "san"}, {"type", "filesystem"}}), "san1/san");
  // fakefs is registered with nfs among its drivers, yet without an instance of it the name counts
  // as unsupported.
  EXPECT_EQ(Picked({{"driver-name", "nfs"}}), "[schudler]: driver name(nfs) do not supported");
}

TEST_F(SchedulerTest, InvalidType) {
  // A usable instance exists, so the errors below come from the type and not from a lack of
  // backends.
  volume_test::AddFakeInstance(*block_, "ls1", "ls_driver");
  EXPECT_EQ(Picked({}), "Invalid Volume Type(), only support (blockdevice,rawblock,filesystem)");
  auto p = Scheduler().Work({{"type", "ext4"}});
  EXPECT_EQ(p.err().message(), "Invalid Volume Type(ext4), only support (blockdevice,rawblock,filesystem)");
  EXPECT_TRUE(p.err().Is(core::ErrorKind::kInvalid));
}

}  // namespace
}  // namespace scheduler
