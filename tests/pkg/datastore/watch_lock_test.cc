// Watches, cluster locks and the port probe against the real etcd.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "test_support.h"
#include "util/env.h"

using datastore::DataLock;
using datastore::EtcdV3Storage;
using dstest::Raw;
using dstest::TestRecord;

namespace {

// A host whose netstat the test answers; every other command runs on the
// real host, and so does netstat while real_netstat is set.
class NetstatHost : public util::EnvWrapper {
 public:
  static constexpr const char* kNetstat = "/usr/bin/netstat";
  NetstatHost() : EnvWrapper(util::Env::Real()) {}
  util::CommandResult Run(const util::Command& cmd) override {
    if (cmd.name != kNetstat) return target()->Run(cmd);
    std::lock_guard<std::mutex> g(mu_);
    runs.push_back(cmd.args);
    return real_netstat ? target()->Run(cmd) : answer;
  }
  // netstat ran, printed report and exited with exit_code.
  void Answer(std::string report, int exit_code = 0) {
    std::lock_guard<std::mutex> g(mu_);
    real_netstat = false;
    answer = util::CommandResult{};
    answer.out = std::move(report);
    answer.started = true;
    answer.exit_code = exit_code;
    if (exit_code != 0) answer.run_error = core::Error::New(core::Sprintf("exit status %d", exit_code));
  }
  // netstat is not installed.
  void Missing() {
    std::lock_guard<std::mutex> g(mu_);
    real_netstat = false;
    answer = util::CommandResult{};
    answer.run_error = core::Error::Sys("fork/exec", kNetstat, ENOENT);
  }
  void Real() {
    std::lock_guard<std::mutex> g(mu_);
    real_netstat = true;
  }

  std::vector<std::vector<std::string>> runs;

 private:
  std::mutex mu_;
  bool real_netstat = true;
  util::CommandResult answer;
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    datastore::ResetClientPortsForTest();
    raw_.Get("warm-up");  // its connection is up before any watch remembers ports
    name_ = etcdtest::UniqueName("watch");
    store_ = dstest::NewStore(name_);
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    if (store_) store_->Close();
    datastore::ResetClientPortsForTest();
  }
  std::string Full(const std::string& rel) const { return "/quarn/1.0/" + name_ + "/" + rel; }
  // Receives within a generous limit; nothing and closed tell apart.
  static std::pair<std::optional<datastore::KVObjectPtr>, bool> Next(const datastore::WatchChan& ch) {
    return ch->RecvFor(std::chrono::seconds(15));
  }

  std::string name_;
  std::shared_ptr<EtcdV3Storage> store_;
  Raw raw_;
};

TEST_F(WatchTest, SeesPutsAndClosesOnDelete) {
  TestRecord r("n1", "msg", "v0");
  ASSERT_FALSE(store_->PutObjectAtomic(&r));
  auto stop = datastore::NewStopSignal();
  auto ch = store_->Watch(r, stop);
  ASSERT_TRUE(ch.ok()) << ch.err().message();

  for (const std::string data : {"v1", "v2"}) {
    r.Data = data;
    ASSERT_FALSE(store_->PutObjectAtomic(&r));
    auto [got, closed] = Next(*ch);
    ASSERT_TRUE(got.has_value()) << "closed=" << closed;
    auto* rec = dynamic_cast<TestRecord*>(got->get());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Data, data);
    // the record keeps the index its stored text carries
    EXPECT_TRUE(rec->DBExists);
  }

  // an undecodable value is skipped, the next one comes through
  raw_.Put(Full(r.RelKey()), "{broken");
  r.Data = "v3";
  ASSERT_FALSE(store_->PutObjectDirect(&r));
  auto [got, closed] = Next(*ch);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(dynamic_cast<TestRecord*>(got->get())->Data, "v3");
  EXPECT_NE(dstest::LogFile::Text().find("Could not set watch value = {broken for key " + Full(r.RelKey())),
            std::string::npos);

  ASSERT_FALSE(store_->DeleteKeyExact(r.RelKey()));
  auto [after, closed2] = Next(*ch);
  EXPECT_FALSE(after.has_value());
  EXPECT_TRUE(closed2);
  EXPECT_NE(dstest::LogFile::Text().find("watch key " + Full(r.RelKey()) + " has been deleted"), std::string::npos);
  // later puts are not delivered
  TestRecord again("n1", "msg", "late");
  ASSERT_FALSE(store_->PutObjectAtomic(&again));
  EXPECT_TRUE(ch.value()->Closed());
}

// A watch that begins with a read gives what the read found and then every
// change after it: of a writer that never pauses, none is lost between the
// read and the start of the watch.
TEST_F(WatchTest, WatchFromReadGivesTheReadAndEveryLaterChange) {
  TestRecord r("n9", "msg", "");
  {
    auto stop = datastore::NewStopSignal();
    datastore::KVObjectPtr current = std::make_shared<TestRecord>();
    auto ch = store_->WatchFromRead(r, stop, current);
    ASSERT_TRUE(ch.ok()) << ch.err().message();
    EXPECT_EQ(current, nullptr);  // the key is absent
    stop->Fire();
  }
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    Raw raw;
    for (int i = 1; !done; ++i) {
      raw.Put(Full(r.RelKey()), TestRecord("n9", "msg", std::to_string(i)).Value());
      written = i;
    }
  });
  ASSERT_TRUE(dstest::Eventually([&] { return written > 0; }));
  for (int round = 0; round < 20; ++round) {
    auto stop = datastore::NewStopSignal();
    datastore::KVObjectPtr current;
    auto ch = store_->WatchFromRead(r, stop, current);
    ASSERT_TRUE(ch.ok()) << ch.err().message();
    ASSERT_NE(current, nullptr);
    auto* read = dynamic_cast<TestRecord*>(current.get());
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->DBExists);
    auto [got, closed] = Next(*ch);
    ASSERT_TRUE(got.has_value()) << "closed=" << closed;
    EXPECT_EQ(std::stoi(dynamic_cast<TestRecord*>(got->get())->Data), std::stoi(read->Data) + 1) << "round " << round;
    stop->Fire();
  }
  done = true;
  writer.join();
}

TEST_F(WatchTest, StopSignalLeavesTheOutputOpen) {
  TestRecord r("n2", "msg", "v0");
  auto stop = datastore::NewStopSignal();
  auto ch = store_->Watch(r, stop);  // the key need not exist
  ASSERT_TRUE(ch.ok()) << ch.err().message();
  stop->Fire();
  // the task ends; the output stays open and nothing comes
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.Data = "v1";
  ASSERT_FALSE(store_->PutObjectAtomic(&r));
  auto [got, closed] = (*ch)->RecvFor(std::chrono::milliseconds(500));
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(closed);
}

TEST_F(WatchTest, RefusesRecordsWithoutConstructor) {
  DataLock l = datastore::NewDataLock("volume/x");
  auto ch = store_->Watch(l, datastore::NewStopSignal());
  EXPECT_EQ(ch.err().message(),
            "watching object type *datastore.DataLock: object does not implement KVConstructor interface");
}

TEST_F(WatchTest, ClosingTheStoreEndsItsWatches) {
  TestRecord r("n3", "msg", "v0");
  auto ch = store_->Watch(r, datastore::NewStopSignal());
  ASSERT_TRUE(ch.ok());
  store_->Close();
  auto [got, closed] = Next(*ch);
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(closed);
  EXPECT_NE(dstest::LogFile::Text().find("[etcd]  kvwCh watch channel begin to close."), std::string::npos);
}

TEST_F(WatchTest, ReCreatingTheClientEndsItsWatches) {
  TestRecord r("n4", "msg", "v0");
  auto ch = store_->Watch(r, datastore::NewStopSignal());
  ASSERT_TRUE(ch.ok());
  auto snap = store_->Snap();
  store_->tryReCreateClient(snap.client, core::Error::New("rpc error: code = 13 desc = x"));
  auto [got, closed] = Next(*ch);
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(closed);
}

TEST_F(WatchTest, PortProbeFindsTheClientsConnections) {
  std::string ports = store_->getClientPorts();
  ASSERT_FALSE(ports.empty()) << "the test binary's name must contain quarn";
  for (char c : ports) EXPECT_TRUE((c >= '0' && c <= '9') || c == ',') << ports;
  EXPECT_EQ(datastore::StoreConnectionState(), 2);

  // the first check remembers, later ones compare
  EXPECT_FALSE(store_->checkClientReconnect());
  EXPECT_FALSE(store_->checkClientReconnect());
  // a new client dials a new connection from another local port
  auto snap = store_->Snap();
  store_->tryReCreateClient(snap.client, core::Error::New("rpc error: code = 13 desc = x"));
  ASSERT_TRUE(store_->Ping());
  EXPECT_TRUE(store_->checkClientReconnect());
  EXPECT_NE(dstest::LogFile::Text().find("etcd client ports changed,old:"), std::string::npos);
}

TEST_F(WatchTest, PortProbeStatesAreLoggedOncePerChange) {
  NetstatHost host;
  util::ScopedEnv on_host(&host);

  auto count = [](const std::string& what) {
    std::string text = dstest::LogFile::Text();
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  int no_ports = count("etcd abnormal, get etcd client ports failed,ports len:0");
  int no_exec = count("etcd abnormal, exec get client ports failed.cmd:");
  int recovered = count("etcd recovered.");

  host.Answer("", 3);
  EXPECT_EQ(store_->getClientPorts(), "");
  EXPECT_EQ(store_->getClientPorts(), "");
  EXPECT_EQ(datastore::StoreConnectionState(), 1);
  EXPECT_EQ(count("etcd abnormal, get etcd client ports failed,ports len:0"), no_ports + 1);

  host.Missing();
  EXPECT_EQ(store_->getClientPorts(), "");
  EXPECT_EQ(store_->getClientPorts(), "");
  EXPECT_EQ(datastore::StoreConnectionState(), 0);
  EXPECT_EQ(count("etcd abnormal, exec get client ports failed.cmd:"), no_exec + 1);

  host.Real();
  EXPECT_NE(store_->getClientPorts(), "");
  EXPECT_EQ(datastore::StoreConnectionState(), 2);
  EXPECT_EQ(count("etcd recovered."), recovered + 1);
}

// Which lines of netstat's report are this process's connections to the
// store's first endpoint, and the local port read from each.
TEST_F(WatchTest, PortProbeReadsThisProcesssEstablishedConnections) {
  const std::string pid = std::to_string(::getpid());
  const std::string ep = store_->Snap().client->Endpoints()[0];
  // one line of the report, without its newline
  auto line = [&](const std::string& local, const std::string& remote, const std::string& state,
                  const std::string& program) {
    return "tcp        0      0 " + local + "         " + remote + "          " + state + " " + program +
           "  keepalive (7.20/0/0)";
  };
  const std::string ours = pid + "/quarn_datastor";
  struct Case {
    std::string what;
    std::string report;
    std::string want;
  };
  std::vector<Case> cases = {
      {"one connection", line("127.0.0.1:41234", ep, "ESTABLISHED", ours) + "\n", "41234"},
      {"several, sorted as text",
       line("127.0.0.1:5000", ep, "ESTABLISHED", ours) + "\n" + line("127.0.0.1:41234", ep, "ESTABLISHED", ours),
       "41234,5000"},
      {"below a header", "Proto Recv-Q Send-Q Local Address\n" + line("127.0.0.1:6001", ep, "ESTABLISHED", ours),
       "6001"},
      {"not established", line("127.0.0.1:41234", ep, "TIME_WAIT", ours), ""},
      {"another program", line("127.0.0.1:41234", ep, "ESTABLISHED", pid + "/etcd"), ""},
      {"another endpoint", line("127.0.0.2:41234", "127.0.0.9:1", "ESTABLISHED", ours), ""},
      {"a local address without a port", line("localhost", ep, "ESTABLISHED", ours), ""},
      {"fewer than four fields", ep + " ESTABLISHED " + ours, ""},
      {"an empty report", "", ""},
  };
  // another process's line, unless this process's number happens to be part
  // of its text
  std::string theirs = line("127.0.0.1:41234", ep, "ESTABLISHED", "1/quarn");
  if (theirs.find(pid) == std::string::npos) cases.push_back({"another process", theirs, ""});
  NetstatHost host;
  util::ScopedEnv on_host(&host);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.Answer(c.report);
    host.runs.clear();
    EXPECT_EQ(store_->getClientPorts(), c.want) << c.report;
    EXPECT_EQ(datastore::StoreConnectionState(), c.want.empty() ? 1 : 2);
    ASSERT_EQ(host.runs.size(), 1u);
    EXPECT_EQ(host.runs[0], std::vector<std::string>{"-annop"});
  }
}

TEST_F(WatchTest, WatchEndsWhenTheClientPortsChange) {
  TestRecord r("n5", "msg", "v0");
  auto ch = store_->Watch(r, datastore::NewStopSignal());
  ASSERT_TRUE(ch.ok());
  ASSERT_FALSE(datastore::RememberedClientPorts().empty());
  // the process dials a new connection: its ports differ from the remembered
  auto other = dstest::NewStore(etcdtest::UniqueName("other"));
  ASSERT_NE(other, nullptr);
  auto [got, closed] = Next(*ch);
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(closed);
  EXPECT_NE(dstest::LogFile::Text().find("etcd maybe reconnected, close watch"), std::string::npos);
  other->Close();
}

// ---- cluster locks --------------------------------------------------------

class LockTest : public dstest::StoreFixture {
 protected:
  LockTest() : StoreFixture("lock") {}
};

TEST_F(LockTest, LifeCycleOfALockRecord) {
  DataLock l = datastore::NewDataLock("volume/data");
  EXPECT_EQ(l.LockStatus, 1);
  EXPECT_EQ(l.MaxTime, 120);  // the store set the default lock time
  ASSERT_FALSE(store_->KVLockNew(l));
  EXPECT_TRUE(l.Exists());
  auto pl = datastore::getPathLock("volume/data/lock");
  ASSERT_NE(pl, nullptr);
  EXPECT_TRUE(pl->IsLocked());
  auto stored = raw_.Get(Full("volume/data/lock"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->rfind("{\"LockStatus\":1,\"KeyPath\":\"volume/data\",\"UpdateTime\":\"", 0), 0u) << *stored;

  ASSERT_FALSE(store_->KVUnlock(l));
  EXPECT_FALSE(pl->IsLocked());
  EXPECT_EQ(l.LockStatus, 0);

  ASSERT_FALSE(store_->KVLock(l));
  EXPECT_TRUE(pl->IsLocked());
  EXPECT_TRUE(l.Locked());
  ASSERT_FALSE(store_->KVUnlock(l));

  // the unlock moved the index: removing with this copy works
  DataLock stale = l;
  stale.DBIndex = l.DBIndex - 1;
  EXPECT_EQ(store_->KVRemoveLock(stale).message(), "delete object [volume/data lock] error");
  EXPECT_FALSE(store_->KVRemoveLock(l));
  EXPECT_FALSE(raw_.Get(Full("volume/data/lock")).has_value());
  // unlocking a removed record only releases the in-process lock
  EXPECT_FALSE(store_->KVUnlock(l));
}

TEST_F(LockTest, FailuresReleaseTheInProcessLock) {
  DataLock a = datastore::NewDataLock("volume/dup");
  ASSERT_FALSE(store_->KVLockNew(a));
  ASSERT_FALSE(store_->KVUnlock(a));

  DataLock b = datastore::NewDataLock("volume/dup");
  EXPECT_EQ(store_->KVLockNew(b).message(),
            "Failed to create value , key " + Full("volume/dup/lock") + " already exists");
  EXPECT_FALSE(datastore::getPathLock("volume/dup/lock")->IsLocked());

  DataLock c = datastore::NewDataLock("volume/none");
  EXPECT_EQ(store_->KVLock(c).message(), "key volume/none/lock not found");
  EXPECT_FALSE(datastore::getPathLock("volume/none/lock")->IsLocked());

  // a create-only write of a copy that has an index
  DataLock d = datastore::NewDataLock("volume/indexed");
  d.DBIndex = 7;
  auto err = store_->addObjectAtomic(&d);
  EXPECT_EQ(err.message().rfind("invalid KV Object, &datastore.DataLock{LockStatus:1, KeyPath:\"volume/indexed\", ", 0),
            0u)
      << err.message();
  EXPECT_TRUE(err.contains("DBIndex:0x7, DBExists:false}") || err.contains("DBIndex:7, DBExists:false}"))
      << err.message();

  // unlocking a lock whose record was never made: no error, lock released
  DataLock never = datastore::NewDataLock("volume/never");
  auto pl = datastore::getPathLockWithCreate("volume/never/lock");
  pl->Lock();
  EXPECT_FALSE(store_->KVUnlock(never));
  EXPECT_FALSE(pl->IsLocked());
}

TEST_F(LockTest, SecondTaskOfTheProcessWaitsInMemory) {
  DataLock l = datastore::NewDataLock("volume/shared");
  ASSERT_FALSE(store_->KVLockNew(l));
  std::atomic<bool> got{false};
  std::thread t([&] {
    DataLock mine = datastore::NewDataLock("volume/shared");
    mine.Unlock();
    ASSERT_FALSE(store_->KVLock(mine));
    got = true;
    // another task releases it
    std::thread([&] { EXPECT_FALSE(store_->KVUnlock(mine)); }).join();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // it waits on the in-process lock, well past the store's waiting rounds,
  // without taking the record by force
  EXPECT_FALSE(got);
  auto stored = raw_.Get(Full("volume/shared/lock"));
  ASSERT_TRUE(stored.has_value());
  ASSERT_FALSE(store_->KVUnlock(l));
  t.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(datastore::getPathLock("volume/shared/lock")->IsLocked());
}

TEST_F(LockTest, AnotherNodesLockIsAwaitedThenTakenByForce) {
  // another node holds the lock: its record is locked, our process has no
  // in-process lock for it
  auto other = dstest::NewStore(name_);
  ASSERT_NE(other, nullptr);
  DataLock theirs = datastore::NewDataLock("volume/remote");
  ASSERT_FALSE(other->PutObjectAtomic(&theirs));

  // they release it while we wait: we get it without force
  DataLock ours = datastore::NewDataLock("volume/remote");
  auto fut = std::async(std::launch::async, [&] { return store_->KVLock(ours); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  theirs.Unlock();
  ASSERT_FALSE(other->PutObjectAtomic(&theirs));
  ASSERT_FALSE(fut.get());
  EXPECT_TRUE(ours.Locked());
  // they now find the record changed under them
  DataLock late = theirs;
  late.Lock();
  EXPECT_EQ(other->KVUnlock(late).message(),
            "conflict to update " + Full("volume/remote/lock") + ", object has already been changed");
  ASSERT_FALSE(store_->KVUnlock(ours));

  // they hold it and never release: after the waiting rounds we take it by force
  ASSERT_FALSE(other->GetObject("volume/remote/lock", theirs));
  theirs.Lock();
  ASSERT_FALSE(other->PutObjectAtomic(&theirs));
  DataLock forced = datastore::NewDataLock("volume/remote");
  ASSERT_FALSE(store_->KVLock(forced));
  EXPECT_TRUE(forced.Locked());
  EXPECT_NE(dstest::LogFile::Text().find("lock volume/remote/lock timeout, lock by force"), std::string::npos);
  ASSERT_FALSE(store_->KVUnlock(forced));
  other->Close();
}

// Another node holds the lock; it lets go during the nth wait of ours. At the
// limit (the 120th wait) we still get the lock the ordinary way; one past it
// the 120th wait has already made us take it by force.
TEST_F(LockTest, TakenByForceAfterExactlyTheHundredTwentiethWait) {
  auto other = dstest::NewStore(name_);
  ASSERT_NE(other, nullptr);
  struct Case {
    const char* what;
    int released_during;
    bool forced;
  } cases[] = {
      {"released during the 120th wait", 120, false},
      {"released during a 121st wait, which never comes", 121, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataLock theirs = datastore::NewDataLock("volume/limit");
    ASSERT_FALSE(other->PutObjectDirect(&theirs));
    int waits = 0;
    auto opts = dstest::FastOptions();
    opts.lock_max_waits = datastore::StoreOptions{}.lock_max_waits;
    opts.lock_wait = [&](datastore::Duration) {
      if (++waits != c.released_during) return;
      DataLock released = theirs;
      released.Unlock();
      EXPECT_FALSE(other->PutObjectDirect(&released));
    };
    auto mine = dstest::NewStore(name_, opts);
    ASSERT_NE(mine, nullptr);
    std::size_t log_before = dstest::LogFile::Text().size();
    DataLock ours = datastore::NewDataLock("volume/limit");
    ASSERT_FALSE(mine->KVLock(ours));
    EXPECT_EQ(waits, 120);
    EXPECT_TRUE(ours.Locked());
    bool warned =
        dstest::LogFile::Text().find("lock volume/limit/lock timeout, lock by force", log_before) != std::string::npos;
    EXPECT_EQ(warned, c.forced);
    ASSERT_FALSE(mine->KVUnlock(ours));
    mine->Close();
  }
  other->Close();
}

// A record left locked by an earlier daemon of this node (killed while it
// held the lock), or by this process (its unlock failed to write), is taken
// at once. One left by another node, or in the older form that names no
// holder, is awaited for the waiting rounds (a short limit here) and then
// taken by force, as before.
TEST_F(LockTest, ALockLeftByAnEarlierDaemonOfThisNodeIsTakenAtOnce) {
  struct HolderReset {
    ~HolderReset() { datastore::SetLockHolderNode(""); }
  } reset;
  datastore::SetLockHolderNode("node-a");
  const std::string key = "daemon/message/node-b/lock";
  const std::string head = R"({"LockStatus":1,"KeyPath":"daemon/message/node-b","UpdateTime":")" +
                           datastore::FormatLockTime(std::chrono::system_clock::now()) + R"(","MaxTime":120,)";
  const std::string tail = R"("DBIndex":0,"DBExists":false})";
  const std::string earlier = "0badc0de0badc0de0badc0de0badc0de";
  const std::string self = datastore::LockProcessID();
  const std::string by_force = "lock " + key + " timeout, lock by force";
  struct Case {
    const char* what;
    std::string stored;  // the record as its holder left it
    bool at_once;
    std::string logged;  // how its taking is logged
  } cases[] = {
      {"an earlier daemon of this node", head + R"("HolderNode":"node-a","HolderProcess":")" + earlier + "\"," + tail,
       true, "lock " + key + " held by the ended process " + earlier + " of this node, taken over"},
      {"this process, after an unlock that failed to write",
       head + R"("HolderNode":"node-a","HolderProcess":")" + self + "\"," + tail, true,
       "lock " + key + " left locked by this process, taken over"},
      {"a daemon of another node", head + R"("HolderNode":"node-b","HolderProcess":")" + earlier + "\"," + tail, false,
       by_force},
      {"another node's process of the same id",
       head + R"("HolderNode":"node-b","HolderProcess":")" + self + "\"," + tail, false, by_force},
      {"an older daemon, naming no holder", head + tail, false, by_force},
  };
  const int kMaxWaits = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    raw_.Put(Full(key), c.stored);
    int waits = 0;
    auto opts = dstest::FastOptions();
    opts.lock_max_waits = kMaxWaits;
    opts.lock_wait = [&](datastore::Duration) { ++waits; };
    auto mine = dstest::NewStore(name_, opts);
    ASSERT_NE(mine, nullptr);
    std::size_t log_before = dstest::LogFile::Text().size();

    DataLock ours = datastore::NewDataLock("daemon/message/node-b");
    ASSERT_FALSE(mine->KVLock(ours));
    EXPECT_EQ(waits, c.at_once ? 0 : kMaxWaits);
    std::string log = dstest::LogFile::Text().substr(log_before);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find(by_force) != std::string::npos, !c.at_once) << log;
    // the record now names this process as its holder
    DataLock stored;
    ASSERT_FALSE(store_->GetObject(key, stored));
    EXPECT_TRUE(stored.Locked());
    EXPECT_EQ(stored.HolderNode, "node-a");
    EXPECT_EQ(stored.HolderProcess, datastore::LockProcessID());
    EXPECT_EQ(stored.Index(), ours.Index());

    // released, it names nobody
    ASSERT_FALSE(mine->KVUnlock(ours));
    auto raw = raw_.Get(Full(key));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->rfind(R"({"LockStatus":0,"KeyPath":"daemon/message/node-b",)", 0), 0u) << *raw;
    EXPECT_EQ(raw->find("Holder"), std::string::npos) << *raw;
    EXPECT_FALSE(datastore::getPathLock(key)->IsLocked());
    mine->Close();
  }

  // a lock record made locked names its holder too
  DataLock made = datastore::NewDataLock("volume/made");
  ASSERT_FALSE(store_->KVLockNew(made));
  DataLock stored;
  ASSERT_FALSE(store_->GetObject("volume/made/lock", stored));
  EXPECT_EQ(stored.HolderNode, "node-a");
  EXPECT_EQ(stored.HolderProcess, datastore::LockProcessID());
  ASSERT_FALSE(store_->KVUnlock(made));
}

TEST_F(LockTest, WriteConflictWhileTakingIsReturned) {
  DataLock l = datastore::NewDataLock("volume/race");
  l.Unlock();
  ASSERT_FALSE(store_->PutObjectAtomic(&l));
  // a competing writer changes the record between our read and our write:
  // simulate by a lock whose stored revision moves after every read
  auto other = dstest::NewStore(name_);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    DataLock w = datastore::NewDataLock("volume/race");
    w.Unlock();
    while (!done) {
      EXPECT_FALSE(other->PutObjectDirect(&w));
    }
  });
  int conflicts = 0;
  for (int i = 0; i < 50 && conflicts == 0; ++i) {
    DataLock mine = datastore::NewDataLock("volume/race");
    auto err = store_->KVLock(mine);
    if (err) {
      EXPECT_EQ(err.message(), "conflict to update " + Full("volume/race/lock") + ", object has already been changed");
      EXPECT_FALSE(datastore::getPathLock("volume/race/lock")->IsLocked());
      ++conflicts;
    } else {
      mine.Unlock();
      store_->KVUnlock(mine);
    }
  }
  done = true;
  writer.join();
  EXPECT_GT(conflicts, 0);
  EXPECT_NE(dstest::LogFile::Text().find("put data failed after get lock.err:conflict to update"), std::string::npos);
  other->Close();
}

}  // namespace
