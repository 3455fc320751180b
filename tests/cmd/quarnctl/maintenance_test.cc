// The maintenance commands (restore, node remove and rename, pool reduce,
// cleanup, healthcheck) run as real processes against a scripted daemon on
// the data directory's socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/quarnctl/utils/volume_config.h"
#include "support/child_process.h"
#include "support/fake_daemon.h"
#include "tool_runner.h"

namespace quarnctl_test {
namespace {

using Args = std::vector<std::string>;
using testsupport::FakeDaemon;
using Reply = FakeDaemon::Reply;

const char kSuccess[] = "{\"status\":\"success\",\"errorMsg\":\"\"}\n";

std::string Failed(const std::string& msg) { return "{\"status\":\"failed\",\"errorMsg\":\"" + msg + "\"}\n"; }

// The request line ("POST /v1/maintain/restore") and the body of a raw request.
std::string RequestLine(const std::string& raw) { return raw.substr(0, raw.find(" HTTP/1.1")); }
std::string Body(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

std::vector<std::string> Lines(const std::vector<std::string>& raws) {
  std::vector<std::string> out;
  for (const auto& r : raws) out.push_back(RequestLine(r));
  return out;
}

// The daemon's node list (an empty list type): the nodes it sends to, by
// host name (alias) and node name. Their status texts are the daemon's own
// and decide nothing in the tool: one node has none, one a text other than
// "online".
const char kNodes[] = R"({"nodes":[{"nodeName":"node-1","aliasName":"host-1"},)"
                      R"({"nodeName":"node-2","aliasName":"host-2","status":"ready"}]})";
// Every registered node (list type "all"): node-3 is offline.
const char kAllNodes[] = R"({"nodes":[{"nodeName":"node-1","aliasName":"host-1"},)"
                         R"({"nodeName":"node-2","aliasName":"host-2","status":"ready"},)"
                         R"({"nodeName":"node-3","aliasName":"host-3"}]})";

struct Fixture {
  Tool tool;
  FakeDaemon daemon{tool.data_dir() + "/quarn.sock"};
  Fixture() { tool.WriteDeps(); }
};

// ---- restore ------------------------------------------------------------------

TEST(Restore, ParameterErrorsCallNoDaemon) {
  Fixture f;
  EXPECT_EQ(f.tool.Run({"restore", "--hostName", "host-1", "--all"}).out,
            Failed(R"(restore failed.param conflicting. can not specify \"--hostName\" and \"--all\" meanwhile)"));
  auto r = f.tool.Run({"restore"});
  EXPECT_EQ(r.out, Failed(R"(restore failed.param missing. please specify \"--hostName\" or \"--all\")"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(f.daemon.Requests().empty());
}

TEST(Restore, OneHostByItsAliasName) {
  Fixture f;
  f.daemon.Push(Reply::Answer(200, kNodes));
  f.daemon.Push(Reply::Answer(200, ""));
  auto r = f.tool.Run({"restore", "--hostName", "host-2"});
  EXPECT_EQ(r.out, kSuccess);
  EXPECT_EQ(r.status, 0);
  auto reqs = f.daemon.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(RequestLine(reqs[0]), "GET /v1/node/list");
  EXPECT_EQ(Body(reqs[0]), R"({"listtype":""})");
  EXPECT_EQ(RequestLine(reqs[1]), "POST /v1/maintain/restore");
  EXPECT_EQ(Body(reqs[1]), R"({"nodename":"node-2"})");
}

TEST(Restore, UnknownHostAndDaemonFailure) {
  Fixture f;
  f.daemon.Push(Reply::Answer(200, kNodes));
  f.daemon.Push(Reply::Answer(200, kAllNodes));
  auto r = f.tool.Run({"restore", "--hostName", "host-9"});
  EXPECT_EQ(r.out, Failed("restore failed.node host-9 not exist"));
  EXPECT_EQ(r.status, 1);

  f.daemon.Push(Reply::Answer(200, kNodes));
  f.daemon.Push(Reply::Answer(500, "vg busy"));
  r = f.tool.Run({"restore", "--hostName", "host-1"});
  EXPECT_EQ(r.out, Failed("restore failed.error response from server, vg busy"));
  EXPECT_EQ(r.status, 1);
}

// The look-up of a host name: the daemon's node list (an empty list type)
// names the node to address, whatever status text it gives it; only a host
// name that list does not have is looked for among every registered node
// (list type "all"), to tell a node that is offline from a host name that
// no node has; a node list that cannot be had (the daemon's store not
// answering) gives the daemon's error. Restore and pool reduce each say
// which, and send nothing more on a failure.
TEST(Restore, TheLookUpTellsUnknownOfflineAndUnanswerableApart) {
  const std::string store_down = "[etcd]  rpc error: code = 14 desc = connection refused";
  const std::string listed = R"({"listtype":""})";
  const std::string all = R"({"listtype":"all"})";
  struct Case {
    std::string host;
    std::vector<Reply> lists;       // the answers to the node lists, in order
    std::vector<std::string> sent;  // the bodies of the node lists asked for
    std::string node;               // the node addressed; "" when none
    std::string err;                // the failure, when no node is addressed
  } cases[] = {
      {"host-1", {Reply::Answer(200, kNodes)}, {listed}, "node-1", ""},
      {"host-2", {Reply::Answer(200, kNodes)}, {listed}, "node-2", ""},
      {"host-3",
       {Reply::Answer(200, kNodes), Reply::Answer(200, kAllNodes)},
       {listed, all},
       "",
       "the node host-3 is offline"},
      {"host-9",
       {Reply::Answer(200, kNodes), Reply::Answer(200, kAllNodes)},
       {listed, all},
       "",
       "node host-9 not exist"},
      {"host-1", {Reply::Answer(503, store_down)}, {listed}, "", "error response from server, " + store_down},
      {"host-3",
       {Reply::Answer(200, kNodes), Reply::Answer(503, store_down)},
       {listed, all},
       "",
       "error response from server, " + store_down},
  };
  for (const Case& c : cases) {
    for (bool restore : {true, false}) {
      SCOPED_TRACE(std::string(restore ? "restore " : "pool reduce ") + c.host + " " + c.err);
      Fixture f;
      for (const Reply& list : c.lists) f.daemon.Push(list);
      if (!c.node.empty()) f.daemon.Push(Reply::Answer(200, ""));
      Args args = restore ? Args{"restore", "--hostName", c.host}
                          : Args{"pool", "reduce", "--poolName", "p", "--hostName", c.host, "--size", "1g"};
      auto r = f.tool.Run(args);
      if (c.node.empty()) {
        EXPECT_EQ(r.out, Failed((restore ? "restore failed." : "") + c.err));
        EXPECT_EQ(r.status, 1);
      } else {
        EXPECT_EQ(r.out, kSuccess);
        EXPECT_EQ(r.status, 0);
      }
      auto reqs = f.daemon.Requests();
      ASSERT_EQ(reqs.size(), c.sent.size() + (c.node.empty() ? 0 : 1));
      for (std::size_t i = 0; i < c.sent.size(); ++i) {
        EXPECT_EQ(RequestLine(reqs[i]), "GET /v1/node/list");
        EXPECT_EQ(Body(reqs[i]), c.sent[i]);
      }
      if (c.node.empty()) continue;
      if (restore) {
        EXPECT_EQ(RequestLine(reqs.back()), "POST /v1/maintain/restore");
        EXPECT_EQ(Body(reqs.back()), R"({"nodename":")" + c.node + "\"}");
      } else {
        EXPECT_EQ(RequestLine(reqs.back()), "POST /v1/resource/reduce");
        EXPECT_EQ(Body(reqs.back()), R"({"poolname":"p","opts":{"nodename":")" + c.node + R"(","size":"1GB"}})");
      }
    }
  }
}

// Answers restores by node name: each node fails the number of times given,
// then succeeds.
struct RestoreScript {
  std::mutex mu;
  std::map<std::string, int> failures_left;
  std::vector<std::string> restored;  // node names in the order the requests came

  Reply operator()(const std::string& raw) {
    if (RequestLine(raw) == "GET /v1/maintain/listhostname") {
      return Reply::Answer(200, R"({"hosts":["node-1","node-2","node-3"]})");
    }
    std::string body = Body(raw);
    std::string node = body.substr(body.find(":\"") + 2);
    node = node.substr(0, node.find('"'));
    std::lock_guard<std::mutex> g(mu);
    restored.push_back(node);
    if (failures_left[node] > 0) {
      --failures_left[node];
      return Reply::Answer(500, "restore of " + node + " failed");
    }
    return Reply::Answer(200, "");
  }
};

TEST(Restore, AllRetriesTheFailedHosts) {
  struct Case {
    std::map<std::string, int> failures;
    std::size_t restore_requests;
    std::string out;
    int status;
  } cases[] = {
      {{}, 3, kSuccess, 0},
      // one host fails twice, then succeeds in the third pass: 3 + 1 + 1 requests
      {{{"node-2", 2}}, 5, kSuccess, 0},
      // one host fails in every pass: only the last pass reaches the result
      {{{"node-3", 3}},
       5,
       Failed("restore failed.host:node-3, err: error response from server, restore of node-3 failed;"),
       1},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto script = std::make_shared<RestoreScript>();
    script->failures_left = c.failures;
    f.daemon.SetResponder([script](const std::string& raw) { return (*script)(raw); });
    auto r = f.tool.Run({"restore", "--all"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(script->restored.size(), c.restore_requests);
  }
}

TEST(Restore, AllWithNoHostPrintsNothing) {
  Fixture f;
  f.daemon.Push(Reply::Answer(200, R"({"hosts":[]})"));
  auto r = f.tool.Run({"restore", "--all"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(f.daemon.Requests().size(), 1u);
}

// ---- node remove and rename -------------------------------------------------------

TEST(NodeRemove, ResolvesTheAliasOverAllNodes) {
  Fixture f;
  f.daemon.Push(Reply::Answer(200, kAllNodes));
  f.daemon.Push(Reply::Answer(200, ""));
  auto r = f.tool.Run({"node", "remove", "--hostName", "host-1"});
  EXPECT_EQ(r.out, kSuccess);
  EXPECT_EQ(r.status, 0);
  auto reqs = f.daemon.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Body(reqs[0]), R"({"listtype":"all"})");
  EXPECT_EQ(RequestLine(reqs[1]), "DELETE /v1/node");
  EXPECT_EQ(Body(reqs[1]), R"({"nodename":"node-1"})");
}

TEST(NodeRemove, UnknownHostIsASuccessAndFailuresAreReported) {
  Fixture f;
  f.daemon.Push(Reply::Answer(200, kAllNodes));
  auto r = f.tool.Run({"node", "remove", "--hostName", "nobody"});
  EXPECT_EQ(r.out, kSuccess);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(f.daemon.Requests().size(), 1u);

  f.daemon.Push(Reply::Answer(200, kAllNodes));
  f.daemon.Push(Reply::Answer(409, "node has volumes"));
  r = f.tool.Run({"node", "remove", "--hostName", "host-2"});
  EXPECT_EQ(r.out, Failed("error response from server, node has volumes"));
  EXPECT_EQ(r.status, 1);

  r = f.tool.Run({"node", "remove"});
  EXPECT_EQ(r.out, Failed("parameter hostName must be specified"));
}

std::string MachineHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST(NodeRename, OnlyTheMachinesOwnNameUnderTheNodeLock) {
  Fixture f;
  std::string me = MachineHostname();
  auto r = f.tool.Run({"node", "rename", "--hostName", me + "-other"});
  EXPECT_EQ(r.out, Failed("hostName(" + me + "-other) is not the same as realhostname(" + me + ")"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(f.daemon.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(f.tool.data_dir() + "/node.lock"));

  f.daemon.Push(Reply::Answer(200, ""));
  r = f.tool.Run({"node", "rename", "--hostName", me});
  EXPECT_EQ(r.out, kSuccess);
  EXPECT_EQ(r.status, 0);
  auto reqs = f.daemon.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(RequestLine(reqs[0]), "POST /v1/node/rename");
  EXPECT_EQ(Body(reqs[0]), "{\"nodename\":\"" + me + "\"}");
  // the lock file goes with the lock
  EXPECT_FALSE(std::filesystem::exists(f.tool.data_dir() + "/node.lock"));

  f.daemon.Push(Reply::Answer(500, "rename refused"));
  r = f.tool.Run({"node", "rename", "--hostName", me});
  EXPECT_EQ(r.out, Failed("error response from server, rename refused"));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(f.tool.data_dir() + "/node.lock"));
}

// A NUL byte in the data directory would make every path below it end at
// the directory itself: the node lock would be taken on, and removed from,
// the file that the directory's text names. The tool refuses the dependent
// file before any command runs.
TEST(NodeRename, DataDirectoryWithANulByteIsRefusedAndNothingRemoved) {
  Fixture f;
  std::string precious = f.tool.dir() + "/precious";
  WriteFile(precious, "keep me");
  for (const char* key : {"datadir", "logdir"}) {
    std::string deps = std::string(R"({"vmid":"vm-1","datadir":")") + f.tool.data_dir() + R"(","logdir":")" +
                       f.tool.log_dir() + R"("})";
    std::string field = "\"";
    field += key;
    field += "\":\"";
    auto at = deps.find(field) + field.size();
    deps.replace(at, deps.find('"', at) - at, precious + "\\u0000");
    f.tool.WriteDeps(deps);
    auto r = f.tool.Run({"node", "rename", "--hostName", MachineHostname()});
    std::string want = f.tool.deps() + ": " + key + " \"" + precious + "\\x00\": invalid argument";
    EXPECT_EQ(r.err, want + "\n") << key;
    EXPECT_EQ(r.out.rfind(want + "\n\n", 0), 0u) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFileText(precious), "keep me");
    EXPECT_TRUE(f.daemon.Requests().empty());
  }
}

// ---- pool reduce --------------------------------------------------------------------

TEST(PoolReduce, SendsTheNormalisedSizeForTheResolvedNode) {
  struct Case {
    std::string size;
    std::string sent;
  } cases[] = {{"512m", "512MB"}, {"1g", "1GB"}, {"2", "2GB"}, {"64Gb", "64GB"}};
  for (const Case& c : cases) {
    Fixture f;
    f.daemon.Push(Reply::Answer(200, kNodes));
    f.daemon.Push(Reply::Answer(200, ""));
    auto r = f.tool.Run({"pool", "reduce", "--poolName", "pool_1", "--hostName", "host-2", "--size", c.size});
    EXPECT_EQ(r.out, kSuccess) << c.size;
    auto reqs = f.daemon.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(RequestLine(reqs[1]), "POST /v1/resource/reduce");
    EXPECT_EQ(Body(reqs[1]), R"({"poolname":"pool_1","opts":{"nodename":"node-2","size":")" + c.sent + "\"}}");
  }
}

TEST(PoolReduce, RefusalsInTheirOrder) {
  struct Case {
    Args flags;
    std::string msg;
  } cases[] = {
      {{"--hostName", "host-1", "--size", "1g"}, "get poolName from parameters failed"},
      {{"--poolName", "1pool", "--hostName", "host-1", "--size", "1g"},
       "poolName(1pool) is invalid: it must be a letter followed by up to 63 letters, digits or underscores"},
      {{"--poolName", "p", "--size", "1g"}, "get hostName from parameters failed"},
      {{"--poolName", "p", "--hostName", "host-1"}, "get size from parameters failed"},
      {{"--poolName", "p", "--hostName", "host-1", "--size", "0"}, "invalid format of size(0)"},
      {{"--poolName", "p", "--hostName", "host-1", "--size", "012g"}, "invalid format of size(012g)"},
  };
  for (const Case& c : cases) {
    Fixture f;
    Args args{"pool", "reduce"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = f.tool.Run(args);
    EXPECT_EQ(r.out, Failed(c.msg));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(f.daemon.Requests().empty()) << c.msg;
  }
}

TEST(PoolReduce, OfflineNodeSendsNoReduce) {
  Fixture f;
  f.daemon.Push(Reply::Answer(200, kNodes));
  f.daemon.Push(Reply::Answer(200, kAllNodes));
  auto r = f.tool.Run({"pool", "reduce", "--poolName", "p", "--hostName", "host-3", "--size", "1g"});
  EXPECT_EQ(r.out, Failed("the node host-3 is offline"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(f.daemon.Requests()), (std::vector<std::string>{"GET /v1/node/list", "GET /v1/node/list"}));
  EXPECT_EQ(Body(f.daemon.Requests()[0]), R"({"listtype":""})");
  EXPECT_EQ(Body(f.daemon.Requests()[1]), R"({"listtype":"all"})");
}

// ---- cleanup ----------------------------------------------------------------------

const char kPrompt[] =
    "Note: All data managed by quarn will be forcibly cleared!\nDo you want to clear this node?(Y/N)";

TEST(Cleanup, ConfirmationPrompt) {
  struct Case {
    std::string input;
    std::string out;
  } cases[] = {
      {"", kPrompt},                                          // end of input
      {"Y", kPrompt},                                         // no line break: not a line
      {"N\n", std::string(kPrompt) + "cleanup canceled.\n"},  // refused
      {"y\n", std::string(kPrompt) + "cleanup canceled.\n"},  // only a capital Y confirms
  };
  for (const Case& c : cases) {
    Fixture f;
    auto r = f.tool.Run({"cleanup"}, c.input);
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(f.daemon.Requests().empty());
  }
}

TEST(Cleanup, ForceIsTheNegationOfRetain) {
  struct Case {
    Args args;
    std::string input;
    std::string body;
  } cases[] = {
      {{"cleanup"}, "Y\n", R"({"nodename":"node-1","force":true})"},
      {{"cleanup", "--retain"}, "Yes\nmore", R"({"nodename":"node-1","force":false})"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.daemon.Push(Reply::Answer(200, R"({"nodeName":"node-1"})"));
    f.daemon.Push(Reply::Answer(200, R"({"volumes":[]})"));
    f.daemon.Push(Reply::Answer(200, R"({"result":true})"));
    auto r = f.tool.Run(c.args, c.input);
    EXPECT_EQ(r.out, std::string(kPrompt) + kSuccess);
    EXPECT_EQ(r.status, 0);
    auto reqs = f.daemon.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(RequestLine(reqs[0]), "GET /v1/node/info");
    // this node's volumes, whose directories go once the daemon removed them
    EXPECT_EQ(RequestLine(reqs[1]), "GET /v1/volumes/list");
    EXPECT_EQ(Body(reqs[1]), R"({"localnode":true})");
    EXPECT_EQ(RequestLine(reqs[2]), "POST /v1/maintain/cleanup");
    EXPECT_EQ(Body(reqs[2]), c.body);
  }
}

// What "volume remove" removes of a volume besides the volume goes with each
// volume the cleanup removed: its mount directory and its lock file. A volume
// the daemon still holds keeps them, and nothing goes while the daemon may
// still be at work (its answer did not come in time).
TEST(Cleanup, TheToolsDirectoryAndLockFileOfEachRemovedVolumeGo) {
  struct Case {
    const char* what;
    Reply cleanup;
    Args args;
    bool removed;
  } cases[] = {
      {"cleaned up", Reply::Answer(200, R"({"result":true})"), {"cleanup"}, true},
      {"a cleanup that answered its failure",
       Reply::Answer(409, "cleanup of node node-1 left volume mirot/b"),
       {"cleanup"},
       true},
      {"no answer in time", Reply::Never(), {"cleanup", "--timeout", "1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto paths = [&](const std::string& volume) {
      std::string file = utils::VolumeFileName(volume);
      return std::make_pair(f.tool.data_dir() + "/mirot/" + file, f.tool.data_dir() + "/volumelocks/" + file);
    };
    for (const char* v : {"mirot-a-i1-node-1", "mirot-b-i1-node-1"}) {
      std::filesystem::create_directories(paths(v).first + "/lost+found");
      std::filesystem::create_directories(f.tool.data_dir() + "/volumelocks");
      WriteFile(paths(v).second, "");
    }
    f.daemon.Push(Reply::Answer(200, R"({"nodeName":"node-1"})"));
    // c has nothing of the tool's on this node: it is not asked about
    f.daemon.Push(Reply::Answer(200, R"({"volumes":[{"name":"mirot-a-i1-node-1"},{"name":"mirot-b-i1-node-1"},)"
                                     R"({"name":"c"}]})"));
    f.daemon.Push(c.cleanup);
    f.daemon.Push(Reply::Answer(404, "volume not exist"));
    f.daemon.Push(Reply::Answer(200, R"({"volumeName":"mirot-b-i1-node-1"})"));
    auto r = f.tool.Run(c.args, "Y\n");
    EXPECT_EQ(r.status, c.cleanup.status == 200 ? 0 : 1) << r.out;
    EXPECT_EQ(std::filesystem::exists(paths("mirot-a-i1-node-1").first), !c.removed);
    EXPECT_EQ(std::filesystem::exists(paths("mirot-a-i1-node-1").second), !c.removed);
    EXPECT_TRUE(std::filesystem::exists(paths("mirot-b-i1-node-1").first));
    EXPECT_TRUE(std::filesystem::exists(paths("mirot-b-i1-node-1").second));
    std::vector<std::string> lines = Lines(f.daemon.Requests());
    std::vector<std::string> want = {"GET /v1/node/info", "GET /v1/volumes/list", "POST /v1/maintain/cleanup"};
    if (c.removed) want.insert(want.end(), {"GET /v1/volumes", "GET /v1/volumes"});
    EXPECT_EQ(lines, want);
    if (c.removed) {
      EXPECT_EQ(Body(f.daemon.Requests()[3]), R"({"volumename":"mirot-a-i1-node-1","localnode":true})");
    }
  }
}

TEST(Cleanup, Failures) {
  Fixture f;
  auto r = f.tool.Run({"cleanup", "--timeout=-5"}, "Y\n");
  EXPECT_EQ(r.out, kPrompt);
  EXPECT_EQ(r.err, "param timeout(-5) error: can not be smaller than zero\n");
  EXPECT_EQ(r.status, 1);

  f.daemon.Push(Reply::Answer(200, R"({"nodeName":"node-1"})"));
  f.daemon.Push(Reply::Answer(200, R"({"volumes":[]})"));
  f.daemon.Push(Reply::Answer(200, R"({"result":false})"));
  r = f.tool.Run({"cleanup"}, "Y\n");
  EXPECT_EQ(r.out, std::string(kPrompt) + Failed("clean up daemon data failed. ret:false, err: \\u003cnil\\u003e"));
  EXPECT_EQ(r.status, 1);

  f.daemon.Push(Reply::Answer(200, R"({"nodeName":"node-1"})"));
  f.daemon.Push(Reply::Answer(200, R"({"volumes":[]})"));
  f.daemon.Push(Reply::Answer(500, "busy"));
  r = f.tool.Run({"cleanup"}, "Y\n");
  EXPECT_EQ(r.out, std::string(kPrompt) +
                       Failed("clean up daemon data failed. ret:false, err: error response from server, busy"));

  // the answer headers must come within the time-out
  f.daemon.Push(Reply::Answer(200, R"({"nodeName":"node-1"})"));
  f.daemon.Push(Reply::Answer(200, R"({"volumes":[]})"));
  f.daemon.Push(Reply::Never());
  r = f.tool.Run({"cleanup", "--timeout", "1"}, "Y\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("clean up daemon data failed. ret:false, err: "), std::string::npos) << r.out;
}

// The response time-out is the operator's: a cleanup whose answer never
// comes ends within a few seconds of it, not after the default of 360 s. The
// run is cut off long before that default, so that a time-out left unused
// fails here rather than at the test's own limit.
TEST(Cleanup, AnUnansweredCleanupEndsAtTheTimeoutGiven) {
  using namespace std::chrono_literals;
  Fixture f;
  f.daemon.Push(Reply::Answer(200, R"({"nodeName":"node-1"})"));
  f.daemon.Push(Reply::Answer(200, R"({"volumes":[]})"));
  f.daemon.Push(Reply::Never());
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess({"/usr/bin/timeout", "-s", "KILL", "30", f.tool.exe(), "cleanup", "--timeout", "2"}, "Y\n");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("clean up daemon data failed. ret:false, err: "), std::string::npos) << r.out;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s);
}

TEST(Cleanup, DaemonDown) {
  Tool tool;
  tool.WriteDeps();
  auto r = tool.Run({"cleanup"}, "Y\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind(std::string(kPrompt) + "{\"status\":\"failed\",\"errorMsg\":\"", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("quarn.sock"), std::string::npos) << r.out;
}

// ---- healthcheck --------------------------------------------------------------------

// A process named "quarn": a copy of sleep under that name.
struct NamedProcess {
  pid_t pid = -1;
  NamedProcess(const std::string& dir, const std::string& name) {
    std::string exe = dir + "/" + name;
    std::filesystem::copy_file("/bin/sleep", exe, std::filesystem::copy_options::overwrite_existing);
    pid = testsupport::SpawnChild([&] { execl(exe.c_str(), name.c_str(), "300", static_cast<char*>(nullptr)); });
    // wait until the new program runs under its name
    for (int i = 0; i < 500; ++i) {
      std::string status = ReadFileText("/proc/" + std::to_string(pid) + "/status");
      if (status.find("Name:\t" + name + "\n") != std::string::npos) break;
      usleep(10000);
    }
  }
  ~NamedProcess() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

TEST(HealthCheck, PidFileAndProcessEntry) {
  Tool tool;
  tool.WriteDeps();
  std::string pid_file = tool.data_dir() + "/quarn.pid";
  auto r = tool.Run({"healthcheck"});
  EXPECT_EQ(r.out, Failed(pid_file + " not exist"));
  EXPECT_EQ(r.status, 1);

  WriteFile(pid_file, "12ab\n");
  r = tool.Run({"healthcheck"});
  EXPECT_EQ(r.out, Failed("atoi " + pid_file + R"( failed.err:strconv.Atoi: parsing \"12ab\": invalid syntax)"));

  // a process that has ended
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  WriteFile(pid_file, std::to_string(gone));
  r = tool.Run({"healthcheck"});
  EXPECT_EQ(r.out, Failed("pid " + std::to_string(gone) + " recorded in " + pid_file + " not exist"));

  // a living process of another name
  NamedProcess other(tool.dir(), "quarnd");
  WriteFile(pid_file, std::to_string(other.pid));
  r = tool.Run({"healthcheck"});
  EXPECT_EQ(r.out, Failed("pid " + std::to_string(other.pid) + " recorded in " + pid_file + " not quarn"));

  NamedProcess daemon(tool.dir(), "quarn");
  WriteFile(pid_file, std::string(" ").append(std::to_string(daemon.pid)).append("\n"));
  r = tool.Run({"healthcheck"});
  EXPECT_EQ(r.out, kSuccess);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace quarnctl_test
