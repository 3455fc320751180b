// The cluster store with several endpoints against a real three-member etcd
// cluster: every endpoint form reaches the member that answers, and the store
// moves to another member when the one in use stops.
#include <gtest/gtest.h>

#include "test_support.h"

using dstest::TestRecord;

namespace {

auto* const g_etcd =
    ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment(etcdtest::ServerOptions{.members = 3}));
auto* const g_log = ::testing::AddGlobalTestEnvironment(new dstest::LogEnvironment());

etcdtest::EtcdServer& Cluster() { return etcdtest::EtcdEnvironment::server(); }

std::shared_ptr<datastore::EtcdV3Storage> StoreOn(const std::vector<std::string>& endpoints, const std::string& name) {
  auto cfg = dstest::PlainConfig();
  cfg.Endpoints = endpoints;
  auto s = datastore::NewDatastoreWithOptions(&cfg, name, 0, dstest::FastOptions());
  EXPECT_TRUE(s.ok()) << s.err().message();
  if (!s.ok()) return nullptr;
  return std::dynamic_pointer_cast<datastore::EtcdV3Storage>(*s);
}

TEST(Endpoints, EveryFormReachesTheMemberThatAnswers) {
  const int dead = dstest::DeadPort();
  const std::string port1 = std::to_string(Cluster().client_port(1));
  struct Case {
    const char* what;
    std::vector<std::string> endpoints;
  } cases[] = {
      {"a dead host name first", {"localhost:" + std::to_string(dead), Cluster().endpoint(1)}},
      {"URLs with a dead host name first",
       {"http://localhost:" + std::to_string(dead), "http://" + Cluster().endpoint(1) + "/"}},
      {"a dead IPv6 literal, then a host name", {"[::1]:" + std::to_string(dead), "localhost:" + port1}},
      {"mixed",
       {"http://[::1]:" + std::to_string(dead), "127.0.0.1:" + std::to_string(dead), "http://localhost:" + port1}},
      {"a single host name", {"localhost:" + port1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = StoreOn(c.endpoints, etcdtest::UniqueName("forms"));
    ASSERT_NE(store, nullptr);
    TestRecord r("nodeA", "forms", c.what);
    ASSERT_FALSE(store->PutObjectAtomic(&r));
    TestRecord back;
    ASSERT_FALSE(store->GetObject(r.RelKey(), back));
    EXPECT_EQ(back.Data, c.what);
    EXPECT_EQ(store->Snap().client->CurrentEndpoint(), c.endpoints.back());
    store->Close();
  }
  // nothing answers: the dial gives up
  datastore::ClientSettings s;
  s.endpoints = {"localhost:" + std::to_string(dead), "[::1]:" + std::to_string(dead)};
  auto none = datastore::CreateEtcdClient(s, std::chrono::milliseconds(500));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err().message(), "[etcd]  context deadline exceeded");
}

// The member behind an endpoint of the list (endpoints[i + 1] is member i).
int MemberOf(const std::vector<std::string>& endpoints, const std::string& endpoint) {
  for (std::size_t i = 1; i < endpoints.size(); ++i) {
    if (endpoints[i] == endpoint) return static_cast<int>(i) - 1;
  }
  return -1;
}

TEST(Endpoints, MovesToAnotherMemberWhenTheOneInUseStops) {
  const int dead = dstest::DeadPort();
  std::vector<std::string> endpoints = {"localhost:" + std::to_string(dead)};
  for (int i = 0; i < Cluster().members(); ++i) {
    endpoints.push_back("localhost:" + std::to_string(Cluster().client_port(i)));
  }
  auto store = StoreOn(endpoints, etcdtest::UniqueName("failover"));
  ASSERT_NE(store, nullptr);
  // on whichever live member was ready first
  int first = MemberOf(endpoints, store->Snap().client->CurrentEndpoint());
  ASSERT_GE(first, 0) << store->Snap().client->CurrentEndpoint();
  TestRecord r("nodeA", "failover", "before");
  ASSERT_FALSE(store->PutObjectAtomic(&r));

  ASSERT_FALSE(Cluster().StopMember(first));
  // a call that raced with the stop may fail; the store is on another member
  // at once, with the same client
  std::string id = store->CurrentClientIdentity();
  TestRecord back;
  ASSERT_TRUE(dstest::Eventually([&] { return !store->GetObject(r.RelKey(), back); }, std::chrono::milliseconds(3000)));
  EXPECT_EQ(back.Data, "before");
  int second = MemberOf(endpoints, store->Snap().client->CurrentEndpoint());
  EXPECT_GE(second, 0) << store->Snap().client->CurrentEndpoint();
  EXPECT_NE(second, first);
  back.Data = "after";
  EXPECT_FALSE(store->PutObjectAtomic(&back));
  EXPECT_EQ(store->CurrentClientIdentity(), id);
  EXPECT_TRUE(store->Ping());

  // and on to another one when that one stops as well (the first is back)
  ASSERT_FALSE(Cluster().RestartMember(first));
  ASSERT_GE(second, 0);
  ASSERT_FALSE(Cluster().StopMember(second));
  TestRecord again;
  ASSERT_TRUE(
      dstest::Eventually([&] { return !store->GetObject(r.RelKey(), again); }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(again.Data, "after");
  int third = MemberOf(endpoints, store->Snap().client->CurrentEndpoint());
  EXPECT_GE(third, 0) << store->Snap().client->CurrentEndpoint();
  EXPECT_NE(third, second);
  EXPECT_EQ(store->CurrentClientIdentity(), id);
  ASSERT_FALSE(Cluster().RestartMember(second));
  store->Close();
}

}  // namespace
