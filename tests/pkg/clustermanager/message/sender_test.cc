// Sending a message to a node and waiting for its answer, against a real
// receiver on the test's etcd.
#include "pkg/clustermanager/message/sender.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "pkg/clustermanager/message/message_test_support.h"

namespace messagetest {
namespace {

using message::ClusterMessageInterface;
using message::ClusterMessageManager;

class SenderTest : public MessageFixture {
 protected:
  // A handler that counts its runs and succeeds.
  static message::MsgProcessFunc Counting(std::atomic<int>& runs) {
    return [&runs](ClusterMessageManager&, const std::string&, const ClusterMessageInterface&) {
      ++runs;
      return core::Error();
    };
  }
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

TEST_F(SenderTest, NoAnswerWithinTheTimeOutIsUnavailableAndTheMessageWithdrawn) {
  // nodeB's receiver ran once (its records exist) but does not run now
  ASSERT_FALSE(message::ensureDatastoreExist("nodeB"));
  // the message as written, seen while the sender waits
  std::optional<message::ClusterMessageStore> written;
  std::thread watcher([&] {
    dstest::Eventually([&] {
      written = Message("nodeB");
      return written && !written->StoreValue.empty();
    });
  });
  const int64_t sent = FromNow(std::chrono::milliseconds(0));
  core::Error err = message::SendClusterMessage(*real_, "nodeB", "POOL_REDUCE", "{}", Fast(std::chrono::seconds(2)));
  watcher.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(core::ErrorKind::kUnavailable));
  EXPECT_NE(err.message().find("no answer from node nodeB to message "), std::string::npos) << err.message();
  EXPECT_NE(err.message().find(" (POOL_REDUCE) within 2000 ms"), std::string::npos) << err.message();

  // it named the end of the wait as its deadline
  ASSERT_TRUE(written && !written->StoreValue.empty());
  message::MsgContent content;
  ASSERT_FALSE(core::json::Unmarshal(written->StoreValue, content));
  EXPECT_EQ(content.MsgType, "POOL_REDUCE");
  EXPECT_EQ(content.MsgValue, "{}");
  EXPECT_GT(content.Deadline, sent + 1500000000LL);
  EXPECT_LT(content.Deadline, sent + 2500000000LL);
  // the sender took it back: its id stays, its content is gone; the lock is free
  auto stored = Message("nodeB");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->UUID, written->UUID);
  EXPECT_EQ(stored->StoreValue, "");
  EXPECT_EQ(LockStatus("nodeB"), std::optional<int>(0));
}

// The node's liveness as the sender sees it: a switch the test turns, or an
// error of the store.
struct Liveness {
  std::atomic<bool> online{true};
  std::atomic<bool> store_fails{false};
  std::atomic<int> asked{0};
  std::function<core::Result<bool>()> Check() {
    return [this]() -> core::Result<bool> {
      ++asked;
      if (store_fails) {
        return core::Error::New("[etcd]  rpc error: code = 14 desc = unavailable", core::ErrorKind::kUnavailable);
      }
      return online.load();
    };
  }
};

// Before the message is written, a node that is offline, or a store that
// cannot tell, ends the exchange at once; nothing is written.
TEST_F(SenderTest, ANodeOfflineOnceTheLockIsHeldGetsNoMessage) {
  struct Case {
    bool online;
    bool store_fails;
    std::string err;
  } cases[] = {
      {false, false, "node nodeB is offline: no daemon answers for it"},
      {true, true, "cannot send message RESTORE to node nodeB: [etcd]  rpc error: code = 14 desc = unavailable"},
  };
  ASSERT_FALSE(message::ensureDatastoreExist("nodeB"));
  for (const Case& c : cases) {
    Liveness live;
    live.online = c.online;
    live.store_fails = c.store_fails;
    message::SendOptions o = Fast();
    o.node_online = live.Check();
    auto start = std::chrono::steady_clock::now();
    core::Error err = message::SendClusterMessage(*real_, "nodeB", "RESTORE", "{}", o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(err.message(), c.err);
    EXPECT_TRUE(err.Is(core::ErrorKind::kUnavailable)) << c.err;
    EXPECT_EQ(Message("nodeB")->UUID, "") << c.err;  // the set-up record, untouched
    EXPECT_EQ(LockStatus("nodeB"), std::optional<int>(0));
  }
}

// A node that goes offline while its answer is awaited ends the wait within
// the check interval, not at the time-out, and its message is withdrawn; a
// second sender queued behind it on the node's lock is not held either.
TEST_F(SenderTest, ANodeGoingOfflineEndsTheWaitOfEverySender) {
  ASSERT_FALSE(message::ensureDatastoreExist("nodeB"));
  Liveness live;
  message::SendOptions o = Fast(std::chrono::seconds(60));
  o.node_online = live.Check();
  o.node_check_interval = std::chrono::milliseconds(50);
  core::Error first, second;
  std::thread a([&] { first = message::SendClusterMessage(*real_, "nodeB", "RESTORE", "{}", o); });
  ASSERT_TRUE(dstest::Eventually([&] {
    auto m = Message("nodeB");
    return m && !m->StoreValue.empty();
  }));
  std::thread b([&] { second = message::SendClusterMessage(*real_, "nodeB", "POOL_REDUCE", "{}", o); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // b waits for the lock
  auto offline = std::chrono::steady_clock::now();
  live.online = false;
  a.join();
  b.join();
  EXPECT_LT(std::chrono::steady_clock::now() - offline, std::chrono::seconds(5));
  for (const core::Error& err : {first, second}) {
    EXPECT_EQ(err.message(), "node nodeB is offline: no daemon answers for it");
    EXPECT_TRUE(err.Is(core::ErrorKind::kUnavailable));
  }
  // the first message withdrawn, the second never written
  auto stored = Message("nodeB");
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->UUID, "");
  EXPECT_EQ(stored->StoreValue, "");
  EXPECT_EQ(LockStatus("nodeB"), std::optional<int>(0));
}

// A store that cannot tell whether the node is online while the answer is
// awaited does not end the wait: the node's answer still comes.
TEST_F(SenderTest, AStoreThatCannotTellWhileWaitingKeepsTheWait) {
  Liveness live;
  message::SetMessageHandler("RESTORE",
                             [&](ClusterMessageManager&, const std::string&, const ClusterMessageInterface&) {
                               live.store_fails = true;  // from the first check after the message on
                               std::this_thread::sleep_for(std::chrono::milliseconds(300));
                               return core::Error();
                             });
  ClusterMessageManager receiver(nullptr, nullptr, message::ReceiverOptions{std::chrono::milliseconds(100)});
  ASSERT_FALSE(receiver.Start());
  WaitWatching();
  message::SendOptions o = Fast();
  o.node_online = live.Check();
  o.node_check_interval = std::chrono::milliseconds(20);
  EXPECT_FALSE(message::SendClusterMessage(*real_, "nodeA", "RESTORE", R"({"NodeName":"nodeA"})", o));
  EXPECT_GT(live.asked.load(), 2);
}

// The sender and a receiver that starts while the sender waits: the message
// written before the receiver's watch began is answered.
TEST_F(SenderTest, AMessageWrittenBeforeTheReceiverStartsIsAnsweredWhileItsSenderWaits) {
  std::atomic<int> runs{0};
  message::SetMessageHandler("RESTORE", Counting(runs));
  ASSERT_FALSE(message::ensureDatastoreExist("nodeA"));
  core::Error err = core::Error::New("not answered");
  std::thread sender(
      [&] { err = message::SendClusterMessage(*real_, "nodeA", "RESTORE", R"({"NodeName":"nodeA"})", Fast()); });
  ASSERT_TRUE(dstest::Eventually([&] {
    auto m = Message();
    return m && !m->StoreValue.empty();
  }));
  ClusterMessageManager receiver(nullptr, nullptr, message::ReceiverOptions{std::chrono::milliseconds(100)});
  ASSERT_FALSE(receiver.Start());
  sender.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(runs.load(), 1);
}

// A message whose sender gave up is never run by a receiver that starts
// later.
TEST_F(SenderTest, AMessageItsSenderGaveUpOnIsNeverRun) {
  std::atomic<int> runs{0};
  message::SetMessageHandler("POOL_REDUCE", Counting(runs));
  ASSERT_FALSE(message::ensureDatastoreExist("nodeA"));
  core::Error err =
      message::SendClusterMessage(*real_, "nodeA", "POOL_REDUCE", "{}", Fast(std::chrono::milliseconds(300)));
  ASSERT_TRUE(err.Is(core::ErrorKind::kUnavailable)) << err.message();
  std::string id = Message()->UUID;
  ClusterMessageManager receiver(nullptr, nullptr, message::ReceiverOptions{std::chrono::milliseconds(100)});
  ASSERT_FALSE(receiver.Start());
  WaitBacklogRead(0);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_NE(dstest::LogFile::Text().find("message " + id + " was withdrawn by its sender: not run"), std::string::npos);
  EXPECT_EQ(Result()->id, "");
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
