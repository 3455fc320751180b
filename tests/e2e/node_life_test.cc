// A node's life, end to end on the real binaries: the daemon is stopped
// (SIGTERM) or killed (SIGKILL) and started again, restored while it serves,
// and restored after its store records were lost, while its volumes are in
// use: tool-mounted by quarnctl, mounted through the volume plugin with a
// process inside, mounted at a host path, and one created and never
// attached. Afterwards everything it held is served again without anyone
// running a restore by hand.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json.h"
#include "e2e_node.h"
#include "etcd_env.h"
#include "support/child_process.h"
#include "volume/tag.h"
#include "volume/volume.h"

namespace {

using e2e::Node;
using e2e::Vol;
using quarnctl_test::RunResult;

auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());

using e2e::Read;

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text << "\n"; }

// A process whose working directory lies inside a mounted volume: the
// volume is busy while it runs (as under a container).
class ProcessInside {
 public:
  explicit ProcessInside(const std::string& dir) {
    pid_ = testsupport::SpawnChild([&] {
      if (::chdir(dir.c_str()) == 0) ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    });
  }
  ~ProcessInside() { End(); }
  ProcessInside(const ProcessInside&) = delete;
  ProcessInside& operator=(const ProcessInside&) = delete;
  bool Alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class NodeLife : public e2e::NodeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartNode("node-life", "life"));
    host_dir_ = node_->root() + "/host/hv";
  }
  void TearDown() override {
    inside_.reset();
    NodeTest::TearDown();
  }

  std::map<std::string, std::string> SetupOk(const std::string& instance, const std::vector<Vol>& vols) {
    return node_->SetupOk(instance, vols);
  }

  // A reboot while the pool's disk is not there: nothing stays mounted, and
  // the daemon starts while LVM does not show the pool's group. The path of
  // the stand-in's file that hides the group.
  std::string RebootWithoutThePoolsDisk() {
    node_->Stop();
    auto mounts = node_->Mounts();
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
      EXPECT_EQ(quarntest::RunCapture({"umount", *it}).first, 0) << *it;
    }
    const std::string hidden = lvm_->state_dir() + "/hidden.json";
    Write(hidden, "[\"" + node_->pool() + "\"]");
    node_->Start(/*pool_served=*/false);
    return hidden;
  }

  // A volume of the service API in the pool, created and never attached.
  void CreateNeverAttached(client::QuarnClient& api, const std::string& name) {
    types::VolumeCreateRequest req;
    req.Name = name;
    req.VolumeOpts = {{"type", "blockdevice"}, {"size", "16m"}, {"volume-type", node_->pool()}};
    ASSERT_FALSE(api.CreateVolume(req));
  }

  nlohmann::json PluginCall(const std::string& route, const nlohmann::json& body) {
    auto a = node_->Plugin(route, body.dump());
    EXPECT_EQ(a.status, 200) << route << ": " << a.error << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  }

  // What the node holds: volumes mounted by the tool, by the plugin (with a
  // process inside) and at a host path, and one created and never attached.
  void MakeEverything() {
    tool_ = SetupOk("inst-1", tool_vols_);
    ASSERT_EQ(tool_.size(), 2u);
    Write(tool_["/a"] + "/f", "tool data");

    auto created = PluginCall(
        "/VolumeDriver.Create",
        {{"Name", "pv"},
         {"Opts", {{"type", "blockdevice"}, {"size", "32m"}, {"volume-type", node_->pool()}, {"fstype", "ext4"}}}});
    ASSERT_EQ(created.value("Err", "?"), "") << created.dump();
    auto mounted = PluginCall("/VolumeDriver.Mount", {{"Name", "pv"}, {"ID", "c1"}});
    ASSERT_EQ(mounted.value("Err", "?"), "") << mounted.dump();
    plugin_path_ = mounted.value("Mountpoint", "");
    ASSERT_FALSE(plugin_path_.empty());
    Write(plugin_path_ + "/f", "plugin data");
    inside_ = std::make_unique<ProcessInside>(plugin_path_);

    auto api = node_->Client("team");
    types::VolumeCreateRequest hv;
    hv.Name = "hv";
    hv.VolumeOpts = {{"type", "blockdevice"}, {"size", "32m"}, {"volume-type", node_->pool()}, {"fstype", "ext4"}};
    ASSERT_FALSE(api->CreateVolume(hv));
    auto device = api->AttachVolume({"hv"});
    ASSERT_TRUE(device.ok()) << device.err().message();
    types::VolumeMountRequest host{"hv", host_dir_, *device, "ext4", true};
    auto at = api->MountVolume(host);
    ASSERT_TRUE(at.ok()) << at.err().message();
    Write(host_dir_ + "/f", "host data");

    ASSERT_NO_FATAL_FAILURE(CreateNeverAttached(*api, "fresh"));
  }

  // What the daemon tells of a volume: its mount destinations and counts,
  // its device; and the mount table below the node's tree.
  struct Snapshot {
    std::map<std::string, std::string> records;  // volume -> inspect answer
    std::vector<std::string> mounts;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  Snapshot Take() {
    Snapshot s;
    for (const auto& [ns, name] : std::vector<std::pair<std::string, std::string>>{
             {"mirot", "a"}, {"mirot", "b"}, {"docker", "pv"}, {"team", "hv"}, {"team", "fresh"}}) {
      auto got = node_->Client(ns)->InspectVolume({name, true});
      s.records[name] = got.ok() ? core::json::Marshal(*got) : "error: " + got.err().message();
    }
    s.mounts = node_->Mounts();
    return s;
  }

  // Everything held is served: files read back, a re-run of the setup
  // changes nothing, and every kind of volume can be unmounted and removed.
  // A host mount that the record does not know (its records were lost) is
  // unmounted by hand.
  void ExpectEverythingServed(bool host_mount_known = true) {
    EXPECT_EQ(SetupOk("inst-1", tool_vols_), tool_);
    EXPECT_EQ(Read(tool_["/a"] + "/f"), "tool data");
    EXPECT_EQ(Read(plugin_path_ + "/f"), "plugin data");
    EXPECT_EQ(Read(host_dir_ + "/f"), "host data");
    EXPECT_TRUE(inside_->Alive());

    // the plugin: Get and Mount answer the same path; its unmounts count down
    auto got = PluginCall("/VolumeDriver.Get", {{"Name", "pv"}});
    EXPECT_EQ(got.value("Err", "?"), "") << got.dump();
    ASSERT_TRUE(got.contains("Volume") && got["Volume"].is_object()) << got.dump();
    EXPECT_EQ(got["Volume"].value("Mountpoint", ""), plugin_path_) << got.dump();
    auto again = PluginCall("/VolumeDriver.Mount", {{"Name", "pv"}, {"ID", "c2"}});
    EXPECT_EQ(again.value("Mountpoint", ""), plugin_path_) << again.dump();
    EXPECT_EQ(PluginCall("/VolumeDriver.Unmount", {{"Name", "pv"}, {"ID", "c2"}}).value("Err", "?"), "");
    EXPECT_EQ(Read(plugin_path_ + "/f"), "plugin data");
    inside_->End();
    EXPECT_EQ(PluginCall("/VolumeDriver.Unmount", {{"Name", "pv"}, {"ID", "c1"}}).value("Err", "?"), "");
    auto mounts = node_->Mounts();
    EXPECT_EQ(std::count(mounts.begin(), mounts.end(), plugin_path_), 0) << "the last unmount unmounts";
    EXPECT_EQ(PluginCall("/VolumeDriver.Remove", {{"Name", "pv"}}).value("Err", "?"), "");

    // the host mount: its own unmount
    auto api = node_->Client("team");
    if (host_mount_known) {
      EXPECT_FALSE(api->UmountVolume({"hv", host_dir_, true}));
    } else {
      EXPECT_TRUE(api->UmountVolume({"hv", host_dir_, true}));
      EXPECT_TRUE(api->DeleteVolume({"hv", false, false, false})) << "removed while mounted";
      EXPECT_EQ(quarntest::RunCapture({"umount", host_dir_}).first, 0);
    }
    mounts = node_->Mounts();
    EXPECT_EQ(std::count(mounts.begin(), mounts.end(), host_dir_), 0);
    EXPECT_FALSE(api->DeleteVolume({"hv", false, false, false}));
    // the volume that never had storage
    EXPECT_TRUE(api->InspectVolume({"fresh", true}).ok());
    EXPECT_FALSE(api->DeleteVolume({"fresh", false, false, false}));

    // the tool's volumes
    RunResult rm = node_->Ctl({"volume", "remove", "--instance-id", "inst-1"});
    EXPECT_EQ(rm.status, 0) << rm.out;
    EXPECT_TRUE(node_->Mounts().empty());
    EXPECT_TRUE(node_->Lvs().empty());
  }

  std::vector<Vol> tool_vols_{{"a", "16m"}, {"b", "16m"}};
  std::map<std::string, std::string> tool_;
  std::string plugin_path_;
  std::string host_dir_;
  std::unique_ptr<ProcessInside> inside_;
};

class NodeRestart : public NodeLife, public ::testing::WithParamInterface<int> {};

TEST_P(NodeRestart, EverythingHeldIsServedAgain) {
  ASSERT_NO_FATAL_FAILURE(MakeEverything());
  Snapshot before = Take();
  if (GetParam() == SIGKILL) {
    node_->Kill();
  } else {
    node_->Stop();
  }
  // A container engine asks for its volume while the daemon comes up: the
  // answer waits for the node's restore and never reads as "no such volume".
  ASSERT_NO_FATAL_FAILURE(node_->Launch());
  auto early = node_->Plugin("/VolumeDriver.Get", R"({"Name":"pv"})", std::chrono::seconds(170));
  EXPECT_EQ(early.status, 200) << early.error;
  auto early_answer = nlohmann::json::parse(early.body, nullptr, false);
  ASSERT_TRUE(early_answer.is_object()) << early.body;
  EXPECT_EQ(early_answer.value("Err", "?"), "") << early.body;
  ASSERT_NO_FATAL_FAILURE(node_->Start());
  EXPECT_TRUE(inside_->Alive());
  Snapshot after = Take();
  EXPECT_EQ(after.records, before.records);
  EXPECT_EQ(after.mounts, before.mounts);
  // the pool is served as it was
  auto pools = node_->Client("mirot")->ListResourcePool({"", true});
  ASSERT_TRUE(pools.ok()) << pools.err().message();
  ASSERT_TRUE(pools->ResourcePools && pools->ResourcePools->count(node_->name()));
  EXPECT_NE(core::json::Marshal(*pools).find(node_->pool()), std::string::npos) << core::json::Marshal(*pools);
  ExpectEverythingServed();
}

INSTANTIATE_TEST_SUITE_P(Signals, NodeRestart, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           return std::string(param_info.param == SIGKILL ? "Killed" : "Stopped");
                         });

TEST_F(NodeLife, ARestoreOfALiveNodeChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(MakeEverything());
  Snapshot before = Take();
  RunResult r = node_->Restore();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(inside_->Alive());
  Snapshot after = Take();
  EXPECT_EQ(after.records, before.records);
  EXPECT_EQ(after.mounts, before.mounts);
  ExpectEverythingServed();
}

// The store lost every record: the node brings back from LVM every volume
// that has an LV (the plugin's included) with its mounts, at its start.
TEST_F(NodeLife, ARestartAfterTheRecordsAreLostBringsBackEveryVolumeWithAnLv) {
  ASSERT_NO_FATAL_FAILURE(MakeEverything());
  Snapshot before = Take();
  node_->Stop();
  node_->WipeStore();
  ASSERT_NO_FATAL_FAILURE(node_->Start());
  Snapshot after = Take();
  // rebuilt from their LV tags: all but the creation time, which is the
  // rebuild's
  auto without_time = [](const std::string& record) {
    auto j = nlohmann::json::parse(record, nullptr, false);
    if (j.is_discarded()) return record;
    j.erase("createdTime");
    return j.dump();
  };
  for (const std::string name : {"a", "b", "pv", "hv"}) {
    EXPECT_EQ(without_time(after.records[name]), without_time(before.records[name])) << name;
  }
  // created and never attached: nothing on the node tells of it
  EXPECT_NE(after.records["fresh"].find("not exist"), std::string::npos) << after.records["fresh"];
  // the host mount, unknown to the rebuilt record and outside the data and
  // mount directories, stays mounted and is not recorded
  EXPECT_NE(node_->Log().find("restore: mountpoint(" + host_dir_ + ") of volume is invalid"), std::string::npos);
  EXPECT_EQ(after.mounts, before.mounts);
  EXPECT_EQ(node_->List("inst-1").size(), 2u);

  // a restore by hand changes nothing more
  RunResult r = node_->Restore();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Take(), after);

  auto api = node_->Client("team");
  ASSERT_NO_FATAL_FAILURE(CreateNeverAttached(*api, "fresh"));
  ExpectEverythingServed(/*host_mount_known=*/false);
}

// Volumes that nobody uses any more are removed after a restore or a
// restart: a tool volume whose destination was unmounted by hand, and a
// plugin volume whose engine never sent its Unmount (its container gone).
// A plugin volume that a container's mount namespace still holds keeps its
// mount.
TEST_F(NodeLife, VolumesNobodyUsesAreRemovedAfterARestoreOrARestart) {
  const std::vector<Vol> one{{"a", "16m"}};
  auto by_restore = SetupOk("inst-r", one);
  auto by_restart = SetupOk("inst-s", one);
  ASSERT_EQ(by_restore.size(), 1u);
  ASSERT_EQ(by_restart.size(), 1u);
  auto plugin_mount = [&](const std::string& name, const std::string& id) {
    auto created = PluginCall(
        "/VolumeDriver.Create",
        {{"Name", name},
         {"Opts", {{"type", "blockdevice"}, {"size", "16m"}, {"volume-type", node_->pool()}, {"fstype", "ext4"}}}});
    EXPECT_EQ(created.value("Err", "?"), "") << created.dump();
    auto mounted = PluginCall("/VolumeDriver.Mount", {{"Name", name}, {"ID", id}});
    EXPECT_EQ(mounted.value("Err", "?"), "") << mounted.dump();
    return mounted.value("Mountpoint", "");
  };
  const std::string stranded = plugin_mount("stranded", "gone-1");
  const std::string held = plugin_mount("held", "c-1");
  ASSERT_FALSE(held.empty());
  std::filesystem::create_directories(node_->root() + "/ctr");
  util_test::Container container(node_->root() + "/ctr", held);

  ASSERT_EQ(quarntest::RunCapture({"umount", by_restore["/a"]}).first, 0);
  RunResult restored = node_->Restore();
  EXPECT_EQ(restored.status, 0) << restored.out;
  RunResult rm = node_->Ctl({"volume", "remove", "--instance-id", "inst-r"});
  EXPECT_EQ(rm.status, 0) << rm.out << rm.err;
  EXPECT_TRUE(node_->List("inst-r").empty());

  ASSERT_EQ(quarntest::RunCapture({"umount", by_restart["/a"]}).first, 0);
  node_->Kill();
  ASSERT_NO_FATAL_FAILURE(node_->Start());
  rm = node_->Ctl({"volume", "remove", "--instance-id", "inst-s"});
  EXPECT_EQ(rm.status, 0) << rm.out << rm.err;
  EXPECT_TRUE(node_->List("inst-s").empty());

  auto mounts = node_->Mounts();
  EXPECT_EQ(std::count(mounts.begin(), mounts.end(), stranded), 0) << "the stranded base path is unmounted";
  EXPECT_EQ(PluginCall("/VolumeDriver.Remove", {{"Name", "stranded"}}).value("Err", "?"), "");
  auto got = PluginCall("/VolumeDriver.Get", {{"Name", "held"}});
  ASSERT_TRUE(got.contains("Volume") && got["Volume"].is_object()) << got.dump();
  EXPECT_EQ(got["Volume"].value("Mountpoint", ""), held) << "the container's mount is kept";
  EXPECT_EQ(std::count(mounts.begin(), mounts.end(), held), 1);
  container.End();
  EXPECT_EQ(PluginCall("/VolumeDriver.Unmount", {{"Name", "held"}, {"ID", "c-1"}}).value("Err", "?"), "");
  EXPECT_EQ(PluginCall("/VolumeDriver.Remove", {{"Name", "held"}}).value("Err", "?"), "");
  EXPECT_TRUE(node_->Mounts().empty());
  EXPECT_TRUE(node_->Lvs().empty());
}

// The node starts while LVM does not show its configured pool's group (a
// disk that shows late): the pool is not served, its volumes keep their
// records, and once the group shows, the next restore serves them again.
TEST_F(NodeLife, AVolumeGroupThatShowsLateKeepsItsVolumes) {
  if (quarntest::LvmStandin::RealLvm()) GTEST_SKIP() << "hides the group through the LVM stand-in";
  const std::vector<Vol> one{{"a", "16m"}};
  auto tool = SetupOk("inst-1", one);
  ASSERT_EQ(tool.size(), 1u);
  Write(tool["/a"] + "/f", "kept");
  auto api = node_->Client("team");
  ASSERT_NO_FATAL_FAILURE(CreateNeverAttached(*api, "fresh"));

  // a reboot: nothing stays mounted, and the group's disk is not there yet
  const std::string hidden = RebootWithoutThePoolsDisk();
  ASSERT_FALSE(HasFatalFailure());
  auto pools = node_->Client("mirot")->ListResourcePool({"", true});
  ASSERT_TRUE(pools.ok()) << pools.err().message();
  EXPECT_EQ(core::json::Marshal(*pools).find(node_->pool()), std::string::npos) << core::json::Marshal(*pools);
  EXPECT_EQ(node_->List("inst-1").size(), 1u);
  EXPECT_TRUE(api->InspectVolume({"fresh", true}).ok());
  EXPECT_NE(node_->Log().find("lvm does not show the volume group " + node_->pool()), std::string::npos);

  std::filesystem::remove(hidden);
  RunResult restored = node_->Restore();
  EXPECT_EQ(restored.status, 0) << restored.out;
  EXPECT_EQ(SetupOk("inst-1", one), tool);
  EXPECT_EQ(Read(tool["/a"] + "/f"), "kept");
  RunResult rm = node_->Ctl({"volume", "remove", "--instance-id", "inst-1"});
  EXPECT_EQ(rm.status, 0) << rm.out << rm.err;
  EXPECT_FALSE(api->DeleteVolume({"fresh", false, false, false}));
  EXPECT_TRUE(node_->Mounts().empty());
  EXPECT_TRUE(node_->Lvs().empty());
}

// A pool whose group's disk is gone for good: the tool, the service API and
// cleanup remove its volumes (their records go, their LVs are not touched).
// Should the group show again after all, the next restore brings such a
// volume back from its tags, and a remove then takes it for good.
TEST_F(NodeLife, VolumesOfAGroupGoneForGoodCanBeRemoved) {
  if (quarntest::LvmStandin::RealLvm()) GTEST_SKIP() << "hides the group through the LVM stand-in";
  auto gone = SetupOk("inst-1", {{"a", "16m"}});
  auto kept = SetupOk("inst-2", {{"b", "16m", "private", "retain"}});
  ASSERT_EQ(gone.size(), 1u);
  ASSERT_EQ(kept.size(), 1u);
  Write(gone["/a"] + "/f", "a data");
  auto api = node_->Client("team");
  ASSERT_NO_FATAL_FAILURE(CreateNeverAttached(*api, "fresh"));
  ASSERT_EQ(node_->Lvs().size(), 2u);

  const std::string hidden = RebootWithoutThePoolsDisk();
  ASSERT_FALSE(HasFatalFailure());

  RunResult rm = node_->Ctl({"volume", "remove", "--instance-id", "inst-1"});
  EXPECT_EQ(rm.status, 0) << rm.out << rm.err;
  rm = node_->Ctl({"volume", "remove", "--instance-id", "inst-2"});
  EXPECT_EQ(rm.status, 0) << rm.out << rm.err;
  RunResult del = node_->Ctl({"volume", "delete", "--instance-id", "inst-2"});
  EXPECT_EQ(del.status, 0) << del.out << del.err;
  EXPECT_TRUE(node_->List("inst-1").empty());
  EXPECT_TRUE(node_->List("inst-2").empty());
  EXPECT_FALSE(api->DeleteVolume({"fresh", false, false, false}));
  EXPECT_NE(node_->Log().find("lvm does not show the volume group " + node_->pool() + ", lv"), std::string::npos);
  RunResult cleanup = node_->Ctl({"cleanup"}, "Y\n");
  EXPECT_EQ(cleanup.status, 0) << cleanup.out << cleanup.err;

  // the disk is back after all: nothing was lost
  std::filesystem::remove(hidden);
  EXPECT_EQ(node_->Lvs().size(), 2u);
  RunResult restored = node_->Restore();
  EXPECT_EQ(restored.status, 0) << restored.out;
  EXPECT_EQ(node_->List("inst-1").size(), 1u);
  EXPECT_EQ(node_->List("inst-2").size(), 1u);
  auto again = SetupOk("inst-1", {{"a", "16m"}});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(Read(again["/a"] + "/f"), "a data");
  rm = node_->Ctl({"volume", "remove", "--instance-id", "inst-1"});
  EXPECT_EQ(rm.status, 0) << rm.out << rm.err;
  del = node_->Ctl({"volume", "delete", "--instance-id", "inst-2"});
  EXPECT_EQ(del.status, 0) << del.out << del.err;
  EXPECT_TRUE(node_->Lvs().empty());
  EXPECT_TRUE(node_->Mounts().empty());
}

// Records that disagree with the tags of their LVs, as the store held them
// when the daemon started: one tampered to name another volume, and one that
// an older daemon stored at a key with a namespace byte that is no UTF-8
// (its record and its LV's tag hold U+FFFD). The daemon starts and serves;
// its restore reports the tampered one, which can be removed with its LV, as
// can the other, under the names of its tag.
TEST_F(NodeLife, RecordsThatDisagreeWithTheirTagsDoNotStopTheNode) {
  auto api = node_->Client("team");
  for (const char* name : {"kept", "moved"}) {
    types::VolumeCreateRequest req;
    req.Name = name;
    req.VolumeOpts = {{"type", "blockdevice"}, {"size", "16m"}, {"volume-type", node_->pool()}};
    ASSERT_FALSE(api->CreateVolume(req)) << name;
    ASSERT_TRUE(api->AttachVolume({name}).ok()) << name;
    ASSERT_FALSE(api->DetachVolume({name})) << name;
  }
  node_->Stop();
  const std::string moved_key = "volume/team/moved/" + node_->name() + "/value";
  auto record = nlohmann::json::parse(node_->Stored(moved_key), nullptr, false);
  ASSERT_TRUE(record.is_object());
  record["name"] = "odd";
  node_->Store("volume/team/odd/" + node_->name() + "/value", record.dump());
  node_->Store(moved_key, "");

  const std::string raw_ns = "team\xfe", stored_ns = "team\xef\xbf\xbd";
  const std::string enc_uuid = volume::VolumeUUID(raw_ns, "enc");
  volume::TagInfo tag;
  tag.Namespace = raw_ns;
  tag.Name = "enc";
  tag.VolumeType = node_->pool();
  tag.Size = "16MB";
  tag.LvName = enc_uuid;
  ASSERT_EQ(lvm_->Run({"lvcreate", "-L", "16m", node_->pool(), "-n", enc_uuid, "--addtag", *tag.genVolumeTag(),
                       "--wipesignatures", "n"}),
            0);
  nlohmann::json enc_record = {{"name", "enc"},       {"ns", stored_ns},    {"uuid", enc_uuid},
                               {"drivername", "ls_driver"}, {"instname", "ls_driver"}, {"volumepool", node_->pool()}};
  node_->Store("volume/" + raw_ns + "/enc/" + node_->name() + "/value", enc_record.dump());

  ASSERT_NO_FATAL_FAILURE(node_->Start());
  const std::string report =
      "invalid tag of volume team:odd, it describes volume team:moved on lv " + volume::VolumeUUID("team", "moved");
  EXPECT_NE(node_->Log().find(report), std::string::npos);
  RunResult r = node_->Restore();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find(report), std::string::npos) << r.out;
  for (const char* name : {"kept", "odd"}) {
    auto seen = api->InspectVolume({name});
    EXPECT_TRUE(seen.ok()) << name << ": " << seen.err().message();
  }
  auto enc = node_->Client(stored_ns)->InspectVolume({"enc"});
  EXPECT_TRUE(enc.ok()) << enc.err().message();

  core::Error removed = api->DeleteVolume({"odd"});
  EXPECT_FALSE(removed) << removed.message();
  removed = node_->Client(stored_ns)->DeleteVolume({"enc"});
  EXPECT_FALSE(removed) << removed.message();
  std::vector<std::string> lvs = node_->Lvs();
  EXPECT_EQ(std::count(lvs.begin(), lvs.end(), volume::VolumeUUID("team", "moved")), 0);
  EXPECT_EQ(std::count(lvs.begin(), lvs.end(), enc_uuid), 0);
  EXPECT_EQ(std::count(lvs.begin(), lvs.end(), volume::VolumeUUID("team", "kept")), 1);
  r = node_->Restore();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(api->InspectVolume({"kept"}).ok());
}

}  // namespace
