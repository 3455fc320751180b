// The message receiver on the real etcd, with handlers that the tests
// register: the watch, the accepted types by service status, the results
// written back, the retries of the set-up and the watch.
#include <atomic>
#include <thread>

#include "pkg/clustermanager/message/message_test_support.h"

namespace messagetest {
namespace {

using message::ClusterMessageInterface;
using message::ClusterMessageManager;

// A handler that records each call (type and payload) and answers as told.
class Recorder {
 public:
  message::MsgProcessFunc Handler(core::Error answer = {}) {
    return [this, answer](ClusterMessageManager&, const std::string& type, const ClusterMessageInterface& payload) {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(type + " " + payload.String());
      return answer;
    };
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class ReceiverTest : public MessageFixture {
 protected:
  void SetUp() override {
    MessageFixture::SetUp();
    options_.retry_interval = std::chrono::milliseconds(100);
  }
  // A started receiver of node nodeA.
  std::unique_ptr<ClusterMessageManager> StartReceiver() {
    auto r = std::make_unique<ClusterMessageManager>(nullptr, nullptr, options_);
    core::Error err = r->Start();
    EXPECT_FALSE(err) << err.message();
    WaitWatching();
    return r;
  }
  // A started receiver of a node that is not restored yet: it waits up to
  // ready_wait for options_.node_ready to fire before it runs a message.
  std::unique_ptr<ClusterMessageManager> StartReceiverBeforeTheRestore(std::chrono::milliseconds ready_wait) {
    options_.node_ready = datastore::NewStopSignal();
    options_.ready_wait = ready_wait;
    return StartReceiver();
  }

  message::ReceiverOptions options_;
  Recorder rec_;
};

TEST_F(ReceiverTest, StartSetsUpTheRecordsAndAnswersEachMessage) {
  message::SetMessageHandler("RESTORE", rec_.Handler());
  message::SetMessageHandler("POOL_SYNC", rec_.Handler(core::Error::New("sync pool to etcd failed")));
  auto receiver = StartReceiver();
  EXPECT_TRUE(raw_.Get(Full("daemon/message/nodeA/lock")));
  EXPECT_TRUE(raw_.Get(MessageKey()));
  ASSERT_TRUE(Result());
  EXPECT_EQ(Result()->id, "");

  SendRaw("m1", "RESTORE", R"({"NodeName":"nodeA"})");
  auto r1 = WaitResult("m1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->node, "nodeA");
  EXPECT_EQ(r1->status, "success");
  EXPECT_EQ(r1->err, "");

  SendRaw("m2", "POOL_SYNC", R"({"NodeName":"nodeA"})");
  auto r2 = WaitResult("m2");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, "failed");
  EXPECT_EQ(r2->err, "sync pool to etcd failed");
  EXPECT_EQ(rec_.Calls(),
            (std::vector<std::string>{R"(RESTORE {"NodeName":"nodeA"})", R"(POOL_SYNC {"NodeName":"nodeA"})"}));
  EXPECT_NE(dstest::LogFile::Text().find(R"(receive message to process, type=RESTORE, value={\"NodeName\":\"nodeA\"})"),
            std::string::npos);
}

TEST_F(ReceiverTest, TypesThatNeedTheServiceAreRefusedWhileItIsUnavailable) {
  for (const std::string& type :
       std::vector<std::string>{"RESTORE", "VOLUME_SYNC", "POOL_SYNC", "POOL_REDUCE", "VOLUME_DELETE"}) {
    message::SetMessageHandler(type, rec_.Handler());
  }
  status::SetQuarnStatus(std::make_shared<status::QuarnStatus>(2));
  auto receiver = StartReceiver();

  SendRaw("m1", "VOLUME_DELETE", R"({"NodeName":"nodeA","VolumeName":"data"})");
  auto r1 = WaitResult("m1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, "failed");
  EXPECT_EQ(r1->err, "recived message type VOLUME_DELETE ,but service unavailable");
  SendRaw("m2", "RESTORE", R"({"NodeName":"nodeA"})");
  auto r2 = WaitResult("m2");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, "success");
  EXPECT_EQ(rec_.Calls(), (std::vector<std::string>{R"(RESTORE {"NodeName":"nodeA"})"}));
}

TEST_F(ReceiverTest, AvailabilityByTypeAndStatus) {
  ClusterMessageManager receiver(nullptr, nullptr, options_);
  struct Case {
    int status;
    std::string type;
    bool available;
  };
  for (const Case& c : std::vector<Case>{
           {1, "POOL_REDUCE", true},
           {1, "VOLUME_DELETE", true},
           {1, "RESTORE", true},
           {1, "NODE_RENAME", true},
           {0, "POOL_REDUCE", false},
           {0, "VOLUME_DELETE", false},
           {0, "RESTORE", true},
           {0, "VOLUME_SYNC", true},
           {0, "POOL_SYNC", true},
           {2, "VOLUME_DELETE", false},
           {-1, "POOL_REDUCE", false},
           {2, "NODE_RENAME", false},
       }) {
    status::SetQuarnStatus(std::make_shared<status::QuarnStatus>(c.status));
    EXPECT_EQ(receiver.Available(c.type), c.available) << c.status << " " << c.type;
  }
  status::ResetQuarnStatusForTest();
  EXPECT_FALSE(receiver.Available("VOLUME_DELETE"));
  EXPECT_TRUE(receiver.Available("RESTORE"));
}

TEST_F(ReceiverTest, DispatchGivesTheHandlersResultOrRefuses) {
  ClusterMessageManager receiver(nullptr, nullptr, options_);
  message::RestoreMsg payload;
  EXPECT_EQ(receiver.messageDispatch("RESTORE", payload).message(), "message type RESTORE not support.");
  message::SetMessageHandler("RESTORE", rec_.Handler(core::Error::New("restore error for resource pool, x")));
  EXPECT_EQ(receiver.messageDispatch("RESTORE", payload).message(), "restore error for resource pool, x");
  status::SetQuarnStatus(std::make_shared<status::QuarnStatus>(0));
  EXPECT_EQ(receiver.messageDispatch("POOL_REDUCE", payload).message(),
            "recived message type POOL_REDUCE ,but service unavailable");
  EXPECT_NE(dstest::LogFile::Text().find("recived message type POOL_REDUCE ,but service unavailable"),
            std::string::npos);
}

// Until this node is restored, a message waits for it; one that waited past
// the bound is refused, so that a sync never takes an unrestored memory for
// the truth.
TEST_F(ReceiverTest, MessagesWaitForTheNodesRestore) {
  message::SetMessageHandler("VOLUME_SYNC", rec_.Handler());
  auto receiver = StartReceiverBeforeTheRestore(std::chrono::milliseconds(300));

  SendRaw("m1", "VOLUME_SYNC", R"({"NodeName":"nodeA"})");
  auto r1 = WaitResult("m1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, "failed");
  EXPECT_EQ(r1->err, "message type VOLUME_SYNC refused: this node is not restored yet");
  EXPECT_TRUE(rec_.Calls().empty());

  // one that arrives while the restore runs is handled once it is done
  options_.node_ready->Fire();
  SendRaw("m2", "VOLUME_SYNC", R"({"NodeName":"nodeA"})");
  auto r2 = WaitResult("m2");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, "success");
  EXPECT_EQ(rec_.Calls().size(), 1u);
}

// A message that waits for the restore: handled once the restore ends, or
// ended by a stop of the receiver.
TEST_F(ReceiverTest, AMessageWaitingForTheRestoreEndsWithTheRestoreOrAStop) {
  for (bool restored : {true, false}) {
    SCOPED_TRACE(restored ? "restored" : "stopped");
    message::SetMessageHandler("POOL_SYNC", rec_.Handler());
    auto receiver = StartReceiverBeforeTheRestore(std::chrono::minutes(5));
    const std::size_t handled = rec_.Calls().size();
    std::string id = restored ? "m1" : "m2";
    SendRaw(id, "POOL_SYNC", R"({"NodeName":"nodeA"})");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rec_.Calls().size(), handled);
    if (restored) {
      options_.node_ready->Fire();
      auto r = WaitResult(id);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, "success");
      EXPECT_EQ(rec_.Calls().size(), handled + 1);
      receiver.reset();
    } else {
      auto start = std::chrono::steady_clock::now();
      receiver.reset();  // stops and waits for the task
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
      EXPECT_EQ(rec_.Calls().size(), handled);
    }
  }
}

TEST_F(ReceiverTest, AMessageThatCannotBeDecodedGetsNoResult) {
  message::SetMessageHandler("RESTORE", rec_.Handler());
  auto receiver = StartReceiver();
  auto before = raw_.Get(ResultKey());

  SendRaw("m1", "NODE_RENAME", "{}");  // a type outside the five
  message::ClusterMessageStore empty("nodeA", "message");
  empty.UUID = "m2";
  raw_.Put(MessageKey(), empty.Value());  // no content: withdrawn
  empty.UUID = "m3";
  empty.StoreValue = "not json";
  raw_.Put(MessageKey(), empty.Value());
  SendRaw("m4", "RESTORE", "{");  // a broken payload
  message::ClusterMessageStore other("nodeA", "result");
  other.UUID = "m5";
  raw_.Put(MessageKey(), other.Value());  // not a message
  SendRaw("m6", "RESTORE", R"({"NodeName":"nodeA"})");
  auto r = WaitResult("m6");
  ASSERT_TRUE(r);
  EXPECT_EQ(rec_.Calls().size(), 1u);

  std::string log = dstest::LogFile::Text();
  EXPECT_NE(
      log.find("process message type=NODE_RENAME,value={} on node nodeA error, message type NODE_RENAME not support"),
      std::string::npos);
  EXPECT_NE(log.find("message m2 was withdrawn by its sender: not run"), std::string::npos);
  EXPECT_NE(log.find("parse message content(not json) error, invalid character 'o' in literal null (expecting 'u')"),
            std::string::npos);
  EXPECT_NE(log.find("process message type=RESTORE,value={ on node nodeA error, unexpected end of JSON input"),
            std::string::npos);
  EXPECT_NE(log.find("invalid store type, expected:message, actual:result"), std::string::npos);
  (void)before;
}

// What a receiver does at its start with the message record as it finds it:
// it answers what a sender still waits for and runs nothing else.
TEST_F(ReceiverTest, TheBacklogIsRunOnlyWhileItsSenderWaits) {
  message::SetMessageHandler("RESTORE", rec_.Handler());
  struct Case {
    std::string name;
    int64_t deadline;         // of the message; 0: none
    bool withdrawn;           // the record holds no content
    bool answered;            // the result record answers it already
    std::string status;       // of the result; "" when none is written
    std::string err_part;     // a part of the result's error text
    bool unreadable = false;  // the result record is no JSON: it cannot tell what was answered
  };
  const std::vector<Case> cases = {
      {"pending", FromNow(std::chrono::minutes(1)), false, false, "success", ""},
      {"no-deadline", 0, false, false, "failed",
       "was written before the receiver of node nodeA began and names no deadline: not run"},
      {"expired", FromNow(std::chrono::seconds(-1)), false, false, "failed",
       "not run: its sender stopped waiting for the answer at "},
      {"withdrawn", FromNow(std::chrono::minutes(1)), true, false, "", ""},
      {"answered", FromNow(std::chrono::minutes(1)), false, true, "", ""},
      {"unreadable-result", FromNow(std::chrono::minutes(1)), false, false, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t runs = rec_.Calls().size();
    const std::string id = "b-" + c.name;
    ASSERT_FALSE(message::ensureDatastoreExist("nodeA"));
    if (c.withdrawn) {
      message::ClusterMessageStore rec("nodeA", "message");
      rec.UUID = id;
      raw_.Put(MessageKey(), rec.Value());
    } else {
      SendRawUntil(id, "RESTORE", R"({"NodeName":"nodeA"})", c.deadline);
    }
    const std::string earlier = c.answered ? id : "before-" + c.name;
    message::ClusterMessageStore result("nodeA", "result");
    result.UUID = earlier;
    result.StoreValue = R"({"Status":"success","ErrMessage":""})";
    raw_.Put(ResultKey(), c.unreadable ? "not json" : result.Value());

    const int watches = store_->Count("WatchBegun");
    auto receiver = std::make_unique<ClusterMessageManager>(nullptr, nullptr, options_);
    ASSERT_FALSE(receiver->Start());
    // a message that runs is read again before it runs: the probes that
    // tell that the receiver watches would overwrite it, so they wait for
    // its answer
    if (!c.status.empty()) {
      ASSERT_TRUE(WaitResult(id));
    }
    if (c.unreadable) {
      ASSERT_TRUE(dstest::Eventually([&] {
        return dstest::LogFile::Text().find("cannot tell whether message " + id +
                                            " of node nodeA was answered, not run") != std::string::npos;
      }));
    }
    WaitBacklogRead(watches);
    EXPECT_EQ(rec_.Calls().size(), runs + (c.status == "success" ? 1 : 0));
    if (c.unreadable) {
      EXPECT_EQ(raw_.Get(ResultKey()), "not json");
      continue;
    }
    auto r = Result();
    ASSERT_TRUE(r);
    if (c.status.empty()) {
      EXPECT_EQ(r->id, earlier);
    } else {
      EXPECT_EQ(r->id, id);
      EXPECT_EQ(r->status, c.status);
      EXPECT_NE(r->err.find(c.err_part), std::string::npos) << r->err;
    }
  }
  EXPECT_NE(dstest::LogFile::Text().find("message b-withdrawn was withdrawn by its sender: not run"),
            std::string::npos);
}

// A watched message past its deadline, or withdrawn, is not run; one with a
// deadline ahead, or with none (an older sender's), is.
TEST_F(ReceiverTest, AWatchedMessageIsRunOnlyWhileItsSenderWaits) {
  message::SetMessageHandler("RESTORE", rec_.Handler());
  auto receiver = StartReceiver();
  SendRawUntil("m1", "RESTORE", R"({"NodeName":"nodeA","n":1})", FromNow(std::chrono::seconds(-1)));
  auto r1 = WaitResult("m1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, "failed");
  EXPECT_NE(r1->err.find("message m1 (RESTORE) not run: its sender stopped waiting for the answer at "),
            std::string::npos)
      << r1->err;
  message::ClusterMessageStore withdrawn("nodeA", "message");
  withdrawn.UUID = "w2";
  raw_.Put(MessageKey(), withdrawn.Value());
  SendRawUntil("m3", "RESTORE", R"({"NodeName":"nodeA","n":3})", FromNow(std::chrono::minutes(1)));
  ASSERT_TRUE(WaitResult("m3"));
  EXPECT_EQ(Result()->status, "success");
  SendRaw("m4", "RESTORE", R"({"NodeName":"nodeA","n":4})");
  ASSERT_TRUE(WaitResult("m4"));
  EXPECT_EQ(Result()->status, "success");
  EXPECT_EQ(rec_.Calls(),
            (std::vector<std::string>{R"(RESTORE {"NodeName":"nodeA"})", R"(RESTORE {"NodeName":"nodeA"})"}));
  EXPECT_NE(dstest::LogFile::Text().find("message w2 was withdrawn by its sender: not run"), std::string::npos);
}

// The deadline counts when the message would run, that is once this node is
// restored: a message that waited for the restore past its deadline is not
// run.
TEST_F(ReceiverTest, TheDeadlineCountsOnceTheNodeIsRestored) {
  message::SetMessageHandler("POOL_SYNC", rec_.Handler());
  auto receiver = StartReceiverBeforeTheRestore(std::chrono::minutes(5));
  SendRawUntil("m1", "POOL_SYNC", R"({"NodeName":"nodeA"})", FromNow(std::chrono::milliseconds(300)));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  options_.node_ready->Fire();
  auto r1 = WaitResult("m1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, "failed");
  EXPECT_NE(r1->err.find("not run: its sender stopped waiting"), std::string::npos) << r1->err;
  SendRawUntil("m2", "POOL_SYNC", R"({"NodeName":"nodeA"})", FromNow(std::chrono::minutes(1)));
  auto r2 = WaitResult("m2");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, "success");
  EXPECT_EQ(rec_.Calls().size(), 1u);
}

// A message that its sender withdrew while it waited for this node's restore
// is not run once the node is restored, though its deadline lies ahead (the
// sender's clock may run ahead of this node's).
TEST_F(ReceiverTest, AMessageWithdrawnDuringTheWaitForTheRestoreIsNotRun) {
  message::SetMessageHandler("POOL_SYNC", rec_.Handler());
  auto receiver = StartReceiverBeforeTheRestore(std::chrono::minutes(5));
  SendRawUntil("m1", "POOL_SYNC", R"({"NodeName":"nodeA"})", FromNow(std::chrono::minutes(1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  message::ClusterMessageStore withdrawn("nodeA", "message");
  withdrawn.UUID = "m1";
  raw_.Put(MessageKey(), withdrawn.Value());
  options_.node_ready->Fire();
  auto r = WaitResult("m1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->err, "message m1 (POOL_SYNC) not run: its sender withdrew it");
  EXPECT_TRUE(rec_.Calls().empty());
}

// A message with a deadline ahead that waited ready_wait for the restore in
// vain is refused then, once: not after a second wait.
TEST_F(ReceiverTest, AMessageWithADeadlineWaitsForTheRestoreOnce) {
  message::SetMessageHandler("POOL_SYNC", rec_.Handler());
  auto receiver = StartReceiverBeforeTheRestore(std::chrono::milliseconds(1500));
  auto start = std::chrono::steady_clock::now();
  SendRawUntil("m1", "POOL_SYNC", R"({"NodeName":"nodeA"})", FromNow(std::chrono::minutes(1)));
  auto r = WaitResult("m1");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->err, "message type POOL_SYNC refused: this node is not restored yet");
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(2900));
  EXPECT_TRUE(rec_.Calls().empty());
}

// A message whose answer could not be written is not run again when the
// watch begins anew and reads it once more.
TEST_F(ReceiverTest, AMessageIsNotRunAgainWhenTheWatchBeginsAgain) {
  message::SetMessageHandler("POOL_SYNC", rec_.Handler());
  auto receiver = StartReceiver();
  std::atomic<bool> changed{false};
  store_->Before("PutObjectAtomic", [&](const std::string& key) {
    if (key != "daemon/message/nodeA/result") return false;
    raw_.Put(ResultKey(), R"({"nodename":"nodeA","id":"x","storetype":"result","value":"{}"})");
    changed = true;
    return true;
  });
  SendRawUntil("m1", "POOL_SYNC", R"({"NodeName":"nodeA"})", FromNow(std::chrono::minutes(1)));
  ASSERT_TRUE(dstest::Eventually([&] { return changed.load(); }));
  int watches = store_->Count("Watch");
  store_->EndLastWatch();
  ASSERT_TRUE(dstest::Eventually([&] { return store_->Count("Watch") > watches; }));
  WaitWatching();
  EXPECT_EQ(rec_.Calls().size(), 1u);
}

TEST_F(ReceiverTest, AResultGoesToTheNodeTheMessageNames) {
  message::SetMessageHandler("POOL_REDUCE", rec_.Handler());
  auto receiver = StartReceiver();
  EXPECT_FALSE(raw_.Get(ResultKey("nodeB")));
  SendRaw("m1", "POOL_REDUCE", R"({"PoolName":"gold","NodeName":"nodeB"})", "nodeA", "nodeB");
  auto r = WaitResult("m1", "nodeB");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->node, "nodeB");
  EXPECT_EQ(r->status, "success");
  EXPECT_TRUE(raw_.Get(Full("daemon/message/nodeB/lock")));
  EXPECT_TRUE(raw_.Get(MessageKey("nodeB")));
  EXPECT_EQ(Result("nodeA")->id, "");
}

// A record's node name that is not one plain key element would move the
// answer's keys elsewhere in the store: the answer goes to the watched node.
TEST_F(ReceiverTest, ANodeNameThatIsNoPlainKeyElementIsAnsweredUnderTheWatchedNode) {
  message::SetMessageHandler("RESTORE", rec_.Handler());
  auto receiver = StartReceiver();
  SendRaw("m1", "RESTORE", R"({"NodeName":"nodeA"})", "nodeA", "../../cluster/nodeA/gold");
  auto r = WaitResult("m1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "success");
  EXPECT_TRUE(raw_.Keys(Full("cluster")).empty());
  SendRaw("m2", "RESTORE", R"({"NodeName":"nodeA"})", "nodeA", "");
  ASSERT_TRUE(WaitResult("m2"));
}

TEST_F(ReceiverTest, MessagesInQuickSuccessionAreAnsweredInTurn) {
  std::vector<std::string> answered;
  std::mutex mu;
  message::SetMessageHandler(
      "VOLUME_SYNC", [&](ClusterMessageManager&, const std::string&, const ClusterMessageInterface& payload) {
        auto& sync = dynamic_cast<const message::VolumeSyncMsg&>(payload);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the next message arrives meanwhile
        std::lock_guard<std::mutex> g(mu);
        answered.push_back(sync.VolumeName);
        return core::Error();
      });
  auto receiver = StartReceiver();
  SendRaw("m1", "VOLUME_SYNC", R"({"NodeName":"nodeA","VolumeName":"one"})");
  SendRaw("m2", "VOLUME_SYNC", R"({"NodeName":"nodeA","VolumeName":"two"})");
  auto r = WaitResult("m2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "success");
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(answered, (std::vector<std::string>{"one", "two"}));
}

TEST_F(ReceiverTest, AnAnswerIsLostWhenTheResultChangedSinceItWasRead) {
  message::SetMessageHandler("RESTORE", rec_.Handler());
  auto receiver = StartReceiver();
  const std::string other =
      R"({"nodename":"nodeA","id":"x","storetype":"result","value":"{}","DBIndex":0,"DBExists":false})";
  // another writer changes the result record between its read and the write
  store_->Before("PutObjectAtomic", [&](const std::string& key) {
    if (key != "daemon/message/nodeA/result") return false;
    raw_.Put(ResultKey(), other);
    return true;
  });
  SendRaw("m1", "RESTORE", R"({"NodeName":"nodeA"})");
  ASSERT_TRUE(dstest::Eventually([&] {
    return dstest::LogFile::Text().find(R"(write result for message({\"MsgType\":\"RESTORE\")") != std::string::npos;
  }));
  EXPECT_NE(dstest::LogFile::Text().find("object has already been changed"), std::string::npos);
  EXPECT_EQ(raw_.Get(ResultKey()), std::optional<std::string>(other));

  // the receiver goes on with the next message
  SendRaw("m2", "RESTORE", R"({"NodeName":"nodeA"})");
  ASSERT_TRUE(WaitResult("m2"));
}

TEST_F(ReceiverTest, ADeletedMessageRecordIsMadeAgainAndWatched) {
  message::SetMessageHandler("RESTORE", rec_.Handler());
  auto receiver = StartReceiver();
  int watches = store_->Count("Watch");
  dstest::ForwardingStore(real_).DeleteKeyExact("daemon/message/nodeA/value");
  ASSERT_TRUE(dstest::Eventually([&] { return store_->Count("Watch") > watches; }));
  auto remade = raw_.Get(MessageKey());
  ASSERT_TRUE(remade);
  EXPECT_EQ(*remade, R"({"nodename":"nodeA","id":"","storetype":"message","value":"","DBIndex":0,"DBExists":false})");
  WaitWatching();
  EXPECT_TRUE(rec_.Calls().empty());  // the new empty record was no message

  SendRaw("m1", "RESTORE", R"({"NodeName":"nodeA"})");
  ASSERT_TRUE(WaitResult("m1"));
}

TEST_F(ReceiverTest, AFailedSetUpOrWatchIsRetriedAfterThePause) {
  message::SetMessageHandler("RESTORE", rec_.Handler());
  // Start's own set-up (three existence checks) succeeds; the task's first
  // set-up and its first two watches fail
  int exists = 0;
  store_->Before("Exist", [&](const std::string&) {
    if (++exists < 4) return false;
    store_->FailNext("Exist", 1, core::Error::New("[etcd]  rpc error: code = 14 desc = unavailable"));
    return true;
  });
  store_->FailNext("Watch", 2, core::Error::New("[etcd]  create watch channel error"));
  ClusterMessageManager receiver(nullptr, nullptr, options_);
  ASSERT_FALSE(receiver.Start());
  ASSERT_TRUE(dstest::Eventually([&] { return store_->Count("Watch") >= 3; }));
  EXPECT_NE(dstest::LogFile::Text().find("failed to recreate watch key:daemon/message/nodeA/value"), std::string::npos);
  WaitWatching();

  SendRaw("m1", "RESTORE", R"({"NodeName":"nodeA"})");
  auto r = WaitResult("m1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "success");
}

TEST_F(ReceiverTest, StopEndsTheTaskAndStartRunsOnce) {
  message::SetMessageHandler("RESTORE", rec_.Handler());
  auto receiver = StartReceiver();
  EXPECT_TRUE(receiver->Start().Is(core::ErrorKind::kExists));
  EXPECT_FALSE(receiver->Stop());
  EXPECT_FALSE(receiver->Stop());
  receiver.reset();  // joins the task
  SendRaw("m1", "RESTORE", R"({"NodeName":"nodeA"})");
  EXPECT_TRUE(rec_.Calls().empty());
  EXPECT_EQ(Result()->id, "");
}

TEST_F(ReceiverTest, StopDuringThePauseEndsTheTask) {
  options_.retry_interval = std::chrono::hours(1);
  store_->FailNext("Watch", 1, core::Error::New("[etcd]  create watch channel error"));
  auto receiver = std::make_unique<ClusterMessageManager>(nullptr, nullptr, options_);
  ASSERT_FALSE(receiver->Start());
  ASSERT_TRUE(dstest::Eventually([&] { return store_->Count("Watch") >= 1; }));
  receiver->Stop();
  receiver.reset();  // would hang for the hour without the stop
}

TEST_F(ReceiverTest, AHandlerRunningAtStopFinishesAndWritesItsResult) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  message::SetMessageHandler("RESTORE",
                             [&](ClusterMessageManager&, const std::string&, const ClusterMessageInterface&) {
                               entered = true;
                               while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               return core::Error();
                             });
  auto receiver = StartReceiver();
  SendRaw("m1", "RESTORE", R"({"NodeName":"nodeA"})");
  ASSERT_TRUE(dstest::Eventually([&] { return entered.load(); }));
  receiver->Stop();
  release = true;
  receiver.reset();
  ASSERT_TRUE(Result());
  EXPECT_EQ(Result()->id, "m1");
}

TEST_F(ReceiverTest, StartRefusesANodeWithoutName) {
  nodes::SetNodeManager(std::make_shared<nodes::NodeManager>(""));
  ClusterMessageManager receiver(nullptr, nullptr, options_);
  core::Error err = receiver.Start();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid));
  EXPECT_TRUE(raw_.Keys(Full("")).empty());
}

TEST_F(ReceiverTest, StartFailsWithoutAStore) {
  message::ResetDataStoreForTest();
  configs::DatastoreConfig bad = dstest::PlainConfig();
  bad.Version = "v2";
  configs::SetGConfig(
      std::make_shared<const configs::Config>("/tmp", domain_, bad, 0, "nodeA", std::vector<configs::DriverConfig>{}));
  ClusterMessageManager receiver(nullptr, nullptr, options_);
  EXPECT_EQ(receiver.Start().message(), "faild to connect etcd server");
}

}  // namespace
}  // namespace messagetest
