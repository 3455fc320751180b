// The record operations Create, Remove, Attach, Detach, Reset, VolumeCtrl,
// UpdateVolume and DriverInfo against a recording fake driver instance, and
// the refusals of Mount before it reaches the driver or the host.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "support/temp_dir.h"
#include "util/env.h"
#include "volume/fake_driver.h"
#include "volume/options.h"
#include "volume/registry.h"
#include "volume/state.h"
#include "volume/tag.h"
#include "volume/volume.h"

namespace volume {
namespace {

using Calls = std::vector<std::string>;
using volume_test::EngineScope;
using volume_test::FakeInstance;

// Runs the volume operations on a record whose driver instance is a fake. A test gets its volume
// from Served or NewVolume, calls an operation, then compares what inst_->Take() returns with the
// driver calls it expects. Take also empties the list, so each check covers just the calls since
// the last one. The node is named "alpha" here, so map entries under "alpha" belong to this node
// and those under "beta" to another.
class VolumeOps : public ::testing::Test {
 protected:
  VolumeOps() : scope_(dir_.path(), "alpha") {}

  // A new record served by a fake instance "inst1" of backend.
  VolumePtr Served(const std::string& backend = "ls_driver", CapabilitySet cap = 11) {
    // Capability set 11 lets a multi-attach volume through, while tests that want it refused pass
    // 3.
    inst_ = volume_test::RegisterFake("inst1", backend, cap);
    return NewVolume("data", backend, "inst1", "team");
  }

  // Must stay declared before scope_: members are built in declaration order, and scope_ is
  // constructed from dir_.path().
  testsupport::TempDir dir_;
  EngineScope scope_;
  // Null until Served or a test registers a fake. Tests keep this handle to make calls fail,
  // through the fail map keyed by call name, and to read the recorded calls.
  std::shared_ptr<FakeInstance> inst_;
};

TEST_F(VolumeOps, CreateFillsTheRecord) {
  VolumePtr vol = Served();
  Options opts{{"type", "blockdevice"},      {"size", "10g"},          {"desc", "d"},
               {"MetaData", R"({"k":"v"})"}, {"volume-type", "pool1"}, {"mountmode", "ro"}};
  // Create takes the options by reference and writes to them: the size comes back normalized,
  // "10g" to "10GB", together with whatever the driver added.
  ASSERT_FALSE(vol->Create(opts));
  EXPECT_EQ(inst_->Take(), Calls{"CreateVolume"});
  EXPECT_EQ(vol->VolumeType, "blockdevice");
  EXPECT_EQ(vol->VolumeSize, "10GB");
  EXPECT_EQ(opts["size"], "10GB");
  EXPECT_EQ(opts["vol-uuid"], "added");  // what the driver added is visible to the caller
  EXPECT_EQ(vol->Description, "d");
  EXPECT_EQ(vol->MetaData, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(vol->MetaDataSnapshot, R"({"k":"v"})");
  // No multiattach option was given, and a blockdevice volume then stays single-attach, unlike a
  // filesystem one.
  EXPECT_FALSE(vol->MultiAttach);
  // The requested "ro" does not replace "rw" but ends up behind it in the list.
  EXPECT_EQ(vol->MountMode, "rw,ro");
  EXPECT_EQ(vol->Volumeid, "vol-id-1");
  EXPECT_EQ(vol->VolumePool, "pool1");
  EXPECT_EQ(vol->Status(), kStateCreated);
  EXPECT_FALSE(vol->CreatedTime.empty());
  // A local-storage volume with metadata gets a generated tag describing it.
  auto tag = ParseVolumeTag(vol->GetTag());
  ASSERT_TRUE(tag.ok());
  // The tag's VolumeType carries the pool, here "pool1" from the volume-type option, and not the
  // record's own VolumeType, which is "blockdevice".
  EXPECT_EQ(tag->VolumeType, "pool1");
  EXPECT_EQ(tag->LvName, vol->UUID);
}

TEST_F(VolumeOps, CreateKeepsTheFormattedFlag) {
  VolumePtr vol = Served();
  // A bit set before Create has to survive it. Success adds the low bit, 0x100 | 0x001 = 0x101;
  // plainly assigning the new state would lose the flag.
  vol->VolumeStatus = 0x100;
  Options opts{{"type", "rawblock"}, {"size", "1"}};
  ASSERT_FALSE(vol->Create(opts));
  EXPECT_EQ(vol->VolumeStatus, 0x101);
}

TEST_F(VolumeOps, CreateRefusals) {
  // Each row breaks one option and expects the refusal before the driver is called. A missing type
  // or size is handled as an empty one, hence the double space in "volume type  not support" and
  // nothing after "size:". The multiattach value is case sensitive, so "Yes" is refused.
  struct Case {
    Options opts;
    std::string error;
    bool driver_called;
  } cases[] = {
      {{{"type", "ext4"}, {"size", "1"}}, "volume type ext4 not support", false},
      {{{"size", "1"}}, "volume type  not support", false},
      {{{"type", "blockdevice"}, {"size", "0"}}, "check size format failed.size:0", false},
      {{{"type", "blockdevice"}}, "check size format failed.size:", false},
      {{{"type", "blockdevice"}, {"size", "1"}, {"MetaData", "{"}},
       "generate metadata of volume team:data err, unexpected end of JSON input",
       false},
      {{{"type", "filesystem"}, {"size", "1"}, {"multiattach", "Yes"}},
       "multi attach value can be yes or no, not Yes",
       false},
      {{{"type", "blockdevice"}, {"size", "1"}, {"tag", "QUARN.a"}},
       "invalid tag of volume team:data, illegal base64 data at input byte 0",
       false},
  };
  // Taken by non-const reference because Create may rewrite the options it is given.
  for (Case& c : cases) {
    VolumePtr vol = NewVolume("data", "ls_driver", "inst1", "team");
    // All rows share one instance, registered on the first pass. Take drains it in each row, so a
    // stray driver call is blamed on the row that made it.
    if (!inst_) inst_ = volume_test::RegisterFake("inst1", "ls_driver", 11);
    EXPECT_EQ(vol->Create(c.opts).message(), c.error);
    EXPECT_EQ(!inst_->Take().empty(), c.driver_called) << c.error;
    // A refused Create leaves the volume in the new state.
    EXPECT_EQ(vol->Status(), kStateNew);
  }
}

TEST_F(VolumeOps, CreateMultiAttach) {
  // A filesystem volume is multi-attach unless told otherwise; a backend
  // without the capability refuses such a volume before the driver runs.
  VolumePtr vol = Served("ls_driver", 3);
  Options opts{{"type", "filesystem"}, {"size", "1"}};
  EXPECT_EQ(vol->Create(opts).message(), "backend ls_driver do not have multi-attach capability");
  // The default is written to the record before the capability check, so it stays there after the
  // refusal.
  EXPECT_TRUE(vol->MultiAttach);
  EXPECT_TRUE(inst_->Take().empty());

  // The same volume can be created after a refusal. An explicit "no" overrides the filesystem
  // default and resets the flag the first attempt left, so the missing capability no longer
  // matters.
  Options no{{"type", "filesystem"}, {"size", "1"}, {"multiattach", "no"}};
  ASSERT_FALSE(vol->Create(no));
  EXPECT_FALSE(vol->MultiAttach);

  VolumePtr yes = NewVolume("data2", "ls_driver", "inst1", "team");
  // An explicit "yes" makes a blockdevice volume multi-attach too, and it meets the same
  // capability check.
  Options yes_opts{{"type", "blockdevice"}, {"size", "1"}, {"multiattach", "yes"}};
  EXPECT_EQ(yes->Create(yes_opts).message(), "backend ls_driver do not have multi-attach capability");
}

TEST_F(VolumeOps, CreateWithoutDriverOrInstance) {
  // No driver lists the backend: the capability check is skipped and the
  // instance decides.
  VolumePtr vol = NewVolume("data", "nfs", "", "team");
  Options opts{{"type", "filesystem"}, {"size", "1"}};
  // With an empty instance name the lookup fails on the name itself; a name that is set but
  // unknown gives the "not registered" error below.
  EXPECT_EQ(vol->Create(opts).message(),
            "failed to get volOps when create volume, volume-name: team:data, instance-name:, err: Volume driver  is "
            "empty");
  VolumePtr unknown = NewVolume("data", "nfs", "nowhere", "team");
  EXPECT_EQ(unknown->Create(opts).message(),
            "failed to get volOps when create volume, volume-name: team:data, instance-name:nowhere, err: instance "
            "nowhere is not registered");
}

TEST_F(VolumeOps, CreateDriverFailureKeepsEarlierFields) {
  VolumePtr vol = Served();
  inst_->fail["CreateVolume"] = core::Error::New("exec lvcreate failed");
  Options opts{{"type", "blockdevice"}, {"size", "2g"}};
  EXPECT_EQ(vol->Create(opts).message(), "failed to create volume team:data,  err: exec lvcreate failed");
  // The size is recorded before the driver runs, so it stays after the failure. The created state
  // and the volume id are set only once the driver has succeeded.
  EXPECT_EQ(vol->VolumeSize, "2GB");
  EXPECT_EQ(vol->Status(), kStateNew);
  EXPECT_EQ(vol->Volumeid, "");
}

TEST_F(VolumeOps, CreateTag) {
  VolumePtr plain = Served("other");
  Options opts{{"type", "blockdevice"}, {"size", "1"}, {"MetaData", "{}"}};
  ASSERT_FALSE(plain->Create(opts));
  EXPECT_EQ(plain->GetTag(), "");  // not a local-storage volume

  // A given tag that describes the volume is kept as it is.
  VolumePtr vol = NewVolume("data2", "other", "inst1", "team");
  // GenerateVolumeTag works from the record, so the volume is dressed up as a local-storage one
  // with metadata just long enough to produce a tag with its own name and UUID. Both fields are
  // put back before Create.
  vol->MetaDataSnapshot = "{}";
  vol->Drivername = "ls_driver";
  std::string own = GenerateVolumeTag(*vol);
  vol->Drivername = "other";
  vol->MetaDataSnapshot.clear();
  Options tagged{{"type", "blockdevice"}, {"size", "1"}, {"tag", own}};
  ASSERT_FALSE(vol->Create(tagged));
  EXPECT_EQ(vol->GetTag(), own);

  // An empty tag is no tag at all: nothing to check, nothing kept.
  VolumePtr empty = NewVolume("data3", "other", "inst1", "team");
  Options empty_tag{{"type", "blockdevice"}, {"size", "1"}, {"tag", ""}};
  ASSERT_FALSE(empty->Create(empty_tag));
  EXPECT_EQ(empty->GetTag(), "");
}

TEST_F(VolumeOps, CreateRefusesAForeignTag) {
  VolumePtr vol = Served();
  // The tag made from this record is well formed and decodes; it is refused because the namespace,
  // name and lv in it are those of another volume.
  VolumePtr victim = NewVolume("victim", "ls_driver", "inst1", "tenant2");
  victim->MetaDataSnapshot = "{}";
  Options opts{{"type", "blockdevice"}, {"size", "1"}, {"tag", GenerateVolumeTag(*victim)}};
  EXPECT_EQ(vol->Create(opts).message(),
            "invalid tag of volume team:data, it describes volume tenant2:victim on lv " + victim->UUID);
  EXPECT_TRUE(inst_->Take().empty());
  // the foreign tag is not kept: the volume's own describes it
  EXPECT_NE(vol->GetTag(), GenerateVolumeTag(*victim));
  // With no tag kept, GetTag answers with one generated from the record, which must name this
  // volume.
  auto own = ParseVolumeTag(vol->GetTag());
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->Namespace + ":" + own->Name, "team:data");
}

TEST_F(VolumeOps, RemoveRemovesTheUnmountedBaseDirectory) {
  VolumePtr vol = Served();
  std::string base = vol->BaseMountPath();
  ASSERT_EQ(base, dir_.path() + "/" + vol->UUID);
  // Nothing was mounted, so the test makes the base directory itself for Remove to clean up.
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  ASSERT_FALSE(vol->Remove());
  EXPECT_EQ(inst_->Take(), Calls{"RemoveVolume"});
  struct stat st;
  EXPECT_NE(stat(base.c_str(), &st), 0);

  // The base directory is already gone on this second Remove; that is no error, and the call still
  // reaches the driver, whose failure comes back wrapped with the volume name.
  inst_->fail["RemoveVolume"] = core::Error::New("lv busy");
  EXPECT_EQ(vol->Remove().message(), "failed to remove volume team:data,  err: lv busy");
}

TEST_F(VolumeOps, RemoveRefusesAMountedDevice) {
  VolumePtr vol = Served();
  // tmpfs accepts any string as its source, so the mount table shows this name as the device. The
  // pid keeps it distinct from the mounts of other running tests.
  std::string source = "quarn-remove-" + std::to_string(getpid());
  testsupport::TempDir where;
  // A real mount, so the test needs the privilege to mount. If it fails, the ASSERT ends the test
  // before anything depends on it.
  ASSERT_EQ(::mount(source.c_str(), where.path().c_str(), "tmpfs", 0, "size=1m"), 0);
  // Remove finds the mount through the device recorded for this node, so the recorded name has to
  // equal the mount's source.
  vol->VolumeAttach["alpha"] = Attach{source, "m", 0};
  // EXPECT and not ASSERT: a failure here must not skip the umount below, which would leave the
  // tmpfs behind.
  EXPECT_EQ(vol->Remove().message(), "volume remove failed: Volume has been mounted, Umount it first");
  EXPECT_TRUE(inst_->Take().empty());
  ASSERT_EQ(::umount(where.path().c_str()), 0);
  // The attach record is still there; what blocked Remove was the live mount, not the entry.
  ASSERT_FALSE(vol->Remove());
  EXPECT_EQ(inst_->Take(), Calls{"RemoveVolume"});
}

TEST_F(VolumeOps, Attach) {
  VolumePtr vol = Served("ls_driver", 3);
  auto dev = vol->Attach();
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(*dev, "/dev/fake0");
  EXPECT_EQ(inst_->Take(), Calls{"AttachVolume"});
  // Attached here: the recorded device, no driver call.
  EXPECT_EQ(*vol->Attach(), "/dev/fake0");
  EXPECT_TRUE(inst_->Take().empty());

  // Attached on another node only, without multi-attach.
  vol->VolumeAttach.clear();
  // With only "beta" recorded, Attach has to decide whether a second node may join. It looks at
  // the volume's own MultiAttach flag first and at the backend's capability after that, so setting
  // the flag changes the error from the first to the second.
  vol->VolumeAttach["beta"] = Attach{"/dev/b", "", 0};
  EXPECT_EQ(vol->Attach().err().message(),
            "volume attach: volume has been attached by other node,node support multiattach");
  vol->MultiAttach = true;
  EXPECT_EQ(vol->Attach().err().message(), "Volume Attach: backends multiattach is not support");
  EXPECT_TRUE(inst_->Take().empty());

  // The instance exists but no driver serves "nfs"; the next volume has a driver but names no
  // instance. Attach needs both.
  VolumePtr unknown = NewVolume("x", "nfs", "inst1", "team");
  EXPECT_EQ(unknown->Attach().err().message(),
            "Volume Attach: fail to get driver(nfs): driver nfs is not supported or active");
  VolumePtr no_instance = NewVolume("x", "ls_driver", "", "team");
  EXPECT_EQ(no_instance->Attach().err().message(), "Volume Attach: fail to get volOps: Volume driver  is empty");
}

TEST_F(VolumeOps, AttachOnAnotherNodeWithMultiAttach) {
  VolumePtr vol = Served("ls_driver", 11);
  vol->MultiAttach = true;
  vol->VolumeAttach["beta"] = Attach{"/dev/b", "", 0};
  // Volume flag and backend capability both allow it, so the entry of "beta" is no obstacle and
  // the driver is called for this node.
  ASSERT_TRUE(vol->Attach().ok());
  EXPECT_EQ(inst_->Take(), Calls{"AttachVolume"});
}

TEST_F(VolumeOps, Detach) {
  VolumePtr vol = Served();
  // Detach first requires an attach entry for this node, then that no local mount point is left;
  // only after both does it call the driver.
  EXPECT_EQ(vol->Detach().message(), "volume do not attached on this node,attch:<nil>");
  vol->VolumeAttach["alpha"] = Attach{"/dev/a", "m", 0};
  vol->LocalMountPoint["alpha"].MountPoint["/mnt/x"] = "/mnt/x";
  EXPECT_EQ(vol->Detach().message(), "Volume detach: local mounted, unmount it first!,localm:&{map[/mnt/x:/mnt/x]}");
  EXPECT_TRUE(inst_->Take().empty());
  vol->LocalMountPoint.clear();
  ASSERT_FALSE(vol->Detach());
  EXPECT_EQ(inst_->Take(), Calls{"DetachVolume"});
}

TEST_F(VolumeOps, Reset) {
  VolumePtr vol = Served();
  auto fill = [&] {
    // The first number of a Mount is its DockerRef, the second its count of tool mounts. Together
    // they make up RefCount: 2 + 0 on alpha and 1 + 1 on beta give 4.
    vol->VolumeMp = {{"alpha", Mount{2, 0, "/m", std::nullopt}}, {"beta", Mount{1, 1, "/m", std::nullopt}}};
    vol->VolumeAttach = {{"alpha", Attach{"/dev/a", "", 2}}, {"beta", Attach{"/dev/b", "", 2}}};
    vol->RefCount = 4;
  };
  fill();
  // Without the flag only this node's entries go, and RefCount drops by alpha's share: 4 - 2 = 2.
  ASSERT_FALSE(vol->Reset(false));
  EXPECT_EQ(vol->VolumeMp.count("alpha"), 0u);
  EXPECT_EQ(vol->VolumeAttach.count("alpha"), 0u);
  EXPECT_EQ(vol->VolumeMp.count("beta"), 1u);
  EXPECT_EQ(vol->RefCount, 2);

  fill();
  // With the flag the plugin mounts of all nodes are dropped: 4 - 2 for alpha - 1 for beta = 1.
  // Beta keeps its entry, and with it its attachment, because the tool mount remains.
  ASSERT_FALSE(vol->Reset(true));
  EXPECT_EQ(vol->VolumeMp.count("alpha"), 0u);
  ASSERT_EQ(vol->VolumeMp.count("beta"), 1u);  // a tool mount is recorded there
  EXPECT_EQ(vol->VolumeMp["beta"].DockerRef, 0);
  EXPECT_EQ(vol->VolumeAttach.count("beta"), 1u);
  EXPECT_EQ(vol->RefCount, 1);
  // Covers both resets, since Take was not called between them: Reset works on the record alone.
  EXPECT_TRUE(inst_->Take().empty());

  // Nothing on this node: nothing to do.
  ASSERT_FALSE(vol->Reset(false));
}

TEST_F(VolumeOps, VolumeCtrl) {
  VolumePtr vol = Served();
  vol->VolumeSize = "1GB";
  Options extend{{"size", "2048m"}};
  // The driver gets the size as the caller wrote it, "2048m". The record takes the normalized form
  // afterwards, which adjusts the unit's spelling but does not convert it to 2GB.
  auto changed = vol->VolumeCtrl("extend-volume", extend);
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(vol->VolumeSize, "2048MB");
  EXPECT_EQ(inst_->Take(), Calls{"VolumeCtrl extend-volume size=2048m"});

  Options bad{{"size", "x"}};
  // The size is checked after the driver call, which is why "size=x" shows up in the recorded
  // calls below while the recorded size stays as it was.
  EXPECT_EQ(vol->VolumeCtrl("extend-volume", bad).err().message(), "check size format failed.size:x");
  EXPECT_EQ(vol->VolumeSize, "2048MB");

  Options tag{{"tag", "t"}};
  // The driver accepts this action, but VolumeCtrl itself knows no follow-up for it and refuses.
  // Tags are changed through UpdateVolume.
  EXPECT_EQ(vol->VolumeCtrl("update-tag", tag).err().message(), "Action Type not supported");
  EXPECT_EQ(inst_->Take(), (Calls{"VolumeCtrl extend-volume size=x", "VolumeCtrl update-tag tag=t"}));

  inst_->fail["VolumeCtrl"] = core::Error::New("action-type(x) does not support");
  // An error from the driver is passed on as it is, without the volume name that Create and Remove
  // add.
  EXPECT_EQ(vol->VolumeCtrl("x", tag).err().message(), "action-type(x) does not support");
}

// Adds a served volume with a pool and known old metadata, so a test can tell an applied update
// from one that was refused or rolled back.
class VolumeUpdate : public VolumeOps {
 protected:
  void SetUp() override {
    vol_ = Served();
    vol_->VolumePool = "pool1";
    vol_->MetaData = {{"old", "1"}};
    vol_->MetaDataSnapshot = R"({"old":"1"})";
  }
  // The tag vol_ would generate if it had the given metadata. It relies on NewVolume giving the
  // same UUID for the same arguments, as the UUID is part of the tag.
  std::string OwnTag(const std::string& metadata) {
    VolumePtr copy = NewVolume("data", "ls_driver", "inst1", "team");
    copy->VolumePool = "pool1";
    copy->MetaDataSnapshot = metadata;
    return GenerateVolumeTag(*copy);
  }
  VolumePtr vol_;
};

TEST_F(VolumeUpdate, UnknownFieldChangesNothing) {
  // The last two rows pair a valid field with an unknown one: field names are checked before
  // anything is applied, so the valid half must not take effect either.
  for (const Options& opts : {Options{{"size", "2"}}, Options{{"MetaData", "{}"}, {"size", "2"}},
                              Options{{"tag", OwnTag("{}")}, {"zzz", ""}}}) {
    core::Error err = vol_->UpdateVolume(opts);
    EXPECT_TRUE(err.message() == "field size not support" || err.message() == "field zzz not support") << err.message();
    EXPECT_TRUE(inst_->Take().empty());
    EXPECT_EQ(vol_->MetaDataSnapshot, R"({"old":"1"})");
  }
}

TEST_F(VolumeUpdate, MetaDataBringsAGeneratedTag) {
  ASSERT_FALSE(vol_->UpdateVolume({{"MetaData", R"({"new":"2"})"}}));
  std::string tag = OwnTag(R"({"new":"2"})");
  EXPECT_EQ(inst_->Take(), Calls{"VolumeCtrl update-tag lvname=" + vol_->UUID + " poolname=pool1 tag=" + tag});
  // New metadata replaces the old map as a whole; "old" is not merged in.
  EXPECT_EQ(vol_->MetaData, (std::map<std::string, std::string>{{"new", "2"}}));
  EXPECT_EQ(vol_->GetTag(), tag);
}

TEST_F(VolumeUpdate, MetaDataThenTag) {
  std::string explicit_tag = OwnTag(R"({"given":"3"})");
  // Metadata goes first and sends its generated tag, then the explicit tag is sent and wins. The
  // explicit one holds other metadata than the record and is still accepted, because what has to
  // match is the volume it describes.
  ASSERT_FALSE(vol_->UpdateVolume({{"tag", explicit_tag}, {"MetaData", R"({"new":"2"})"}}));
  std::string prefix = "VolumeCtrl update-tag lvname=" + vol_->UUID + " poolname=pool1 tag=";
  EXPECT_EQ(inst_->Take(), (Calls{prefix + OwnTag(R"({"new":"2"})"), prefix + explicit_tag}));
  EXPECT_EQ(vol_->GetTag(), explicit_tag);
  EXPECT_EQ(vol_->MetaDataSnapshot, R"({"new":"2"})");
}

TEST_F(VolumeUpdate, ForeignOrBrokenTagChangesNothing) {
  VolumePtr victim = NewVolume("victim", "ls_driver", "inst1", "tenant2");
  victim->MetaDataSnapshot = "{}";
  // Another volume's tag, an empty one and one that does not decode. Here an empty tag is an
  // error, whereas Create takes it as no tag. The tag is checked before the metadata is applied,
  // so the metadata next to it is not stored.
  for (const std::string& tag : {GenerateVolumeTag(*victim), std::string(), std::string("QUARN.xx")}) {
    core::Error err = vol_->UpdateVolume({{"MetaData", R"({"new":"2"})"}, {"tag", tag}});
    EXPECT_TRUE(err.Is(core::ErrorKind::kInvalid)) << err.message();
    // rfind with position 0 tests for a prefix; the rest of the message differs from tag to tag.
    EXPECT_EQ(err.message().rfind("invalid tag of volume team:data, ", 0), 0u) << err.message();
    EXPECT_TRUE(inst_->Take().empty());
    EXPECT_EQ(vol_->MetaDataSnapshot, R"({"old":"1"})");
  }
}

TEST_F(VolumeUpdate, FailedTagUpdateRestoresTheMetaData) {
  inst_->fail["VolumeCtrl"] = core::Error::New("the length of tag(pool1:lv) larger than 4000");
  EXPECT_EQ(vol_->UpdateVolume({{"MetaData", R"({"new":"2"})"}}).message(),
            "the length of tag(pool1:lv) larger than 4000");
  // The parsed map and the raw snapshot must go back together, as the tag is generated from the
  // snapshot while readers of MetaData use the map.
  EXPECT_EQ(vol_->MetaData, (std::map<std::string, std::string>{{"old", "1"}}));
  EXPECT_EQ(vol_->MetaDataSnapshot, R"({"old":"1"})");
  EXPECT_EQ(vol_->GetTag(), OwnTag(R"({"old":"1"})"));  // the kept tag is generated from the old snapshot

  EXPECT_FALSE(vol_->UpdateVolume({{"MetaData", "[1]"}}).ok());
}

TEST_F(VolumeUpdate, FailedExplicitTagKeepsTheOldOne) {
  std::string before = vol_->GetTag();
  inst_->fail["VolumeCtrl"] = core::Error::New("lvchange failed");
  // The tag is valid, so the update gets as far as the driver; the new tag is kept only if that
  // call succeeds.
  EXPECT_EQ(vol_->UpdateVolume({{"tag", OwnTag("{}")}}).message(), "lvchange failed");
  EXPECT_EQ(vol_->GetTag(), before);
}

TEST_F(VolumeOps, DriverInfo) {
  VolumePtr vol = Served();
  auto info = vol->DriverInfo();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(*info, (std::map<std::string, std::string>{{"inst1", "inst1"}}));
  // An empty backend name has its own error and is not looked up as a driver.
  EXPECT_EQ(NewVolume("x", "", "", "y")->DriverInfo().err().message(), "volume driver  is empty");
  EXPECT_EQ(NewVolume("x", "nfs", "", "y")->DriverInfo().err().message(),
            "volume driverInfo: fail to get driver: driver nfs is not supported or active");
}

// A mount whose driver instance or driver cannot be had is refused before
// anything is made: no base directory, no command on the host, no call of
// the instance, and the record as it was (also its counts when the volume is
// mounted here already and the instance went away since).
TEST_F(VolumeOps, MountWithoutItsInstanceOrDriver) {
  struct Case {
    std::string name;
    std::string backend;
    std::string instance;
    std::string volops_failure;  // the registered instance fails VolumeOps
    std::string error;
    core::ErrorKind kind;
  };
  // The first three rows fail on the instance: no name, an unknown name, and a registered instance
  // that cannot give its operations. In the last the instance is fine but no driver serves the
  // backend.
  const std::vector<Case> cases = {
      {"no instance named", "ls_driver", "", "", "Volume Mount: fail to get volOps: Volume driver  is empty",
       core::ErrorKind::kInvalid},
      {"instance not registered", "ls_driver", "nowhere", "",
       "Volume Mount: fail to get volOps: instance nowhere is not registered", core::ErrorKind::kNotFound},
      {"instance without operations", "ls_driver", "inst1", "no volume operations",
       "Volume Mount: fail to get volOps: no volume operations", core::ErrorKind::kUnknown},
      {"no driver serves the backend", "nfs", "inst1", "",
       "Volume Mount: fail to get driver(nfs): driver nfs is not supported or active", core::ErrorKind::kNotFound},
  };
  testsupport::TempDir dest;
  for (const Case& c : cases) {
    // Without a mount point option the call counts as a plugin mount, with one as a tool mount.
    // Both must be refused alike.
    for (const Options& opts : {Options{}, Options{{kOptMountPoint, dest.path()}}}) {
      SCOPED_TRACE(c.name + (opts.empty() ? ", plugin mount" : ", tool mount"));
      // Called only to register inst1; the volume under test is built below from the row's own
      // backend and instance names.
      Served();
      if (!c.volops_failure.empty()) inst_->fail["VolumeOps"] = core::Error::New(c.volops_failure);
      VolumePtr vol = NewVolume("data", c.backend, c.instance, "team");
      // Comparing the whole record as JSON catches a change in any marshaled field, not just in
      // the ones a test would think to name.
      const std::string before = core::json::Marshal(*vol);
      // Declared before the scope that points at it, so the scope ends first and never refers to a
      // destroyed host.
      volume_test::RecordingHost host;
      util::ScopedEnv scope(&host);
      Options given = opts;
      auto got = vol->Mount(given);
      ASSERT_FALSE(got.ok()) << "answered " << *got;
      EXPECT_EQ(got.err().message(), c.error);
      EXPECT_EQ(got.err().kind(), c.kind);
      EXPECT_EQ(core::json::Marshal(*vol), before);
      EXPECT_TRUE(host.runs.empty());
      EXPECT_TRUE(inst_->Take().empty());
      struct stat st;
      EXPECT_NE(stat(vol->BaseMountPath().c_str(), &st), 0) << "the base directory was made";
      // Gives the next round a fresh registry, so that Served can register inst1 again and no
      // failure set here carries over.
      ResetDriverRegistryForTest();
      InitDriverRegistry();
    }
  }

  // Mounted here by the plugin; then the instance went away.
  VolumePtr vol = Served();
  Options first;
  auto mounted = vol->Mount(first);
  ASSERT_TRUE(mounted.ok()) << mounted.err().message();
  EXPECT_EQ(inst_->Take(), Calls{"MountVolume " + vol->BaseMountPath()});
  // Drops inst1 while the record still says it is mounted, as if the instance had gone away.
  ResetDriverRegistryForTest();
  InitDriverRegistry();
  // Taken after the successful mount, so it holds the counts of 1 that the refused mounts below
  // must neither raise nor lower.
  const std::string before = core::json::Marshal(*vol);
  for (const Options& opts : {Options{}, Options{{kOptMountPoint, dest.path()}}}) {
    volume_test::RecordingHost host;
    util::ScopedEnv scope(&host);
    Options given = opts;
    auto got = vol->Mount(given);
    ASSERT_FALSE(got.ok()) << "answered " << *got;
    EXPECT_EQ(got.err().message(), "Volume Mount: fail to get volOps: instance inst1 is not registered");
    EXPECT_EQ(core::json::Marshal(*vol), before);
    EXPECT_EQ(vol->VolumeMp.at("alpha").DockerRef, 1);
    EXPECT_EQ(vol->RefCount, 1);
    EXPECT_TRUE(host.runs.empty());
  }
}

}  // namespace
}  // namespace volume
