// The parts of the cluster store that need no server: configuration checks,
// the lock record and its time layout, the in-process lock table.
#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "pkg/datastore/datastore.h"
#include "pkg/datastore/lock.h"
#include "pkg/datastore/sync.h"
#include "pkg/datastore/task_group.h"

namespace {

using datastore::DataLock;

// Each case breaks one thing in an otherwise valid configuration, so the message shows which check
// refused it. A missing config, name, type or endpoint list gives the "empty config" text. An
// empty version does not: it is refused like an unsupported one.
TEST(NewDatastore, RefusesIncompleteOrForeignConfigurations) {
  configs::DatastoreConfig ok;
  ok.Type = "etcd";
  ok.Version = "v3";
  ok.Endpoints = {"127.0.0.1:1"};
  struct Case {
    std::string what;
    bool null_config;
    std::string name;
    std::function<void(configs::DatastoreConfig&)> change;
    std::string want;
  } cases[] = {
      {"no configuration", true, "prod", nullptr, "data store has empty config"},
      {"empty name", false, "", nullptr, "data store has empty config"},
      {"empty type", false, "prod", [](auto& c) { c.Type = ""; }, "data store has empty config"},
      {"no endpoints", false, "prod", [](auto& c) { c.Endpoints.clear(); }, "data store has empty config"},
      {"other type", false, "prod", [](auto& c) { c.Type = "consul"; }, "creates a new instance of data store failed"},
      {"other version", false, "prod", [](auto& c) { c.Version = "v2"; },
       "creates a new instance of data store failed"},
      {"empty version", false, "prod", [](auto& c) { c.Version = ""; }, "creates a new instance of data store failed"},
      {"tls without files", false, "prod",
       [](auto& c) {
         // Only the CA file is set; the certificate and key stay empty, so TLS is incomplete and
         // creation must stop instead of connecting without it.
         c.TLSEnable = true;
         c.CAFile = "/x/ca.crt";
       },
       "[etcd]  tls is enabled but the ca file, cert file or key file is not configured, refusing to connect"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each round, so one case's change cannot reach the next.
    configs::DatastoreConfig cfg = ok;
    // The first two cases carry no change, and calling an empty std::function would throw. Their
    // fault lies in the null pointer or the empty name passed below.
    if (c.change) c.change(cfg);
    auto s = datastore::NewDatastore(c.null_config ? nullptr : &cfg, c.name, 0);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.err().message(), c.want) << c.what;
    EXPECT_TRUE(s.err().Is(core::ErrorKind::kInvalid)) << c.what;
  }
}

TEST(NewDatastore, SetsTheDefaultLockTime) {
  configs::DatastoreConfig cfg;
  cfg.Type = "etcd";
  cfg.Version = "x";  // fails after the lock time is set
  cfg.Endpoints = {"127.0.0.1:1"};
  // The lock time has a floor of 120: 30 and 0 are raised to 120, while 121 and 300 stay as given.
  // The first element spells out std::pair to give the braced ones their type.
  for (auto [timeout, want] : {std::pair{30, 120}, {300, 300}, {0, 120}, {121, 121}}) {
    // Cleared in each round, or the 120 left by an earlier case could satisfy the expectation of a
    // later one.
    datastore::SetDefaultLockTime(0);
    (void)datastore::NewDatastore(&cfg, "prod", timeout);
    EXPECT_EQ(datastore::DefaultLockTime(), want) << timeout;
  }
  // The default belongs to the whole process, so it is put back to 0 for the tests that follow.
  // New locks take their MaxTime from it.
  datastore::SetDefaultLockTime(0);
  EXPECT_EQ(datastore::NewDataLock("a").MaxTime, 0);
}

// 3 March 2026 at 14:05:09, local time.
std::chrono::system_clock::time_point March3rd(std::tm& tm) {
  // The caller's tm is filled as well as the time point returned, so a test can alter single
  // fields and convert again. Months count from 0, which makes March 2.
  tm = std::tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 3;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  // A negative value lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(LockTime, LayoutAndTimeout) {
  std::tm tm;
  auto t = March3rd(tm);
  // The hour stays in 24-hour form even though a PM marker follows it.
  EXPECT_EQ(datastore::FormatLockTime(t), "03/03/2026 14:05:09 PM");
  // Single-digit values show that hour, minute and second are padded with a zero.
  tm.tm_hour = 9;
  tm.tm_min = 7;
  tm.tm_sec = 1;
  t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(datastore::FormatLockTime(t), "03/03/2026 09:07:01 AM");

  auto now = std::chrono::system_clock::now();
  struct Case {
    std::string update;
    int max;
    bool want;
    bool err;
  } cases[] = {
      {"", 120, false, false},
      {datastore::FormatLockTime(now - std::chrono::seconds(121)), 120, true, false},
      {datastore::FormatLockTime(now - std::chrono::seconds(60)), 120, false, false},
      {datastore::FormatLockTime(now + std::chrono::seconds(3600)), 0, false, false},
      {"yesterday", 120, true, true},
      {"31/02/2026 10:00:00 AM", 120, true, true},
  };
  for (const auto& c : cases) {
    DataLock l;
    l.UpdateTime = c.update;
    l.MaxTime = c.max;
    auto got = l.IsTimeout();
    // An unreadable time yields both an error and the value true, so it counts as timed out;
    // "31/02/2026" has the right shape but is no real date. An empty time is neither an error nor
    // a timeout.
    EXPECT_EQ(got.value_or(false), c.want) << c.update;
    EXPECT_EQ(static_cast<bool>(got.err()), c.err) << c.update << " " << got.err().message();
  }
}

TEST(DataLockRecord, TimeoutAtTheLimitAndOnePast) {
  // a controlled clock: the lock stamped at t0, read at t0 plus a step
  std::tm tm;
  const auto t0 = March3rd(tm);
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The lock is still in time at exactly UpdateTime plus MaxTime. With MaxTime 120, a reading 120
  // s later is no timeout and one at 121 s is; with MaxTime 0, one second is enough.
  struct Case {
    int max;
    std::chrono::system_clock::duration after;
    bool want;
  } cases[] = {
      {120, seconds(0), false},
      {120, seconds(119), false},
      {120, seconds(120), false},          // exactly UpdateTime plus MaxTime
      {120, milliseconds(120999), false},  // read at one-second precision
      {120, seconds(121), true},
      {120, seconds(3600), true},
      {120, -seconds(1), false},
      {0, seconds(0), false},
      {0, seconds(1), true},
  };
  for (const auto& c : cases) {
    DataLock l;
    l.UpdateTime = datastore::FormatLockTime(t0);
    l.MaxTime = c.max;
    // The reading time is passed in, so the limit can be hit exactly. IsTimeout takes no time, so
    // its test keeps to stamps on either side of the limit.
    auto got = l.IsTimeoutAt(t0 + c.after);
    ASSERT_TRUE(got.ok()) << got.err().message();
    EXPECT_EQ(*got, c.want) << c.max << " " << std::chrono::duration_cast<milliseconds>(c.after).count();
  }
}

TEST(DataLockRecord, KeysValueAndStatus) {
  datastore::SetDefaultLockTime(300);
  DataLock l = datastore::NewDataLock("daemon/message/nodeA");
  EXPECT_EQ(l.MaxTime, 300);
  EXPECT_TRUE(l.Locked());
  EXPECT_EQ(l.Key(), (std::vector<std::string>{"daemon/message/nodeA", "lock"}));
  EXPECT_EQ(l.KeyPrefix(), (std::vector<std::string>{"daemon/message/nodeA"}));
  // False even for the lock's own full path.
  EXPECT_FALSE(l.MatchKey("daemon/message/nodeA/lock"));
  EXPECT_EQ(l.Index(), 0u);
  EXPECT_FALSE(l.Exists());
  l.Unlock();
  EXPECT_FALSE(l.Locked());
  l.SetTimeOut(5);
  l.UpdateTime = "03/03/2026 14:05:09 PM";
  // The whole text is compared because other daemons read this record. The empty holder fields are
  // left out of it, while GoString below prints them and shows the index in hexadecimal.
  EXPECT_EQ(l.Value(),
            "{\"LockStatus\":0,\"KeyPath\":\"daemon/message/nodeA\",\"UpdateTime\":\"03/03/2026 14:05:09 PM\","
            "\"MaxTime\":5,\"DBIndex\":0,\"DBExists\":false}");
  EXPECT_EQ(l.GoString(),
            "&datastore.DataLock{LockStatus:0, KeyPath:\"daemon/message/nodeA\", UpdateTime:\"03/03/2026 14:05:09 "
            "PM\", MaxTime:5, HolderNode:\"\", HolderProcess:\"\", DBIndex:0x0, DBExists:false}");
  EXPECT_EQ(l.TypeName(), "*datastore.DataLock");
  DataLock back;
  // SetValue returns an error, so false means success. The index 9 comes from the text itself.
  ASSERT_FALSE(back.SetValue("{\"LockStatus\":1,\"KeyPath\":\"k\",\"DBIndex\":9}"));
  EXPECT_EQ(back.LockStatus, 1);
  EXPECT_EQ(back.KeyPath, "k");
  EXPECT_EQ(back.DBIndex, 9u);
  // SetIndex also marks the record as existing; the text decoded above said nothing of DBExists.
  back.SetIndex(12);
  EXPECT_EQ(back.Index(), 12u);
  EXPECT_TRUE(back.Exists());
  datastore::SetDefaultLockTime(0);
}

// The lock record of an older daemon, as it reads a record of ours.
struct OlderLockRecord {
  int LockStatus = 0;
  std::string KeyPath;
  std::string UpdateTime;
  int MaxTime = 0;
  uint64_t DBIndex = 0;
  bool DBExists = false;
  // Registered under the same type name as the current record but without the holder fields, so
  // decoding has to skip names it does not know.
  QUARN_RECORD(OlderLockRecord, "datastore.DataLock", QUARN_FIELD(LockStatus, "LockStatus"),
               QUARN_FIELD(KeyPath, "KeyPath"), QUARN_FIELD(UpdateTime, "UpdateTime"), QUARN_FIELD(MaxTime, "MaxTime"),
               QUARN_FIELD(DBIndex, "DBIndex"), QUARN_FIELD(DBExists, "DBExists"));
};

// Resets the process's holder node when a test ends.
struct HolderNodeReset {
  // A destructor runs even when a failed ASSERT leaves the test early, so the node name cannot
  // leak into later tests.
  ~HolderNodeReset() { datastore::SetLockHolderNode(""); }
};

TEST(DataLockRecord, ALockedRecordNamesItsHolderWhenThisProcessNamesANode) {
  HolderNodeReset reset;
  datastore::SetDefaultLockTime(120);
  const std::string& self = datastore::LockProcessID();
  EXPECT_EQ(self.size(), 32u);
  EXPECT_EQ(self.find_first_not_of("0123456789abcdef"), std::string::npos) << self;
  EXPECT_EQ(datastore::LockProcessID(), self);  // one id for the life of the process

  // a process that names no node (the tool, a test) writes the older form
  DataLock plain = datastore::NewDataLock("volume/v");
  EXPECT_EQ(plain.HolderNode, "");
  EXPECT_EQ(plain.HolderProcess, "");
  EXPECT_EQ(plain.Value().find("Holder"), std::string::npos) << plain.Value();

  // The holder is filled in when a lock is made or locked, so the name must be set before the next
  // NewDataLock.
  datastore::SetLockHolderNode("node-a");
  DataLock l = datastore::NewDataLock("volume/v");
  EXPECT_EQ(l.HolderNode, "node-a");
  EXPECT_EQ(l.HolderProcess, self);
  // A fixed stamp lets the whole text be compared.
  l.UpdateTime = "03/03/2026 14:05:09 PM";
  const std::string value = l.Value();
  EXPECT_EQ(value,
            "{\"LockStatus\":1,\"KeyPath\":\"volume/v\",\"UpdateTime\":\"03/03/2026 14:05:09 PM\","
            "\"MaxTime\":120,\"HolderNode\":\"node-a\",\"HolderProcess\":\"" +
                self + "\",\"DBIndex\":0,\"DBExists\":false}");
  // an older reader ignores the holder and reads the rest as before
  OlderLockRecord older;
  ASSERT_FALSE(core::json::Unmarshal(value, older));
  EXPECT_EQ(older.LockStatus, 1);
  EXPECT_EQ(older.KeyPath, "volume/v");
  EXPECT_EQ(older.UpdateTime, "03/03/2026 14:05:09 PM");
  EXPECT_EQ(older.MaxTime, 120);
  // we read it back whole
  DataLock back;
  ASSERT_FALSE(back.SetValue(value));
  EXPECT_EQ(back.HolderNode, "node-a");
  EXPECT_EQ(back.HolderProcess, self);

  // unlocked, the record names nobody and has the older form again
  l.Unlock();
  EXPECT_EQ(l.Value(),
            "{\"LockStatus\":0,\"KeyPath\":\"volume/v\",\"UpdateTime\":\"03/03/2026 14:05:09 PM\","
            "\"MaxTime\":120,\"DBIndex\":0,\"DBExists\":false}");
  // Unlock cleared the holder; locking again must name this process anew.
  l.Lock();
  EXPECT_EQ(l.HolderNode, "node-a");
  EXPECT_EQ(l.HolderProcess, self);
  datastore::SetDefaultLockTime(0);
}

// A holder counts as ended only if the record is locked, this process names a node, the node names
// match exactly, and the process id is present and differs from ours. Node-a with process 0123abcd
// qualifies; the same record with status 0 does not.
TEST(DataLockRecord, OnlyAnEarlierProcessOfThisNodeCountsAsEnded) {
  HolderNodeReset reset;
  const std::string self = datastore::LockProcessID();
  struct Case {
    const char* what;
    std::string this_node;  // the node this process names
    std::string holder_node;
    std::string holder_process;
    bool ended;
    int status = 1;
  } cases[] = {
      {"an earlier process of this node", "node-a", "node-a", "0123abcd", true},
      {"an earlier process of this node, unlocked", "node-a", "node-a", "0123abcd", false, 0},
      {"this very process", "node-a", "node-a", self, false},
      {"a process of another node", "node-a", "node-b", "0123abcd", false},
      {"another node, under an id equal to ours", "node-a", "node-b", self, false},
      {"no holder (an older record)", "node-a", "", "", false},
      {"a node without a process", "node-a", "node-a", "", false},
      {"a process that names no node", "", "node-a", "0123abcd", false},
      {"a process that names no node, no holder", "", "", "", false},
      {"a node name differing in case only", "node-a", "Node-A", "0123abcd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    datastore::SetLockHolderNode(c.this_node);
    DataLock l;
    l.LockStatus = c.status;
    l.KeyPath = "daemon/message/node-b";
    l.HolderNode = c.holder_node;
    l.HolderProcess = c.holder_process;
    EXPECT_EQ(l.HeldByEndedProcessOfThisNode(), c.ended);
  }
}

TEST(PathLockTable, SweepRemovesOnlyIdleFreeEntries) {
  // The table is shared by the whole process; entries left by other tests would upset the count of
  // 3 below.
  datastore::ResetLockTableForTest();
  auto now = std::chrono::system_clock::now();
  int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto old_free = datastore::getPathLockWithCreate("a/lock");
  // 650 s idle is swept and 590 s is kept, so the limit lies between the two.
  old_free->set_time(now_s - 650);
  auto young = datastore::getPathLockWithCreate("b/lock");
  young->set_time(now_s - 590);
  auto old_held = datastore::getPathLockWithCreate("c/lock");
  old_held->Lock();
  // Set after locking, so the age stands whatever Lock does to the time. Being held must protect
  // the entry however old it is.
  old_held->set_time(now_s - 5000);
  EXPECT_EQ(datastore::PathLockTableSize(), 3u);
  datastore::doPathLockCollect(now);
  // getPathLock does not create an entry, so null shows it was removed, even though this test
  // still holds a pointer to the lock.
  EXPECT_EQ(datastore::getPathLock("a/lock"), nullptr);
  EXPECT_NE(datastore::getPathLock("b/lock"), nullptr);
  EXPECT_NE(datastore::getPathLock("c/lock"), nullptr);
  old_held->Unlock();
  datastore::ResetLockTableForTest();
}

TEST(PathLockTable, ALockReleasedByAnotherThread) {
  datastore::ResetLockTableForTest();
  auto pl = datastore::getPathLockWithCreate("x/lock");
  // One path must give one lock object, or two tasks could each hold "their" lock on the same
  // path.
  EXPECT_EQ(datastore::getPathLockWithCreate("x/lock"), pl);
  pl->Lock();
  EXPECT_TRUE(pl->IsLocked());
  // A std::mutex must be unlocked by the thread that locked it; this lock may be released by
  // another, as tasks hand locks on.
  std::thread([&] { pl->Unlock(); }).join();
  EXPECT_FALSE(pl->IsLocked());
  // Would hang here if the other thread's release had been lost.
  pl->Lock();
  pl->Unlock();
  datastore::ResetLockTableForTest();
}

TEST(PathLockTable, SweepTaskRunsAndStops) {
  datastore::ResetLockTableForTest();
  auto e = datastore::getPathLockWithCreate("gone/lock");
  // Time 0 is the epoch, far past the idle limit, so the first sweep can take the entry.
  e->set_time(0);
  e.reset();
  datastore::StartLockTableSweep(std::chrono::milliseconds(10));
  datastore::StartLockTableSweep(std::chrono::milliseconds(10));  // a second start does nothing
  // Polls for up to about 5 s (500 rounds of 10 ms) and stops as soon as the table is empty.
  for (int i = 0; i < 500 && datastore::PathLockTableSize() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(datastore::PathLockTableSize(), 0u);
  // Must come before Init: a start while a sweep is running does nothing.
  datastore::StopLockTableSweep();
  datastore::Init();  // the package start runs it at its own interval
  datastore::ResetLockTableForTest();
}

TEST(Chan, UnbufferedHandOverCloseAndAbort) {
  datastore::Chan<int> ch;
  // With no buffer, Send waits for a receiver, so it needs a thread of its own.
  std::thread sender([&] { EXPECT_TRUE(ch.Send(7)); });
  auto v = ch.Recv();
  sender.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 7);

  auto stop = datastore::NewStopSignal();
  std::thread aborted([&] { EXPECT_FALSE(ch.Send(8, {stop})); });
  // Gives the sender time to block, so the signal interrupts a send already waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop->Fire();
  aborted.join();
  // The aborted 8 must not be left for a later receiver, and an abort does not close the channel.
  auto [none, closed] = ch.RecvFor(std::chrono::milliseconds(10));
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(closed);

  ch.Close();
  EXPECT_FALSE(ch.Recv().has_value());
  EXPECT_FALSE(ch.Send(9));
}

// The store's tasks: JoinAll returns only when every task has ended, those
// that tasks spawned meanwhile included; a group that ends joins its tasks.
TEST(TaskGroup, JoinAllWaitsForEveryTaskAndTheTasksTheySpawn) {
  datastore::TaskGroup group;
  std::atomic<int> ended{0};
  // Holds the first three tasks back, so the count is still 0 when it is checked before Fire.
  auto gate = datastore::NewStopSignal();
  for (int i = 0; i < 3; ++i) {
    group.Spawn([&] {
      // The limit keeps a lost signal from hanging the test forever.
      gate->WaitFor(std::chrono::seconds(30));
      group.Spawn([&] {
        // The delay makes the inner task outlast the one that spawned it, so a JoinAll that waited
        // only for the first three would return too early.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++ended;
      });
      ++ended;
    });
  }
  EXPECT_EQ(ended.load(), 0);
  gate->Fire();
  group.JoinAll();
  // Three outer tasks and the three they spawned.
  EXPECT_EQ(ended.load(), 6);
  {
    datastore::TaskGroup again;
    // No JoinAll here: the group's destructor at the end of the block must wait for all 100, which
    // brings the count from 6 to 106.
    for (int i = 0; i < 100; ++i) again.Spawn([&] { ++ended; });
  }
  EXPECT_EQ(ended.load(), 106);
}

}  // namespace
