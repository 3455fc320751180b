// The daemon's engine routes in-process: the router over the management
// operations on the real etcd with a recording "vg" pool driver. Each answer
// is the handler's record, or its error text unchanged with a status of the
// error's kind.
#include "cmd/quarn/engine_routes.h"

#include <gtest/gtest.h>

#include "cmd/quarn/router.h"
#include "etcd_server.h"
#include "manager/manager_test_support.h"
#include "pkg/client/client.h"
#include "pkg/clustermanager/nodes/node_record.h"
#include "pkg/datastore/lock.h"

namespace {

// Drives the routes without a socket: each request goes straight into Router::Dispatch, and the
// engine getter hands the handlers the fixture's manager. Tests that need another manager, or
// none, build their own Services and Router and reuse only who_ and the fixture's stores.
class EngineRoutesTest : public mgrtest::PoolRequestFixture {
 protected:
  void SetUp() override {
    PoolRequestFixture::SetUp();
    // The getter captures this and reads mgr_ when it is called, so it gives the manager the
    // fixture holds at that moment.
    quarnd::Services services{"nodeA", "hostA", [this]() -> core::Result<manager::ManagerPtr> { return mgr_; }};
    router_ = std::make_unique<quarnd::Router>(quarnd::BuildRoutes(services));
  }
  // Takes the path below /v1, so "/resource/list" is dispatched as "/v1/resource/list".
  quarnd::Reply Call(const char* method, const std::string& path, const std::string& body) {
    return router_->Dispatch(method, "/v1" + path, who_, body);
  }

  std::unique_ptr<quarnd::Router> router_;
  auth::Tenant who_{"mirot", ""};
};

// The steps form one story on shared state and depend on their order: gold is created, extended,
// reduced and deleted, with the refusals placed where the state makes them meaningful. The second
// create gives 409 only because the first one succeeded, and the second delete gives 404 only
// because the first one removed the pool.
TEST_F(EngineRoutesTest, PoolRoutes) {
  struct Step {
    const char* method;
    const char* path;
    std::string body;
    int status;
    // The exact body expected. Empty means an empty body for a 200, but for an error only that
    // some text is there.
    std::string answer;
  };
  // An unknown pool shows which source was asked: with localnode true the inspect of lead answers
  // "pool not exist", with false it names the missing store key cluster/nodeA/lead/value.
  std::vector<Step> steps = {
      {"POST", "/resource/create", R"({"poolname":"gold","opts":{"nodename":"nodeA","devices":"/dev/a"}})", 200, ""},
      {"POST", "/resource/create", R"({"poolname":"gold","opts":{"nodename":"nodeA"}})", 409, "pool already exist"},
      {"POST", "/resource/create", R"({"poolname":"tin","opts":{"nodename":"nodeB"}})", 400,
       "create pool(tin) failed: node nodeB is not this node (nodeA); only a reduce is forwarded to another node"},
      {"POST", "/resource/extend", R"({"poolname":"gold","opts":{"size":"1g"}})", 200, ""},
      {"POST", "/resource/extend", R"({"poolname":"gold","opts":{}})", 400,
       "extend pool(gold) failed: missing size or devices option"},
      {"POST", "/resource/reduce", R"({"poolname":"gold","opts":{"nodename":"nodeA","size":"512m"}})", 200, ""},
      {"POST", "/resource/reduce", R"({"poolname":"lead","opts":{"size":"1g"}})", 404, "pool not exist"},
      {"GET", "/resource/list", R"({"nodename":"","localnode":true})", 200,
       R"({"ResourcePools":{"nodeA":[{"resourcePoolName":"gold"}]}})"},
      {"GET", "/resource/list", R"({"nodename":"nodeA","localnode":false})", 200,
       R"({"ResourcePools":{"nodeA":[{"resourcePoolName":"gold"}]}})"},
      {"GET", "/resource/inspect", R"({"poolname":"gold","nodename":"nodeA","localnode":true})", 200,
       R"({"resourcePoolName":"gold","nodename":"nodeA","drivername":"vg","private":null})"},
      {"GET", "/resource/inspect", R"({"poolname":"lead","nodename":"nodeA","localnode":false})", 404,
       "key cluster/nodeA/lead/value not found"},
      {"GET", "/resource/inspect", R"({"poolname":"lead","localnode":true})", 404, "pool not exist"},
      // names that are not one key element
      {"GET", "/resource/inspect", R"({"poolname":"..","nodename":"nodeA","localnode":false})", 400,
       R"(invalid pool name "..")"},
      {"GET", "/resource/inspect", R"({"poolname":"gold","nodename":"x/../nodeA","localnode":false})", 400,
       R"(invalid node name "x/../nodeA")"},
      {"GET", "/resource/inspect", R"({"poolname":"","nodename":"nodeA","localnode":true})", 400,
       "pool name must not be empty"},
      {"GET", "/resource/inspect", R"({"poolname":"gold","nodename":"","localnode":false})", 400,
       "pool gold: the node name is empty"},
      // a pool works on its own volume group only
      {"POST", "/resource/reduce", R"({"poolname":"gold","opts":{"size":"10m","vgname":"other"}})", 400,
       "reduce pool(gold) failed: option vgname(other) names another volume group"},
      {"POST", "/resource/delete", R"({"poolname":"gold","opts":{"vgname":"other"}})", 400,
       "delete pool(gold) failed: option vgname(other) names another volume group"},
      // a reduce for a node that the node list does not have
      {"POST", "/resource/reduce", R"({"poolname":"gold","opts":{"nodename":"nodeZ","size":"1g"}})", 404,
       "node nodeZ not exist"},
      {"POST", "/resource/delete", R"({"poolname":"gold","opts":null})", 200, ""},
      {"POST", "/resource/delete", R"({"poolname":"gold"})", 404, "pool not exist"},
      {"GET", "/resource/list", R"({"localnode":true})", 200, R"({"ResourcePools":{}})"},
      {"POST", "/resource/create", R"({"poolname":5})", 400, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.path + " " + s.body);
    quarnd::Reply r = Call(s.method, s.path, s.body);
    EXPECT_EQ(r.status, s.status);
    // A 200 is compared even when the expected body is empty, so a success that starts to return
    // text is noticed. The malformed create at the end leaves its answer empty and is held only to
    // status 400 and a non-empty body.
    if (!s.answer.empty() || s.status == 200) {
      EXPECT_EQ(r.body, s.answer);
    }
    if (s.status != 200) {
      EXPECT_FALSE(r.body.empty());
    }
  }
  // One driver call for each successful change and none for the refused requests, which shows that
  // they were turned away before they reached the driver.
  EXPECT_EQ(driver_->Ops(), (std::vector<std::string>{"create", "extend", "reduce", "delete"}));
  // Index 2 is the reduce. The request said "512m" and gave no vgname; the driver receives the
  // size as "512MB" and the pool's volume group gold added.
  EXPECT_EQ(driver_->Calls()[2].opts,
            (clustermanager::PoolOptions{{"nodename", "nodeA"}, {"size", "512MB"}, {"vgname", "gold"}}));
}

TEST_F(EngineRoutesTest, AReduceForAnOfflineNodeAnswers503AtOnce) {
  // nodeC is listed and its receiver ran once, but no daemon runs for it
  nodes::NodeRecord rec("nodeC");
  // The store calls return an error object that is true on failure, so ASSERT_FALSE means the
  // write succeeded.
  ASSERT_FALSE(store_->PutObjectDirect(&rec));
  // An unlocked lock record under the node's message key is the trace of the earlier receiver;
  // without a holder, nodeC counts as offline.
  datastore::DataLock lock = datastore::NewDataLock("daemon/message/nodeC");
  lock.Unlock();
  ASSERT_FALSE(store_->PutObjectAtomic(&lock));
  // an answer time-out far beyond the bound below
  message::SendOptions patient;
  // With three minutes to wait for an answer, a reduce that was sent and waited for would miss the
  // 30 s bound below. Passing therefore shows that the offline state was noticed up front and not
  // through a time-out.
  patient.answer_timeout = std::chrono::minutes(3);
  auto mgr = std::make_shared<manager::Manager>(nullptr, nullptr, pools_, store_, patient);
  quarnd::Services services{"nodeA", "hostA", [mgr]() -> core::Result<manager::ManagerPtr> { return mgr; }};
  quarnd::Router router(quarnd::BuildRoutes(services));
  auto start = std::chrono::steady_clock::now();
  quarnd::Reply r = router.Dispatch("POST", "/v1/resource/reduce", who_,
                                    R"({"poolname":"gold","opts":{"nodename":"nodeC","size":"1g"}})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "node nodeC is offline: no daemon answers for it");
  // No message may stay behind for nodeC: the caller was told that the reduce failed, so a daemon
  // starting there later must not find it.
  EXPECT_FALSE(raw_.Get(Full("daemon/message/nodeC/value")));
}

TEST_F(EngineRoutesTest, AStoreThatCannotBeReachedAnswers503) {
  // a store on an etcd of its own, which then stops
  auto server = etcdtest::EtcdServer::Start();
  ASSERT_TRUE(server.ok()) << server.err().message();
  configs::DatastoreConfig cfg = dstest::PlainConfig();
  cfg.Endpoints = {(*server)->endpoint()};
  datastore::StoreOptions options = dstest::FastOptions();
  // Each call to the stopped server gives up after about a second, which keeps the steps short.
  options.call_timeout = std::chrono::seconds(1);
  auto store = datastore::NewDatastoreWithOptions(&cfg, domain_, 0, options);
  ASSERT_TRUE(store.ok()) << store.err().message();
  auto mgr = std::make_shared<manager::Manager>(nullptr, nullptr, pools_, *store, mgrtest::FastForward());
  quarnd::Services services{"nodeA", "hostA", [mgr]() -> core::Result<manager::ManagerPtr> { return mgr; }};
  quarnd::Router router(quarnd::BuildRoutes(services));
  // Stopped only after the store was opened, because opening has to succeed first; the requests
  // below then meet a connection that was lost later.
  ASSERT_FALSE((*server)->Stop());

  struct Step {
    const char* method;
    const char* path;
    std::string body;
  };
  std::vector<Step> steps = {
      {"GET", "/resource/inspect", R"({"poolname":"gold","nodename":"nodeA","localnode":false})"},
      // the node list cannot be read for the node that owns the pool
      {"POST", "/resource/reduce", R"({"poolname":"gold","opts":{"nodename":"nodeB","size":"1g"}})"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.path + " " + s.body);
    quarnd::Reply r = router.Dispatch(s.method, "/v1" + std::string(s.path), who_, s.body);
    EXPECT_EQ(r.status, 503);
    // rfind with position 0 matches only at the start, so this is a prefix check. The text after
    // the prefix comes from the failed call and is not fixed here.
    EXPECT_EQ(r.body.rfind("[etcd]  ", 0), 0u) << r.body;
  }
  (*store)->Close();
}

TEST_F(EngineRoutesTest, AnEngineThatIsNotUpAnswers503WithTheReason) {
  // This error carries no kind, which StatusOf alone would turn into 500. The expected 503 thus
  // pins that a failing engine getter is answered as unavailable whatever the kind of its error.
  quarnd::Services services{"nodeA", "hostA", []() -> core::Result<manager::ManagerPtr> {
                              return core::Error::New(
                                  "the storage engine is not up yet: [etcd]  context deadline "
                                  "exceeded");
                            }};
  quarnd::Router router(quarnd::BuildRoutes(services));
  quarnd::Reply r = router.Dispatch("GET", "/v1/resource/list", who_, R"({"localnode":true})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "the storage engine is not up yet: [etcd]  context deadline exceeded");
}

// Exists and conflict share 409, and an error made without a kind falls to 500.
TEST(StatusOfTest, KindsToStatuses) {
  EXPECT_EQ(quarnd::StatusOf(core::Error::New("x", core::ErrorKind::kInvalid)), 400);
  EXPECT_EQ(quarnd::StatusOf(core::Error::New("x", core::ErrorKind::kNotFound)), 404);
  EXPECT_EQ(quarnd::StatusOf(core::Error::New("x", core::ErrorKind::kExists)), 409);
  EXPECT_EQ(quarnd::StatusOf(core::Error::New("x", core::ErrorKind::kConflict)), 409);
  EXPECT_EQ(quarnd::StatusOf(core::Error::New("x", core::ErrorKind::kUnavailable)), 503);
  EXPECT_EQ(quarnd::StatusOf(core::Error::New("x")), 500);
}

// The service client reads the kind back from the status: every kind the
// daemon answers with comes back as itself, but for kExists, which shares
// 409 with kConflict.
TEST(StatusOfTest, TheClientReadsEveryKindBack) {
  using K = core::ErrorKind;
  // The list is kept by hand: a new error kind is checked only once it is added here.
  const K kinds[] = {K::kUnknown, K::kNotFound, K::kExists, K::kConflict, K::kUnavailable, K::kInvalid};
  for (K kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    K back = client::KindOfStatus(quarnd::StatusOf(core::Error::New("x", kind)));
    // For example, kNotFound becomes 404 and returns as kNotFound, while kExists becomes 409 and
    // returns as kConflict.
    EXPECT_EQ(back, kind == K::kExists ? K::kConflict : kind);
  }
}

}  // namespace
