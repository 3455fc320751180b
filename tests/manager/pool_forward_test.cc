// A reduce for another node goes to that node as a "POOL_REDUCE" message in
// its message record; the answer in its result record is the request's
// outcome. A stand-in receiver (a thread reading the records straight from
// etcd) plays the other node, which the node list shows online. A node that
// is not registered or offline is refused before anything is sent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "manager_test_support.h"
#include "pkg/clustermanager/message/records.h"
#include "pkg/clustermanager/nodes/node_record.h"

using mgrtest::PoolRequestFixture;

namespace {

// Answers every new message of the node (nodeB unless named) with the given
// outcome, as the node's receiver does, and keeps what it received.
class StandInReceiver {
 public:
  StandInReceiver(dstest::Raw& raw, std::string root, std::string status, std::string text, std::string node = "nodeB")
      : raw_(raw), root_(std::move(root)), status_(std::move(status)), text_(std::move(text)), node_(std::move(node)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~StandInReceiver() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }

 private:
  void Run() {
    std::string seen;
    while (!stop_) {
      auto value = raw_.Get(root_ + "daemon/message/" + node_ + "/value");
      if (value && *value != seen) {
        seen = *value;
        message::ClusterMessageStore msg;
        EXPECT_FALSE(msg.SetValue(*value));
        {
          std::lock_guard<std::mutex> g(mu_);
          received_.push_back(*value);
        }
        message::ClusterMessageStore result;
        result.NodeName = node_;
        result.UUID = msg.UUID;
        result.StoreType = "result";
        result.StoreValue = core::json::Marshal(message::ResultContent{status_, text_});
        raw_.Put(root_ + "daemon/message/" + node_ + "/result", result.Value());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  dstest::Raw& raw_;
  std::string root_, status_, text_, node_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

class PoolForwardTest : public PoolRequestFixture {
 protected:
  // nodeB is in the node list and online: its daemon runs.
  void SetUp() override {
    PoolRequestFixture::SetUp();
    RegisterNode("nodeB", true);
  }
  // A node's record in the node list, with its liveness key while its
  // daemon runs.
  void RegisterNode(const std::string& name, bool online) {
    nodes::NodeRecord rec(name);
    ASSERT_FALSE(store_->PutObjectDirect(&rec));
    if (!online) return;
    nodes::NodeAlive alive(name);
    ASSERT_FALSE(store_->PutObjectDirect(&alive));
  }
  // The receiver of a node makes its unlocked message lock at start.
  void MakeLock(const std::string& node) {
    datastore::DataLock lock = datastore::NewDataLock("daemon/message/" + node);
    lock.Unlock();
    ASSERT_FALSE(store_->PutObjectAtomic(&lock));
  }
  void MakeNodeBLock() { MakeLock("nodeB"); }
  bool LockFree(const std::string& node = "nodeB") {
    auto v = raw_.Get(Full("daemon/message/" + node + "/lock"));
    return v && v->find(R"("LockStatus":0)") != std::string::npos;
  }
};

TEST_F(PoolForwardTest, ReduceForAnotherNodeIsSentAndAnswered) {
  ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "nodeA"}}));
  MakeNodeBLock();
  StandInReceiver receiver(raw_, Full(""), "success", "");
  auto err = mgr_->ResourcePoolReduce({"gold", {{"nodename", "nodeB"}, {"size", "512m"}}});
  ASSERT_FALSE(err) << err.message();
  auto got = receiver.Received();
  ASSERT_EQ(got.size(), 1u);
  message::ClusterMessageStore msg;
  ASSERT_FALSE(msg.SetValue(got[0]));
  EXPECT_EQ(msg.NodeName, "nodeB");
  EXPECT_EQ(msg.StoreType, "message");
  EXPECT_EQ(msg.UUID.size(), 36u);
  // the end of the sender's wait as the message's deadline
  message::MsgContent content;
  ASSERT_FALSE(core::json::Unmarshal(msg.StoreValue, content));
  EXPECT_GT(content.Deadline, 0);
  // the record's keys in order, the content and payload nested as texts
  EXPECT_EQ(got[0], R"({"nodename":"nodeB","id":")" + msg.UUID +
                        R"(","storetype":"message","value":"{\"MsgType\":\"POOL_REDUCE\",\"MsgValue\":)"
                        R"(\"{\\\"PoolName\\\":\\\"gold\\\",\\\"NodeName\\\":\\\"nodeB\\\",\\\"Opts\\\":)"
                        R"({\\\"nodename\\\":\\\"nodeB\\\",\\\"size\\\":\\\"512MB\\\"}}\",\"Deadline\":)" +
                        std::to_string(content.Deadline) +
                        R"(}","DBIndex":0,)"
                        R"("DBExists":false})");
  // the local pool of the same name was not touched; the lock is free again
  EXPECT_EQ(driver_->Ops(), std::vector<std::string>{"create"});
  EXPECT_TRUE(LockFree());

  // a second message replaces the first in the same record
  ASSERT_FALSE(mgr_->ResourcePoolReduce({"gold", {{"nodename", "nodeB"}, {"devices", "/dev/x"}}}));
  EXPECT_EQ(receiver.Received().size(), 2u);
}

TEST_F(PoolForwardTest, TheOtherNodesRefusalComesBackUnchanged) {
  MakeNodeBLock();
  StandInReceiver receiver(raw_, Full(""), "failed", "pool not exist");
  auto err = mgr_->ResourcePoolReduce({"gold", {{"nodename", "nodeB"}, {"size", "1g"}}});
  EXPECT_EQ(err.message(), "pool not exist");
  // told apart from the other failures, which the node answers as text too
  EXPECT_TRUE(err.Is(core::ErrorKind::kNotFound));
  EXPECT_TRUE(LockFree());
}

TEST_F(PoolForwardTest, OtherRefusalsOfTheNodeKeepNoKind) {
  MakeNodeBLock();
  StandInReceiver receiver(raw_, Full(""), "failed", "pool not exist on this node");
  auto err = mgr_->ResourcePoolReduce({"gold", {{"nodename", "nodeB"}, {"size", "1g"}}});
  EXPECT_EQ(err.message(), "pool not exist on this node");
  EXPECT_EQ(err.kind(), core::ErrorKind::kUnknown);
}

TEST_F(PoolForwardTest, ANodeThatIsNotOnlineIsRefusedBeforeAnythingIsSent) {
  RegisterNode("nodeC", false);
  MakeLock("nodeC");  // its receiver ran once: a message would wait for an answer
  MakeLock("nodeZ");  // records left behind by a node that is not in the list
  struct Case {
    std::string node;
    std::string error;
    core::ErrorKind kind;
  };
  std::vector<Case> cases = {
      {"nodeC", "node nodeC is offline: no daemon answers for it", core::ErrorKind::kUnavailable},
      {"nodeZ", "node nodeZ not exist", core::ErrorKind::kNotFound},
      // a name that is not one key element: the sender's own refusal
      {"../nodeB", "cannot send message POOL_REDUCE: invalid node name \"../nodeB\"", core::ErrorKind::kInvalid},
  };
  // An answer time-out far beyond the bound below: a refusal that waited
  // for the answer could not pass.
  message::SendOptions patient;
  patient.answer_timeout = std::chrono::minutes(3);
  manager::Manager mgr(nullptr, nullptr, pools_, store_, patient);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    auto start = std::chrono::steady_clock::now();
    auto err = mgr.ResourcePoolReduce({"gold", {{"nodename", c.node}, {"size", "1g"}}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(err.kind(), c.kind);
    EXPECT_FALSE(raw_.Get(Full("daemon/message/" + c.node + "/value")));
  }
  EXPECT_TRUE(LockFree("nodeC"));
  EXPECT_TRUE(LockFree("nodeZ"));

  // online again: the same reduce is sent and answered
  RegisterNode("nodeC", true);
  StandInReceiver receiver(raw_, Full(""), "success", "", "nodeC");
  auto err = mgr.ResourcePoolReduce({"gold", {{"nodename", "nodeC"}, {"size", "1g"}}});
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(receiver.Received().size(), 1u);
}

TEST_F(PoolForwardTest, AReduceThatNamesAnotherGroupIsNotSent) {
  MakeNodeBLock();
  auto err = mgr_->ResourcePoolReduce({"gold", {{"nodename", "nodeB"}, {"size", "1g"}, {"vgname", "silver"}}});
  EXPECT_EQ(err.message(), "reduce pool(gold) failed: option vgname(silver) names another volume group");
  EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid));
  EXPECT_FALSE(raw_.Get(Full("daemon/message/nodeB/value")));
}

TEST_F(PoolForwardTest, OptionChecksComeBeforeTheMessage) {
  MakeNodeBLock();
  auto err = mgr_->ResourcePoolReduce({"gold", {{"nodename", "nodeB"}, {"size", "0"}}});
  EXPECT_EQ(err.message(), "reduce pool(gold) failed: invalid size(0) format");
  EXPECT_FALSE(raw_.Get(Full("daemon/message/nodeB/value")));
}

TEST_F(PoolForwardTest, NoAnswerEndsWithinTheTimeOutAndFreesTheLock) {
  MakeNodeBLock();
  auto start = std::chrono::steady_clock::now();
  auto err = mgr_->ResourcePoolReduce({"gold", {{"nodename", "nodeB"}, {"size", "1g"}}});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(core::ErrorKind::kUnavailable));
  EXPECT_EQ(err.message().rfind("no answer from node nodeB to message ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("(POOL_REDUCE) within 1500 ms"), std::string::npos) << err.message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_TRUE(raw_.Get(Full("daemon/message/nodeB/value")));
  EXPECT_TRUE(LockFree());
}

TEST_F(PoolForwardTest, TheWaitForABusyLockCountsAgainstTheTimeOut) {
  // another sender holds the lock; this one takes it by force only after the
  // store's waits, when its time is up
  datastore::DataLock held = datastore::NewDataLock("daemon/message/nodeB");
  ASSERT_FALSE(store_->PutObjectAtomic(&held));
  message::SendOptions brief;
  brief.answer_timeout = std::chrono::milliseconds(20);
  manager::Manager impatient(nullptr, nullptr, pools_, store_, brief);
  auto err = impatient.ResourcePoolReduce({"gold", {{"nodename", "nodeB"}, {"size", "1g"}}});
  EXPECT_EQ(err.message(), "cannot send message POOL_REDUCE to node nodeB: its message lock was not free within 20 ms");
  EXPECT_TRUE(err.Is(core::ErrorKind::kUnavailable));
  EXPECT_FALSE(raw_.Get(Full("daemon/message/nodeB/value")));
  EXPECT_TRUE(LockFree());
}

TEST_F(PoolForwardTest, ANodeWithoutMessageRecordsIsNotSentTo) {
  auto err = mgr_->ResourcePoolReduce({"gold", {{"nodename", "nodeB"}, {"size", "1g"}}});
  EXPECT_EQ(err.message(), "cannot send message POOL_REDUCE to node nodeB: the node has no message records");
  EXPECT_TRUE(err.Is(core::ErrorKind::kUnavailable));
  EXPECT_FALSE(raw_.Get(Full("daemon/message/nodeB/value")));
}

}  // namespace
