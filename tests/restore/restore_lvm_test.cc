// The node restore end to end on the LVM stand-in (or real LVM2) and the
// real etcd: the engine of a node (the pool driver "vg", the block backend
// "ls_driver" behind the block-device driver, the pool and volume managers,
// the management operations, the restore manager and the message receiver
// with its real handlers) makes pools and volumes with real mounts; then the
// node "restarts" with its records wiped, and a "RESTORE" message written to
// the node's message record brings pools, volumes and mounts back.
#include <sys/stat.h>

#include <filesystem>

#include "cmd/quarn/message_handlers.h"
#include "pkg/backends/localstorage/init.h"
#include "pkg/backends/localstorage/ls_driver.h"
#include "pkg/backends/localstorage/vg_manager.h"
#include "pkg/clustermanager/message/receiver.h"
#include "pkg/clustermanager/message/store.h"
#include "restore_test_support.h"
#include "volume/blockdevdriver/blockdev_driver.h"
#include "volume/registry.h"
#include "volume/state.h"
#include "volume/tag.h"

namespace restoretest {
namespace {

using Argv = std::vector<std::string>;

// The LVM commands that change LVM.
const std::vector<std::string> kChanging = {"pvcreate", "pvremove", "vgcreate", "vgextend", "vgreduce", "vgremove",
                                            "vgchange", "lvcreate", "lvremove", "lvextend", "lvchange"};

class RestoreLvmTest : public RestoreFixture {
 protected:
  void SetUp() override {
    RestoreFixture::SetUp();
    message::SetDataStoreOptions(StoreOptions());
    std::filesystem::create_directories(mount_base_);
  }
  void TearDown() override {
    StopNode();
    message::ResetDataStoreForTest();
    RestoreFixture::TearDown();
  }

  // The engine of the node, as the daemon builds it at start.
  void StartNode() {
    clustermanager::Init();
    volume::InitDriverRegistry();
    blockdevdriver::Init();
    localstorage::Init();
    quarnd::InstallMessageHandlers();
    BuildManagers();
    auto driver = blockdevdriver::GetBlockDevDriver();
    ASSERT_FALSE(driver->Active({}));
    std::string yaml;
    for (const auto& p : configured_) {
      yaml += "- name: " + p.Name + "\n  devices: " + p.Devices + "\n  priority: 1\n  entrust: false\n  stripe: true\n";
    }
    auto inst =
        driver->NewInstance("ls_driver", localstorage::kLsDriverName, {{"host-name", "nodeA"}, {"pools", yaml}});
    ASSERT_TRUE(inst.ok()) << inst.err().message();
    ASSERT_FALSE(driver->StartInstance("ls_driver"));
    ASSERT_FALSE(volume::RegisterInstance(volume::kDriverTypeBlock, *inst));
    restore_ = std::make_shared<restore::Manager>();
    ASSERT_FALSE(restore_->AddRestoreResource("volume", 2));
    ASSERT_FALSE(restore_->AddRestoreResource("pool", 1));
    receiver_ = std::make_unique<message::ClusterMessageManager>(
        mgr_, restore_, message::ReceiverOptions{std::chrono::milliseconds(100)});
    ASSERT_FALSE(receiver_->Start());
    WaitWatching();
  }
  void StopNode() {
    receiver_.reset();
    restore_.reset();
    mgr_.reset();
    if (volumes_) volumes_->Stop();
    volumes_.reset();
    localstorage::ResetVgManagerForTest();
    blockdevdriver::ResetForTest();
    volume::ResetDriverRegistryForTest();
    clustermanager::ResetPoolManagerForTest();
    pools_.reset();
    clustermanager::ResetResourcePoolDriversForTest();
    message::ResetHandlersForTest();
    localstorage::ResetVgTopologyCacheForTest();
  }
  // A restart of the daemon with its records wiped: the registries start
  // empty and the store holds nothing of the node.
  void RestartWiped() {
    StopNode();
    ASSERT_FALSE(store_->DeleteKey("cluster"));
    ASSERT_FALSE(store_->DeleteKey("volume"));
    ASSERT_FALSE(store_->DeleteKey("daemon"));
    ASSERT_TRUE(raw_.Keys(Full("")).empty());
    StartNode();
  }

  // A pool configured for the block backend's instance, on a fresh device.
  std::string ConfigurePool(const std::string& suffix) {
    std::string vg = Lvm().VgName(suffix);
    std::string dev = Lvm().MakeLoopDevice(200);
    configured_.push_back(configs::PoolConfig{vg, dev, 1, false, true});
    Publish(configured_);
    vgs_.push_back(vg);
    pvs_.push_back(dev);
    return vg;
  }
  // A pool made through the pool request, on a fresh device.
  std::string ApiPool(const std::string& suffix) {
    std::string vg = Lvm().VgName(suffix);
    std::string dev = Lvm().MakeLoopDevice(200);
    vgs_.push_back(vg);
    pvs_.push_back(dev);
    core::Error err = mgr_->ResourcePoolCreate(vg, {{"nodename", "nodeA"}, {"devices", dev}});
    EXPECT_FALSE(err) << err.message();
    return vg;
  }
  // A volume of the pool, made and mounted at dest; with idle it is
  // unmounted again (its LV stays, with its tag).
  void MakeVolume(const std::string& name, const std::string& pool, const std::string& dest, bool idle = false) {
    auto vol = mgr_->CreateVolumeInner(who_.Namespace(), name,
                                       {{"type", "blockdevice"},
                                        {"size", "32m"},
                                        {"volume-type", pool},
                                        {"fstype", "ext4"},
                                        {"MetaData", R"({"hostname":"h1"})"}});
    ASSERT_TRUE(vol.ok()) << vol.err().message();
    std::filesystem::create_directories(dest);
    auto mounted = mgr_->MountVolume(who_, types::PluginRequest{name, {{"mountpoint", dest}}});
    ASSERT_TRUE(mounted.ok()) << mounted.err().message();
    if (idle) {
      ASSERT_FALSE(mgr_->UnmountVolume(who_, types::PluginRequest{name, {{"mountpoint", dest}}}));
      ASSERT_FALSE(util_test::IsMountedNow(dest));
    }
  }

  std::string MessageKey() const { return Full("daemon/message/nodeA/value"); }
  // Writes a message for nodeA past the engine.
  void SendRaw(const std::string& id, const std::string& type, const std::string& payload) {
    message::ClusterMessageStore rec("nodeA", message::kStoreTypeMessage);
    rec.UUID = id;
    rec.StoreValue = core::json::Marshal(message::MsgContent{type, payload});
    raw_.Put(MessageKey(), rec.Value());
  }
  // The answer to the message with the id ({status, error}), waiting for it.
  std::pair<std::string, std::string> Answer(const std::string& id,
                                             std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    std::pair<std::string, std::string> out;
    bool got = dstest::Eventually(
        [&] {
          auto v = raw_.Get(Full("daemon/message/nodeA/result"));
          if (!v) return false;
          message::ClusterMessageStore rec;
          if (rec.SetValue(*v) || rec.UUID != id) return false;
          message::ResultContent content;
          EXPECT_FALSE(core::json::Unmarshal(rec.StoreValue, content));
          out = {content.Status, content.ErrMessage};
          return true;
        },
        limit);
    EXPECT_TRUE(got) << "no answer to message " << id;
    return out;
  }
  // Sends a message and gives its answer.
  std::pair<std::string, std::string> Send(const std::string& type, const std::string& payload) {
    std::string id = "m" + std::to_string(++sent_);
    SendRaw(id, type, payload);
    return Answer(id);
  }
  // Waits until the receiver watches its message record. Every probe has a
  // value of its own: after a restart the log still holds the probes that
  // the receiver before it answered.
  void WaitWatching() {
    for (int n = 1; n <= 50; ++n) {
      std::string probe = domain_ + "-" + std::to_string(++probes_);
      SendRaw("probe", "PROBE", "\"" + probe + "\"");
      if (dstest::Eventually([&] { return LogHas("process message type=PROBE,value=\"" + probe + "\" on node nodeA"); },
                             std::chrono::milliseconds(300))) {
        return;
      }
    }
    ADD_FAILURE() << "the receiver does not watch its message record";
  }

  // The LVM commands run since the calls were cleared that change LVM.
  std::vector<Argv> ChangingCalls() {
    std::vector<Argv> out;
    for (const auto& c : Lvm().Calls()) {
      if (std::find(kChanging.begin(), kChanging.end(), c[0]) != kChanging.end()) out.push_back(c);
    }
    return out;
  }
  static bool LvExists(const std::string& vg, const std::string& lv) {
    return quarntest::RunCapture({"lvs", vg + "/" + lv, "-o", "lv_name", "--noheadings"}).first == 0;
  }
  std::string Uuid(const std::string& name) const { return volume::VolumeUUID(who_.Namespace(), name); }
  volume::VolumePtr Held(const std::string& name) {
    auto vol = volumes_->GetVolume(who_.Namespace(), name);
    return vol.ok() ? *vol : nullptr;
  }

  auth::Tenant who_{"team", ""};
  std::vector<configs::PoolConfig> configured_;
  restore::ManagerPtr restore_;
  std::unique_ptr<message::ClusterMessageManager> receiver_;
  int sent_ = 0;
  int probes_ = 0;  // probes sent by WaitWatching
};

TEST_F(RestoreLvmTest, ARestoreMessageBringsBackPoolsVolumesAndMounts) {
  if (quarntest::LvmStandin::RealLvm()) GTEST_SKIP() << "reads the stand-in's command log";
  std::string cfg = ConfigurePool("cfg");
  StartNode();
  ASSERT_TRUE(pools_->PoolExist(cfg));
  std::string api = ApiPool("api");
  std::string dest1 = tmp_.path() + "/dest/v1";
  std::string dest2 = tmp_.path() + "/dest/v2";
  MakeVolume("v1", cfg, dest1);
  MakeVolume("v2", api, dest2);
  MakeVolume("v3", api, tmp_.path() + "/dest/v3", true);  // its LV made, not mounted
  { std::ofstream(dest1 + "/kept") << "data of v1"; }
  // LVM that is none of the node's pools and volumes
  std::string foreign = MakeVg("foreign");
  MakeLv(foreign, "loose");
  MakeLv(api, "stray");

  RestartWiped();
  // the configured pool's group exists, not entrusted but tagged as this
  // pool's own: adopted at start, not filtered
  EXPECT_TRUE(pools_->GetFilterPool().empty());
  EXPECT_TRUE(pools_->PoolExist(cfg));
  // no alarm raised: at most a clear waits to be sent
  EXPECT_NE(Alarm31302()["AlarmIDJson"].value("notificationType", 0), 1) << Alarm31302().dump();
  EXPECT_FALSE(pools_->PoolExist(api));
  Lvm().ClearCalls();

  auto [status, err] = Send("RESTORE", R"({"NodeName":"nodeA"})");
  EXPECT_EQ(status, "success") << err;
  EXPECT_TRUE(pools_->PoolExist(cfg));
  EXPECT_TRUE(pools_->PoolExist(api));
  EXPECT_FALSE(pools_->PoolExist(foreign));
  EXPECT_TRUE(pools_->GetFilterPool().empty());
  EXPECT_NE(Alarm31302()["AlarmIDJson"].value("notificationType", 0), 1) << Alarm31302().dump();

  for (const auto& [name, dest] : std::vector<std::pair<std::string, std::string>>{{"v1", dest1}, {"v2", dest2}}) {
    auto vol = Held(name);
    ASSERT_NE(vol, nullptr) << name;
    EXPECT_EQ(vol->Drivername, "ls_driver") << name;
    EXPECT_EQ(vol->VolumeType, "blockdevice") << name;
    EXPECT_EQ(vol->FsType, "ext4") << name;
    EXPECT_EQ(vol->UUID, Uuid(name)) << name;
    EXPECT_EQ(vol->MetaData, (std::map<std::string, std::string>{{"hostname", "h1"}})) << name;
    ASSERT_EQ(vol->VolumeMp.count("nodeA"), 1u) << name;
    EXPECT_EQ(vol->VolumeMp["nodeA"].MountPath, mount_base_ + "/" + Uuid(name)) << name;
    EXPECT_EQ(*vol->VolumeMp["nodeA"].MountPoint, (std::map<std::string, std::string>{{dest, dest}})) << name;
    EXPECT_EQ(vol->RefCount, 1) << name;
    EXPECT_EQ(vol->Status(), volume::kStateInUse) << name;
    EXPECT_TRUE(vol->Formated()) << name;
    EXPECT_EQ(vol->VolumeAttach["nodeA"].RawBlockDevice, util_test::DeviceAt(dest)) << name;
  }
  EXPECT_EQ(Held("v1")->VolumePool, cfg);
  EXPECT_EQ(Held("v2")->VolumePool, api);
  auto v3 = Held("v3");
  ASSERT_NE(v3, nullptr);
  EXPECT_EQ(v3->Status(), volume::kStateIdle);
  EXPECT_FALSE(v3->VolumeAttach["nodeA"].RawBlockDevice.empty());
  EXPECT_EQ(volumes_->ListVolume(nullptr).size(), 3u);
  // the groups know their LVs again
  auto cfg_vg = localstorage::GetVolumeGroup(cfg);
  ASSERT_TRUE(cfg_vg.ok());
  EXPECT_EQ((*cfg_vg)->LvPool.count(Uuid("v1")), 1u);

  // the store holds the node's records again
  std::vector<std::string> want = {"cluster/nodeA/" + api + "/value", "cluster/nodeA/" + cfg + "/value"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(StoredKeys("cluster"), want);
  EXPECT_EQ(StoredKeys("volume"), (std::vector<std::string>{"volume/team/v1/nodeA/value", "volume/team/v2/nodeA/value",
                                                            "volume/team/v3/nodeA/value"}));
  // foreign groups and untagged LVs were left alone
  EXPECT_TRUE(LvExists(foreign, "loose"));
  EXPECT_TRUE(LvExists(api, "stray"));
  EXPECT_TRUE(ChangingCalls().empty()) << ChangingCalls().size();

  // a second restore changes nothing
  Lvm().ClearCalls();
  auto keys_before = StoredKeys("");
  auto [status2, err2] = Send("RESTORE", R"({"NodeName":"nodeA"})");
  EXPECT_EQ(status2, "success") << err2;
  EXPECT_TRUE(ChangingCalls().empty());
  EXPECT_EQ(StoredKeys(""), keys_before);
  EXPECT_EQ(volumes_->ListVolume(nullptr).size(), 3u);
  EXPECT_EQ(*Held("v1")->VolumeMp["nodeA"].MountPoint, (std::map<std::string, std::string>{{dest1, dest1}}));
  EXPECT_EQ(Held("v1")->RefCount, 1);
  EXPECT_EQ(util_test::MountCount(dest1), 1);
  EXPECT_TRUE(pools_->PoolExist(cfg));

  // the restored volumes work: unmount v1 and mount it again
  ASSERT_FALSE(mgr_->UnmountVolume(who_, types::PluginRequest{"v1", {{"mountpoint", dest1}}}));
  EXPECT_FALSE(util_test::IsMountedNow(dest1));
  auto again = mgr_->MountVolume(who_, types::PluginRequest{"v1", {{"mountpoint", dest1}}});
  ASSERT_TRUE(again.ok()) << again.err().message();
  EXPECT_EQ(util_test::ReadFile(dest1 + "/kept"), "data of v1");
}

// Each message type yields its result record, with the real handlers.
TEST_F(RestoreLvmTest, EachMessageTypeIsAnswered) {
  StartNode();
  std::string pool = ApiPool("msg");
  MakeVolume("doomed", pool, tmp_.path() + "/dest/doomed", true);
  struct Case {
    std::string type;
    std::string payload;
    std::string status;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"POOL_SYNC", R"({"NodeName":"nodeA"})", "success", ""},
           {"VOLUME_SYNC", R"({"NodeName":"nodeA","Force":true})", "success", ""},
           {"POOL_REDUCE", R"({"PoolName":")" + pool + R"(","NodeName":"nodeA","Opts":{"size":"1m"}})", "success", ""},
           {"POOL_REDUCE", R"({"PoolName":")" + pool + R"(","NodeName":"nodeA"})", "failed",
            "reduce pool(" + pool + ") failed: missing size or devices option"},
           {"VOLUME_DELETE", R"({"NodeName":"nodeA","Namespace":"team","VolumeName":"doomed"})", "success", ""},
           {"VOLUME_DELETE", R"({"NodeName":"nodeA","Namespace":"team","VolumeName":"doomed"})", "failed",
            "failed to get volume(team/doomed), err:volume not exist"},
           {"VOLUME_DELETE", R"({"NodeName":"nodeB","Namespace":"team","VolumeName":"doomed"})", "failed",
            "nodename dismatch, local=nodeA, actual=nodeB"},
           {"RESTORE", R"({"NodeName":"nodeA"})", "success", ""},
           {"RESTORE", R"({"NodeName":"nodeB"})", "failed", "nodename dismatch, local=nodeA, actual=nodeB"},
       }) {
    auto [status, err] = Send(c.type, c.payload);
    EXPECT_EQ(status, c.status) << c.type << " " << c.payload << ": " << err;
    if (!c.err.empty()) {
      EXPECT_NE(err.find(c.err), std::string::npos) << c.type << ": " << err;
    }
  }
  EXPECT_EQ(Held("doomed"), nullptr);
  EXPECT_FALSE(LvExists(pool, Uuid("doomed")));
}

// A registered volume whose LV lost its tag keeps its record and its LV.
TEST_F(RestoreLvmTest, AVolumeWhoseLvLostItsTagIsKept) {
  StartNode();
  std::string pool = ApiPool("lost");
  MakeVolume("kept", pool, tmp_.path() + "/dest/kept", true);
  MakeVolume("lost", pool, tmp_.path() + "/dest/lost", true);
  auto tags = quarntest::RunCapture({"lvs", pool + "/" + Uuid("lost"), "-o", "lv_tags", "--noheadings"});
  ASSERT_EQ(tags.first, 0);
  ASSERT_EQ(Lvm().Run({"lvchange", "--deltag", core::TrimSpace(tags.second), pool + "/" + Uuid("lost")}), 0);
  if (!quarntest::LvmStandin::RealLvm()) Lvm().ClearCalls();

  auto [status, err] = Send("RESTORE", R"({"NodeName":"nodeA"})");
  EXPECT_EQ(status, "success") << err;
  EXPECT_NE(Held("lost"), nullptr);
  EXPECT_NE(Held("kept"), nullptr);
  EXPECT_TRUE(LvExists(pool, Uuid("lost")));
  if (!quarntest::LvmStandin::RealLvm()) {
    EXPECT_TRUE(Lvm().Calls("lvremove").empty());
  }
  EXPECT_TRUE(LogHas("volume team/lost: its lv " + Uuid("lost") + " in vg " + pool +
                     " carries no valid volume tag, the volume is kept"));
  EXPECT_EQ(StoredKeys("volume"),
            (std::vector<std::string>{"volume/team/kept/nodeA/value", "volume/team/lost/nodeA/value"}));
}

// A volume whose LV tag disagrees with its record does not break the node:
// each restore, live and after a restart, brings back every other volume and
// reports that one, which stays registered with its mount and can be
// removed, LV included. An LV whose tag went through JSON from a namespace
// with a byte that is no UTF-8 (its record at the raw key) is restored under
// the names of its tag and can be removed too.
TEST_F(RestoreLvmTest, AVolumeWhoseTagDisagreesWithItsRecordIsReportedAndCanBeRemoved) {
  StartNode();
  std::string pool = ApiPool("tagx");
  std::string dest_odd = tmp_.path() + "/dest/odd";
  MakeVolume("kept", pool, tmp_.path() + "/dest/kept", true);
  MakeVolume("odd", pool, dest_odd);
  // odd's LV now says it holds team/other
  const std::string odd_lv = pool + "/" + Uuid("odd");
  auto tags = quarntest::RunCapture({"lvs", odd_lv, "-o", "lv_tags", "--noheadings"});
  ASSERT_EQ(tags.first, 0);
  volume::TagInfo other;
  other.Namespace = "team";
  other.Name = "other";
  other.VolumeType = pool;
  other.FsType = "ext4";
  other.LvName = Uuid("odd");
  ASSERT_EQ(Lvm().Run({"lvchange", odd_lv, "--deltag", core::TrimSpace(tags.second), "--addtag",
                       *other.genVolumeTag()}),
            0);
  // an LV of a namespace with a byte that is no UTF-8, its record at the raw key
  const std::string raw_ns = "team\xfe", stored_ns = "team\xef\xbf\xbd";
  const std::string enc_uuid = volume::VolumeUUID(raw_ns, "enc");
  volume::TagInfo enc;
  enc.Namespace = raw_ns;
  enc.Name = "enc";
  enc.VolumeType = pool;
  enc.Size = "16MB";
  enc.LvName = enc_uuid;
  MakeLv(pool, enc_uuid, *enc.genVolumeTag());
  volume::VolumePtr record = volume::NewVolume("enc", "ls_driver", "ls_driver", raw_ns);
  record->UUID = enc_uuid;
  record->VolumePool = pool;
  raw_.Put(Full("volume/" + raw_ns + "/enc/nodeA/value"), record->Value());

  const std::string report = "invalid tag of volume team:odd, it describes volume team:other on lv " + Uuid("odd");
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    auto [status, err] = Send("RESTORE", R"({"NodeName":"nodeA"})");
    EXPECT_EQ(status, "failed");
    EXPECT_NE(err.find("restore volume odd err, " + report), std::string::npos) << err;
    EXPECT_TRUE(LogHas(report));
    ASSERT_NE(Held("kept"), nullptr);
    EXPECT_EQ(Held("kept")->Status(), volume::kStateIdle);
    auto odd = Held("odd");
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->UUID, Uuid("odd"));
    EXPECT_EQ(odd->Status(), volume::kStateInUse);
    EXPECT_EQ(*odd->VolumeMp["nodeA"].MountPoint, (std::map<std::string, std::string>{{dest_odd, dest_odd}}));
    EXPECT_EQ(volumes_->GetVolume("team", "other").ok(), false);
    auto restored = volumes_->GetVolume(stored_ns, "enc");
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ((*restored)->UUID, enc_uuid);
    EXPECT_EQ(volumes_->ListVolume(nullptr).size(), 3u);
    EXPECT_EQ(StoredKeys("volume"), (std::vector<std::string>{"volume/team/kept/nodeA/value",
                                                              "volume/team/odd/nodeA/value",
                                                              "volume/" + stored_ns + "/enc/nodeA/value"}));
    EXPECT_TRUE(util_test::IsMountedNow(dest_odd));
    EXPECT_TRUE(LvExists(pool, Uuid("odd")));
  };
  check("live");
  // a restart: the records are held again before the restore
  StopNode();
  StartNode();
  auto held = volumes_->HoldStoredVolumes();
  ASSERT_TRUE(held.ok()) << held.err().message();
  EXPECT_EQ(*held, 3);
  check("after a restart");

  ASSERT_FALSE(mgr_->UnmountVolume(who_, types::PluginRequest{"odd", {{"mountpoint", dest_odd}}}));
  for (const std::string& ns : {std::string("team"), stored_ns}) {
    const std::string name = ns == "team" ? "odd" : "enc";
    core::Error err = mgr_->RemoveVolumeInner(ns, name, false, false, {});
    EXPECT_FALSE(err) << name << ": " << err.message();
  }
  EXPECT_FALSE(LvExists(pool, Uuid("odd")));
  EXPECT_FALSE(LvExists(pool, enc_uuid));
  auto [status, err] = Send("RESTORE", R"({"NodeName":"nodeA"})");
  EXPECT_EQ(status, "success") << err;
  EXPECT_EQ(StoredKeys("volume"), (std::vector<std::string>{"volume/team/kept/nodeA/value"}));
}

}  // namespace
}  // namespace restoretest
