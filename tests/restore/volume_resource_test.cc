// The volume resource of a restore: its plans from the cached LVs and the
// registered volumes, the plans carried out against a recording driver
// instance of the LVM backend's name, and the clean-up of stale keys below
// "volume".
#include "restore/volume_resource.h"

#include <future>

#include "recording_pool_fixture.h"
#include "volume/fake_driver.h"
#include "volume/options.h"
#include "volume/registry.h"
#include "volume/state.h"
#include "volume/tag.h"

namespace restoretest {
namespace {

using localstorage::LVMLogicalVolume;
using restore::restoreVolumeInfo;

class VolumeResourceTest : public RecordingPoolFixture {
 protected:
  void SetUp() override {
    RecordingPoolFixture::SetUp();
    volume::ResetDriverRegistryForTest();
    volume::InitDriverRegistry();
    inst_ = volume_test::RegisterFake("lsinst", "ls_driver", 11);
    Register("gold");
  }
  void TearDown() override {
    volume::ResetDriverRegistryForTest();
    RecordingPoolFixture::TearDown();
  }

  // The tag of a volume of the pool.
  static std::string Tag(const std::string& ns, const std::string& name, const std::string& pool = "gold") {
    volume::TagInfo info;
    info.Name = name;
    info.Namespace = ns;
    info.VolumeType = pool;
    info.FsType = "ext4";
    info.Size = "32MB";
    info.LvName = volume::VolumeUUID(ns, name);
    info.MountMode = "rw";
    info.MetaData = std::map<std::string, std::string>{{"hostname", "h1"}};
    auto tag = info.genVolumeTag();
    EXPECT_TRUE(tag.ok());
    return tag.ok() ? *tag : "";
  }
  // A cached LV named as the volume's UUID, with the tag.
  static LVMLogicalVolume Lv(const std::string& ns, const std::string& name, const std::string& tag,
                             const std::string& pool = "gold") {
    std::string uuid = volume::VolumeUUID(ns, name);
    LVMLogicalVolume lv;
    lv.Name = uuid;
    lv.Group = pool;
    lv.DevicePath = "/dev/mapper/" + pool + "-" + uuid;
    lv.Size = "32MB";
    lv.Tag = tag;
    lv.LvPath = "/dev/" + pool + "/" + uuid;
    lv.FsType = "ext4";
    return lv;
  }
  // The cached topology: the groups of the LVs and the other groups named.
  void Cache(const std::vector<LVMLogicalVolume>& lvs, const std::vector<std::string>& empty_groups = {}) {
    localstorage::Topology t;
    auto group = [&t](const std::string& name) -> localstorage::LVMVolumeGroupTopology& {
      auto& topo = t[name];
      if (!topo.Vg) {
        topo.Vg = std::make_shared<localstorage::LVMVolumeGroup>();
        topo.Vg->Name = name;
      }
      return topo;
    };
    for (const auto& lv : lvs) group(lv.Group).Lvs[lv.Name] = lv;
    for (const auto& name : empty_groups) group(name);
    localstorage::SetVgTopologyCache(std::move(t));
  }
  // A registered volume of the fake instance in the pool; attached once
  // (it has had an LV) unless never_attached.
  volume::VolumePtr Registered(const std::string& ns, const std::string& name, const std::string& pool = "gold",
                               bool never_attached = false) {
    auto vol = volumes_->CreateVolume(
        ns, name, {volume::OptionWithDriverName("ls_driver"), volume::OptionWithInstanceName("lsinst")});
    EXPECT_TRUE(vol.ok()) << vol.err().message();
    if (!vol.ok()) return nullptr;
    (*vol)->VolumePool = pool;
    (*vol)->VolumeType = volume::kTypeBlockDevice;
    (*vol)->UUID = volume::VolumeUUID(ns, name);
    (*vol)->SetStatus(never_attached ? volume::kStateCreated : volume::kStateIdle);
    return *vol;
  }
  // The plans of a Collect, by "namespace/name".
  std::map<std::string, restoreVolumeInfo> Plans(std::vector<restore::RestoreItem>* items_out = nullptr) {
    auto items = resource_.Collect(*mgr_);
    EXPECT_TRUE(items.ok()) << items.err().message();
    std::map<std::string, restoreVolumeInfo> out;
    if (!items.ok()) return out;
    for (const auto& item : *items) {
      auto* plan = std::get_if<restoreVolumeInfo>(&item);
      EXPECT_NE(plan, nullptr);
      if (plan) out[plan->Namespace + "/" + plan->Name] = *plan;
    }
    if (items_out) *items_out = *items;
    return out;
  }

  restore::volumeResource resource_;
  std::shared_ptr<volume_test::FakeInstance> inst_;
};

TEST_F(VolumeResourceTest, PlansFollowTheTaggedLvsAndTheRegisteredVolumes) {
  Registered("team", "data");
  Registered("team", "old");
  LVMLogicalVolume broken = Lv("team", "broken", "QUARN.!!notbase64");
  LVMLogicalVolume untagged = Lv("team", "bare", "");
  LVMLogicalVolume other = Lv("other", "data", Tag("other", "data"));
  other.MountPoints = {"/x/y"};
  Cache({Lv("team", "data", Tag("team", "data")), other, broken, untagged});
  auto plans = Plans();

  std::vector<std::string> names;
  for (const auto& [name, plan] : plans) names.push_back(name + ":" + plan.OpType);
  EXPECT_EQ(names, (std::vector<std::string>{"other/data:add", "team/data:update", "team/old:delete"}));
  const restoreVolumeInfo& add = plans["other/data"];
  std::string uuid = volume::VolumeUUID("other", "data");
  EXPECT_EQ(add.VolumeType, "gold");
  EXPECT_EQ(add.FsType, "ext4");
  EXPECT_EQ(add.Size, "32MB");
  EXPECT_EQ(add.VolumeTag, Tag("other", "data"));
  EXPECT_EQ(add.LvPath, "/dev/gold/" + uuid);
  EXPECT_EQ(add.LvName, uuid);
  EXPECT_EQ(add.FormatFs, "ext4");
  EXPECT_EQ(add.Device, "/dev/mapper/gold-" + uuid);
  EXPECT_EQ(add.MountPoints, (std::vector<std::string>{"/x/y"}));
  EXPECT_EQ(add.MountMode, "rw");
  const restoreVolumeInfo& del = plans["team/old"];
  EXPECT_EQ(del.VolumeType, "gold");
  EXPECT_EQ(del.LvName, volume::VolumeUUID("team", "old"));
  EXPECT_EQ(del.VolumeTag, "");
  EXPECT_TRUE(LogHas("parse lv tag QUARN.!!notbase64 err: "));
}

TEST_F(VolumeResourceTest, AnAddRegistersTheVolumeFromItsLvAndTag) {
  LVMLogicalVolume lv = Lv("team", "data", Tag("team", "data"));
  std::string base = mount_base_ + "/" + lv.Name;
  std::string dest = tmp_.path() + "/dest/data";
  // with the base path mounted, the other mounts of the device are binds of
  // it: tool destinations below the data directory, not recorded elsewhere
  lv.MountPoints = {base, dest, "/elsewhere/data"};
  Cache({lv});
  std::vector<restore::RestoreItem> items;
  Plans(&items);
  ASSERT_FALSE(resource_.Restore(*mgr_, items));

  auto vol = volumes_->GetVolume("team", "data");
  ASSERT_TRUE(vol.ok());
  volume::Volume& v = **vol;
  EXPECT_EQ(v.Drivername, "ls_driver");
  EXPECT_EQ(v.Instancename, "lsinst");
  EXPECT_EQ(v.VolumeType, "blockdevice");
  EXPECT_EQ(v.VolumePool, "gold");
  EXPECT_EQ(v.VolumeSize, "32MB");
  EXPECT_EQ(v.FsType, "ext4");
  EXPECT_EQ(v.UUID, lv.Name);
  EXPECT_EQ(v.MetaData, (std::map<std::string, std::string>{{"hostname", "h1"}}));
  EXPECT_EQ(v.Volumeid, "vol-id-1");
  EXPECT_EQ(v.VolumeAttach["nodeA"].RawBlockDevice, lv.DevicePath);
  ASSERT_EQ(v.VolumeMp.count("nodeA"), 1u);
  EXPECT_EQ(v.VolumeMp["nodeA"].MountPath, base);
  EXPECT_EQ(*v.VolumeMp["nodeA"].MountPoint, (std::map<std::string, std::string>{{dest, dest}}));
  EXPECT_EQ(v.VolumeMp["nodeA"].DockerRef, 0);
  EXPECT_EQ(v.RefCount, 1);
  EXPECT_TRUE(LogHas("restore: mountpoint(/elsewhere/data) of volume is invalid"));
  EXPECT_EQ(v.Status(), volume::kStateInUse);
  EXPECT_TRUE(v.Formated());
  EXPECT_EQ(inst_->Take(), (std::vector<std::string>{"CreateVolume"}));
  // the final reconciliation stored it
  EXPECT_TRUE(raw_.Get(Full("volume/team/data/nodeA/value")));
}

TEST_F(VolumeResourceTest, AFailedAddLeavesNoVolumeAndAFailedUpdateKeepsIt) {
  LVMLogicalVolume lv = Lv("team", "data", Tag("team", "data"));
  Cache({lv});
  inst_->fail["CreateVolume"] = core::Error::New("no id left");
  std::vector<restore::RestoreItem> items;
  Plans(&items);
  core::Error added = resource_.Restore(*mgr_, items);
  EXPECT_NE(added.message().find("restore volume data err, "), std::string::npos) << added.message();
  EXPECT_NE(added.message().find("no id left"), std::string::npos) << added.message();
  EXPECT_FALSE(volumes_->GetVolume("team", "data").ok());

  Registered("team", "data");
  auto plans = Plans(&items);
  ASSERT_EQ(plans["team/data"].OpType, "update");
  restoreVolumeInfo broken = plans["team/data"];
  broken.VolumeTag = "QUARN.!!notbase64";
  EXPECT_NE(resource_.Restore(*mgr_, {broken}).message().find("restore volume data err, "), std::string::npos);
  EXPECT_TRUE(volumes_->GetVolume("team", "data").ok());
}

TEST_F(VolumeResourceTest, AMissingVolumeFailsWithTheVolumeManagersError) {
  restoreVolumeInfo plan;
  plan.Name = "data";
  plan.Namespace = "team";
  for (const std::string& op : {std::string("update"), std::string("delete")}) {
    plan.OpType = op;
    core::Error err = resource_.Restore(*mgr_, {plan});
    EXPECT_EQ(err.message(), "restore volume data err, failed to get volume(team/data), err:volume not exist") << op;
  }
}

TEST_F(VolumeResourceTest, ADroppedVolumeIsRemovedOnlyWhenItsPoolIsHeldAndItsLvIsGone) {
  Registered("team", "gone");              // pool held, no LV: removed
  Registered("team", "nopool", "silver");  // its group shown, the pool not held: only unregistered
  Cache({}, {"gold", "silver"});
  std::vector<restore::RestoreItem> items;
  auto plans = Plans(&items);
  ASSERT_EQ(plans.size(), 2u);
  ASSERT_FALSE(resource_.Restore(*mgr_, items));

  for (const std::string& name : std::vector<std::string>{"gone", "nopool"}) {
    EXPECT_FALSE(volumes_->GetVolume("team", name).ok()) << name;
  }
  std::vector<std::string> removes;
  for (const auto& c : inst_->Take()) {
    if (c == "RemoveVolume") removes.push_back(c);
  }
  EXPECT_EQ(removes.size(), 1u);  // team/gone only
}

// A registered volume whose LV carries a tag that disagrees with its record
// (of another volume, or naming another LV) keeps its record, its
// registration and its mounts; the restore reports it and brings back every
// other volume; no second volume is registered on its LV. Names that differ
// only by what the JSON form changes (a byte that is no UTF-8 becomes
// U+FFFD) are the same volume, registered or not.
TEST_F(VolumeResourceTest, ATagThatDisagreesWithItsRecordIsReportedAndTheVolumeKept) {
  Registered("team", "good");
  auto foreign = Registered("team", "foreign");  // its LV carries the tag of team/other
  auto renamed = Registered("team", "renamed");  // its LV's tag names team/else on this very LV
  auto copied = Registered("team", "copied");    // its LV's tag names it, on another LV
  const std::string raw_ns = "team\xfe";        // no UTF-8: U+FFFD in the record and the tag
  auto encoded = Registered(raw_ns, "enc");
  volume::TagInfo renamed_info;
  renamed_info.Namespace = "team";
  renamed_info.Name = "else";
  renamed_info.VolumeType = "gold";
  renamed_info.LvName = renamed->UUID;
  volume::TagInfo copied_info = renamed_info;
  copied_info.Name = "copied";
  copied_info.LvName = volume::VolumeUUID("team", "good");
  LVMLogicalVolume foreign_lv = Lv("team", "foreign", Tag("team", "other"));
  foreign_lv.MountPoints = {mount_base_ + "/" + foreign_lv.Name};
  LVMLogicalVolume encoded_lv = Lv(raw_ns, "enc", Tag(raw_ns, "enc"));
  LVMLogicalVolume unregistered_lv = Lv("fresh\xfe", "enc", Tag("fresh\xfe", "enc"));
  ASSERT_NE(Tag(raw_ns, "enc").find('.'), std::string::npos);
  ASSERT_EQ(volume::ParseVolumeTag(encoded_lv.Tag)->Namespace, "team\xef\xbf\xbd");
  Cache({Lv("team", "good", Tag("team", "good")), foreign_lv,
         Lv("team", "renamed", *renamed_info.genVolumeTag()), Lv("team", "copied", *copied_info.genVolumeTag()),
         encoded_lv, unregistered_lv});

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("restore " + std::to_string(round));
    std::vector<restore::RestoreItem> items;
    auto plans = Plans(&items);
    std::vector<std::string> names;
    for (const auto& [name, plan] : plans) names.push_back(name + ":" + plan.OpType);
    const std::string added = round == 1 ? "add" : "update";  // registered by the first restore
    EXPECT_EQ(names, (std::vector<std::string>{"fresh\xef\xbf\xbd/enc:" + added, "team/copied:update",
                                               "team/foreign:update", "team/good:update", "team/renamed:update",
                                               raw_ns + "/enc:update"}));
    core::Error err = resource_.Restore(*mgr_, items);
    // the first of the three disagreements is the result; each is logged
    EXPECT_EQ(err.message().rfind("restore volume ", 0), 0u) << err.message();
    EXPECT_NE(err.message().find(" err, invalid tag of volume team:"), std::string::npos) << err.message();
    for (const std::string& text :
         {"invalid tag of volume team:foreign, it describes volume team:other on lv " +
              volume::VolumeUUID("team", "other"),
          "invalid tag of volume team:renamed, it describes volume team:else on lv " + renamed->UUID,
          "invalid tag of volume team:copied, it describes volume team:copied on lv " +
              volume::VolumeUUID("team", "good")}) {
      EXPECT_TRUE(LogHas(text)) << text;
    }
    EXPECT_TRUE(LogHas("volume team/foreign: the tag of its lv " + foreign_lv.Name +
                       " disagrees with its record, the volume is kept, err:"));

    // every volume registered as its record says, and only these
    EXPECT_EQ(volumes_->ListVolume(nullptr).size(), 6u);
    for (const char* name : {"good", "foreign", "renamed", "copied"}) {
      auto vol = volumes_->GetVolume("team", name);
      ASSERT_TRUE(vol.ok()) << name;
      EXPECT_EQ((*vol)->UUID, volume::VolumeUUID("team", name)) << name;
      EXPECT_TRUE(raw_.Get(Full(std::string("volume/team/") + name + "/nodeA/value"))) << name;
    }
    for (const char* name : {"other", "else"}) EXPECT_FALSE(volumes_->GetVolume("team", name).ok()) << name;
    // the volume's mounts come from its own LV
    EXPECT_EQ(foreign->DrivePath, foreign_lv.DevicePath);
    EXPECT_EQ(foreign->VolumeMp.at("nodeA").MountPath, foreign_lv.MountPoints[0]);
    EXPECT_EQ(copied->DrivePath, Lv("team", "copied", "").DevicePath);

    // the same volume under the names of its record, the tag's fields taken
    auto enc = volumes_->GetVolume(raw_ns, "enc");
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ((*enc)->Namespace, raw_ns);
    EXPECT_EQ((*enc)->UUID, encoded_lv.Name);
    EXPECT_EQ((*enc)->MetaData, (std::map<std::string, std::string>{{"hostname", "h1"}}));
    EXPECT_EQ((*enc)->DrivePath, encoded_lv.DevicePath);
    // one without a record: registered under the names of its tag, on its LV
    auto fresh = volumes_->GetVolume("fresh\xef\xbf\xbd", "enc");
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ((*fresh)->UUID, unregistered_lv.Name);
    for (const auto& c : inst_->Take()) EXPECT_NE(c, "RemoveVolume");
  }

  // the volumes with the disagreeing tags can be removed, through their
  // driver; without their LVs a restore succeeds
  for (const char* name : {"foreign", "renamed", "copied"}) {
    core::Error removed = mgr_->RemoveVolumeInner("team", name, false, false, {});
    EXPECT_FALSE(removed) << name << ": " << removed.message();
    EXPECT_FALSE(volumes_->GetVolume("team", name).ok()) << name;
  }
  EXPECT_EQ(inst_->Take(), (std::vector<std::string>{"RemoveVolume", "RemoveVolume", "RemoveVolume"}));
  Cache({Lv("team", "good", Tag("team", "good")), encoded_lv, unregistered_lv});
  std::vector<restore::RestoreItem> items;
  Plans(&items);
  core::Error err = resource_.Restore(*mgr_, items);
  EXPECT_FALSE(err) << err.message();
}

// A removal that fails leaves the volume registered and its lock free for
// the requests after it.
TEST_F(VolumeResourceTest, AFailedRemovalReleasesTheVolumesLock) {
  auto vol = Registered("team", "gone");
  Cache({}, {"gold"});
  inst_->fail["RemoveVolume"] = core::Error::New("lv is busy");
  std::vector<restore::RestoreItem> items;
  ASSERT_EQ(Plans(&items)["team/gone"].OpType, "delete");
  // the store sync after the items takes the volume's lock again
  auto restored = std::async(std::launch::async, [&] { return resource_.Restore(*mgr_, items); });
  if (restored.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the restore waits for the lock of the volume whose removal failed";
    vol->VolUnLock();  // lets it go on
  }
  core::Error err = restored.get();
  EXPECT_NE(err.message().find("restore volume gone err, "), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("lv is busy"), std::string::npos) << err.message();
  EXPECT_TRUE(volumes_->GetVolume("team", "gone").ok());
  EXPECT_EQ(vol->LockQueueLength(), 0u);
}

// A volume whose pool's group LVM does not show (a disk that shows late)
// keeps its record; one created and never attached keeps it while its pool
// is held or reported as a configured pool that could not be used.
TEST_F(VolumeResourceTest, VolumesOfAGroupLvmDoesNotShowAreKept) {
  Register("late");  // held, its group not shown
  pools_->SetFilterPool("reported");
  struct Case {
    std::string name, pool;
    bool never_attached, kept;
  } cases[] = {
      {"late-used", "late", false, true},    {"hidden-used", "hidden", false, true},
      {"late-fresh", "late", true, true},    {"reported-fresh", "reported", true, true},
      {"gone-fresh", "hidden", true, false},  // its pool not held, not reported: dropped
      {"shown-fresh", "shown", true, false},  // its group shown, its pool not held: dropped
  };
  for (const Case& c : cases) Registered("team", c.name, c.pool, c.never_attached);
  Cache({}, {"gold", "shown"});
  std::vector<restore::RestoreItem> items;
  auto plans = Plans(&items);
  ASSERT_FALSE(resource_.Restore(*mgr_, items));
  for (const Case& c : cases) {
    EXPECT_EQ(plans.count("team/" + c.name), c.kept ? 0u : 1u) << c.name;
    EXPECT_EQ(volumes_->GetVolume("team", c.name).ok(), c.kept) << c.name;
    EXPECT_EQ(raw_.Get(Full("volume/team/" + c.name + "/nodeA/value")).has_value(), c.kept) << c.name;
  }
  for (const auto& call : inst_->Take()) EXPECT_NE(call, "RemoveVolume");
  EXPECT_TRUE(
      LogHas("volume team/hidden-used: lvm does not show the volume group hidden of its pool, the volume is kept"));
}

// What a restore keeps: a volume whose LV carries no tag (or one that cannot
// be read) keeps its record and takes its device and mounts from the LV; a
// volume created and never attached has no LV and keeps its record as it is.
TEST_F(VolumeResourceTest, VolumesWithoutATaggedLvAreKept) {
  auto untagged = Registered("team", "untagged");
  auto unreadable = Registered("team", "unreadable");
  auto fresh = Registered("team", "fresh", "gold", /*never_attached=*/true);
  untagged->FsType = "ext4";
  untagged->MetaData = {{"user-config", "{}"}};
  LVMLogicalVolume bare = Lv("team", "untagged", "");
  bare.MountPoints = {mount_base_ + "/" + bare.Name};
  LVMLogicalVolume broken = Lv("team", "unreadable", "QUARN.!!notbase64");
  Cache({bare, broken});
  std::vector<restore::RestoreItem> items;
  auto plans = Plans(&items);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans["team/untagged"].OpType, "update");
  EXPECT_EQ(plans["team/untagged"].Device, bare.DevicePath);
  EXPECT_EQ(plans["team/untagged"].VolumeTag, "");
  EXPECT_EQ(plans["team/unreadable"].OpType, "update");
  EXPECT_EQ(plans.count("team/fresh"), 0u);
  ASSERT_FALSE(resource_.Restore(*mgr_, items));

  for (const std::string& name : std::vector<std::string>{"untagged", "unreadable", "fresh"}) {
    EXPECT_TRUE(volumes_->GetVolume("team", name).ok()) << name;
  }
  EXPECT_EQ(untagged->DrivePath, bare.DevicePath);
  // its mounted base path stays a container's: no device here tells who holds it
  EXPECT_EQ(untagged->VolumeMp.at("nodeA").DockerRef, 1);
  EXPECT_EQ(untagged->Status(), volume::kStateInUse);
  EXPECT_EQ(untagged->MetaData, (std::map<std::string, std::string>{{"user-config", "{}"}}));  // its own
  EXPECT_EQ(fresh->Status(), volume::kStateCreated);
  EXPECT_TRUE(fresh->VolumeAttach.empty());
  for (const auto& c : inst_->Take()) EXPECT_NE(c, "RemoveVolume");
  EXPECT_TRUE(LogHas("volume team/untagged: its lv " + bare.Name +
                     " in vg gold carries no valid volume tag, "
                     "the volume is kept"));
  // the reconciliation keeps every record
  for (const std::string& name : std::vector<std::string>{"untagged", "unreadable", "fresh"}) {
    EXPECT_TRUE(raw_.Get(Full(std::string("volume/team/") + name + "/nodeA/value"))) << name;
  }
}

// Stale keys below "volume" go one by one, exactly: never the record of a
// volume below them, never a volume's cluster lock.
TEST_F(VolumeResourceTest, StaleVolumeKeysAreDeletedExactly) {
  Registered("team", "kept");
  const std::vector<std::string> stays = {
      "volume/team/data/nodeB/value",  // a volume record of another node
      "volume/data/lock",              // the cluster lock of volume data
      "volume/x/y/lock",
      "volumes/zz",  // outside "volume/"
  };
  const std::vector<std::string> goes = {
      "volume/team/data",  // a prefix of a record's key
      "volume/team/data/value",
      "volume/team/data/nodeB/value/extra",
      "volume/solo",
  };
  for (const auto& k : stays) raw_.Put(Full(k), "{}");
  for (const auto& k : goes) raw_.Put(Full(k), "{}");
  ASSERT_FALSE(resource_.syncWithETCD(*mgr_));
  std::vector<std::string> left = StoredKeys("volume");
  std::vector<std::string> want = stays;
  want.push_back("volume/team/kept/nodeA/value");  // written by the sync of the volume manager
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

}  // namespace
}  // namespace restoretest
