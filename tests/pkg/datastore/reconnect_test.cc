// The cluster store across a restart of etcd on the same ports.
#include <gtest/gtest.h>

#include <functional>

#include "test_support.h"

using dstest::TestRecord;

namespace {

auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());
auto* const g_log = ::testing::AddGlobalTestEnvironment(new dstest::LogEnvironment());

TEST(Reconnect, StoreWorksAgainAfterEtcdRestarts) {
  auto opts = dstest::FastOptions();
  opts.health_interval = std::chrono::milliseconds(200);
  // a ping that a busy etcd still answers in time, so that no health cycle
  // replaces the client while etcd is up
  opts.ping_timeout = std::chrono::seconds(2);
  opts.dial_timeout = std::chrono::milliseconds(500);
  opts.call_timeout = std::chrono::seconds(2);
  auto store = dstest::NewStore(etcdtest::UniqueName("reconnect"), opts);
  ASSERT_NE(store, nullptr);

  TestRecord r("nodeA", "gold", "before");
  core::Error put = store->PutObjectAtomic(&r);
  ASSERT_FALSE(put) << put.message();
  auto ch = store->Watch(r, datastore::NewStopSignal());
  ASSERT_TRUE(ch.ok()) << ch.err().message();

  auto& server = etcdtest::EtcdEnvironment::server();
  ASSERT_FALSE(server.Stop());

  // the watch ends with its stream
  auto [got, closed] = (*ch)->RecvFor(std::chrono::seconds(15));
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(closed);

  // the health check finds no server; calls then fail with its cause
  ASSERT_TRUE(dstest::Eventually([&] { return !store->Health().up; }));
  const datastore::StoreHealth down = store->Health();
  TestRecord during;
  auto err = store->GetObject(r.RelKey(), during);
  EXPECT_EQ(err.message(), "[etcd]  " + down.cause.message());
  EXPECT_TRUE(err.Is(core::ErrorKind::kUnavailable));
  EXPECT_TRUE(store->Exist(r.RelKey()).err().Is(core::ErrorKind::kUnavailable));
  EXPECT_FALSE(store->Ping());

  ASSERT_FALSE(server.Restart());
  // the data survived and the store answers again
  TestRecord after;
  EXPECT_TRUE(
      dstest::Eventually([&] { return !store->GetObject(r.RelKey(), after); }, std::chrono::milliseconds(60000)));
  EXPECT_TRUE(store->Health().up);
  EXPECT_EQ(store->Health().recoveries, down.recoveries + 1);
  EXPECT_EQ(after.Data, "before");
  after.Data = "after";
  EXPECT_FALSE(store->PutObjectAtomic(&after));

  // a new watch works
  auto ch2 = store->Watch(after, datastore::NewStopSignal());
  ASSERT_TRUE(ch2.ok()) << ch2.err().message();
  after.Data = "watched";
  ASSERT_FALSE(store->PutObjectAtomic(&after));
  auto [next, closed2] = (*ch2)->RecvFor(std::chrono::seconds(15));
  ASSERT_TRUE(next.has_value()) << "closed=" << closed2;
  EXPECT_EQ(dynamic_cast<TestRecord*>(next->get())->Data, "watched");
  store->Close();
}

// etcd stops under a store with the call deadline of production (60 s): a
// call that waits for a connection ends when the health check finds etcd
// down, the calls after it are not sent, a cluster lock fails without
// keeping its in-process lock; once etcd is back the same client serves
// again (its lease keep-alives and watches go on) and the lock is taken.
TEST(Reconnect, CallsFailWithinSecondsWhileEtcdIsDownAndWorkOnceItIsBack) {
  auto opts = dstest::FastOptions();
  opts.call_timeout = std::chrono::seconds(60);
  opts.ping_timeout = std::chrono::seconds(20);
  auto store = dstest::NewStore(etcdtest::UniqueName("outage"), opts);
  ASSERT_NE(store, nullptr);
  TestRecord r("nodeA", "gold", "before");
  ASSERT_FALSE(store->PutObjectAtomic(&r));
  datastore::DataLock lock = datastore::NewDataLock("volume/outage");
  ASSERT_FALSE(store->KVLockNew(lock));
  ASSERT_FALSE(store->KVUnlock(lock));
  const std::string client = store->CurrentClientIdentity();

  auto& server = etcdtest::EtcdEnvironment::server();
  ASSERT_FALSE(server.Stop());
  auto stopped = std::chrono::steady_clock::now();
  TestRecord during;
  core::Error first = store->GetObject(r.RelKey(), during);
  // It fails on the broken connection, or waits for a new one until the
  // health check (which looks at the connections every half second and
  // gives a refused one two seconds to come back) finds etcd down: far
  // inside the 60 s deadline either way.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
  EXPECT_TRUE(first.Is(core::ErrorKind::kUnavailable)) << first.message();
  ASSERT_TRUE(dstest::Eventually([&] { return !store->Health().up; }, std::chrono::milliseconds(10000)));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
  const std::string want = "[etcd]  " + store->Health().cause.message();

  struct Call {
    const char* what;
    std::function<core::Error()> run;
    std::string text;
  } calls[] = {
      {"read", [&] { return store->GetObject(r.RelKey(), during); }, want},
      {"existence", [&] { return store->Exist(r.RelKey()).err(); }, want},
      {"write",
       [&] {
         TestRecord w("nodeA", "during", "x");
         return store->PutObjectAtomic(&w);
       },
       want},
      {"leased write",
       [&] {
         TestRecord w("nodeA", "leased", "x");
         return store->PutObjectWithLease(&w, 5);
       },
       want},
      {"listing", [&] { return store->List("cluster/nodeA", TestRecord()).err(); }, want},
      {"delete", [&] { return store->DeleteKey("cluster/nodeA/none"); }, want},
      {"lock", [&] { return store->KVLock(lock); }, want},
      {"watch", [&] { return store->Watch(r, datastore::NewStopSignal()).err(); },
       "[etcd]  client.Get error: " + store->Health().cause.message()},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    auto start = std::chrono::steady_clock::now();
    core::Error err = c.run();
    // not sent: no wait for a connection at all
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(err.message(), c.text);
    EXPECT_TRUE(err.Is(core::ErrorKind::kUnavailable));
  }
  // the failed lock left its in-process lock free
  auto pl = datastore::getPathLock(lock.LockKey());
  ASSERT_NE(pl, nullptr);
  EXPECT_FALSE(pl->IsLocked());

  ASSERT_FALSE(server.Restart());
  ASSERT_TRUE(dstest::Eventually([&] { return store->Health().up; }));
  TestRecord after;
  ASSERT_FALSE(store->GetObject(r.RelKey(), after));
  EXPECT_EQ(after.Data, "before");
  EXPECT_EQ(store->CurrentClientIdentity(), client);
  EXPECT_FALSE(store->KVLock(lock));
  EXPECT_FALSE(store->KVUnlock(lock));
  store->Close();
}

// A store under a name of its own that keeps one record on a lease of 3
// seconds; store is null when that could not be made.
struct LeasedRecord {
  std::shared_ptr<datastore::EtcdV3Storage> store;
  std::string key;  // the record's full key
};

LeasedRecord StoreWithALeasedRecord(const std::string& tag, const datastore::StoreOptions& opts) {
  auto store = dstest::NewStore(etcdtest::UniqueName(tag), opts);
  if (store == nullptr) return {};
  TestRecord r("nodeA", "leased", "x");
  core::Error err = store->PutObjectWithLease(&r, 3);
  EXPECT_FALSE(err) << err.message();
  if (err) return {};
  return LeasedRecord{store, store->Key({r.RelKey()})};
}

// etcd is away longer than the lease's time to live and comes back with its
// data: the lease is still etcd's, so the keep-alive takes it up again and
// the record stays. The store keeps its client, also when the outage is
// longer than the health check lets a client go without a ready connection
// (it then tries a new client, and keeps its own once that connects again).
TEST(Reconnect, LeasedRecordOutlivesAnOutageLongerThanItsLease) {
  struct Case {
    const char* what;
    std::chrono::milliseconds health_interval;
  } cases[] = {
      {"production health interval", std::chrono::seconds(10)},
      {"new clients tried during the outage", std::chrono::milliseconds(500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opts = dstest::FastOptions();
    opts.health_interval = c.health_interval;
    auto [store, key] = StoreWithALeasedRecord("leaseoutage", opts);
    ASSERT_NE(store, nullptr);
    const std::string client = store->CurrentClientIdentity();
    std::size_t log_before = dstest::LogFile::Text().size();

    auto& server = etcdtest::EtcdEnvironment::server();
    ASSERT_FALSE(server.Stop());
    std::this_thread::sleep_for(std::chrono::seconds(6));
    ASSERT_FALSE(server.Restart());

    // well past two more lease times after etcd is back, the record is there
    dstest::Raw raw;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_TRUE(raw.Get(key).has_value()) << key;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(dstest::LogFile::Text().find("[etcd]  revoke lease", log_before), std::string::npos);
    EXPECT_TRUE(store->Health().up);
    EXPECT_EQ(store->CurrentClientIdentity(), client);
    // the store goes: the keep-alive ends and the record with it
    store->Close();
    EXPECT_TRUE(dstest::Eventually([&] { return !raw.Get(key).has_value(); }));
  }
}

// The store is closed while etcd is away: the revoke of its lease gives up
// after the lease's time to live (not the longer call time-out), and the
// record goes when the lease runs out once etcd is back.
TEST(Reconnect, CloseWhileEtcdIsAwayWaitsForTheRevokeNoLongerThanTheLease) {
  auto opts = dstest::FastOptions();
  opts.call_timeout = std::chrono::seconds(60);
  auto [store, key] = StoreWithALeasedRecord("closeaway", opts);
  ASSERT_NE(store, nullptr);
  std::size_t log_before = dstest::LogFile::Text().size();

  auto& server = etcdtest::EtcdEnvironment::server();
  ASSERT_FALSE(server.Stop());
  auto start = std::chrono::steady_clock::now();
  store->Close();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_NE(dstest::LogFile::Text().find("[etcd]  revoke lease", log_before), std::string::npos);

  ASSERT_FALSE(server.Restart());
  dstest::Raw raw;
  EXPECT_TRUE(dstest::Eventually([&] { return !raw.Get(key).has_value(); }, std::chrono::milliseconds(60000)));
}

}  // namespace
