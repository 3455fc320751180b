// Sending a message to a node and waiting for its answer, against a real
// receiver on the test's etcd.
#include "pkg/clustermanager/message/sender.h"

#include <chrono>
#include <thread>

#include "pkg/clustermanager/message/message_test_support.h"

namespace messagetest {
namespace {

using message::ClusterMessageInterface;
using message::ClusterMessageManager;

class SenderTest : public MessageFixture {
 protected:
  message::SendOptions Fast(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    message::SendOptions o;
    o.answer_timeout = timeout;
    o.poll_interval = std::chrono::milliseconds(20);
    return o;
  }
};

TEST_F(SenderTest, TheReceiversOutcomeIsTheSendersResult) {
  std::vector<std::string> seen;
  std::mutex mu;
  message::SetMessageHandler("POOL_REDUCE",
                             [&](ClusterMessageManager&, const std::string&, const ClusterMessageInterface& payload) {
                               auto& reduce = dynamic_cast<const message::PoolReduceMsg&>(payload);
                               std::lock_guard<std::mutex> g(mu);
                               seen.push_back(reduce.PoolName);
                               if (reduce.PoolName == "gold") return core::Error();
                               return core::Error::New("pool not exist");
                             });
  ClusterMessageManager receiver(nullptr, nullptr, message::ReceiverOptions{std::chrono::milliseconds(100)});
  ASSERT_FALSE(receiver.Start());
  WaitWatching();

  message::PoolReduceMsg gold;
  gold.PoolName = "gold";
  gold.NodeName = "nodeA";
  EXPECT_FALSE(message::SendClusterMessage(*real_, "nodeA", "POOL_REDUCE", gold.String(), Fast()));
  message::PoolReduceMsg lead = gold;
  lead.PoolName = "lead";
  EXPECT_EQ(message::SendClusterMessage(*real_, "nodeA", "POOL_REDUCE", lead.String(), Fast()).message(),
            "pool not exist");
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"gold", "lead"}));

  // the message lock is free again
  EXPECT_EQ(LockStatus(), std::optional<int>(0));
}

TEST_F(SenderTest, AnAnswerEndsTheWaitWithoutAwaitingThePollInterval) {
  // the handler takes a while, so the answer comes well after the sender
  // began to wait
  message::SetMessageHandler("POOL_REDUCE",
                             [](ClusterMessageManager&, const std::string&, const ClusterMessageInterface&) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(200));
                               return core::Error();
                             });
  ClusterMessageManager receiver(nullptr, nullptr, message::ReceiverOptions{std::chrono::milliseconds(100)});
  ASSERT_FALSE(receiver.Start());
  WaitWatching();

  message::SendOptions slow_polls;
  slow_polls.answer_timeout = std::chrono::minutes(4);
  slow_polls.poll_interval = std::chrono::minutes(2);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(message::SendClusterMessage(*real_, "nodeA", "POOL_REDUCE", "{}", slow_polls));
  // woken by the change of the result record, not by the next read
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  EXPECT_EQ(LockStatus(), std::optional<int>(0));
}

TEST_F(SenderTest, ANodeWithoutMessageRecordsIsUnavailableAtOnce) {
  core::Error err = message::SendClusterMessage(*real_, "nodeB", "POOL_REDUCE", "{}", Fast());
  EXPECT_EQ(err.message(), "cannot send message POOL_REDUCE to node nodeB: the node has no message records");
  EXPECT_TRUE(err.Is(core::ErrorKind::kUnavailable));
  EXPECT_TRUE(raw_.Keys(Full("")).empty());
}

TEST_F(SenderTest, NoAnswerWithinTheTimeOutIsUnavailable) {
  // nodeB's receiver ran once (its records exist) but does not run now
  ASSERT_FALSE(message::ensureDatastoreExist("nodeB"));
  core::Error err =
      message::SendClusterMessage(*real_, "nodeB", "POOL_REDUCE", "{}", Fast(std::chrono::milliseconds(300)));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(core::ErrorKind::kUnavailable));
  EXPECT_NE(err.message().find("no answer from node nodeB to message "), std::string::npos) << err.message();
  // the message was written for the node, and the lock released
  auto stored = raw_.Get(MessageKey("nodeB"));
  ASSERT_TRUE(stored);
  message::ClusterMessageStore rec;
  ASSERT_FALSE(rec.SetValue(*stored));
  EXPECT_EQ(rec.StoreValue, R"({"MsgType":"POOL_REDUCE","MsgValue":"{}"})");
  EXPECT_EQ(LockStatus("nodeB"), std::optional<int>(0));
}

TEST_F(SenderTest, ANodeNameThatIsNoPlainKeyElementIsRefused) {
  for (const std::string& node : std::vector<std::string>{"", "..", "a/b", "../../cluster"}) {
    core::Error err = message::SendClusterMessage(*real_, node, "POOL_REDUCE", "{}", Fast());
    EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid)) << node;
  }
  EXPECT_TRUE(raw_.Keys(Full("")).empty());
}

}  // namespace
}  // namespace messagetest
