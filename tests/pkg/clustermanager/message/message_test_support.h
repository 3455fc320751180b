// Shared pieces of the message tests: a store over the test's etcd whose
// calls can be failed or hooked, and a fixture with node "nodeA", the service
// available and the package's store on the test's etcd under a store name of
// its own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "configs/config.h"
#include "pkg/clustermanager/message/receiver.h"
#include "pkg/clustermanager/message/records.h"
#include "pkg/clustermanager/message/store.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/datastore/lock.h"
#include "pkg/datastore/test_support.h"
#include "pkg/status/status.h"

namespace messagetest {

// Hands every call to a real store; a test fails the next calls of an
// operation or runs a hook before a call.
class HookStore : public dstest::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;

  // The next n calls of op ("Exist", "Watch", "GetObject", "PutObjectAtomic")
  // fail with err; "Watch" stands for WatchFromRead too.
  void FailNext(const std::string& op, int n, core::Error err) {
    std::lock_guard<std::mutex> g(mu_);
    fail_[op] = {n, std::move(err)};
  }
  // Runs before every later call of op with the call's key, before the
  // failures are counted (once it returns true, the hook is dropped).
  void Before(const std::string& op, std::function<bool(const std::string& key)> hook) {
    std::lock_guard<std::mutex> g(mu_);
    hooks_[op] = std::move(hook);
  }
  int Count(const std::string& op) {
    std::lock_guard<std::mutex> g(mu_);
    return count_[op];
  }

  core::Result<bool> Exist(const std::string& key) override {
    if (auto err = Enter("Exist", key)) return core::Result<bool>(false, err);
    return real_->Exist(key);
  }
  core::Error GetObject(const std::string& key, datastore::KVObject& obj) override {
    if (auto err = Enter("GetObject", key)) return err;
    return real_->GetObject(key, obj);
  }
  core::Error PutObjectAtomic(datastore::KVObject* obj) override {
    std::string key;
    for (const auto& e : obj->Key()) key += (key.empty() ? "" : "/") + e;
    if (auto err = Enter("PutObjectAtomic", key)) return err;
    return real_->PutObjectAtomic(obj);
  }
  core::Result<datastore::WatchChan> Watch(const datastore::KVObject& obj, datastore::StopSignal stop) override {
    if (auto err = Enter("Watch", "")) return err;
    return real_->Watch(obj, std::move(stop));
  }
  // counted and failed as "Watch"
  core::Result<datastore::WatchChan> WatchFromRead(const datastore::KVObject& obj, datastore::StopSignal stop,
                                                   datastore::KVObjectPtr& current) override {
    if (auto err = Enter("Watch", "")) return err;
    auto ch = real_->WatchFromRead(obj, std::move(stop), current);
    if (ch.ok()) {
      std::lock_guard<std::mutex> g(mu_);
      last_watch_ = *ch;
      ++count_["WatchBegun"];  // its read is done
    }
    return ch;
  }
  // Closes the output of the last WatchFromRead, as a watch that ends by
  // itself does (a reconnection, say).
  void EndLastWatch() {
    std::lock_guard<std::mutex> g(mu_);
    if (last_watch_) last_watch_->Close();
  }

 private:
  // Runs the hook, then fails the call when failures are left.
  core::Error Enter(const std::string& op, const std::string& key) {
    std::function<bool(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> g(mu_);
      ++count_[op];
      hook = hooks_[op];
    }
    if (hook && hook(key)) {
      std::lock_guard<std::mutex> g(mu_);
      hooks_.erase(op);
    }
    std::lock_guard<std::mutex> g(mu_);
    auto& f = fail_[op];
    if (f.first <= 0) return {};
    --f.first;
    return f.second;
  }

  std::mutex mu_;
  std::map<std::string, std::pair<int, core::Error>> fail_;
  std::map<std::string, std::function<bool(const std::string&)>> hooks_;
  std::map<std::string, int> count_;
  datastore::WatchChan last_watch_;
};

// The content of a result record as stored.
struct StoredResult {
  std::string node;
  std::string id;
  std::string status;
  std::string err;
};

// Per test: a store name of its own, node "nodeA", the service available, an
// empty handler table, and the package's store over a HookStore on the
// test's etcd.
class MessageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    domain_ = etcdtest::UniqueName("messages");
    configs::SetGConfig(std::make_shared<const configs::Config>("/tmp", domain_, dstest::PlainConfig(), 0, "nodeA",
                                                                std::vector<configs::DriverConfig>{}));
    nodes::SetNodeManager(std::make_shared<nodes::NodeManager>("nodeA"));
    status::SetQuarnStatus(std::make_shared<status::QuarnStatus>(1));
    message::ResetHandlersForTest();
    real_ = dstest::NewStore(domain_);
    ASSERT_NE(real_, nullptr);
    store_ = std::make_shared<HookStore>(real_);
    message::SetDataStoreForTest(store_);
  }
  void TearDown() override {
    message::ResetDataStoreForTest();
    message::ResetHandlersForTest();
    status::ResetQuarnStatusForTest();
    nodes::ResetNodeManagerForTest();
    configs::ResetGConfigForTest();
  }

  std::string Full(const std::string& rel) const { return "/quarn/1.0/" + domain_ + "/" + rel; }
  std::string MessageKey(const std::string& node = "nodeA") const { return Full("daemon/message/" + node + "/value"); }
  std::string ResultKey(const std::string& node = "nodeA") const { return Full("daemon/message/" + node + "/result"); }

  // Writes a message record for node with the id, the type and the payload
  // (JSON text), past the package's store.
  void SendRaw(const std::string& id, const std::string& type, const std::string& payload,
               const std::string& node = "nodeA", const std::string& record_node = "") {
    SendRawUntil(id, type, payload, 0, node, record_node);
  }
  // The same with the deadline (nanoseconds since 1970; 0: none).
  void SendRawUntil(const std::string& id, const std::string& type, const std::string& payload, int64_t deadline,
                    const std::string& node = "nodeA", const std::string& record_node = "") {
    message::ClusterMessageStore rec(record_node.empty() ? node : record_node, message::kStoreTypeMessage);
    rec.UUID = id;
    rec.StoreValue = core::json::Marshal(message::MsgContent{type, payload, deadline});
    raw_.Put(MessageKey(node), rec.Value());
  }
  // The wall-clock time d from now, in nanoseconds since 1970.
  static int64_t FromNow(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               (std::chrono::system_clock::now() + d).time_since_epoch())
        .count();
  }
  // The message record of node as stored, or nothing.
  std::optional<message::ClusterMessageStore> Message(const std::string& node = "nodeA") {
    auto v = raw_.Get(MessageKey(node));
    if (!v) return std::nullopt;
    message::ClusterMessageStore rec;
    EXPECT_FALSE(rec.SetValue(*v));
    return rec;
  }
  // The result record of node as stored, or nothing.
  std::optional<StoredResult> Result(const std::string& node = "nodeA") {
    auto v = raw_.Get(ResultKey(node));
    if (!v) return std::nullopt;
    message::ClusterMessageStore rec;
    EXPECT_FALSE(rec.SetValue(*v));
    StoredResult out{rec.NodeName, rec.UUID, "", ""};
    if (!rec.StoreValue.empty()) {
      message::ResultContent content;
      EXPECT_FALSE(core::json::Unmarshal(rec.StoreValue, content)) << rec.StoreValue;
      out.status = content.Status;
      out.err = content.ErrMessage;
    }
    return out;
  }
  // The LockStatus of node's stored message lock, or nothing.
  std::optional<int> LockStatus(const std::string& node = "nodeA") {
    auto v = raw_.Get(Full("daemon/message/" + node + "/lock"));
    if (!v) return std::nullopt;
    datastore::DataLock lock;
    EXPECT_FALSE(lock.SetValue(*v));
    return lock.LockStatus;
  }
  // Waits until the result record of node answers the id.
  std::optional<StoredResult> WaitResult(const std::string& id, const std::string& node = "nodeA") {
    std::optional<StoredResult> r;
    dstest::Eventually([&] {
      r = Result(node);
      return r && r->id == id;
    });
    return r;
  }

  // Waits until a receiver of nodeA that was started after watches watches
  // had begun has read its message record as its watch began (and handled
  // what it found there), then until it watches. The probes overwrite the
  // message record: a test whose message is read again while it is handled
  // waits for its answer first.
  void WaitBacklogRead(int watches) {
    ASSERT_TRUE(dstest::Eventually([&] { return store_->Count("WatchBegun") > watches; }));
    WaitWatching();
  }

  // Waits until a receiver of nodeA watches its message record: sends probe
  // messages of a type outside the five until the receiver logs one. Every
  // probe has a value of its own: the log line of an earlier receiver's
  // probe would not tell that this one watches.
  void WaitWatching() {
    for (int n = 1; n <= 50; ++n) {
      std::string probe = domain_ + "-" + std::to_string(++probes_);
      SendRaw("probe", "PROBE", "\"" + probe + "\"");
      std::string needle = "process message type=PROBE,value=\\\"" + probe + "\\\" on node nodeA";
      if (dstest::Eventually([&] { return dstest::LogFile::Text().find(needle) != std::string::npos; },
                             std::chrono::milliseconds(300))) {
        return;
      }
    }
    ADD_FAILURE() << "the receiver does not watch its message record";
  }

  std::string domain_;
  int probes_ = 0;  // probes sent by WaitWatching
  std::shared_ptr<datastore::EtcdV3Storage> real_;
  std::shared_ptr<HookStore> store_;
  dstest::Raw raw_;
};

}  // namespace messagetest
