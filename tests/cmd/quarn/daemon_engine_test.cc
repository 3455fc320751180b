// The real daemon as a process on the real etcd and the LVM stand-in: its
// engine comes up with a configured pool, and the service API's pool and
// volume requests and the volume-plugin protocol run end to end over its two
// sockets, with their exact answers and error texts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/quarnctl/utils/node.h"
#include "core/time.h"
#include "daemon_process.h"
#include "etcd_env.h"
#include "support/lvm/lvm_standin.h"
#include "support/temp_dir.h"
#include "util/util_support.h"

namespace {

using namespace std::chrono_literals;
using quarnd_test::DaemonProcess;
using quarnd_test::ReadFile;
using quarnd_test::WaitFor;
using quarnd_test::WriteFile;

// GoogleTest takes ownership of the environment and sets it up before the first test suite runs.
// The returned pointer is only kept so that a namespace-scope initializer can do the registration;
// the tests reach etcd through the static EtcdEnvironment::server().
auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());

// One daemon for the whole suite: node "node-e2e", a pool on a loop device
// of the stand-in in its configuration.
class DaemonEngineTest : public ::testing::Test {
 protected:
  // Everything the configuration names must exist before the daemon starts, so the daemon comes
  // last. The helpers are raw pointers rather than objects so that TearDownTestSuite decides the
  // order in which they go.
  static void SetUpTestSuite() {
    lvm_ = new quarntest::LvmStandin();
    dir_ = new testsupport::TempDir("qe");
    unmount_ = new util_test::UnmountAllBelow(dir_->path());
    pool_ = lvm_->VgName("cfg");
    std::string data = dir_->path() + "/data";
    std::string config = dir_->path() + "/quarn.yml";
    // The domain is a unique name for this run, and the pool lies on a loop device of size 200
    // that the sizes in the plugin test are chosen against. The device is made while the text is
    // put together, so lvm_ has to exist by now.
    WriteFile(config, "datadir: " + data + "\nlogdir: " + dir_->path() + "/log\nloglevel: 6\nnodename: node-e2e\n" +
                          "mountpoint: " + dir_->path() + "/mounts\ndomain: " + etcdtest::UniqueName("e2e") +
                          "\ndatastore:\n  endpoints: [" + etcdtest::EtcdEnvironment::server().endpoint() +
                          "]\ndrivers:\n  - name: blockdev\n    pools:\n      - name: " + pool_ +
                          "\n        devices: " + lvm_->MakeLoopDevice(200) + "\n        priority: 1\n");
    // Both sockets lie in the data directory named in the configuration. They appear only once the
    // daemon has started, which is why SetUp waits before it sends anything.
    sock_ = data + "/quarn.sock";
    plugin_sock_ = data + "/quarn-plugin.sock";
    out_ = dir_->path() + "/out.txt";
    daemon_ = new DaemonProcess(config, out_);
  }
  // Reverse order of the setup: the daemon stops first, so that it no longer uses the mounts, the
  // directory or the volume groups. Then the unmounting helper goes before the directory it was
  // given. The null check covers a setup that ended before the daemon was made.
  static void TearDownTestSuite() {
    if (daemon_ != nullptr) {
      daemon_->Stop(SIGTERM);
      delete daemon_;
    }
    delete unmount_;
    delete dir_;
    delete lvm_;
  }
  // Runs before each test, but only the first one really waits for the start. The socket can
  // answer before the engine is up, hence the second wait. A failed assertion here keeps the test
  // body from running against a daemon that is not ready.
  void SetUp() override {
    ASSERT_TRUE(quarnd_test::WaitServing(*daemon_, sock_)) << ReadFile(out_);
    // the engine is up once the configured pool is listed
    bool up = WaitFor(
        [&] {
          // A failed or empty answer just means another poll. ResourcePools is tested before it is
          // dereferenced because an answer can come without it.
          auto pools = Client()->ListResourcePool({"", true});
          return pools.ok() && pools->ResourcePools && pools->ResourcePools->count("node-e2e");
        },
        60s);
    ASSERT_TRUE(up) << Log();
  }

  // Makes a new client on each call, for the namespace "mirot". That is why the volume errors
  // below speak of mirot/v1, while volumes made through the plugin socket appear under docker/.
  static std::shared_ptr<client::QuarnClient> Client() {
    return utils::NewQuarnClientAt([] { return sock_; }, "mirot", 180);
  }
  // Reads the whole file anew on each call, so a polling caller sees the lines added since its
  // last look.
  static std::string Log() { return ReadFile(dir_->path() + "/log/quarn.log"); }
  // A plugin request as the container engine sends it.
  static quarnd_test::Answer Plugin(const std::string& path, const std::string& body,
                                    std::chrono::milliseconds wait = 30s) {
    return quarnd_test::Exchange(plugin_sock_,
                                 "POST " + path +
                                     " HTTP/1.1\r\nHost: \r\nContent-Type: "
                                     "application/vnd.docker.plugins.v1.2+json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body,
                                 wait);
  }
  // A service API request as the tool sends it, for the caller's namespace ns.
  static quarnd_test::Answer Api(const std::string& method, const std::string& path, const std::string& body,
                                 const std::string& ns = "mirot") {
    return quarnd_test::Exchange(
        sock_,
        method + " /v1" + path + " HTTP/1.1\r\nHost: \r\nX-Namespace-Id: " + ns +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        30s);
  }
  // One request of the service API on the daemon's socket, as raw HTTP: the
  // answer's status and body.
  static quarnd_test::Answer Call(const std::string& method, const std::string& path, const std::string& body) {
    return quarnd_test::Call(sock_, method, path, body);
  }
  // How many lines of the daemon's log contain text.
  static int LogLines(const std::string& text) {
    std::string log = Log();
    int n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }
  // mkdir -p makes a second call with the same name harmless. The path goes to the shell unquoted,
  // so name must hold no spaces or shell characters.
  static std::string Dir(const std::string& name) {
    std::string d = dir_->path() + "/" + name;
    util_test::Sh("mkdir -p " + d);
    return d;
  }

  // Shared by all tests of the suite and null until SetUpTestSuite has run. Being static, they can
  // be used in lambdas without a capture.
  static inline quarntest::LvmStandin* lvm_ = nullptr;
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline util_test::UnmountAllBelow* unmount_ = nullptr;
  static inline DaemonProcess* daemon_ = nullptr;
  static inline std::string pool_, sock_, plugin_sock_, out_;
};

// Takes one extra pool through its whole life: create, list, inspect, extend, reduce, delete. It
// works on a pool of its own, since the other tests need the configured one to stay as it is.
TEST_F(DaemonEngineTest, PoolRequests) {
  auto cli = Client();
  std::string name = lvm_->VgName("api");
  std::string dev = lvm_->MakeLoopDevice(100);
  // The client's calls return an error object that is true on failure, so ASSERT_FALSE means the
  // request succeeded. The same holds for the other calls without a result value.
  ASSERT_FALSE(cli->CreateResourcePool({name, {{"nodename", "node-e2e"}, {"devices", dev}}}));
  EXPECT_EQ(cli->CreateResourcePool({name, {{"nodename", "node-e2e"}, {"devices", dev}}}).message(),
            "error response from server, pool already exist");
  EXPECT_EQ(cli->CreateResourcePool({"other", {{"nodename", "node-x"}}}).message(),
            "error response from server, create pool(other) failed: node node-x is not this node (node-e2e); only a "
            "reduce is forwarded to another node");

  auto listed = cli->ListResourcePool({"", true});
  ASSERT_TRUE(listed.ok()) << listed.err().message();
  // Names are collected and searched because the test relies on no order in the list. The cluster
  // store's list must then have as many entries as the node's own, so a pool that is made but not
  // recorded, or recorded but not made, shows as a difference in size.
  std::vector<std::string> names;
  for (const auto& p : listed->ResourcePools->at("node-e2e")) names.push_back(p.ResPoolName);
  EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), pool_), names.end());
  auto stored = cli->ListResourcePool({"node-e2e", false});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->ResourcePools->at("node-e2e").size(), names.size());

  // With the last field true the daemon answers from its node and needs no node name. With false
  // the answer comes from the cluster store, whose key is built from node and pool, so the node
  // must be given.
  auto local = cli->InspectResourcePool({name, "", true});
  ASSERT_TRUE(local.ok()) << local.err().message();
  EXPECT_EQ(local->DriveName, "vg");
  EXPECT_EQ(local->NodeName, "node-e2e");
  EXPECT_EQ(local->PrivateData["Name"], name);
  EXPECT_EQ(local->PrivateData["PvPool"], core::json::Value::array({dev}));
  auto from_store = cli->InspectResourcePool({name, "node-e2e", false});
  ASSERT_TRUE(from_store.ok()) << from_store.err().message();
  EXPECT_EQ(from_store->PrivateData["Name"], name);

  std::string more = lvm_->MakeLoopDevice(100);
  // A size and a device list together are refused. The refusal must leave the device unused, since
  // the next extend gives the same device alone and has to succeed.
  EXPECT_EQ(cli->ExtendResourcePool({name, {{"size", "1g"}, {"devices", more}}}).message(),
            "error response from server, extend pool(" + name + ") failed: missing size or devices option");
  ASSERT_FALSE(cli->ExtendResourcePool({name, {{"devices", more}}}));
  auto grown = cli->InspectResourcePool({name, "", true});
  // One device from the create plus one from the extend gives 2; the reduce by that same device
  // brings it back to 1.
  EXPECT_EQ(grown->PrivateData["PvPool"].size(), 2u);
  ASSERT_FALSE(cli->ReduceResourcePool({name, {{"nodename", "node-e2e"}, {"devices", more}}}));
  EXPECT_EQ(cli->InspectResourcePool({name, "", true})->PrivateData["PvPool"].size(), 1u);

  // After the delete both views must be empty. The repeated delete and the local inspect say that
  // the pool does not exist, while the inspect of the store names the missing key, so the two
  // texts tell which side was asked.
  ASSERT_FALSE(cli->DeleteResourcePool({name, {}}));
  EXPECT_EQ(cli->DeleteResourcePool({name, {}}).message(), "error response from server, pool not exist");
  EXPECT_EQ(cli->InspectResourcePool({name, "", true}).err().message(), "error response from server, pool not exist");
  EXPECT_EQ(cli->InspectResourcePool({name, "node-e2e", false}).err().message(),
            "error response from server, key cluster/node-e2e/" + name + "/value not found");
}

// Each refusal of a pool request answers with the status of its kind, its
// text unchanged; a request never reaches a volume group other than its
// pool's own; a reduce for an offline node is refused at once.
TEST_F(DaemonEngineTest, PoolRefusalsAndTheirStatuses) {
  auto cli = Client();
  std::string name = lvm_->VgName("st");
  std::string dev = lvm_->MakeLoopDevice(100);
  ASSERT_FALSE(cli->CreateResourcePool({name, {{"nodename", "node-e2e"}, {"devices", dev}}}));
  ASSERT_FALSE(cli->RegisterNode({"node-off", false, ""}));  // listed, no daemon runs for it
  auto made = cli->InspectResourcePool({name, "", true});
  ASSERT_TRUE(made.ok()) << made.err().message();
  // The free size is read from the pool rather than written down, because LVM keeps part of a
  // device for its metadata. With a free size of 96, for example, the steps send 96m, which must
  // pass, and 97m, which must not.
  const std::string free = std::to_string(made->PrivateData["FreeSize"].get<int64_t>());
  const std::string past = std::to_string(made->PrivateData["FreeSize"].get<int64_t>() + 1);

  // answer is the whole body, compared exactly; it is empty for a request that succeeds.
  struct Step {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string answer;
  };
  // The steps run in order on the same pool. The only one that succeeds is the reduce by exactly
  // the free size, and it stands after the step whose text quotes the free size read above.
  std::vector<Step> steps = {
      // the configured pool's group named by another pool's requests
      {"POST", "/resource/reduce",
       R"({"poolname":")" + name + R"(","opts":{"size":"10m","vgname":")" + pool_ + R"("}})", 400,
       "reduce pool(" + name + ") failed: option vgname(" + pool_ + ") names another volume group"},
      {"POST", "/resource/extend", R"({"poolname":")" + name + R"(","opts":{"size":"1m","vgname":")" + pool_ + R"("}})",
       400, "extend pool(" + name + ") failed: option vgname(" + pool_ + ") names another volume group"},
      {"POST", "/resource/delete", R"({"poolname":")" + name + R"(","opts":{"vgname":")" + pool_ + R"("}})", 400,
       "delete pool(" + name + ") failed: option vgname(" + pool_ + ") names another volume group"},
      // a reduce by a size: up to the pool's free size, not one past it
      {"POST", "/resource/reduce", R"({"poolname":")" + name + R"(","opts":{"size":")" + past + R"(m"}})", 400,
       "reduce pool(" + name + ") failed: size(" + past + "MB) is larger than the free size(" + free +
           "MB) of the pool"},
      {"POST", "/resource/reduce", R"({"poolname":")" + name + R"(","opts":{"size":")" + free + R"(m"}})", 200, ""},
      // not exist
      {"POST", "/resource/reduce", R"({"poolname":"nopool","opts":{"size":"1g"}})", 404, "pool not exist"},
      {"POST", "/resource/delete", R"({"poolname":"nopool"})", 404, "pool not exist"},
      {"GET", "/resource/inspect", R"({"poolname":"nopool","localnode":true})", 404, "pool not exist"},
      {"GET", "/resource/inspect", R"({"poolname":"nopool","nodename":"node-e2e","localnode":false})", 404,
       "key cluster/node-e2e/nopool/value not found"},
      {"POST", "/resource/reduce", R"({"poolname":")" + name + R"(","opts":{"nodename":"node-none","size":"1g"}})", 404,
       "node node-none not exist"},
      // names that are not one key element
      {"GET", "/resource/inspect", R"({"poolname":"..","nodename":"node-e2e","localnode":false})", 400,
       R"(invalid pool name "..")"},
      {"GET", "/resource/inspect", R"({"poolname":")" + name + R"(","nodename":"../node-e2e","localnode":false})", 400,
       R"(invalid node name "../node-e2e")"},
      {"GET", "/resource/inspect", R"({"poolname":"","localnode":true})", 400, "pool name must not be empty"},
  };
  // A transport error ends the test, because status and body mean nothing without an answer. A
  // wrong status or text only marks the step, which the trace names, and the loop goes on.
  for (const auto& st : steps) {
    SCOPED_TRACE(std::string(st.method) + " " + st.path + " " + st.body);
    auto a = Call(st.method, st.path, st.body);
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.status, st.status);
    EXPECT_EQ(a.body, st.answer);
  }

  // An offline node: refused before its answer is awaited (the daemon waits
  // 150 s for one).
  auto start = std::chrono::steady_clock::now();
  // node-off is registered but has no daemon, so it gets 503, unlike the unregistered node-none
  // with its 404 in the table. The limit of 30 s lies far below the 150 s wait, so a daemon that
  // waited for the other node would fail here.
  auto off =
      Call("POST", "/resource/reduce", R"({"poolname":")" + name + R"(","opts":{"nodename":"node-off","size":"1g"}})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.body, "node node-off is offline: no daemon answers for it");

  // the pool's record still holds its own group, and its delete removes
  // that group only
  auto stored = cli->InspectResourcePool({name, "node-e2e", false});
  ASSERT_TRUE(stored.ok()) << stored.err().message();
  EXPECT_EQ(stored->PrivateData["Name"], name);
  // Forgets the calls recorded so far, so that the vgremove list below holds only what this one
  // delete did. Exactly one call, with this pool's name among its arguments, shows that no other
  // group was touched.
  lvm_->ClearCalls();
  ASSERT_FALSE(cli->DeleteResourcePool({name, {}}));
  auto removed = lvm_->Calls("vgremove");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_NE(std::find(removed[0].begin(), removed[0].end(), name), removed[0].end());
  // Run gives the exit status: vgs fails for a group that is gone and returns 0 for the configured
  // one, which must outlive the delete.
  EXPECT_NE(lvm_->Run({"vgs", name}), 0);
  EXPECT_EQ(lvm_->Run({"vgs", pool_}), 0);
  auto configured = cli->InspectResourcePool({pool_, "node-e2e", false});
  ASSERT_TRUE(configured.ok()) << configured.err().message();
  EXPECT_EQ(configured->PrivateData["Name"], pool_);
}

// Follows one volume through create, mount, update, unmount, attach, detach and delete; each
// refusal is tried in the state that causes it, so the steps can't be reordered freely. The lists
// are expected to hold exactly one volume, so other tests must remove what they create in this
// namespace.
TEST_F(DaemonEngineTest, VolumeRequests) {
  auto cli = Client();
  // The volume-type option carries the pool's name. MetaData is a JSON text inside a string, which
  // the daemon parses: the list below returns hostname as a map entry.
  types::VolumeCreateRequest create{
      "v1",
      "",
      "",
      false,
      {{"type", "blockdevice"}, {"size", "16m"}, {"volume-type", pool_}, {"MetaData", R"({"hostname":"h1"})"}}};
  ASSERT_FALSE(cli->CreateVolume(create));
  EXPECT_EQ(cli->CreateVolume(create).message(),
            "error response from server, failed to create volume(mirot/v1), err:volume already exist");
  EXPECT_EQ(cli->CreateVolume({"v/2", "", "", false, create.VolumeOpts}).message(),
            "error response from server, invalid volume name \"v/2\": a volume name must not be empty, \".\" or "
            "\"..\", nor contain \"/\", a control character (U+0000 to U+001F, U+007F) or a byte that is not UTF-8");

  // the extend action's own refusals come before the volume is looked at
  EXPECT_EQ(cli->ExtendVolume({"v1", "shrink", {{"size", "8m"}}}).message(),
            "error response from server, action Type not supported");
  EXPECT_EQ(cli->ExtendVolume({"v1", "extend-volume", {}}).message(),
            "error response from server, [Fail] Volume Action: Missing Parameter size");
  // Action and size are valid here, so the request gets past those checks and fails only when the
  // volume is looked up.
  EXPECT_EQ(cli->ExtendVolume({"none", "extend-volume", {{"size", "2g"}}}).message(),
            "error response from server, failed to get volume(mirot/none), err:volume not exist");

  // The local and the stored view must give the same UUID for v1. For an unknown volume their
  // texts differ: only the store's answer names the namespace, as in mirot/none.
  auto inspect = cli->InspectVolume({"v1", true});
  ASSERT_TRUE(inspect.ok()) << inspect.err().message();
  EXPECT_EQ(inspect->Size, "16MB");
  EXPECT_EQ(inspect->DriverName, "ls_driver");
  EXPECT_EQ(inspect->NodeName, "node-e2e");
  EXPECT_EQ(cli->InspectVolume({"v1", false})->UUID, inspect->UUID);
  EXPECT_EQ(cli->InspectVolume({"none", true}).err().message(), "error response from server, volume not exist");
  EXPECT_EQ(cli->InspectVolume({"none", false}).err().message(),
            "error response from server, Volume mirot/none not exist");
  auto listed = cli->ListVolume({true});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->Volumes.size(), 1u);
  EXPECT_EQ(listed->Volumes[0].Metadate.at("hostname"), "h1");
  EXPECT_EQ(cli->ListVolume({false})->Volumes.size(), 1u);

  // the tool's mount and its answers
  std::string dir = Dir("v1-mount");
  // The last field false makes this a volume mount, for which the caller gives no device or
  // filesystem. The answer repeats the mount point, and IsMountedNow checks separately that the
  // mount is really there.
  auto mounted = cli->MountVolume({"v1", dir, "", "", false});
  ASSERT_TRUE(mounted.ok()) << mounted.err().message() << Log();
  EXPECT_EQ(*mounted, dir);
  EXPECT_TRUE(util_test::IsMountedNow(dir));
  EXPECT_EQ(cli->MountVolume({"v1", dir, "", "", false}).err().message(),
            "error response from server, mountpoint " + dir + " has been mounted to volume v1");
  // New metadata is accepted while the volume is mounted, and the stored record shows it at once.
  ASSERT_FALSE(cli->UpdateVolume({"v1", {{"MetaData", R"({"hostname":"h1","status":"in-use"})"}}}));
  EXPECT_EQ(cli->InspectVolume({"v1", false})->Metadata.at("status"), "in-use");
  // the LVM backend does not grow a volume attached on this node
  EXPECT_EQ(cli->ExtendVolume({"v1", "extend-volume", {{"size", "64m"}}}).message(),
            "error response from server, localstorage does not support extend after attach");
  // A mounted volume refuses its delete, so the unmount has to come first. The second unmount then
  // finds nothing mounted and is refused rather than quietly accepted.
  EXPECT_EQ(cli->DeleteVolume({"v1", false, false, true}).message(),
            "error response from server, remove volume v1 error: volume remove failed: Volume has been mounted, "
            "Umount it first");
  ASSERT_FALSE(cli->UmountVolume({"v1", dir, false}));
  EXPECT_FALSE(util_test::IsMountedNow(dir));
  EXPECT_EQ(cli->UmountVolume({"v1", dir, false}).message(),
            "error response from server, volume not mounted on this node");

  // The attach returns the device path, and the local inspect must report the same path while the
  // volume is attached.
  auto device = cli->AttachVolume({"v1"});
  ASSERT_TRUE(device.ok()) << device.err().message();
  EXPECT_EQ(cli->InspectVolume({"v1", true})->DrivePath, *device);
  ASSERT_FALSE(cli->DetachVolume({"v1"}));

  ASSERT_FALSE(cli->DeleteVolume({"v1", false, false, true}));
  EXPECT_EQ(cli->InspectVolume({"v1", false}).err().message(), "error response from server, Volume mirot/v1 not exist");
  EXPECT_EQ(cli->DeleteVolume({"v1", false, false, true}).message(),
            "error response from server, failed to get volume(mirot/v1), err:volume not exist");
}

// A volume whose record the cluster store could not take is refused with
// 400 before anything is made (no logical volume, no registration, no
// record), and the daemon's log quotes only a bounded part of its name.
TEST_F(DaemonEngineTest, AVolumeTheStoreCannotTakeIsRefusedAtOnce) {
  // 2u << 20 is 2 * 1048576 = 2097152 bytes, the number the clipped name in the refusal must show.
  const std::string name(2u << 20, 'n');
  const std::string body = core::json::Marshal(types::VolumeCreateRequest{
      name, "", "", false, {{"type", "blockdevice"}, {"size", "16m"}, {"volume-type", pool_}}});
  // The recorded calls and the log cover the whole suite so far, so the test notes where both
  // stand and compares only what this request adds.
  std::size_t creates = lvm_->Calls("lvcreate").size();
  std::size_t log_before = Log().size();
  quarnd_test::Answer a = quarnd_test::Exchange(sock_,
                                                "POST /v1/volumes/create HTTP/1.1\r\nHost: \r\nX-Namespace-Id: "
                                                "mirot\r\nContent-Length: " +
                                                    std::to_string(body.size()) + "\r\n\r\n" + body,
                                                30s);
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.status, 400);
  // rfind with position 0 can match only at the start, so a result of 0 means that the body begins
  // with this text. The name appears as its first kClipBytes bytes followed by its full length.
  EXPECT_EQ(a.body.rfind("create volume(" + std::string(core::kClipBytes, 'n') +
                             "...(2097152 bytes)) failed: the record /quarn/1.0/",
                         0),
            0u)
      << a.body.substr(0, 300);
  EXPECT_NE(a.body.find(" is too large for the cluster store: "), std::string::npos) << a.body.substr(0, 2000);
  EXPECT_EQ(lvm_->Calls("lvcreate").size(), creates);
  auto listed = Client()->ListVolume({true});
  ASSERT_TRUE(listed.ok());
  // Names are compared by length, which is enough: no other volume has a name of 2097152 bytes,
  // and a failure does not print one.
  for (const auto& v : listed->Volumes) EXPECT_NE(v.Name.size(), name.size());
  EXPECT_EQ(Client()->InspectVolume({name, true}).err().message(), "error response from server, volume not exist");
  // what the requests added to the log
  std::string log = Log().substr(log_before);
  // 64u << 10 is 65536 bytes for all the added lines together, and each line must stay below 8192.
  // A single full quote of the name, at 2097152 bytes, would break both limits.
  EXPECT_LT(log.size(), 64u << 10);
  // Walks the added text line by line. A last line without a newline ends at the end of the text;
  // at then becomes size + 1 and the loop stops.
  for (std::size_t at = 0, nl; at < log.size(); at = nl + 1) {
    nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size();
    EXPECT_LT(nl - at, 8192u) << log.substr(at, 200);
  }
}

// The plugin protocol in the order a container engine uses it: activate, create, mount, unmount,
// remove. Bodies are compared as exact text, so the order of the JSON fields counts too.
TEST_F(DaemonEngineTest, VolumePluginProtocol) {
  EXPECT_EQ(Plugin("/Plugin.Activate", "").body, R"({"Implements":["VolumeDriver"]})");
  EXPECT_EQ(Plugin("/VolumeDriver.Capabilities", "").body, R"({"Capabilities":{"Scope":"local"}})");
  // Taken before the create and matched by a second stamp after it, to bracket the volume's
  // creation time. RFC 3339 times in one format and zone sort as text in time order, so plain
  // string comparison works, and equal stamps are allowed.
  std::string before = core::FormatRFC3339(std::chrono::system_clock::now(), false);
  auto created =
      Plugin("/VolumeDriver.Create",
             R"({"Name":"web","Opts":{"type":"blockdevice","size":"16m","volume-type":")" + pool_ + R"("}})");
  ASSERT_EQ(created.status, 200) << created.error;
  ASSERT_EQ(created.body, R"({"Err":""})") << Log();
  // larger than the pool, or than what the pool has left: refused with a
  // failure status (an engine may read errors only from those)
  for (const std::string& size : {std::string("1g"), std::string("200m")}) {
    auto big = Plugin("/VolumeDriver.Create",
                      R"({"Name":"big","Opts":{"type":"blockdevice","size":")" + size + R"(","volume-type":")" +
                          pool_ + R"("}})");
    EXPECT_EQ(big.status, 500) << big.body << big.error;
    EXPECT_NE(big.body.find(R"("Err":"failed to create volume docker:big,  err: volume size larger than resource pool size.)"),
              std::string::npos)
        << big.body;
  }
  std::string after = core::FormatRFC3339(std::chrono::system_clock::now(), false);
  // Only web is listed, so the two refused creates left no record behind.
  EXPECT_EQ(Plugin("/VolumeDriver.List", "").body, R"({"Volumes":[{"Name":"web"}],"Err":""})");
  // its creation time, in RFC 3339 as the engine reads times
  auto get = nlohmann::json::parse(Plugin("/VolumeDriver.Get", R"({"Name":"web"})").body, nullptr, false);
  ASSERT_TRUE(get.is_object());
  std::string created_at = get["Volume"].value("CreatedAt", "");
  EXPECT_GE(created_at, before);
  EXPECT_LE(created_at, after);
  // dump writes the keys in sorted order, so this comparison doesn't depend on the order the
  // daemon sent. It also shows that there is no Mountpoint field while the volume is unmounted.
  EXPECT_EQ(get.dump(), R"({"Err":"","Volume":{"CreatedAt":")" + created_at + R"(","Name":"web"}})");

  // two containers mount it; one unmount keeps the mount
  auto first = Plugin("/VolumeDriver.Mount", R"({"Name":"web","ID":"c1"})");
  types::PluginVolumeInfo got;
  ASSERT_FALSE(core::json::Unmarshal(first.body, got)) << first.body;
  ASSERT_FALSE(got.Mountpoint.empty()) << first.body;
  EXPECT_EQ(Plugin("/VolumeDriver.Mount", R"({"Name":"web","ID":"c2"})").body,
            R"({"Mountpoint":")" + got.Mountpoint + R"(","Err":""})");
  EXPECT_EQ(Plugin("/VolumeDriver.Get", R"({"Name":"web"})").body, R"({"Volume":{"Name":"web","Mountpoint":")" +
                                                                       got.Mountpoint + R"(","CreatedAt":")" +
                                                                       created_at + R"("},"Err":""})");
  // The users of the mount go from c1 and c2 to c2 alone, so the directory stays mounted and Path
  // still answers with it. When c2 leaves too, nobody uses it and the mount must be gone.
  EXPECT_EQ(Plugin("/VolumeDriver.Unmount", R"({"Name":"web","ID":"c1"})").body, R"({"Err":""})");
  EXPECT_TRUE(util_test::IsMountedNow(got.Mountpoint));
  EXPECT_EQ(Plugin("/VolumeDriver.Path", R"({"Name":"web"})").body,
            R"({"Mountpoint":")" + got.Mountpoint + R"(","Err":""})");
  EXPECT_EQ(Plugin("/VolumeDriver.Unmount", R"({"Name":"web","ID":"c2"})").body, R"({"Err":""})");
  EXPECT_FALSE(util_test::IsMountedNow(got.Mountpoint));
  EXPECT_EQ(Plugin("/VolumeDriver.Remove", R"({"Name":"web"})").body, R"({"Err":""})");
  auto gone = Plugin("/VolumeDriver.Get", R"({"Name":"web"})");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, R"({"Err":"failed to get volume(docker/web), err:volume not exist"})");
  // the plugin's volumes are not in the tool's namespace
  EXPECT_EQ(Client()->InspectVolume({"web", false}).err().message(),
            "error response from server, Volume mirot/web not exist");
}

// Requests queued behind a remove that waits in lvremove (the stand-in holds
// it) find the volume gone once the remove is done, on the service API (the
// routes the tool uses) and the volume-plugin protocol; nothing of the volume
// is left. Meanwhile the local volume list answers.
TEST_F(DaemonEngineTest, RequestsQueuedBehindASlowRemoveFindTheVolumeGone) {
  if (quarntest::LvmStandin::RealLvm()) GTEST_SKIP() << "the fault switches belong to the LVM stand-in";
  const std::string tool = Dir("race-tool"), host = Dir("race-host");
  // Each request gets a client of its own, so the threads share none. The namespace is "docker"
  // because the plugin's volumes live there; only so do both sockets address the same volume.
  auto api = [] { return utils::NewQuarnClientAt([] { return sock_; }, "docker", 180); };
  using Request = std::function<std::string(const std::string& name)>;
  // The lambdas hold references to locals of the test, which is fine because each round collects
  // its threads before it ends. /dev/null can stand as the device of the host mount since the
  // request must fail on the missing volume before a device matters.
  const std::map<std::string, Request> requests = {
      {"attach", [&](const std::string& n) { return api()->AttachVolume({n}).err().message(); }},
      {"detach", [&](const std::string& n) { return api()->DetachVolume({n}).message(); }},
      {"update",
       [&](const std::string& n) {
         return api()->UpdateVolume({n, {{"MetaData", R"({"hostname":"h2"})"}}}).message();
       }},
      {"extend",
       [&](const std::string& n) {
         return api()->ExtendVolume({n, "extend-volume", {{"size", "64m"}}}).message();
       }},
      {"tool mount",
       [&](const std::string& n) {
         return api()->MountVolume({n, tool, "", "", false}).err().message();
       }},
      {"tool unmount",
       [&](const std::string& n) {
         return api()->UmountVolume({n, tool, false}).message();
       }},
      {"host mount",
       [&](const std::string& n) {
         return api()->MountVolume({n, host, "/dev/null", "ext4", true}).err().message();
       }},
      {"host unmount",
       [&](const std::string& n) {
         return api()->UmountVolume({n, host, true}).message();
       }},
      {"reset",
       [&](const std::string& n) {
         return api()->ResetVolume({n, false}).message();
       }},
      {"remove",
       [&](const std::string& n) {
         return api()->DeleteVolume({n, false, false, false}).message();
       }},
      {"plugin mount",
       [&](const std::string& n) {
         return Plugin("/VolumeDriver.Mount", R"({"Name":")" + n + R"(","ID":"c1"})", 180s).body;
       }},
      {"plugin unmount",
       [&](const std::string& n) {
         return Plugin("/VolumeDriver.Unmount", R"({"Name":")" + n + R"(","ID":"c1"})", 180s).body;
       }},
      {"plugin path",
       [&](const std::string& n) { return Plugin("/VolumeDriver.Path", R"({"Name":")" + n + R"("})", 180s).body; }},
      {"plugin remove",
       [&](const std::string& n) { return Plugin("/VolumeDriver.Remove", R"({"Name":")" + n + R"("})", 180s).body; }},
  };
  // The special cases must come before the "plugin " prefix test, which would match them too. For
  // race1, "plugin path" gets an empty Mountpoint beside the error, "plugin remove" only the
  // error, and "attach" the plain text. The two mounts name the volume without parentheses.
  auto expected = [](const std::string& kind, const std::string& n) -> std::string {
    const std::string gone = "failed to get volume(docker/" + n + "), err:volume not exist";
    if (kind == "tool mount")
      return "error response from server, failed to get volume docker/" + n + ", err:volume not exist";
    if (kind == "plugin mount")
      return R"({"Mountpoint":"","Err":"failed to get volume docker/)" + n + R"(, err:volume not exist"})";
    if (kind == "plugin path") return R"({"Mountpoint":"","Err":")" + gone + R"("})";
    if (kind.rfind("plugin ", 0) == 0) return R"({"Err":")" + gone + R"("})";
    return "error response from server, " + gone;
  };
  struct Round {
    std::string holder;  // "remove" or "plugin remove"
    // Keys of the requests map; at() throws for a kind that is not in it.
    std::vector<std::string> queued;
  };
  // The first round queues every kind twice: more requests wait at once than
  // either socket keeps workers for (16 on the service socket, 2 on the
  // plugin socket), and each still gets a worker of its own.
  std::vector<std::string> every_kind_twice;
  // 14 kinds twice make 28 requests: 10 kinds go to the service socket, so 20 against its 16
  // workers, and 4 to the plugin socket, so 8 against its 2.
  for (int i = 0; i < 2; ++i) {
    for (const auto& [kind, request] : requests) every_kind_twice.push_back(kind);
  }
  // The later rounds cross the sockets: a plugin remove holds up service requests, and a service
  // remove holds up plugin requests.
  std::vector<Round> rounds = {
      {"remove", every_kind_twice},
      {"plugin remove", {"plugin path", "attach", "remove"}},
      {"remove", {"plugin remove", "plugin path"}},
  };
  int round_no = 0;
  for (const Round& round : rounds) {
    // A new name for each round keeps the log counts of one round apart from those of another.
    const std::string name = "race" + std::to_string(++round_no);
    SCOPED_TRACE(name + " behind " + round.holder);
    ASSERT_FALSE(api()->CreateVolume(
        {name,
         "",
         "",
         false,
         {{"type", "blockdevice"}, {"size", "16m"}, {"volume-type", pool_}, {"MetaData", R"({"hostname":"h1"})"}}}));
    // attached: its LV is made, and the remove has an LV to remove
    ASSERT_TRUE(api()->AttachVolume({name}).ok());
    auto inspected = api()->InspectVolume({name, true});
    ASSERT_TRUE(inspected.ok()) << inspected.err().message();
    const std::string uuid = inspected->UUID;
    const std::string waits = "wait for the lock of volume docker/" + name;
    const std::string found_gone = "volume docker/" + name + " was removed while a request waited for it";
    // Creating and attaching may have logged such lines already, so the counts below are relative
    // to this one.
    const int waited_before = LogLines(waits);

    // Set before the remove starts, or lvremove could run through unheld. The UUID limits the hold
    // to this volume's logical volume.
    lvm_->AddFault("lvremove", 0, "hold", "", 5, uuid);
    // launch::async gives the remove its own thread. It stays blocked until Release, so running it
    // here would stop the test.
    auto holder = std::async(std::launch::async, [&] { return requests.at(round.holder)(name); });
    auto removing = [&] {
      for (const auto& call : lvm_->Calls("lvremove")) {
        if (call.back().find(uuid) != std::string::npos) return true;
      }
      return false;
    };
    // Both signs are needed: lvremove has been called for this volume, and the holder has logged
    // its own wait line. Only then does each further line belong to a queued request.
    bool holding = WaitFor([&] { return removing() && LogLines(waits) == waited_before + 1; }, 60s);
    std::vector<std::future<std::string>> answers;
    if (holding) {
      for (const std::string& kind : round.queued) {
        // kind is copied because the loop variable is gone by the time the thread may run; the
        // rest is captured by reference and outlives the futures.
        answers.push_back(std::async(std::launch::async, [&, kind] { return requests.at(kind)(name); }));
      }
    }
    // The holder's line plus one for each queued request. The first round waits for 1 + 28 = 29
    // new lines, the second for 4 and the third for 3.
    const int want_waits = waited_before + 1 + static_cast<int>(round.queued.size());
    bool queued = holding && WaitFor([&] { return LogLines(waits) == want_waits; }, 60s);
    // the local list answers while the remove holds the volume's lock
    auto listed = std::async(std::launch::async, [&] { return api()->ListVolume({true}); });
    auto list_answered = listed.wait_for(20s);
    // Nothing is asserted between the hold and this release. A failed assertion would return from
    // the test, and the destructors of the std::async futures would wait for threads that are
    // still stuck behind the held lvremove.
    lvm_->Release();
    std::string removed = holder.get();
    std::vector<std::string> got;
    for (auto& a : answers) got.push_back(a.get());
    lvm_->ClearFaults();
    ASSERT_TRUE(holding) << Log();
    ASSERT_TRUE(queued) << LogLines(waits) << " of " << want_waits << " requests wait";
    ASSERT_EQ(list_answered, std::future_status::ready);
    auto list = listed.get();
    ASSERT_TRUE(list.ok()) << list.err().message();
    // The list was taken during the remove, so the volume must still be in it: its record goes
    // only after lvremove is done.
    EXPECT_TRUE(std::any_of(list->Volumes.begin(), list->Volumes.end(),
                            [&](const types::VolumeInfo& v) { return v.Name == name; }));

    EXPECT_EQ(removed, round.holder == "remove" ? "" : R"({"Err":""})");
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected(round.queued[i], name)) << round.queued[i];
    // Each queued request must have noticed the removal after getting the lock, which makes 28
    // lines in the first round. A request that failed for some other reason would be missing here.
    EXPECT_EQ(LogLines(found_gone), static_cast<int>(round.queued.size()));
    // no record, no LV, no mount
    EXPECT_EQ(api()->InspectVolume({name, false}).err().message(),
              "error response from server, Volume docker/" + name + " not exist");
    EXPECT_EQ(api()->InspectVolume({name, true}).err().message(), "error response from server, volume not exist");
    // The exit status is checked first, since the empty output of a failed lvs would also contain
    // no UUID.
    auto [rc, lvs] = quarntest::RunCapture({"lvs", "--noheadings", "-o", "lv_name", pool_});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(lvs.find(uuid), std::string::npos) << lvs;
    EXPECT_FALSE(util_test::IsMountedNow(tool));
    EXPECT_FALSE(util_test::IsMountedNow(host));
    // The daemon's own mount directory for the volume, named by its UUID; a queued plugin mount
    // that got through would show here.
    EXPECT_FALSE(util_test::IsMountedNow(dir_->path() + "/mounts/" + uuid));
  }
}

// A host mount keeps apart from the daemon's data, log and mount directories
// and from the mounts of volumes, but for host mounts it goes into; the
// tool's unmount of a host mount's directory is refused and leaves it
// mounted.
TEST_F(DaemonEngineTest, HostMountsKeepApartFromTheDaemonsDirectories) {
  auto cli = Client();
  ASSERT_FALSE(cli->CreateVolume(
      {"guard",
       "",
       "",
       false,
       {{"type", "blockdevice"}, {"size", "16m"}, {"volume-type", pool_}, {"MetaData", R"({"hostname":"h1"})"}}}));
  // A host mount is given its device by the caller, so the volume is attached first to have one.
  auto device = cli->AttachVolume({"guard"});
  ASSERT_TRUE(device.ok()) << device.err().message();
  const std::string data = dir_->path() + "/data", log = dir_->path() + "/log", mounts = dir_->path() + "/mounts";
  struct Case {
    std::string dir;
    std::string overlaps;
  };
  // Other spellings of a path count as the path: a trailing slash, or data/../data. A directory
  // inside data overlaps it, and so does a parent. The temporary directory and / contain all three
  // directories, and the answer names data for them.
  std::vector<Case> cases = {
      {mounts, mounts}, {mounts + "/", mounts}, {data, data}, {data + "/mirot", data}, {data + "/../data", data},
      {log, log},       {dir_->path(), data},   {"/", data},
  };
  auto mount_at = [&](const std::string& dir) {
    return Api("POST", "/volumes/mount",
               R"({"name":"guard","mountpoint":")" + dir + R"(","device":")" + *device +
                   R"(","fstype":"ext4","localMount":true})");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto answer = mount_at(c.dir);
    EXPECT_EQ(answer.status, 400) << answer.body << answer.error;
    // The refusal quotes the directory as the caller wrote it, not its resolved form, but names
    // the daemon's directory in its configured form.
    EXPECT_EQ(answer.body,
              "can not mount volume guard at " + c.dir + ": it overlaps the daemon's directory " + c.overlaps);
  }
  // The refusals must leave no trace, neither a mount in the system nor a mount point in the
  // volume's record.
  EXPECT_FALSE(util_test::IsMountedNow(data));
  EXPECT_FALSE(util_test::IsMountedNow(mounts));
  EXPECT_EQ(cli->InspectVolume({"guard", false})->MountPoint.size(), 0u);

  const std::string host = Dir("guard-host");
  auto answer = mount_at(host);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(util_test::IsMountedNow(host));
  // inside that host mount another one hides nothing and goes
  auto inner = mount_at(host + "/inner");
  EXPECT_EQ(inner.status, 200) << inner.body;
  EXPECT_TRUE(util_test::IsMountedNow(host + "/inner"));
  // only the host unmount takes it down
  EXPECT_EQ(cli->UmountVolume({"guard", host, false}).message(),
            "error response from server, mountpoint " + host +
                " is a host mount of volume guard, only a host unmount takes it down");
  EXPECT_TRUE(util_test::IsMountedNow(host));
  // The inner mount goes first, because the outer filesystem is busy as long as something is
  // mounted inside it.
  ASSERT_FALSE(cli->UmountVolume({"guard", host + "/inner", true}));
  ASSERT_FALSE(cli->UmountVolume({"guard", host, true}));
  EXPECT_FALSE(util_test::IsMountedNow(host));
  // Leaves the namespace without a volume, which VolumeRequests needs when it counts the listed
  // ones.
  ASSERT_FALSE(cli->DetachVolume({"guard"}));
  ASSERT_FALSE(cli->DeleteVolume({"guard", false, false, false}));
}

}  // namespace
