// The cluster store across a restart of etcd on the same ports.
#include <gtest/gtest.h>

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

  // calls wait for the server until their deadline
  TestRecord during;
  auto err = store->GetObject(r.RelKey(), during);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("[etcd]  ", 0), 0u) << err.message();
  EXPECT_TRUE(err.contains("context deadline exceeded")) << err.message();
  EXPECT_TRUE(err.Is(core::ErrorKind::kUnavailable));
  EXPECT_TRUE(store->Exist(r.RelKey()).err().Is(core::ErrorKind::kUnavailable));
  // the health check finds no server and keeps trying
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(store->Ping());

  ASSERT_FALSE(server.Restart());
  // the data survived and the store answers again
  TestRecord after;
  EXPECT_TRUE(
      dstest::Eventually([&] { return !store->GetObject(r.RelKey(), after); }, std::chrono::milliseconds(60000)));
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
// the record stays.
TEST(Reconnect, LeasedRecordOutlivesAnOutageLongerThanItsLease) {
  auto [store, key] = StoreWithALeasedRecord("leaseoutage", dstest::FastOptions());
  ASSERT_NE(store, nullptr);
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
  // the store goes: the keep-alive ends and the record with it
  store->Close();
  EXPECT_TRUE(dstest::Eventually([&] { return !raw.Get(key).has_value(); }));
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
