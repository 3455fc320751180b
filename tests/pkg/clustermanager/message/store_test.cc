// The package's store client and the set-up of a node's message records on
// the real etcd.
#include "pkg/clustermanager/message/message_test_support.h"
#include "pkg/datastore/lock.h"

namespace messagetest {
namespace {

using StoreStepsTest = MessageFixture;

// The set-up makes three keys for a node: the lock, the message record and the result record. It
// may be called again at any time, since it writes only what is missing.
TEST_F(StoreStepsTest, SetUpMakesTheUnlockedLockAndTheEmptyRecordsOnce) {
  ASSERT_FALSE(message::ensureDatastoreExist("nodeA"));

  EXPECT_EQ(LockStatus(), std::optional<int>(0));
  datastore::DataLock lock;
  ASSERT_FALSE(lock.SetValue(raw_.Get(Full("daemon/message/nodeA/lock")).value_or("")));
  EXPECT_EQ(lock.KeyPath, "daemon/message/nodeA");
  // The stored text keeps DBIndex 0 and DBExists false. Loading the record does not trust these
  // fields: Exists() is true below although the text says false.
  EXPECT_EQ(raw_.Get(MessageKey()),
            std::optional<std::string>(
                R"({"nodename":"nodeA","id":"","storetype":"message","value":"","DBIndex":0,"DBExists":false})"));
  EXPECT_EQ(raw_.Get(ResultKey()),
            std::optional<std::string>(
                R"({"nodename":"nodeA","id":"","storetype":"result","value":"","DBIndex":0,"DBExists":false})"));

  // a second set-up reads and writes nothing new
  message::ClusterMessageStore before("nodeA", "result");
  ASSERT_FALSE(message::loadMessage(before));
  // Counted after the first set-up, so that an equal count later proves the second one attempted
  // no write.
  int puts = store_->Count("PutObjectAtomic");
  ASSERT_FALSE(message::ensureDatastoreExist("nodeA"));
  EXPECT_EQ(store_->Count("PutObjectAtomic"), puts);
  message::ClusterMessageStore after("nodeA", "result");
  ASSERT_FALSE(message::loadMessage(after));
  EXPECT_EQ(after.Index(), before.Index());
  EXPECT_TRUE(after.Exists());
}

// The set-up first looks whether a key exists and then creates it, so another writer can get in
// between. The atomic put must then fail instead of replacing that writer's record.
TEST_F(StoreStepsTest, ASetUpKeyWrittenMeanwhileIsNotOverwritten) {
  const std::string other =
      R"({"nodename":"nodeA","id":"m0","storetype":"message","value":"{}","DBIndex":0,"DBExists":false})";
  // another writer creates the message record right after the existence check
  store_->Before("PutObjectAtomic", [&](const std::string& key) {
    // The hook leaves the set-up's other keys alone and acts on the message record only. It writes
    // through the raw client, so the set-up's own put finds the key taken.
    if (key != "daemon/message/nodeA/value") return false;
    raw_.Put(MessageKey(), other);
    return true;
  });
  core::Error err = message::ensureDatastoreExist("nodeA");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("daemon/message/nodeA/value"), std::string::npos) << err.message();
  EXPECT_EQ(raw_.Get(MessageKey()), std::optional<std::string>(other));
  EXPECT_FALSE(raw_.Get(ResultKey()));  // the set-up stopped at the first error

  // the next set-up completes around it
  ASSERT_FALSE(message::ensureDatastoreExist("nodeA"));
  // This time the existence check finds the foreign record and keeps it, and only the result
  // record is still to be made.
  EXPECT_EQ(raw_.Get(MessageKey()), std::optional<std::string>(other));
  EXPECT_TRUE(raw_.Get(ResultKey()));
}

// The whole message is compared, so neither the set-up nor the load may add a prefix to what the
// store said.
TEST_F(StoreStepsTest, StoreErrorsReachTheCallerUnchanged) {
  store_->FailNext("Exist", 1, core::Error::New("[etcd]  rpc error: code = 14 desc = unavailable"));
  core::Error err = message::ensureDatastoreExist("nodeA");
  EXPECT_EQ(err.message(), "[etcd]  rpc error: code = 14 desc = unavailable");

  // Loading never creates a record: a node that was not set up gives an error with the relative
  // key.
  message::ClusterMessageStore missing("nodeZ", "result");
  core::Error load = message::loadMessage(missing);
  EXPECT_EQ(load.message(), "key daemon/message/nodeZ/result not found");
}

// The node name becomes one element of the key, so a name with slashes or dots could point at keys
// of other parts of the store. Both helpers refuse it with kInvalid before they write.
TEST_F(StoreStepsTest, WritesOnlyTheNodesOwnMessageKeys) {
  for (const std::string& node : std::vector<std::string>{"", "..", "../../cluster/nodeA/gold", "a/b"}) {
    message::ClusterMessageStore rec(node, "message");
    core::Error err = message::ensureValueExist(rec);
    ASSERT_TRUE(err) << node;
    EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid)) << node;
    EXPECT_TRUE(message::ensureLockExist(rec).Is(core::ErrorKind::kInvalid)) << node;
  }
  // The node name is good here, but "lock" is not a type that has a record key, so the type itself
  // is refused.
  message::ClusterMessageStore other("nodeA", "lock");
  core::Error err = message::ensureValueExist(other);
  EXPECT_EQ(err.message(), "invalid store type lock of a message record");
  EXPECT_TRUE(raw_.Keys(Full("")).empty());
}

// The package makes its own store from the service configuration, once; a
// failure is logged and the next call tries again.
TEST_F(StoreStepsTest, ThePackageStoreIsMadeFromTheConfigurationAndRetried) {
  // The store is kept once made, so it has to be dropped before a changed configuration can have
  // an effect.
  message::ResetDataStoreForTest();
  message::SetDataStoreOptions(dstest::FastOptions());
  configs::DatastoreConfig bad = dstest::PlainConfig();
  bad.Type = "zookeeper";
  configs::SetGConfig(
      std::make_shared<const configs::Config>("/tmp", domain_, bad, 0, "nodeA", std::vector<configs::DriverConfig>{}));
  // A failed attempt gives a null store and a log line, which the set-up turns into an error for
  // its caller.
  EXPECT_EQ(message::getDataStore(), nullptr);
  EXPECT_NE(dstest::LogFile::Text().find("[clustermessage]: Failed to NewDatastore: "), std::string::npos);
  EXPECT_EQ(message::ensureDatastoreExist("nodeA").message(), "faild to connect etcd server");

  // Only the configuration is replaced, without another reset: the failure before was not
  // remembered.
  configs::SetGConfig(std::make_shared<const configs::Config>("/tmp", domain_, dstest::PlainConfig(), 0, "nodeA",
                                                              std::vector<configs::DriverConfig>{}));
  auto store = message::getDataStore();
  ASSERT_NE(store, nullptr);
  // The same pointer comes back, so a store that was made once is shared by later calls.
  EXPECT_EQ(message::getDataStore(), store);
  ASSERT_FALSE(message::ensureDatastoreExist("nodeA"));
  EXPECT_TRUE(raw_.Get(ResultKey()));
}

}  // namespace
}  // namespace messagetest
