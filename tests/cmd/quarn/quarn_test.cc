// The daemon: its configuration, its router, and the real `quarn` binary run
// as a process (pid file, socket mode, "/v1/node/info", stop on a signal).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/quarn/cleanup.h"
#include "cmd/quarn/config.h"
#include "cmd/quarn/router.h"
#include "cmd/quarnctl/utils/node.h"
#include "daemon_process.h"
#include "pkg/httpwire/httpwire.h"
#include "support/temp_dir.h"
#include "util/host.h"

namespace {

using quarnd_test::DaemonProcess;
using quarnd_test::ReadFile;
using quarnd_test::WaitServing;
using quarnd_test::WriteFile;
using testsupport::TempDir;

// ---- configuration ---------------------------------------------------------------

TEST(ConfigTest, EmbeddedDefaultNamesPathsOnly) {
  // An empty text still yields a complete configuration, so the values checked below come from the
  // built-in default alone.
  auto c = quarnd::ParseConfig("");
  ASSERT_TRUE(c.ok()) << c.err().message();
  EXPECT_EQ(c->DataDir, "/var/lib/quarn");
  EXPECT_EQ(c->NodeName, "");
  EXPECT_EQ(c->PluginSocket, "");  // quarn-plugin.sock in the data directory
  EXPECT_EQ(c->PluginNamespace, "docker");
  EXPECT_EQ(c->Datastore.Type, "etcd");
  EXPECT_EQ(c->Datastore.Version, "v3");
  ASSERT_EQ(c->Datastore.Endpoints.size(), 1u);
  EXPECT_FALSE(c->Datastore.TLSEnable);
  // rfind with start 0 can match only at the very front, so a result of 0 means "starts with"; a
  // match further in gives npos.
  EXPECT_EQ(c->Datastore.KeyFile.rfind("/etc/quarn/", 0), 0u);
  ASSERT_EQ(c->Drivers.size(), 1u);
  EXPECT_TRUE(c->Drivers[0].Pools.empty());
  // PEM keys and certificates open with a BEGIN line. Its absence shows that the default text
  // embeds none and refers to key material by path.
  EXPECT_EQ(quarnd::DefaultConfigText().find("BEGIN"), std::string::npos);
  EXPECT_EQ(c->Address, "");
  EXPECT_EQ(c->Alarm.URLs, "");
  EXPECT_EQ(c->Alarm.File, "");  // quarn-alarm.json in the data directory
  EXPECT_EQ(c->Timing.NodeTTL, 10);
  EXPECT_EQ(c->Timing.RestoreTimeout, 150);
  EXPECT_EQ(c->Timing.EngineRetry, 5);
}

TEST(ConfigTest, FileValuesReplaceTheDefault) {
  // This text leaves out keys such as domain, datastore.type and timings.engineretry. They must
  // keep their defaults even where the map around them is given, and the unknown key must not make
  // the parse fail.
  auto c = quarnd::ParseConfig(R"(
datadir: /srv/quarn
nodename: node-7
pluginsocket: /run/docker/plugins/quarn.sock
pluginnamespace: containers
address: 10.0.0.7
alarm:
  urls: https://b1/alarm;https://b2/alarm
  localip: 10.0.0.7
  file: /var/log/quarn/alarm.json
timings:
  nodettl: 4
  restoretimeout: 30
unknown: ignored
datastore:
  endpoints: [https://10.0.0.1:2379, https://10.0.0.2:2379]
  tlsenable: true
  keyfile: /etc/k.enc
drivers:
  - name: blockdev
    pools:
      - name: vg1
        devices: /dev/sdb,/dev/sdc
        priority: 2
        stripe: true
      - name: vg2
        devices: /dev/sdd
)");
  ASSERT_TRUE(c.ok()) << c.err().message();
  EXPECT_EQ(c->DataDir, "/srv/quarn");
  EXPECT_EQ(c->NodeName, "node-7");
  EXPECT_EQ(c->PluginSocket, "/run/docker/plugins/quarn.sock");
  EXPECT_EQ(c->PluginNamespace, "containers");
  EXPECT_EQ(c->Domain, "quarn");  // from the default
  // A list in the file takes the place of the default list and is not appended to it: the default
  // has one endpoint, the file two, and the result holds exactly two.
  EXPECT_EQ(c->Datastore.Endpoints, (std::vector<std::string>{"https://10.0.0.1:2379", "https://10.0.0.2:2379"}));
  EXPECT_TRUE(c->Datastore.TLSEnable);
  EXPECT_EQ(c->Datastore.KeyFile, "/etc/k.enc");
  EXPECT_EQ(c->Datastore.Type, "etcd");
  ASSERT_EQ(c->Drivers.size(), 1u);
  // ASSERT, not EXPECT, because the lines below index Pools[0] and Pools[1] and would read past
  // the end of a shorter list.
  ASSERT_EQ(c->Drivers[0].Pools.size(), 2u);
  EXPECT_EQ(c->Drivers[0].Pools[0].Name, "vg1");
  EXPECT_EQ(c->Drivers[0].Pools[0].Priority, 2);
  EXPECT_TRUE(c->Drivers[0].Pools[0].Stripe);
  EXPECT_FALSE(c->Drivers[0].Pools[0].Entrust);
  EXPECT_EQ(c->Drivers[0].Pools[1].Devices, "/dev/sdd");
  EXPECT_EQ(c->Address, "10.0.0.7");
  EXPECT_EQ(c->Alarm.URLs, "https://b1/alarm;https://b2/alarm");
  EXPECT_EQ(c->Alarm.LocalIP, "10.0.0.7");
  EXPECT_EQ(c->Alarm.File, "/var/log/quarn/alarm.json");
  EXPECT_EQ(c->Timing.NodeTTL, 4);
  EXPECT_EQ(c->Timing.RestoreTimeout, 30);
  EXPECT_EQ(c->Timing.EngineRetry, 5);  // from the default
}

TEST(CleanUpTest, RetainedVolumes) {
  struct Case {
    std::map<std::string, std::string> meta;
    bool retained;
  };
  // Only the exact lower-case "retain" inside the JSON under "user-config" counts. Another
  // spelling, text that is not JSON, a missing key and an empty map must all give false rather
  // than an error.
  std::vector<Case> cases = {
      {{{"user-config", R"({"deletePolicy":"retain","size":"1g"})"}}, true},
      {{{"user-config", R"({"deletePolicy":"delete"})"}}, false},
      {{{"user-config", R"({"deletePolicy":"Retain"})"}}, false},
      {{{"user-config", "not json"}}, false},
      {{{"hostname", "h1"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // The failure text shows the first value of the map. The empty case is tested first because
    // begin() of an empty map must not be dereferenced.
    EXPECT_EQ(quarnd::RetainedVolume(c.meta), c.retained) << (c.meta.empty() ? "" : c.meta.begin()->second);
  }
}

TEST(ConfigTest, BadFilesAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_part;
  };
  // A document needs only its one bad key, since the defaults supply the rest. The last column is
  // a part of the expected message, so the wording after it is left open.
  std::vector<Case> cases = {
      {"not yaml", "datadir: [unclosed", "config: "},
      {"not a map", "- a\n- b\n", "config: the document is not a map"},
      {"wrong kind", "loglevel: high\n", "config: loglevel"},
      {"empty data dir", "datadir: \"\"\n", "config: datadir must not be empty"},
      {"empty plugin namespace", "pluginnamespace: \"\"\n", "config: pluginnamespace must not be empty"},
      {"pools not a list", "drivers:\n  - name: x\n    pools: 3\n", "config: drivers.pools: not a list"},
      {"alarm not a map", "alarm: 3\n", "config: alarm: not a map"},
      {"timings not a map", "timings: [1]\n", "config: timings: not a map"},
      {"no lease", "timings:\n  nodettl: 0\n", "config: timings: nodettl and engineretry must be at least 1"},
      {"no retry pause", "timings:\n  engineretry: 0\n", "config: timings: nodettl and engineretry must be"},
      // a restore must end before the tool gives up after 180 seconds
      {"restore wait past the tool's", "timings:\n  restoretimeout: 171\n",
       "config: timings.restoretimeout must be from 1 to 170 seconds"},
      {"no restore wait", "timings:\n  restoretimeout: 0\n", "config: timings.restoretimeout must be from 1"},
  };
  for (const auto& c : cases) {
    auto r = quarnd::ParseConfig(c.text);
    // ASSERT ends the whole test here, because the next line reads err(), which has a meaning only
    // for a failed result.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.err().contains(c.error_part)) << c.name << ": " << r.err().message();
  }
  // The accepted ends of the ranges, next to the refused values in the table: 170 passes where 171
  // fails, and 1 passes where 0 fails for nodettl and engineretry.
  auto edge = quarnd::ParseConfig("timings:\n  restoretimeout: 170\n  nodettl: 1\n  engineretry: 1\n");
  ASSERT_TRUE(edge.ok()) << edge.err().message();
  EXPECT_EQ(edge->Timing.RestoreTimeout, 170);
  // A path that does not exist is an error and does not fall back to the built-in default, unlike
  // an empty text given to ParseConfig.
  auto missing = quarnd::LoadConfig("/nonexistent/quarn.yml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err().message(), "open /nonexistent/quarn.yml: no such file or directory");
}

// ---- router ------------------------------------------------------------------------

TEST(RouterTest, EveryRouteIsServed) {
  // No engine behind the routes: the engine's routes answer 503 with the reason.
  quarnd::Router router(quarnd::BuildRoutes({"node-1", "host-1", nullptr}));
  auth::Tenant who("mirot", "");
  struct Case {
    const char* method;
    const char* path;
  };
  std::vector<Case> routes = {
      {"POST", "/volumes/create"},
      {"DELETE", "/volumes"},
      {"GET", "/volumes/list"},
      {"GET", "/volumes"},
      {"POST", "/volumes/attach"},
      {"POST", "/volumes/detach"},
      {"POST", "/volumes/reset"},
      {"POST", "/volumes/action"},
      {"POST", "/volumes/update"},
      {"POST", "/volumes/mount"},
      {"POST", "/volumes/umount"},
      {"POST", "/resource/create"},
      {"POST", "/resource/delete"},
      {"POST", "/resource/extend"},
      {"POST", "/resource/reduce"},
      {"GET", "/resource/list"},
      {"GET", "/resource/inspect"},
      {"GET", "/node/info"},
      {"GET", "/node/list"},
      {"POST", "/node/register"},
      {"DELETE", "/node"},
      {"POST", "/node/rename"},
      {"POST", "/node/unregister"},
      {"POST", "/maintain/cleanup"},
      {"POST", "/maintain/healthcheck"},
      {"GET", "/maintain/listhostname"},
      {"POST", "/maintain/restore"},
      {"GET", "/info"},
  };
  // The loop below tries only the rows of the table, so the router's own count is pinned too: a
  // route added to the router without a row here fails on this number.
  EXPECT_EQ(router.routes().size(), 28u);
  EXPECT_EQ(routes.size(), 28u);
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    // The JSON body null is accepted as a record with no fields set. That is why restore and
    // cleanup get as far as their own check and complain about the empty node name, not about the
    // body.
    quarnd::Reply reply = router.Dispatch(r.method, std::string("/v1") + r.path, who, "null");
    std::string path = r.path;
    if (path == "/node/info") {
      // answered from the configuration while the engine is not up
      EXPECT_EQ(reply.status, 200);
      // The whole body is compared, so the order of the fields and the empty address and uuid are
      // part of what is pinned.
      EXPECT_EQ(reply.body, R"({"nodeName":"node-1","aliasName":"host-1","address":"","status":"offline","uuid":""})");
    } else if (path == "/maintain/healthcheck") {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, R"({"status":0})");
    } else if (path == "/info") {
      EXPECT_EQ(reply.status, 200);
      // The two literals join into one string. It is searched for, not compared whole, because
      // other fields may stand before it; its closing brace makes these the last ones.
      EXPECT_NE(reply.body.find(R"("nodeName":"node-1","aliasName":"host-1","engine":"starting",)"
                                R"("engineError":"the storage engine is not part of this daemon","store":"unknown"})"),
                std::string::npos)
          << reply.body;
    } else if (path == "/maintain/restore" || path == "/maintain/cleanup") {
      // a request without a node name is refused before the engine is asked
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, "node name must not be empty");
    } else {
      // every other route needs the engine: 503 with the reason, never 501
      EXPECT_EQ(reply.status, 503);
      EXPECT_EQ(reply.body, "the storage engine is not part of this daemon");
      EXPECT_FALSE(reply.json);
    }
  }
  // Same path, other method; unknown paths; a body that is not the route's record.
  EXPECT_EQ(router.Dispatch("PUT", "/v1/volumes", who, "null").status, 405);
  // An unknown path gives 404, while a known path with the wrong method gives 405 as above.
  EXPECT_EQ(router.Dispatch("GET", "/v1/nothing", who, "null").status, 404);
  // The route is registered as "/node/info", but it is reached only with the "/v1" prefix in
  // front.
  EXPECT_EQ(router.Dispatch("GET", "/node/info", who, "null").status, 404);
  // The query string takes no part in the match, so "?x=1" still finds the route.
  EXPECT_EQ(router.Dispatch("GET", "/v1/node/info?x=1", who, "null").status, 200);
  // With the body null this same route answered 503. Here 400 comes back instead, so a name of the
  // wrong type is refused before the missing engine matters.
  quarnd::Reply bad = router.Dispatch("POST", "/v1/volumes/create", who, R"({"name":5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.body.empty());
  // a router without prefix serves paths from the root
  quarnd::Router root({{"POST", "/Plugin.Activate", "Activate",
                        [](const auth::Tenant&, const std::string&) {
                          return quarnd::Reply{200, "{}", true};
                        }}},
                      "");
  // With an empty prefix the path must equal the registered one in full, so both an added "/v1"
  // and a missing leading slash end in 404.
  EXPECT_EQ(root.Dispatch("POST", "/Plugin.Activate", who, "").status, 200);
  EXPECT_EQ(root.Dispatch("POST", "/v1/Plugin.Activate", who, "").status, 404);
  EXPECT_EQ(root.Dispatch("POST", "Plugin.Activate", who, "").status, 404);
}

// ---- the real daemon as a process -----------------------------------------------------

class QuarnProcessTest : public ::testing::Test {
 protected:
  // Runs before the body of each test and only writes the file. No daemon is started here, so a
  // test can still replace the configuration first.
  void SetUp() override {
    WriteFile(config_, "datadir: " + data_ + "\nlogdir: " + (dir_ / "log") + "\nloglevel: 6\nnodename: node-t1\n");
  }
  // The order of these members matters: they are initialized from top to bottom, the paths are
  // built from dir_, and sock_ and pid_file_ are built from data_.
  TempDir dir_{"qd"};
  std::string data_ = dir_ / "data";
  std::string config_ = dir_ / "config.yml";
  std::string out_ = dir_ / "out.txt";
  std::string sock_ = data_ + "/quarn.sock";
  std::string pid_file_ = data_ + "/quarn.pid";
};

TEST_F(QuarnProcessTest, ServesNodeInfoAndStopsCleanly) {
  DaemonProcess p(config_, out_);
  // The checks below read the pid file and the socket once, without retrying, so they must not
  // start before the daemon serves.
  ASSERT_TRUE(WaitServing(p, sock_)) << ReadFile(out_);

  // The pid file names the process, which runs as "quarn".
  EXPECT_EQ(ReadFile(pid_file_), std::to_string(p.pid()) + "\n");
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(p.pid()) + "/comm"), "quarn\n");
  std::string cmdline = ReadFile("/proc/" + std::to_string(p.pid()) + "/cmdline");
  // Arguments in cmdline are separated by NUL bytes. The length 6 keeps the NUL in the expected
  // string, which would otherwise stop at 5 characters; comparing it too rules out a longer name
  // that merely begins with "quarn".
  EXPECT_EQ(cmdline.substr(0, 6), std::string("quarn\0", 6));

  // Only the owner reaches the socket.
  struct stat st {};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so none
  // of those may be set beyond read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // "/v1/node/info" through the tool's client, while another connection stays open and idle.
  auto idle = httpwire::DialUnix(sock_, std::chrono::seconds(5));
  // This connection sends nothing while the client calls below are made, so a daemon serving one
  // connection at a time would hold them up. It is used again further down for two requests.
  ASSERT_TRUE(idle.ok());
  auto cli = utils::NewQuarnClientAt([this] { return sock_; }, "mirot", 180);
  auto node = cli->NodeInfo();
  ASSERT_TRUE(node.ok()) << node.err().message();
  EXPECT_EQ(node->NodeName, "node-t1");
  // The configuration sets a node name but no alias, and the alias is then the host name of the
  // machine.
  EXPECT_EQ(node->NodeAliasName, util::Hostname());

  // Without a cluster store the node list cannot be read: the reason is given.
  auto nodes = cli->ListNode(types::NodeListRequest{""});
  ASSERT_FALSE(nodes.ok());
  EXPECT_EQ(nodes.err().message().rfind("error response from server, the storage engine is ", 0), 0u)
      << nodes.err().message();
  // Without a cluster store the engine's routes say why they cannot serve.
  core::Error err = cli->CreateVolume(types::VolumeCreateRequest{"v1", "", "", false, {}});
  EXPECT_EQ(err.message().rfind("error response from server, the storage engine is ", 0), 0u) << err.message();

  // Several requests on one connection, and an answer to a bad request.
  httpwire::Conn& c = **idle;
  std::string two =
      "GET /v1/node/info HTTP/1.1\r\nHost: \r\nContent-Length: 4\r\n\r\nnull"
      "GET /v1/node/info HTTP/1.1\r\nHost: \r\nContent-Length: 4\r\n\r\nnull";
  // Both requests go out in one write, so the daemon may read the second along with the first and
  // must keep those bytes for the next round. WriteAll returns an error value, hence ASSERT_FALSE
  // for success.
  ASSERT_FALSE(c.WriteAll(two, httpwire::After(std::chrono::seconds(10))));
  for (int i = 0; i < 2; ++i) {
    auto head = c.ReadHead(httpwire::After(std::chrono::seconds(30)), 1 << 16);
    ASSERT_TRUE(head.ok()) << head.err().message();
    auto parsed = httpwire::ParseResponseHead(*head);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->status, 200);
    const std::string* len = httpwire::FindHeader(parsed->headers, "Content-Length");
    ASSERT_NE(len, nullptr);
    std::string body;
    // Exactly the announced length is taken. One byte more or less would leave the next ReadHead
    // starting in the wrong place, since both answers arrive on the same stream.
    ASSERT_FALSE(c.ReadExact(body, std::stoul(*len), httpwire::After(std::chrono::seconds(30))));
    EXPECT_NE(body.find("\"nodeName\":\"node-t1\""), std::string::npos);
  }

  // A request that cannot be read is answered with 400 and its connection ends.
  {
    auto bad = httpwire::DialUnix(sock_, std::chrono::seconds(5));
    ASSERT_TRUE(bad.ok());
    // The blank line completes the head, so the 400 is an answer to its content and not to a head
    // that never ended.
    ASSERT_FALSE((*bad)->WriteAll("garbage\r\n\r\n", httpwire::After(std::chrono::seconds(10))));
    auto head = (*bad)->ReadHead(httpwire::After(std::chrono::seconds(30)), 1 << 16);
    ASSERT_TRUE(head.ok()) << head.err().message();
    // "HTTP/1.1 " is 9 characters and the status 3, so the first 12 hold the version and the code
    // without the reason text.
    EXPECT_EQ(head->substr(0, 12), "HTTP/1.1 400");
  }

  // Every descriptor of the daemon beyond the standard three is close-on-exec.
  std::string fdinfo = "/proc/" + std::to_string(p.pid()) + "/fdinfo";
  // fdinfo holds one entry for each open descriptor, named by its number, with the open flags
  // among its lines.
  DIR* d = ::opendir(fdinfo.c_str());
  ASSERT_NE(d, nullptr);
  int checked = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    std::string info = ReadFile(fdinfo + "/" + e->d_name);
    // A connection whose client left earlier may close between listing and reading.
    if (info.empty() && ::access((fdinfo + "/" + e->d_name).c_str(), F_OK) != 0) continue;
    auto at = info.find("flags:");
    ASSERT_NE(at, std::string::npos);
    // 6 is the length of "flags:", and stoul skips the white space after it. The kernel prints the
    // flags in octal, hence base 8: on x86 "02000002" is O_CLOEXEC together with O_RDWR.
    unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    EXPECT_NE(flags & O_CLOEXEC, 0u) << "fd " << fd << ": " << info;
    // Counted so that a loop that found nothing to check cannot pass unnoticed.
    ++checked;
  }
  ::closedir(d);
  EXPECT_GE(checked, 3);  // at least the listener, a connection and the log file

  // SIGTERM: a clean exit that removes the socket and the pid file.
  int status = p.Stop(SIGTERM);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a daemon
  // killed by the signal itself fails here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadFile(out_);
  EXPECT_NE(::access(sock_.c_str(), F_OK), 0);
  EXPECT_NE(::access(pid_file_.c_str(), F_OK), 0);
  EXPECT_NE(ReadFile(dir_ / "log/quarn.log").find("quarn serves node node-t1"), std::string::npos);
}

TEST_F(QuarnProcessTest, SecondDaemonRefusesAndStaleSocketIsReplaced) {
  {
    DaemonProcess first(config_, out_);
    ASSERT_TRUE(WaitServing(first, sock_)) << ReadFile(out_);

    // A second daemon on the same data directory leaves the first one alone.
    DaemonProcess second(config_, out_);
    // Wait sends no signal: the second daemon has to end by itself.
    int status = second.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(ReadFile(out_).find("a daemon already serves on " + sock_), std::string::npos) << ReadFile(out_);
    // The pid file must still name the first daemon. A second one that wrote its own pid before
    // noticing the first would fail here.
    EXPECT_EQ(ReadFile(pid_file_), std::to_string(first.pid()) + "\n");
    auto node = utils::GetHostnameAt([this] { return sock_; });
    ASSERT_TRUE(node.ok()) << node.err().message();

    // A daemon killed outright leaves its socket behind.
    first.Stop(SIGKILL);
  }
  // SIGKILL cannot be caught, so nothing was tidied up. The restart proves something only if the
  // old socket is really still there.
  ASSERT_EQ(::access(sock_.c_str(), F_OK), 0);
  DaemonProcess next(config_, out_);
  ASSERT_TRUE(WaitServing(next, sock_)) << ReadFile(out_);
  EXPECT_EQ(ReadFile(pid_file_), std::to_string(next.pid()) + "\n");
  auto node = utils::GetHostnameAt([this] { return sock_; });
  ASSERT_TRUE(node.ok()) << node.err().message();
  EXPECT_EQ(*node, "node-t1");

  // SIGINT stops it as cleanly as SIGTERM.
  int status = next.Stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(::access(sock_.c_str(), F_OK), 0);
  EXPECT_NE(::access(pid_file_.c_str(), F_OK), 0);
}

// While the cluster store does not answer, the service API is answered at
// once, but the volume plugin's requests wait for the engine (a container
// engine takes a failed answer for "no such volume"), at most the restore's
// time-out; a stop ends such a wait.
TEST_F(QuarnProcessTest, PluginRequestsWaitForTheEngineAndAStopEndsTheWait) {
  using Clock = std::chrono::steady_clock;
  // The configuration names no plugin socket, so the daemon places it in the data directory under
  // this name.
  const std::string plugin_sock = data_ + "/quarn-plugin.sock";
  auto get = [&] {
    return quarnd_test::Exchange(plugin_sock,
                                 "POST /VolumeDriver.Get HTTP/1.1\r\nHost: \r\nContent-Length: 13\r\n\r\n"
                                 R"({"Name":"v1"})",
                                 std::chrono::seconds(170));
  };
  {
    // A wait of at most 4 seconds keeps this half of the test short while still being long enough
    // to tell from an immediate answer.
    WriteFile(config_, "datadir: " + data_ + "\nlogdir: " + (dir_ / "log") +
                           "\nloglevel: 6\nnodename: node-t1\ntimings:\n  restoretimeout: 4\n  engineretry: 1\n");
    DaemonProcess p(config_, out_);
    ASSERT_TRUE(WaitServing(p, sock_)) << ReadFile(out_);
    auto cli = utils::NewQuarnClientAt([this] { return sock_; }, "mirot", 180);
    auto start = Clock::now();
    core::Error err = cli->CreateVolume(types::VolumeCreateRequest{"v1", "", "", false, {}});
    EXPECT_EQ(err.message().rfind("error response from server, the storage engine is ", 0), 0u) << err.message();
    start = Clock::now();
    quarnd_test::Answer a = get();
    // The wait is set to 4 seconds; asking for 3 leaves a second of slack.
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(3)) << "the plugin's request did not wait";
    // The plugin's failure is a 500 with the reason in the JSON field "Err", where the service API
    // answers with the reason as its error.
    EXPECT_EQ(a.status, 500) << a.error;
    EXPECT_NE(a.body.find(R"("Err":"the storage engine is not up yet: )"), std::string::npos) << a.body;
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    p.Wait();
  }
  // Now the wait may last 150 seconds, far beyond the 60 allowed for the stop below, so a wait
  // that simply ran out could not make the test pass.
  WriteFile(config_, "datadir: " + data_ + "\nlogdir: " + (dir_ / "log") +
                         "\nloglevel: 6\nnodename: node-t1\ntimings:\n  restoretimeout: 150\n");
  DaemonProcess p(config_, out_);
  ASSERT_TRUE(WaitServing(p, sock_)) << ReadFile(out_);
  std::thread waiting([&] { (void)get(); });
  // Gives the request time to reach the daemon and start waiting; a signal sent too early would
  // find no wait to end.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto start = Clock::now();
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  int status = p.Wait();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60)) << "a waiting plugin request held the stop";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Joined after the daemon has ended: that closes the connection, so the exchange returns without
  // using up its 170 seconds. A thread still joinable when destroyed would terminate the test
  // program.
  waiting.join();
}

TEST_F(QuarnProcessTest, BadConfigurationEndsWithAnError) {
  // Replaces the valid file from SetUp before the daemon starts; the unclosed bracket makes it
  // invalid YAML.
  WriteFile(config_, "datadir: [x\n");
  DaemonProcess p(config_, out_);
  int status = p.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  // The output must begin with this text, so nothing may be printed ahead of the error.
  EXPECT_EQ(ReadFile(out_).rfind("quarn: config: ", 0), 0u) << ReadFile(out_);
}

}  // namespace
