// The real daemon as a process on the real etcd and the LVM stand-in: its
// engine comes up with a configured pool, and the service API's pool and
// volume requests and the volume-plugin protocol run end to end over its two
// sockets, with their exact answers and error texts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "cmd/quarnctl/utils/node.h"
#include "daemon_process.h"
#include "etcd_env.h"
#include "support/lvm/lvm_standin.h"
#include "support/temp_dir.h"
#include "util/util_support.h"

namespace {

using namespace std::chrono_literals;
using quarnd_test::DaemonProcess;
using quarnd_test::WaitFor;
using quarnd_test::ReadFile;
using quarnd_test::WriteFile;

auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());

// One daemon for the whole suite: node "node-e2e", a pool on a loop device
// of the stand-in in its configuration.
class DaemonEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lvm_ = new quarntest::LvmStandin();
    dir_ = new testsupport::TempDir("qe");
    unmount_ = new util_test::UnmountAllBelow(dir_->path());
    pool_ = lvm_->VgName("cfg");
    std::string data = dir_->path() + "/data";
    std::string config = dir_->path() + "/quarn.yml";
    WriteFile(config, "datadir: " + data + "\nlogdir: " + dir_->path() + "/log\nloglevel: 6\nnodename: node-e2e\n" +
                          "mountpoint: " + dir_->path() + "/mounts\ndomain: " + etcdtest::UniqueName("e2e") +
                          "\ndatastore:\n  endpoints: [" + etcdtest::EtcdEnvironment::server().endpoint() +
                          "]\ndrivers:\n  - name: blockdev\n    pools:\n      - name: " + pool_ +
                          "\n        devices: " + lvm_->MakeLoopDevice(200) + "\n        priority: 1\n");
    sock_ = data + "/quarn.sock";
    plugin_sock_ = data + "/quarn-plugin.sock";
    out_ = dir_->path() + "/out.txt";
    daemon_ = new DaemonProcess(config, out_);
  }
  static void TearDownTestSuite() {
    if (daemon_ != nullptr) {
      ::kill(daemon_->pid(), SIGTERM);
      daemon_->Wait();
      delete daemon_;
    }
    delete unmount_;
    delete dir_;
    delete lvm_;
  }
  void SetUp() override {
    ASSERT_TRUE(quarnd_test::WaitServing(*daemon_, sock_)) << ReadFile(out_);
    // the engine is up once the configured pool is listed
    bool up = WaitFor(
        [&] {
          auto pools = Client()->ListResourcePool({"", true});
          return pools.ok() && pools->ResourcePools && pools->ResourcePools->count("node-e2e");
        },
        60s);
    ASSERT_TRUE(up) << Log();
  }

  static std::shared_ptr<client::QuarnClient> Client() {
    return utils::NewQuarnClientAt([] { return sock_; }, "mirot", 180);
  }
  static std::string Log() { return ReadFile(dir_->path() + "/log/quarn.log"); }
  // A plugin request as the container engine sends it.
  static quarnd_test::Answer Plugin(const std::string& path, const std::string& body) {
    return quarnd_test::Exchange(plugin_sock_,
                                 "POST " + path +
                                     " HTTP/1.1\r\nHost: \r\nContent-Type: "
                                     "application/vnd.docker.plugins.v1.2+json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body,
                                 30s);
  }
  static std::string Dir(const std::string& name) {
    std::string d = dir_->path() + "/" + name;
    util_test::Sh("mkdir -p " + d);
    return d;
  }

  static inline quarntest::LvmStandin* lvm_ = nullptr;
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline util_test::UnmountAllBelow* unmount_ = nullptr;
  static inline DaemonProcess* daemon_ = nullptr;
  static inline std::string pool_, sock_, plugin_sock_, out_;
};

TEST_F(DaemonEngineTest, PoolRequests) {
  auto cli = Client();
  std::string name = lvm_->VgName("api");
  std::string dev = lvm_->MakeLoopDevice(100);
  ASSERT_FALSE(cli->CreateResourcePool({name, {{"nodename", "node-e2e"}, {"devices", dev}}}));
  EXPECT_EQ(cli->CreateResourcePool({name, {{"nodename", "node-e2e"}, {"devices", dev}}}).message(),
            "error response from server, pool already exist");
  EXPECT_EQ(cli->CreateResourcePool({"other", {{"nodename", "node-x"}}}).message(),
            "error response from server, create pool(other) failed: node node-x is not this node (node-e2e); only a "
            "reduce is forwarded to another node");

  auto listed = cli->ListResourcePool({"", true});
  ASSERT_TRUE(listed.ok()) << listed.err().message();
  std::vector<std::string> names;
  for (const auto& p : listed->ResourcePools->at("node-e2e")) names.push_back(p.ResPoolName);
  EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), pool_), names.end());
  auto stored = cli->ListResourcePool({"node-e2e", false});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->ResourcePools->at("node-e2e").size(), names.size());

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
  EXPECT_EQ(cli->ExtendResourcePool({name, {{"size", "1g"}, {"devices", more}}}).message(),
            "error response from server, extend pool(" + name + ") failed: missing size or devices option");
  ASSERT_FALSE(cli->ExtendResourcePool({name, {{"devices", more}}}));
  auto grown = cli->InspectResourcePool({name, "", true});
  EXPECT_EQ(grown->PrivateData["PvPool"].size(), 2u);
  ASSERT_FALSE(cli->ReduceResourcePool({name, {{"nodename", "node-e2e"}, {"devices", more}}}));
  EXPECT_EQ(cli->InspectResourcePool({name, "", true})->PrivateData["PvPool"].size(), 1u);

  ASSERT_FALSE(cli->DeleteResourcePool({name, {}}));
  EXPECT_EQ(cli->DeleteResourcePool({name, {}}).message(), "error response from server, pool not exist");
  EXPECT_EQ(cli->InspectResourcePool({name, "", true}).err().message(), "error response from server, pool not exist");
  EXPECT_EQ(cli->InspectResourcePool({name, "node-e2e", false}).err().message(),
            "error response from server, key cluster/node-e2e/" + name + "/value not found");
}

TEST_F(DaemonEngineTest, VolumeRequests) {
  auto cli = Client();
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
            "\"..\", nor contain \"/\" or NUL");

  // the extend action's own refusals come before the volume is looked at
  EXPECT_EQ(cli->ExtendVolume({"v1", "shrink", {{"size", "8m"}}}).message(),
            "error response from server, action Type not supported");
  EXPECT_EQ(cli->ExtendVolume({"v1", "extend-volume", {}}).message(),
            "error response from server, [Fail] Volume Action: Missing Parameter size");
  EXPECT_EQ(cli->ExtendVolume({"none", "extend-volume", {{"size", "2g"}}}).message(),
            "error response from server, failed to get volume(mirot/none), err:volume not exist");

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
  auto mounted = cli->MountVolume({"v1", dir, "", "", false});
  ASSERT_TRUE(mounted.ok()) << mounted.err().message() << Log();
  EXPECT_EQ(*mounted, dir);
  EXPECT_TRUE(util_test::IsMountedNow(dir));
  EXPECT_EQ(cli->MountVolume({"v1", dir, "", "", false}).err().message(),
            "error response from server, mountpoint " + dir + " has been mounted to volume v1");
  ASSERT_FALSE(cli->UpdateVolume({"v1", {{"MetaData", R"({"hostname":"h1","status":"in-use"})"}}}));
  EXPECT_EQ(cli->InspectVolume({"v1", false})->Metadata.at("status"), "in-use");
  // the LVM backend does not grow a volume attached on this node
  EXPECT_EQ(cli->ExtendVolume({"v1", "extend-volume", {{"size", "64m"}}}).message(),
            "error response from server, localstorage does not support extend after attach");
  EXPECT_EQ(cli->DeleteVolume({"v1", false, false, true}).message(),
            "error response from server, remove volume v1 error: volume remove failed: Volume has been mounted, "
            "Umount it first");
  ASSERT_FALSE(cli->UmountVolume({"v1", dir, false}));
  EXPECT_FALSE(util_test::IsMountedNow(dir));
  EXPECT_EQ(cli->UmountVolume({"v1", dir, false}).message(),
            "error response from server, volume not mounted on this node");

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
  const std::string name(2u << 20, 'n');
  const std::string body = core::json::Marshal(types::VolumeCreateRequest{
      name, "", "", false, {{"type", "blockdevice"}, {"size", "16m"}, {"volume-type", pool_}}});
  std::size_t creates = lvm_->Calls("lvcreate").size();
  std::size_t log_before = Log().size();
  quarnd_test::Answer a = quarnd_test::Exchange(sock_,
                                                "POST /v1/volumes/create HTTP/1.1\r\nHost: \r\nX-Namespace-Id: "
                                                "mirot\r\nContent-Length: " +
                                                    std::to_string(body.size()) + "\r\n\r\n" + body,
                                                30s);
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body.rfind("create volume(" + std::string(core::kClipBytes, 'n') +
                             "...(2097152 bytes)) failed: the record /quarn/1.0/",
                         0),
            0u)
      << a.body.substr(0, 300);
  EXPECT_NE(a.body.find(" is too large for the cluster store: "), std::string::npos) << a.body.substr(0, 2000);
  EXPECT_EQ(lvm_->Calls("lvcreate").size(), creates);
  auto listed = Client()->ListVolume({true});
  ASSERT_TRUE(listed.ok());
  for (const auto& v : listed->Volumes) EXPECT_NE(v.Name.size(), name.size());
  EXPECT_EQ(Client()->InspectVolume({name, true}).err().message(), "error response from server, volume not exist");
  // what the requests added to the log
  std::string log = Log().substr(log_before);
  EXPECT_LT(log.size(), 64u << 10);
  for (std::size_t at = 0, nl; at < log.size(); at = nl + 1) {
    nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size();
    EXPECT_LT(nl - at, 8192u) << log.substr(at, 200);
  }
}

TEST_F(DaemonEngineTest, VolumePluginProtocol) {
  EXPECT_EQ(Plugin("/Plugin.Activate", "").body, R"({"Implements":["VolumeDriver"]})");
  EXPECT_EQ(Plugin("/VolumeDriver.Capabilities", "").body, R"({"Capabilities":{"Scope":"local"}})");
  auto created =
      Plugin("/VolumeDriver.Create",
             R"({"Name":"web","Opts":{"type":"blockdevice","size":"16m","volume-type":")" + pool_ + R"("}})");
  ASSERT_EQ(created.status, 200) << created.error;
  ASSERT_EQ(created.body, R"({"Err":""})") << Log();
  EXPECT_EQ(Plugin("/VolumeDriver.List", "").body, R"({"Volumes":[{"Name":"web"}],"Err":""})");

  // two containers mount it; one unmount keeps the mount
  auto first = Plugin("/VolumeDriver.Mount", R"({"Name":"web","ID":"c1"})");
  types::PluginVolumeInfo got;
  ASSERT_FALSE(core::json::Unmarshal(first.body, got)) << first.body;
  ASSERT_FALSE(got.Mountpoint.empty()) << first.body;
  EXPECT_EQ(Plugin("/VolumeDriver.Mount", R"({"Name":"web","ID":"c2"})").body,
            R"({"Mountpoint":")" + got.Mountpoint + R"(","Err":""})");
  EXPECT_EQ(Plugin("/VolumeDriver.Get", R"({"Name":"web"})").body,
            R"({"Volume":{"Name":"web","Mountpoint":")" + got.Mountpoint + R"("},"Err":""})");
  EXPECT_EQ(Plugin("/VolumeDriver.Unmount", R"({"Name":"web","ID":"c1"})").body, R"({"Err":""})");
  EXPECT_TRUE(util_test::IsMountedNow(got.Mountpoint));
  EXPECT_EQ(Plugin("/VolumeDriver.Path", R"({"Name":"web"})").body,
            R"({"Mountpoint":")" + got.Mountpoint + R"(","Err":""})");
  EXPECT_EQ(Plugin("/VolumeDriver.Unmount", R"({"Name":"web","ID":"c2"})").body, R"({"Err":""})");
  EXPECT_FALSE(util_test::IsMountedNow(got.Mountpoint));
  EXPECT_EQ(Plugin("/VolumeDriver.Remove", R"({"Name":"web"})").body, R"({"Err":""})");
  EXPECT_EQ(Plugin("/VolumeDriver.Get", R"({"Name":"web"})").body,
            R"({"Err":"failed to get volume(docker/web), err:volume not exist"})");
  // the plugin's volumes are not in the tool's namespace
  EXPECT_EQ(Client()->InspectVolume({"web", false}).err().message(),
            "error response from server, Volume mirot/web not exist");
}

}  // namespace
