// The node list on the real etcd: this node's entry and liveness key put back
// by the heartbeat when they are lost, left out after an unregistration, and
// the lease ending with the store; removal and renaming rules.
#include "pkg/clustermanager/nodes/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "etcd_env.h"
#include "pkg/datastore/lock.h"
#include "pkg/datastore/test_support.h"

namespace {

using namespace std::chrono_literals;

// Registered during static initialization, so etcd is up before the first test; gtest takes
// ownership of the object.
auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());

// Tries up to 200 times with 50 ms between, about 10 seconds, then once more. A condition that
// holds early ends the wait early.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Two clients share one domain: the registry works through store_, while the tests look at and
// delete keys through other_. That lets a test act as an outsider and still read after store_ is
// closed.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    datastore::Init();
    store_ = Open();
    other_ = Open();
    nodes::NodeRecord self("node-r");
    self.AliasName = "host-r";
    self.Address = "10.0.0.1";
    nodes::RegistryOptions options;
    // With a time to live of 1 second and a heartbeat each 100 ms, about ten heartbeats fit in one
    // lifetime, and a lost key is back quickly.
    options.live_ttl_seconds = 1;
    options.heartbeat_interval = 100ms;
    reg_ = std::make_shared<nodes::NodeRegistry>(store_, self, options);
    ASSERT_FALSE(reg_->Start());
  }
  // The registry stops first because its heartbeat uses store_.
  void TearDown() override {
    reg_->Stop();
    store_->Close();
    other_->Close();
  }
  datastore::DatastorePtr Open() {
    configs::DatastoreConfig cfg = dstest::PlainConfig();
    auto store = datastore::NewDatastore(&cfg, domain_, 0);
    EXPECT_TRUE(store.ok()) << store.err().message();
    return *store;
  }
  bool Exists(const std::string& key) { return *other_->Exist(key); }

  // gtest builds a new fixture object for each test, so each one gets a domain of its own and sees
  // no keys of another.
  std::string domain_ = etcdtest::UniqueName("registry");
  datastore::DatastorePtr store_, other_;
  nodes::NodeRegistryPtr reg_;
};

// A node has two keys: "value" holds its entry and "alive" shows that it is running. Each is
// deleted from outside in turn, and the heartbeat has to restore it with the same data.
TEST_F(RegistryTest, HeartbeatPutsBackWhatWasLost) {
  EXPECT_TRUE(Exists("node/node-r/value"));
  EXPECT_TRUE(Exists("node/node-r/alive"));
  // The usual text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(reg_->Self().UUID.size(), 36u);

  ASSERT_FALSE(other_->DeleteKeyExact("node/node-r/alive"));
  EXPECT_TRUE(Eventually([&] { return Exists("node/node-r/alive"); }));
  ASSERT_FALSE(other_->DeleteKeyExact("node/node-r/value"));
  EXPECT_TRUE(Eventually([&] { return Exists("node/node-r/value"); }));
  auto entry = reg_->Get("node-r");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->record.AliasName, "host-r");
  EXPECT_TRUE(entry->alive);

  // unregistered: the heartbeat leaves the node out
  ASSERT_FALSE(reg_->UnregisterSelf());
  // Absence cannot be polled for, so the test waits about five heartbeat intervals, enough for a
  // heartbeat that wrongly restored the keys to show.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(Exists("node/node-r/value"));
  EXPECT_FALSE(Exists("node/node-r/alive"));
  EXPECT_EQ(reg_->Get("node-r").err().kind(), core::ErrorKind::kNotFound);
  // Registering its own name brings the node back. It is alive at once, and the empty address does
  // not replace the known 10.0.0.1.
  ASSERT_FALSE(reg_->Register("node-r", "", false));
  EXPECT_TRUE(reg_->Get("node-r")->alive);
  EXPECT_EQ(reg_->Get("node-r")->record.Address, "10.0.0.1");
}

TEST_F(RegistryTest, TheLeaseEndsWithTheStore) {
  const std::string uuid = reg_->Self().UUID;
  reg_->Stop();
  store_->Close();
  // The liveness key goes once its store is closed, while the entry stays: a stopped node is still
  // listed, only offline.
  EXPECT_TRUE(Eventually([&] { return !Exists("node/node-r/alive"); }));
  EXPECT_TRUE(Exists("node/node-r/value"));

  // a new start keeps the node's id
  store_ = Open();
  // The new record carries no id, so the equal UUID below must come from the entry left in the
  // store.
  reg_ = std::make_shared<nodes::NodeRegistry>(store_, nodes::NodeRecord("node-r"));
  ASSERT_FALSE(reg_->Start());
  EXPECT_EQ(reg_->Self().UUID, uuid);
}

// Nothing runs for node-o, so it counts as offline and can be removed. The running node-r cannot,
// and it may not take a host name that belongs to another node.
TEST_F(RegistryTest, RemoveAndRename) {
  ASSERT_FALSE(reg_->Register("node-o", "10.0.0.2", false));
  EXPECT_EQ(reg_->Remove("node-r").kind(), core::ErrorKind::kConflict);
  EXPECT_EQ(reg_->Rename("node-o").message(), "host name node-o belongs to node node-o");
  EXPECT_EQ(reg_->Rename("").kind(), core::ErrorKind::kInvalid);
  ASSERT_FALSE(reg_->Rename("host-new"));
  EXPECT_EQ(reg_->Get("node-r")->record.AliasName, "host-new");

  // an offline node goes
  ASSERT_FALSE(reg_->Remove("node-o"));
  EXPECT_FALSE(Exists("node/node-o/value"));
  EXPECT_EQ(reg_->Remove("node-o").kind(), core::ErrorKind::kNotFound);
  // These names give kInvalid and not kNotFound, so the name is checked before the entry is looked
  // up.
  for (const char* bad : {"", "a/b", "..", "."}) {
    EXPECT_EQ(reg_->Remove(bad).kind(), core::ErrorKind::kInvalid) << bad;
    EXPECT_EQ(reg_->Register(bad, "", true).kind(), core::ErrorKind::kInvalid) << bad;
  }
  auto all = reg_->List(nodes::kListAll);
  ASSERT_TRUE(all.ok());
  // Only this node is left: node-o was removed and the refused names left no entry behind.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().record.NodeName, "node-r");
}

}  // namespace
