// The real daemon as processes on the real etcd and the LVM stand-in: the node
// list with each node's liveness lease, registration, removal and renaming,
// the restore of a node through its message receiver, the cleanup of a node,
// the health and status answers, and a start-up that waits for the store;
// through the service client and the real quarnctl binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "../quarnctl/tool_runner.h"
#include "cmd/quarnctl/utils/node.h"
#include "core/json.h"
#include "daemon_process.h"
#include "etcd_env.h"
#include "pkg/clustermanager/message/store.h"
#include "pkg/clustermanager/nodes/node_record.h"
#include "pkg/datastore/datastore.h"
#include "pkg/datastore/lock.h"
#include "pkg/datastore/test_support.h"
#include "support/lvm/lvm_standin.h"
#include "support/temp_dir.h"
#include "util/host.h"
#include "util/tls/test_https_server.h"
#include "util/util_support.h"

namespace {

using namespace std::chrono_literals;
using quarnd_test::DaemonProcess;
using quarnd_test::ReadFile;
using quarnd_test::WaitFor;
using quarnd_test::WriteFile;

auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());

// One daemon of a test's cluster: its directories, configuration and process.
class NodeDaemon {
 public:
  NodeDaemon(const std::string& root, const std::string& name, const std::string& domain, const std::string& extra = "",
             int restore_timeout = 60, int node_ttl = 2)
      : dir_(root + "/" + name) {
    util_test::Sh("mkdir -p " + dir_);
    WriteFile(config(), "datadir: " + dir_ + "/data\nlogdir: " + dir_ + "/log\nloglevel: 6\nnodename: " + name +
                            "\naddress: 10.1.0." + std::to_string(name.size()) + "\nmountpoint: " + dir_ +
                            "/mounts\ndomain: " + domain + "\ndatastore:\n  endpoints: [" +
                            etcdtest::EtcdEnvironment::server().endpoint() +
                            "]\ntimings:\n  nodettl: " + std::to_string(node_ttl) +
                            "\n  restoretimeout: " + std::to_string(restore_timeout) + "\n  engineretry: 1\n" + extra);
  }
  ~NodeDaemon() { Term(); }

  void Start() {
    proc_ = std::make_unique<DaemonProcess>(config(), dir_ + "/out.txt");
    ASSERT_TRUE(quarnd_test::WaitServing(*proc_, sock())) << ReadFile(dir_ + "/out.txt");
  }
  // Waits until the engine is up and the store answers.
  bool WaitHealthy() {
    return WaitFor(
        [&] {
          auto h = Client()->HealthCheck({});
          return h.ok() && h->Status == 1;
        },
        60s);
  }
  void Term() {
    if (!proc_) return;
    proc_->Stop(SIGTERM);
    proc_.reset();
  }
  void Kill() {
    proc_->Stop(SIGKILL);
    proc_.reset();
  }

  std::shared_ptr<client::QuarnClient> Client() const {
    std::string s = sock();
    return utils::NewQuarnClientAt([s] { return s; }, "mirot", 180);
  }
  std::string config() const { return dir_ + "/quarn.yml"; }
  std::string data() const { return dir_ + "/data"; }
  std::string sock() const { return data() + "/quarn.sock"; }
  std::string Log() const { return ReadFile(dir_ + "/log/quarn.log"); }
  pid_t pid() const { return proc_->pid(); }

 private:
  std::string dir_;
  std::unique_ptr<DaemonProcess> proc_;
};

class DaemonNodesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lvm_ = new quarntest::LvmStandin(); }
  static void TearDownTestSuite() {
    delete lvm_;
    lvm_ = nullptr;
  }

  // The nodes of the list type, by name.
  static std::map<std::string, types::Node> Nodes(NodeDaemon& d, const std::string& type) {
    auto listed = d.Client()->ListNode({type});
    EXPECT_TRUE(listed.ok()) << listed.err().message();
    std::map<std::string, types::Node> out;
    if (listed.ok()) {
      for (const auto& n : listed->Nodes) out[n.NodeName] = n;
    }
    return out;
  }
  static std::vector<std::string> Names(const std::map<std::string, types::Node>& nodes) {
    std::vector<std::string> names;
    for (const auto& [name, _] : nodes) names.push_back(name);
    return names;
  }
  // A store on the test's key root, for what a test checks or plants there.
  datastore::DatastorePtr Store() {
    configs::DatastoreConfig cfg = dstest::PlainConfig();
    auto store = datastore::NewDatastore(&cfg, domain_, 0);
    EXPECT_TRUE(store.ok()) << store.err().message();
    return store.ok() ? *store : nullptr;
  }
  // A node that is listed, online (its liveness key on a lease of store,
  // lasting ttl seconds) and has its message records, but whose receiver
  // does not run: messages to it are never answered. The message package
  // uses store until the test resets it.
  static void PlantMuteNode(const datastore::DatastorePtr& store, const std::string& name, int64_t ttl) {
    nodes::NodeRecord record(name);
    ASSERT_FALSE(store->PutObjectDirect(&record));
    nodes::NodeAlive alive(name);
    ASSERT_FALSE(store->PutObjectWithLease(&alive, ttl));
    message::SetDataStoreForTest(store);
    ASSERT_FALSE(message::ensureLockExist(message::ClusterMessageStore(name, message::kStoreTypeMessage)));
  }
  // quarnctl talking to the daemon d.
  quarnctl_test::RunResult Tool(NodeDaemon& d, const std::vector<std::string>& args, const std::string& in = "") {
    tool_.WriteDeps("{\"vmid\":\"vm-test\",\"datadir\":\"" + d.data() + "\",\"logdir\":\"" + tool_.log_dir() + "\"}");
    return tool_.Run(args, in);
  }

  static inline quarntest::LvmStandin* lvm_ = nullptr;
  testsupport::TempDir dir_{"qn"};
  std::string domain_ = etcdtest::UniqueName("nodes");
  quarnctl_test::Tool tool_;
};

TEST_F(DaemonNodesTest, NodeListShowsEachNodesLiveness) {
  NodeDaemon a(dir_.path(), "node-a", domain_);
  NodeDaemon b(dir_.path(), "node-bb", domain_);
  a.Start();
  b.Start();
  ASSERT_TRUE(a.WaitHealthy()) << a.Log();
  ASSERT_TRUE(b.WaitHealthy()) << b.Log();

  auto all = Nodes(a, "all");
  ASSERT_EQ(Names(all), (std::vector<std::string>{"node-a", "node-bb"}));
  EXPECT_EQ(all["node-a"].NodeAliasName, util::Hostname());
  EXPECT_EQ(all["node-a"].Address, "10.1.0.6");
  EXPECT_EQ(all["node-bb"].Address, "10.1.0.7");
  EXPECT_EQ(all["node-a"].Status, "online");
  EXPECT_EQ(all["node-bb"].Status, "online");
  EXPECT_EQ(all["node-bb"].UUID.size(), 36u);
  EXPECT_EQ(Names(Nodes(b, "")), Names(all));

  auto info = a.Client()->NodeInfo();
  ASSERT_TRUE(info.ok()) << info.err().message();
  EXPECT_EQ(core::json::Marshal(*info), core::json::Marshal(all["node-a"]));
  auto hosts = b.Client()->ListHostName();
  ASSERT_TRUE(hosts.ok()) << hosts.err().message();
  EXPECT_EQ(hosts->Hosts, (std::vector<std::string>{"node-a", "node-bb"}));
  EXPECT_EQ(a.Client()->ListNode({"online"}).err().message(),
            "error response from server, unknown list type \"online\": use \"all\" or leave it empty");

  // A daemon that stops ends its lease at once: the node stays listed, offline.
  const std::string uuid = all["node-bb"].UUID;
  b.Term();
  EXPECT_TRUE(WaitFor([&] { return Names(Nodes(a, "")) == std::vector<std::string>{"node-a"}; }, 10s));
  all = Nodes(a, "all");
  EXPECT_EQ(all["node-bb"].Status, "offline");
  auto health = a.Client()->HealthCheck({"node-bb", {}});
  ASSERT_TRUE(health.ok()) << health.err().message();
  EXPECT_EQ(health->Status, 0);
  EXPECT_EQ(a.Client()->HealthCheck({"nope", {}}).err().message(), "error response from server, node nope not exist");

  // Back with the same id; a daemon killed outright goes offline when its lease runs out.
  b.Start();
  ASSERT_TRUE(b.WaitHealthy()) << b.Log();
  all = Nodes(a, "all");
  EXPECT_EQ(all["node-bb"].Status, "online");
  EXPECT_EQ(all["node-bb"].UUID, uuid);
  health = a.Client()->HealthCheck({"node-bb", {}});
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->Status, 1);
  b.Kill();
  EXPECT_TRUE(WaitFor([&] { return Nodes(a, "all")["node-bb"].Status == "offline"; }, 30s));
  EXPECT_EQ(Names(Nodes(a, "all")), (std::vector<std::string>{"node-a", "node-bb"}));
}

TEST_F(DaemonNodesTest, RegisterAndUnregister) {
  NodeDaemon a(dir_.path(), "node-a", domain_);
  a.Start();
  ASSERT_TRUE(a.WaitHealthy()) << a.Log();
  auto cli = a.Client();

  ASSERT_FALSE(cli->RegisterNode({"node-x", false, "10.0.0.9"}));
  auto all = Nodes(a, "all");
  ASSERT_EQ(Names(all), (std::vector<std::string>{"node-a", "node-x"}));
  EXPECT_EQ(
      core::json::Marshal(all["node-x"])
          .rfind(R"({"nodeName":"node-x","aliasName":"node-x","address":"10.0.0.9","status":"offline","uuid":")", 0),
      0u);
  const std::string uuid = all["node-x"].UUID;
  EXPECT_EQ(Names(Nodes(a, "")), (std::vector<std::string>{"node-a"}));

  EXPECT_EQ(cli->RegisterNode({"node-x", false, "10.0.0.10"}).message(),
            "error response from server, node node-x is already registered");
  ASSERT_FALSE(cli->RegisterNode({"node-x", true, "10.0.0.10"}));
  all = Nodes(a, "all");
  EXPECT_EQ(all["node-x"].Address, "10.0.0.10");
  EXPECT_EQ(all["node-x"].UUID, uuid);

  // A name is one plain key element as the message routes take it, of at
  // most 253 bytes: nothing else is written.
  struct Bad {
    std::string name, text;
  };
  const std::string longest(253, 'n');
  for (const Bad& c : std::vector<Bad>{{"", "node name must not be empty"},
                                       {"a/b", "invalid node name \"a/b\""},
                                       {"..", "invalid node name \"..\""},
                                       {"../node-a", "invalid node name \"../node-a\""},
                                       {"node\nx", "invalid node name \"node\\nx\""},
                                       {"node\tx", "invalid node name \"node\\tx\""},
                                       {"node\x7f", "invalid node name \"node\\x7f\""},
                                       {longest + "n", "invalid node name \"" + longest + "n\""},
                                       {std::string(303, 'm'), "invalid node name \"" + std::string(303, 'm') + "\""}}) {
    EXPECT_EQ(cli->RegisterNode({c.name, true, "1.2.3.4"}).message(), "error response from server, " + c.text);
  }
  // the service API answers such a name 400
  auto refused = quarnd_test::Call(a.sock(), "POST", "/node/register", R"({"name":"node\u0001x","force":true})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  ASSERT_FALSE(cli->RegisterNode({longest, false, ""}));
  auto store = Store();
  ASSERT_TRUE(store);
  auto keys = store->ListKeysOnly("node");
  ASSERT_TRUE(keys.ok()) << keys.err().message();
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{longest, "node-a", "node-x"}));
  store->Close();
  ASSERT_FALSE(cli->RemoveNode({longest}));

  // Unregistered, this node stays out of the list while its daemon runs on.
  ASSERT_FALSE(cli->UnregisterNode());
  EXPECT_EQ(Names(Nodes(a, "all")), (std::vector<std::string>{"node-x"}));
  std::this_thread::sleep_for(2s);  // several heartbeats
  EXPECT_EQ(Names(Nodes(a, "all")), (std::vector<std::string>{"node-x"}));
  auto info = cli->NodeInfo();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->NodeName, "node-a");
  ASSERT_FALSE(cli->RegisterNode({"node-a", false, ""}));
  all = Nodes(a, "");
  ASSERT_EQ(Names(all), (std::vector<std::string>{"node-a"}));
  EXPECT_EQ(all["node-a"].Address, "10.1.0.6");
}

TEST_F(DaemonNodesTest, RemoveAndRename) {
  NodeDaemon a(dir_.path(), "node-a", domain_);
  NodeDaemon b(dir_.path(), "node-bb", domain_);
  a.Start();
  b.Start();
  ASSERT_TRUE(a.WaitHealthy()) << a.Log();
  ASSERT_TRUE(b.WaitHealthy()) << b.Log();
  auto cli = a.Client();
  ASSERT_FALSE(cli->RegisterNode({"node-x", false, ""}));

  // The tool names the node by its host name.
  auto r = Tool(a, {"node", "remove", "--hostName", "node-x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"status\":\"success\",\"errorMsg\":\"\"}\n");
  EXPECT_EQ(Names(Nodes(a, "all")), (std::vector<std::string>{"node-a", "node-bb"}));

  // An online node stays; a stopped one goes with its message records.
  EXPECT_EQ(cli->RemoveNode({"node-bb"}).message(),
            "error response from server, node node-bb is online: stop its daemon before removing it");
  EXPECT_EQ(cli->RemoveNode({""}).message(), "error response from server, node name must not be empty");
  EXPECT_EQ(cli->RemoveNode({"../node-bb"}).message(), "error response from server, invalid node name \"../node-bb\"");
  EXPECT_EQ(cli->RemoveNode({"nope"}).message(), "error response from server, node nope not exist");
  b.Term();
  auto store = Store();
  ASSERT_TRUE(store);
  EXPECT_TRUE(*store->Exist("daemon/message/node-bb/lock"));
  ASSERT_TRUE(WaitFor([&] { return !cli->RemoveNode({"node-bb"}); }, 10s));
  EXPECT_EQ(Names(Nodes(a, "all")), (std::vector<std::string>{"node-a"}));
  auto hosts = cli->ListHostName();
  ASSERT_TRUE(hosts.ok());
  EXPECT_EQ(hosts->Hosts, (std::vector<std::string>{"node-a"}));
  for (const char* key : {"daemon/message/node-bb/lock", "daemon/message/node-bb/value",
                          "daemon/message/node-bb/result", "node/node-bb/value"}) {
    EXPECT_FALSE(*store->Exist(key)) << key;
  }
  EXPECT_TRUE(*store->Exist("daemon/message/node-a/lock"));
  store->Close();

  // Rename: this node takes the host name given.
  ASSERT_FALSE(cli->RenameNode({"renamed-host"}));
  EXPECT_EQ(cli->NodeInfo()->NodeAliasName, "renamed-host");
  EXPECT_EQ(Nodes(a, "all")["node-a"].NodeAliasName, "renamed-host");
  ASSERT_FALSE(cli->RegisterNode({"node-x", false, ""}));
  EXPECT_EQ(cli->RenameNode({"node-x"}).message(),
            "error response from server, host name node-x belongs to node node-x");
  EXPECT_EQ(cli->RenameNode({""}).message(), "error response from server, host name must not be empty");
  EXPECT_EQ(cli->NodeInfo()->NodeAliasName, "renamed-host");
  r = Tool(a, {"node", "rename", "--hostName", util::Hostname()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"status\":\"success\",\"errorMsg\":\"\"}\n");
  EXPECT_EQ(cli->NodeInfo()->NodeAliasName, util::Hostname());
  EXPECT_EQ(Nodes(a, "")["node-a"].NodeAliasName, util::Hostname());
}

TEST_F(DaemonNodesTest, RestoreIsAnsweredByTheNodesReceiver) {
  NodeDaemon a(dir_.path(), "node-a", domain_);
  a.Start();
  ASSERT_TRUE(a.WaitHealthy()) << a.Log();
  auto cli = a.Client();

  auto r = Tool(a, {"restore", "--hostName", util::Hostname()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{\"status\":\"success\",\"errorMsg\":\"\"}\n");
  EXPECT_NE(a.Log().find("receive message to process, type=RESTORE"), std::string::npos);
  r = Tool(a, {"restore", "--all"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{\"status\":\"success\",\"errorMsg\":\"\"}\n");

  ASSERT_FALSE(cli->RegisterNode({"node-x", false, ""}));
  EXPECT_EQ(cli->Restore({"node-x"}).message(),
            "error response from server, node node-x is offline: no daemon answers for it");
  EXPECT_EQ(cli->Restore({"nope"}).message(), "error response from server, node nope not exist");
  EXPECT_EQ(cli->Restore({""}).message(), "error response from server, node name must not be empty");
  EXPECT_EQ(cli->Restore({"x/../node-a"}).message(), "error response from server, invalid node name \"x/../node-a\"");

  // A node that is online with message records but no receiver: the restore
  // ends with an error at the configured wait (here 2 s), far before the
  // tool's 180 s.
  NodeDaemon q(dir_.path(), "node-q", domain_, "", 2);
  q.Start();
  ASSERT_TRUE(q.WaitHealthy()) << q.Log();
  cli = q.Client();
  auto store = Store();
  ASSERT_TRUE(store);
  ASSERT_NO_FATAL_FAILURE(PlantMuteNode(store, "node-mute", 60));
  auto start = std::chrono::steady_clock::now();
  core::Error err = cli->Restore({"node-mute"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.message().rfind("error response from server, no answer from node node-mute to message ", 0), 0u)
      << err.message();
  EXPECT_NE(err.message().find("(RESTORE) within 2000 ms"), std::string::npos) << err.message();
  EXPECT_LT(took, 60s);
  r = Tool(q, {"restore", "--all"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("host:node-mute, err: error response from server, no answer from node node-mute"),
            std::string::npos)
      << r.out;
  // the sender released the node's message lock: the next restore waits again, not forever
  err = cli->Restore({"node-mute"});
  EXPECT_NE(err.message().find("(RESTORE) within 2000 ms"), std::string::npos) << err.message();
  message::ResetDataStoreForTest();
}

// A pool reduce that names another node is run by that node's receiver, and
// its outcome answers the request with the status of its kind; once the
// node's daemon has stopped, the reduce is refused at once.
TEST_F(DaemonNodesTest, PoolReduceIsForwardedToTheNodeOfThePool) {
  std::string pool = lvm_->VgName("fwd");
  NodeDaemon a(dir_.path(), "node-a", domain_);
  NodeDaemon b(dir_.path(), "node-bb", domain_,
               "drivers:\n  - name: blockdev\n    pools:\n      - name: " + pool +
                   "\n        devices: " + lvm_->MakeLoopDevice(200) + "\n        priority: 1\n");
  a.Start();
  b.Start();
  ASSERT_TRUE(a.WaitHealthy()) << a.Log();
  ASSERT_TRUE(b.WaitHealthy()) << b.Log();
  ASSERT_TRUE(WaitFor(
      [&] {
        auto pools = b.Client()->ListResourcePool({"", true});
        return pools.ok() && pools->ResourcePools && pools->ResourcePools->count("node-bb");
      },
      60s))
      << b.Log();
  auto reduce = [&](const std::string& pool_name, const std::string& opts) {
    std::string body = R"({"poolname":")" + pool_name + R"(","opts":{"nodename":"node-bb",)" + opts + "}}";
    return quarnd_test::Call(a.sock(), "POST", "/resource/reduce", body, 60s);
  };

  auto done = reduce(pool, R"("size":"1m")");
  EXPECT_EQ(done.status, 200) << done.error << done.body << b.Log();
  EXPECT_NE(b.Log().find("receive message to process, type=POOL_REDUCE"), std::string::npos);
  auto missing = reduce("nopool", R"("size":"1m")");
  EXPECT_EQ(missing.status, 404) << missing.error;
  EXPECT_EQ(missing.body, "pool not exist");
  // the node refuses a size larger than the pool's free size; the refusal
  // keeps its kind on the way back
  auto larger = reduce(pool, R"("size":"64g")");
  EXPECT_EQ(larger.status, 400) << larger.error << larger.body;
  EXPECT_EQ(larger.body.rfind("reduce pool(" + pool + ") failed: size(64GB) is larger than the free size(", 0), 0u)
      << larger.body;
  // refused where it is asked, before anything is sent
  auto other_group = reduce(pool, R"("size":"1m","vgname":"other")");
  EXPECT_EQ(other_group.status, 400) << other_group.error;
  EXPECT_EQ(other_group.body, "reduce pool(" + pool + ") failed: option vgname(other) names another volume group");

  // The node's daemon stops: the reduce does not wait for an answer (the
  // daemon would wait 150 s for one).
  b.Term();
  ASSERT_TRUE(WaitFor([&] { return Nodes(a, "all")["node-bb"].Status == "offline"; }, 10s));
  auto start = std::chrono::steady_clock::now();
  auto off = reduce(pool, R"("size":"1m")");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(off.status, 503) << off.error;
  EXPECT_EQ(off.body, "node node-bb is offline: no daemon answers for it");
}

// When a lock record was last locked: its time stamp (local time, whole
// seconds).
std::chrono::system_clock::time_point LockedAt(const datastore::DataLock& lock) {
  std::tm tm{};
  EXPECT_EQ(std::sscanf(lock.UpdateTime.c_str(), "%d/%d/%d %d:%d:%d", &tm.tm_mday, &tm.tm_mon, &tm.tm_year, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec),
            6)
      << lock.UpdateTime;
  tm.tm_mon -= 1;
  tm.tm_year -= 1900;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A daemon killed while it waits for a node's answer leaves that node's
// message lock locked in the store. Once it is back, its next restore of the
// node takes that lock at once (the record names the killed process of this
// node as its holder), not after the lock's time-out.
TEST_F(DaemonNodesTest, AMessageLockLeftByAKilledDaemonIsTakenOverAtOnce) {
  NodeDaemon a(dir_.path(), "node-a", domain_);
  a.Start();
  ASSERT_TRUE(a.WaitHealthy()) << a.Log();
  // node-b is listed, online and has its message records, but no receiver
  // runs yet: a restore of it waits for an answer holding node-b's lock
  auto store = Store();
  ASSERT_TRUE(store);
  ASSERT_NO_FATAL_FAILURE(PlantMuteNode(store, "node-b", 600));
  const std::string lock_key = "daemon/message/node-b/lock";

  std::thread waiting([cli = a.Client()] { (void)cli->Restore({"node-b"}); });
  datastore::DataLock left;
  EXPECT_TRUE(WaitFor(
      [&] {
        left = datastore::DataLock();
        return !store->GetObject(lock_key, left) && left.Locked();
      },
      30s));
  a.Kill();
  waiting.join();
  // the lock stays as the killed daemon left it, naming it as the holder
  left = datastore::DataLock();
  ASSERT_FALSE(store->GetObject(lock_key, left));
  ASSERT_TRUE(left.Locked());
  EXPECT_EQ(left.HolderNode, "node-a");
  EXPECT_EQ(left.HolderProcess.size(), 32u) << left.HolderProcess;

  // node-b's daemon comes up and answers; node-a is back
  NodeDaemon b(dir_.path(), "node-b", domain_);
  b.Start();
  ASSERT_TRUE(b.WaitHealthy()) << b.Log();
  a.Start();
  ASSERT_TRUE(a.WaitHealthy()) << a.Log();
  std::size_t log_before = a.Log().size();
  auto requested = std::chrono::system_clock::now();
  core::Error err = a.Client()->Restore({"node-b"});
  EXPECT_FALSE(err) << err.message() << "\n" << a.Log();
  EXPECT_NE(b.Log().find("receive message to process, type=RESTORE"), std::string::npos);

  std::string log = a.Log().substr(log_before);
  EXPECT_NE(
      log.find("lock " + lock_key + " held by the ended process " + left.HolderProcess + " of this node, taken over"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("lock by force"), std::string::npos) << log;
  // the lock was won within seconds of the request: its time stamp tells
  // when (the release leaves it as it was)
  datastore::DataLock won;
  ASSERT_FALSE(store->GetObject(lock_key, won));
  EXPECT_FALSE(won.Locked());
  auto since = LockedAt(won) - std::chrono::time_point_cast<std::chrono::seconds>(requested);
  EXPECT_GE(since, 0s) << won.UpdateTime;
  EXPECT_LT(since, 10s) << won.UpdateTime;
  message::ResetDataStoreForTest();
}

// A clean stop revokes the node's liveness lease before the daemon's store
// closes: the node is offline the moment the daemon has exited, however long
// its lease would have lasted.
TEST_F(DaemonNodesTest, ACleanStopEndsTheLivenessLeaseAtOnce) {
  NodeDaemon a(dir_.path(), "node-a", domain_, "", 60, 600);
  a.Start();
  ASSERT_TRUE(a.WaitHealthy()) << a.Log();
  auto store = Store();
  ASSERT_TRUE(store);
  const std::string alive_key = nodes::RelKey(nodes::NodeAlive("node-a"));
  auto alive = store->Exist(alive_key);
  ASSERT_TRUE(alive.ok()) << alive.err().message();
  ASSERT_TRUE(*alive);

  a.Term();  // returns once the daemon has exited
  alive = store->Exist(alive_key);
  ASSERT_TRUE(alive.ok()) << alive.err().message();
  EXPECT_FALSE(*alive);
  EXPECT_EQ(a.Log().find("revoke lease"), std::string::npos) << a.Log();
  // the node stays listed
  auto listed = store->Exist(nodes::RelKey(nodes::NodeRecord("node-a")));
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(*listed);
}

TEST_F(DaemonNodesTest, CleanUpClearsThisNode) {
  util_test::UnmountAllBelow unmount(dir_.path());
  std::string pool = lvm_->VgName("clean");
  NodeDaemon c(dir_.path(), "node-c", domain_,
               "drivers:\n  - name: blockdev\n    pools:\n      - name: " + pool +
                   "\n        devices: " + lvm_->MakeLoopDevice(200) + "\n        priority: 1\n");
  c.Start();
  ASSERT_TRUE(c.WaitHealthy()) << c.Log();
  auto cli = c.Client();
  ASSERT_TRUE(WaitFor(
      [&] {
        auto pools = cli->ListResourcePool({"", true});
        return pools.ok() && pools->ResourcePools && pools->ResourcePools->count("node-c");
      },
      60s))
      << c.Log();

  auto create = [&](const std::string& name, const std::string& policy) {
    std::map<std::string, std::string> meta = {{"user-config", "{\"deletePolicy\":\"" + policy + "\"}"}};
    return cli->CreateVolume(
        {name,
         "",
         "",
         false,
         {{"type", "blockdevice"}, {"size", "16m"}, {"volume-type", pool}, {"MetaData", core::json::Marshal(meta)}}});
  };
  ASSERT_FALSE(create("v-del", "delete"));
  ASSERT_FALSE(create("v-keep", "retain"));
  std::string dest = dir_.path() + "/dest";
  util_test::Sh("mkdir -p " + dest);
  auto mounted = cli->MountVolume({"v-del", dest, "", "", false});
  ASSERT_TRUE(mounted.ok()) << mounted.err().message();
  auto local_names = [&] {
    std::vector<std::string> names;
    auto listed = cli->ListVolume({true});
    EXPECT_TRUE(listed.ok());
    if (listed.ok()) {
      for (const auto& v : listed->Volumes) names.push_back(v.Name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_EQ(local_names(), (std::vector<std::string>{"v-del", "v-keep"}));

  EXPECT_EQ(cli->CleanUp({"node-x", true}).err().message(),
            "error response from server, cleanup clears only this node (node-c), not node-x");
  EXPECT_EQ(cli->CleanUp({"", true}).err().message(), "error response from server, node name must not be empty");

  // Keeping the retained volumes keeps their pool.
  auto r = Tool(c, {"cleanup", "--retain"}, "Y\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err << c.Log();
  EXPECT_NE(r.out.find("{\"status\":\"success\",\"errorMsg\":\"\"}\n"), std::string::npos) << r.out;
  EXPECT_EQ(local_names(), (std::vector<std::string>{"v-keep"}));
  EXPECT_EQ(util_test::Sh("grep -c ' " + dest + " ' /proc/mounts || true"), "0\n");
  auto pools = cli->ListResourcePool({"", true});
  ASSERT_TRUE(pools.ok());
  EXPECT_EQ(pools->ResourcePools->count("node-c"), 1u);

  // Without it everything goes.
  r = Tool(c, {"cleanup"}, "Y\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err << c.Log();
  EXPECT_NE(r.out.find("{\"status\":\"success\",\"errorMsg\":\"\"}\n"), std::string::npos) << r.out;
  EXPECT_TRUE(local_names().empty());
  pools = cli->ListResourcePool({"", true});
  ASSERT_TRUE(pools.ok());
  EXPECT_EQ(pools->ResourcePools->count("node-c"), 0u);
  auto stored = cli->ListResourcePool({"node-c", false});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->ResourcePools->count("node-c"), 0u);
}

TEST_F(DaemonNodesTest, HealthAndInfo) {
  NodeDaemon a(dir_.path(), "node-a", domain_);
  a.Start();
  ASSERT_TRUE(a.WaitHealthy()) << a.Log();
  auto health = a.Client()->HealthCheck({"node-a", {}});
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->Status, 1);

  auto r = Tool(a, {"healthcheck"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{\"status\":\"success\",\"errorMsg\":\"\"}\n");

  // "restoring" until the node's own restore at start has run, then "up"
  quarnd_test::Answer answer;
  quarnd_test::WaitFor(
      [&] {
        answer = quarnd_test::Exchange(a.sock(), "GET /v1/info HTTP/1.1\r\nHost: \r\nContent-Length: 4\r\n\r\nnull");
        return answer.body.find("\"engine\":\"restoring\"") == std::string::npos;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(answer.body, "{\"name\":\"quarn\",\"version\":\"1.0.0\",\"pid\":" + std::to_string(a.pid()) +
                             ",\"nodeName\":\"node-a\",\"aliasName\":\"" + util::Hostname() +
                             "\",\"engine\":\"up\",\"store\":\"reachable\"}");
}

// The alarm module gets its settings at start; the alarm a block instance
// raised with delay while the engine started goes to the broker once it is up.
TEST_F(DaemonNodesTest, AlarmsDelayedAtStartAreSentOnceTheEngineIsUp) {
  testsrv::Server broker({}, [](const testsrv::Request&) { return testsrv::Server::Response(200, "OK"); });
  std::string pool = lvm_->VgName("gone");
  NodeDaemon a(dir_.path(), "node-a", domain_,
               "alarm:\n  urls: " + broker.url("/alarm") +
                   "\n  localip: 10.9.9.9\ndrivers:\n  - name: blockdev\n"
                   "    pools:\n      - name: " +
                   pool + "\n        devices: " + dir_.path() + "/no-such-device\n");
  a.Start();
  ASSERT_TRUE(a.WaitHealthy()) << a.Log();
  ASSERT_TRUE(WaitFor([&] { return !broker.requests().empty(); }, 30s)) << a.Log();
  auto sent = broker.requests().front();
  EXPECT_EQ(sent.method, "POST");
  auto msg = nlohmann::json::parse(sent.body);
  EXPECT_EQ(msg["action"], "alarm");
  EXPECT_EQ(msg["data"]["alarmId"], 31302);
  EXPECT_EQ(msg["data"]["objectInstance"], "Quarn daemon;  NodeIP = 10.9.9.9;");
  EXPECT_NE(a.Log().find("Delay to send report alarm when quarn daemon start"), std::string::npos);
  std::string file = a.config().substr(0, a.config().size() - 9) + "/data/quarn-alarm.json";
  EXPECT_TRUE(WaitFor([&] { return nlohmann::json::parse(ReadFile(file))["31302"]["Status"] == "reported"; }, 10s))
      << ReadFile(file);
}

// Runs last in the binary: it stops the suite's etcd for a while.
TEST_F(DaemonNodesTest, StartUpWaitsForTheStoreThenServes) {
  auto& etcd = etcdtest::EtcdEnvironment::server();
  ASSERT_FALSE(etcd.Stop());
  NodeDaemon a(dir_.path(), "node-a", domain_);
  a.Start();
  // it serves at once; what needs the store says why it cannot yet
  auto info = a.Client()->NodeInfo();
  ASSERT_TRUE(info.ok()) << info.err().message();
  EXPECT_EQ(info->Status, "offline");
  auto health = a.Client()->HealthCheck({});
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->Status, 0);
  auto listed = a.Client()->ListNode({"all"});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.err().message().rfind("error response from server, the storage engine is ", 0), 0u)
      << listed.err().message();
  auto answer = quarnd_test::Exchange(a.sock(), "GET /v1/info HTTP/1.1\r\nHost: \r\nContent-Length: 4\r\n\r\nnull");
  EXPECT_NE(answer.body.find("\"engine\":\"starting\",\"engineError\":\"the storage engine is "), std::string::npos)
      << answer.body;

  ASSERT_FALSE(etcd.Restart());
  ASSERT_TRUE(a.WaitHealthy()) << a.Log();
  auto nodes = Nodes(a, "");
  ASSERT_EQ(Names(nodes), (std::vector<std::string>{"node-a"}));
  EXPECT_EQ(a.Client()->NodeInfo()->Status, "online");
}

}  // namespace
