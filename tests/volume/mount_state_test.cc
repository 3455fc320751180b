// The mount state of a volume with real mounts: an ext4 file system on a loop
// device is the volume's device; a recording fake instance mounts it at the
// base mount path as the block driver does; the record bind-mounts the
// destinations. Every mount made under the test's directories is undone at
// the end of each test, also on failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/fmt.h"
#include "util/env.h"
#include "util/util_support.h"
#include "volume/fake_driver.h"
#include "volume/options.h"
#include "volume/registry.h"
#include "volume/state.h"
#include "volume/volume.h"

namespace volume {
namespace {

using Calls = std::vector<std::string>;
using util_test::DeviceAt;
using util_test::IsMountedNow;
using util_test::MountCount;
using util_test::Sh;
using util_test::TempDir;

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The real host, but the node's other mount namespaces are those a test
// gives: none unless it adds one.
class OtherNamespaces : public util::EnvWrapper {
 public:
  OtherNamespaces() : EnvWrapper(util::Env::Real()) {}
  core::Result<util::MountNamespaceTables> MountNamespaces() override {
    core::Result<util::MountNamespaceTables> real = target()->MountNamespaces();
    if (!real.ok()) return real;
    return util::MountNamespaceTables{real->own, others};
  }
  // A namespace that mounts the device at a path of its own, as a container
  // mounts its volume.
  void AddHolderOf(const std::string& device) {
    struct stat st {};
    ASSERT_EQ(::stat(device.c_str(), &st), 0) << device;
    others.push_back("1 0 0:90 / / rw - tmpfs none rw\n2 1 " + std::to_string(major(st.st_rdev)) + ":" +
                     std::to_string(minor(st.st_rdev)) + " / /data rw - ext4 " + device + " rw\n");
  }
  std::vector<std::string> others;
};

// One ext4 loop device per test suite, and a second, unformatted one.
class Devices {
 public:
  static Devices& Get() {
    static Devices* d = new Devices();  // detached by the suite's tear-down
    return *d;
  }
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<util_test::LoopDevice> volume_dev;
  std::unique_ptr<util_test::LoopDevice> raw_dev;
  std::unique_ptr<util_test::LoopDevice> blank_dev;  // never formatted
};

class MountState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Devices& d = Devices::Get();
    d.dir = std::make_unique<TempDir>("qv");
    d.volume_dev = std::make_unique<util_test::LoopDevice>(d.dir->path(), "volume.img", 64ll << 20);
    Sh("mkfs.ext4 -q -F " + d.volume_dev->device() + " 2>&1");
    d.raw_dev = std::make_unique<util_test::LoopDevice>(d.dir->path(), "raw.img", 32ll << 20);
    d.blank_dev = std::make_unique<util_test::LoopDevice>(d.dir->path(), "blank.img", 8ll << 20);
  }
  static void TearDownTestSuite() {
    Devices& d = Devices::Get();
    d.blank_dev.reset();
    d.raw_dev.reset();
    d.volume_dev.reset();
    d.dir.reset();
  }

  MountState() : scope_(mounts_, "alpha"), host_scope_(&namespaces_) {
    inst_ = volume_test::RegisterFake("inst1", kBackendLocalStorage, 11);
    inst_->device = Device();
    vol_ = NewVolume("data", kBackendLocalStorage, "inst1", "team");
    vol_->VolumeType = kTypeBlockDevice;
    vol_->MountMode = "rw";
    base_ = vol_->BaseMountPath();
    Sh("mkdir -p " + mounts_ + " " + containers_);
  }

  static std::string Device() { return Devices::Get().volume_dev->device(); }

  // The fake instance again, with another capability set.
  void ResetAndRegister(CapabilitySet capability) {
    ResetDriverRegistryForTest();
    inst_ = volume_test::RegisterFake("inst1", kBackendLocalStorage, capability);
    inst_->device = Device();
  }

  // A destination directory for tool mounts.
  std::string Dest(const std::string& name) {
    std::string d = containers_ + "/" + name;
    Sh("mkdir -p " + d);
    return d;
  }

  core::Result<std::string> PluginMount() {
    Options opts;
    return vol_->Mount(opts);
  }
  core::Result<std::string> ToolMount(const std::string& dest) {
    Options opts{{kOptMountPoint, dest}};
    return vol_->Mount(opts);
  }
  core::Error PluginUmount() { return vol_->Umount({}); }
  core::Error ToolUmount(const std::string& dest) { return vol_->Umount({{kOptMountPoint, dest}}); }

  const volume::Mount& Entry() { return vol_->VolumeMp.at("alpha"); }
  int AttachRef() { return vol_->VolumeAttach.at("alpha").RefCount; }

  TempDir dir_;
  util_test::UnmountAllBelow unmount_{dir_.path()};
  std::string mounts_ = dir_.path() + "/data/mounts";
  std::string containers_ = dir_.path() + "/data/containers";
  volume_test::EngineScope scope_;
  OtherNamespaces namespaces_;
  util::ScopedEnv host_scope_;
  std::shared_ptr<volume_test::FakeInstance> inst_;
  VolumePtr vol_;
  std::string base_;
};

TEST_F(MountState, TwoPluginMountsAndUnmounts) {
  auto first = PluginMount();
  ASSERT_TRUE(first.ok()) << first.err().message();
  EXPECT_EQ(*first, mounts_ + "/" + vol_->UUID);
  EXPECT_EQ(DeviceAt(base_), Device());
  ASSERT_TRUE(PluginMount().ok());
  EXPECT_EQ(inst_->Take(), Calls{"MountVolume " + base_});
  EXPECT_EQ(Entry().DockerRef, 2);
  EXPECT_EQ(vol_->RefCount, 2);
  EXPECT_EQ(AttachRef(), 2);
  EXPECT_EQ(vol_->Path(), base_);

  ASSERT_FALSE(PluginUmount());
  EXPECT_TRUE(inst_->Take().empty());
  EXPECT_EQ(Entry().DockerRef, 1);
  EXPECT_EQ(vol_->RefCount, 1);
  EXPECT_EQ(AttachRef(), 1);
  EXPECT_TRUE(IsMountedNow(base_));

  ASSERT_FALSE(PluginUmount());
  EXPECT_EQ(inst_->Take(), Calls{"UmountVolume " + base_ + " detach=1"});
  EXPECT_FALSE(IsMountedNow(base_));
  EXPECT_FALSE(Exists(base_));
  EXPECT_EQ(vol_->VolumeMp.count("alpha"), 0u);
  EXPECT_EQ(vol_->RefCount, 0);
  ASSERT_EQ(vol_->VolumeAttach.count("alpha"), 1u);  // the LVM backend keeps the attachment
  EXPECT_EQ(AttachRef(), 0);
  EXPECT_EQ(vol_->Status(), kStateIdle);
  EXPECT_EQ(vol_->Path(), "");
}

class ToolMountOrder : public MountState, public ::testing::WithParamInterface<bool> {};

TEST_P(ToolMountOrder, TwoDestinations) {
  std::string x = Dest("x"), y = Dest("y");
  auto mx = ToolMount(x);
  ASSERT_TRUE(mx.ok()) << mx.err().message();
  EXPECT_EQ(*mx, x);
  ASSERT_TRUE(ToolMount(y).ok());
  EXPECT_EQ(inst_->Take(), Calls{"MountVolume " + base_});
  EXPECT_EQ(DeviceAt(x), Device());
  EXPECT_EQ(DeviceAt(y), Device());
  EXPECT_EQ(Entry().CLIRefCount, 2);
  EXPECT_EQ(Entry().DockerRef, 0);
  EXPECT_EQ(vol_->RefCount, 2);
  EXPECT_EQ(AttachRef(), 2);
  EXPECT_EQ(vol_->Path(), "");  // no plugin mount
  // Written through one destination, seen at the base and the other one.
  util_test::WriteFile(x + "/f", "hello");
  EXPECT_EQ(util_test::ReadFile(base_ + "/f"), "hello");
  EXPECT_EQ(util_test::ReadFile(y + "/f"), "hello");

  std::string first = GetParam() ? x : y, second = GetParam() ? y : x;
  ASSERT_FALSE(ToolUmount(first));
  EXPECT_TRUE(inst_->Take().empty());
  EXPECT_FALSE(IsMountedNow(first));
  EXPECT_TRUE(IsMountedNow(second));
  EXPECT_TRUE(IsMountedNow(base_));
  EXPECT_EQ(Entry().CLIRefCount, 1);
  EXPECT_EQ(vol_->RefCount, 1);
  EXPECT_EQ(AttachRef(), 1);
  EXPECT_EQ(Entry().MountPoint->count(first), 0u);

  ASSERT_FALSE(ToolUmount(second));
  EXPECT_EQ(inst_->Take(), Calls{"UmountVolume " + base_ + " detach=1"});
  EXPECT_FALSE(IsMountedNow(second));
  EXPECT_FALSE(IsMountedNow(base_));
  EXPECT_FALSE(Exists(base_));
  EXPECT_EQ(vol_->VolumeMp.count("alpha"), 0u);
  EXPECT_EQ(vol_->RefCount, 0);
  EXPECT_EQ(vol_->Status(), kStateIdle);
}

INSTANTIATE_TEST_SUITE_P(EitherOrder, ToolMountOrder, ::testing::Bool());

TEST_F(MountState, DestinationMountedTwice) {
  std::string x = Dest("x");
  ASSERT_TRUE(ToolMount(x).ok());
  EXPECT_EQ(ToolMount(x).err().message(), "mountpoint " + x + " has been mounted to volume data");
  EXPECT_EQ(MountCount(x), 1);
  EXPECT_EQ(Entry().CLIRefCount, 1);
}

TEST_F(MountState, DestinationOfAnotherDevice) {
  std::string z = Dest("z");
  util_test::MountTmpfs("quarn-other", z);
  ASSERT_TRUE(PluginMount().ok());
  EXPECT_EQ(ToolMount(z).err().message(), "check if can mount err, " + z + " mounted to device quarn-other");
  EXPECT_EQ(DeviceAt(z), "quarn-other");
  EXPECT_EQ(Entry().CLIRefCount, 0);
}

TEST_F(MountState, BoundButNotRecordedIsRecordedWithoutMounting) {
  ASSERT_TRUE(PluginMount().ok());
  std::string w = Dest("w");
  util_test::BindMount(base_, w);
  inst_->Take();
  ASSERT_TRUE(ToolMount(w).ok());
  EXPECT_EQ(MountCount(w), 1);
  EXPECT_TRUE(inst_->Take().empty());
  EXPECT_EQ(Entry().MountPoint->count(w), 1u);
  EXPECT_EQ(Entry().CLIRefCount, 1);
  EXPECT_EQ(AttachRef(), 2);
  EXPECT_EQ(vol_->RefCount, 2);
}

TEST_F(MountState, PluginAndToolMountsShareTheBase) {
  std::string x = Dest("x");
  ASSERT_TRUE(PluginMount().ok());
  ASSERT_TRUE(ToolMount(x).ok());
  EXPECT_EQ(AttachRef(), 2);
  EXPECT_EQ(vol_->RefCount, 2);
  // The tool's unmount leaves the base to the plugin's user.
  ASSERT_FALSE(ToolUmount(x));
  EXPECT_FALSE(IsMountedNow(x));
  EXPECT_TRUE(IsMountedNow(base_));
  EXPECT_EQ(vol_->Path(), base_);
  EXPECT_EQ(Entry().DockerRef, 1);
  EXPECT_EQ(Entry().CLIRefCount, 0);
  EXPECT_EQ(AttachRef(), 1);
  // A plugin unmount with no plugin mount left changes no count.
  ASSERT_TRUE(ToolMount(x).ok());
  ASSERT_FALSE(PluginUmount());
  ASSERT_FALSE(PluginUmount());
  EXPECT_TRUE(IsMountedNow(x));
  EXPECT_TRUE(IsMountedNow(base_));
  EXPECT_EQ(Entry().DockerRef, 0);
  EXPECT_EQ(Entry().CLIRefCount, 1);
  inst_->Take();
  ASSERT_FALSE(ToolUmount(x));
  EXPECT_EQ(inst_->Take(), Calls{"UmountVolume " + base_ + " detach=1"});
  EXPECT_FALSE(IsMountedNow(base_));
}

TEST_F(MountState, UnknownDestinationOfThisVolumeKeepsTheCounts) {
  std::string x = Dest("x"), u = Dest("u");
  ASSERT_TRUE(ToolMount(x).ok());
  util_test::BindMount(base_, u);  // bound from the volume, not recorded
  ASSERT_FALSE(ToolUmount(u));
  EXPECT_FALSE(IsMountedNow(u));
  EXPECT_TRUE(IsMountedNow(x));
  EXPECT_TRUE(IsMountedNow(base_));
  EXPECT_EQ(Entry().CLIRefCount, 1);
  EXPECT_EQ(AttachRef(), 1);
}

TEST_F(MountState, UmountRefusesADestinationOfAnotherDevice) {
  std::string z = Dest("z");
  util_test::MountTmpfs("quarn-other", z);
  // The record knows a mount on this node.
  ASSERT_TRUE(PluginMount().ok());
  EXPECT_EQ(ToolUmount(z).message(), "check if can unmount err, " + z + " mounted to device quarn-other");
  EXPECT_EQ(DeviceAt(z), "quarn-other");
  EXPECT_EQ(Entry().DockerRef, 1);
  ASSERT_FALSE(PluginUmount());

  // The record knows no mount on this node.
  inst_->Take();
  core::Error err = ToolUmount(z);
  EXPECT_EQ(err.message(), "check if can unmount err, " + z + " mounted to device quarn-other");
  EXPECT_TRUE(err.Is(core::ErrorKind::kConflict));
  EXPECT_EQ(DeviceAt(z), "quarn-other");
  EXPECT_TRUE(inst_->Take().empty());
}

TEST_F(MountState, UmountWithoutRecordOrMount) {
  Sh("mkdir -p " + base_);
  vol_->RefCount = 3;
  core::Error err = ToolUmount(Dest("x"));
  EXPECT_EQ(err.message(), "volume not mounted on this node");
  EXPECT_FALSE(Exists(base_));
  EXPECT_EQ(vol_->RefCount, 0);
  EXPECT_EQ(PluginUmount().message(), "volume not mounted on this node");
  // the engine's unmount of a mount not counted, of a volume mounted nowhere here
  EXPECT_FALSE(vol_->Umount({}, "c1"));
  EXPECT_TRUE(inst_->Take().empty());
}

TEST_F(MountState, UmountWithoutRecordUnmountsTheVolumesPaths) {
  // The base path and a destination bound from it, but no record of them.
  Sh("mkdir -p " + base_);
  Sh("mount " + Device() + " " + base_);
  std::string d = Dest("d");
  util_test::BindMount(base_, d);
  EXPECT_EQ(PluginUmount().message(), "volume not mounted on this node");
  EXPECT_FALSE(IsMountedNow(d));
  EXPECT_FALSE(IsMountedNow(base_));
  EXPECT_FALSE(Exists(base_));
}

// Another daemon on the host holds the volume in its own mount directory,
// at a path with the same UUID: it is not this node's mount to take down.
TEST_F(MountState, UmountWithoutRecordLeavesAnotherDaemonsMountOfTheVolume) {
  std::string theirs = dir_.path() + "/other-node/mounts/" + vol_->UUID;
  Sh("mkdir -p " + theirs);
  Sh("mount " + Device() + " " + theirs);
  EXPECT_EQ(PluginUmount().message(), "volume not mounted on this node");
  EXPECT_EQ(DeviceAt(theirs), Device());
}

TEST_F(MountState, UmountWithoutRecordUnmountsADestinationOfItsDevice) {
  // The volume's device bound at a destination, its base path gone.
  std::string elsewhere = Dest("elsewhere"), d = Dest("d");
  Sh("mount " + Device() + " " + elsewhere);
  util_test::BindMount(elsewhere, d);
  Sh("umount " + elsewhere);
  vol_->DrivePath = Device();
  EXPECT_EQ(ToolUmount(d).message(), "volume not mounted on this node");
  EXPECT_FALSE(IsMountedNow(d));
}

// Detached here (the device path cleared, the attachment kept): the
// attachment still names the volume's own device.
TEST_F(MountState, UmountWithoutRecordUnmountsABindOfItsAttachedDevice) {
  std::string elsewhere = Dest("elsewhere"), d = Dest("d");
  Sh("mount " + Device() + " " + elsewhere);
  util_test::BindMount(elsewhere, d);
  Sh("umount " + elsewhere);
  vol_->DrivePath.clear();
  vol_->VolumeAttach["alpha"] = Attach{Device(), "map-1", 0};
  EXPECT_EQ(ToolUmount(d).message(), "volume not mounted on this node");
  EXPECT_FALSE(IsMountedNow(d));
}

TEST_F(MountState, FailedBindOnAFreshVolumeUndoesTheBaseMount) {
  std::string missing = containers_ + "/missing";
  EXPECT_EQ(ToolMount(missing).err().message(), "Volume.Mount failed to mount --bind to destpath(" + missing + ")");
  EXPECT_EQ(inst_->Take(), (Calls{"MountVolume " + base_, "UmountVolume " + base_ + " detach=1"}));
  EXPECT_FALSE(IsMountedNow(base_));
  EXPECT_FALSE(Exists(base_));
  EXPECT_EQ(vol_->VolumeMp.count("alpha"), 0u);
  // The next plugin mount mounts the base again.
  ASSERT_TRUE(PluginMount().ok());
  EXPECT_EQ(inst_->Take(), Calls{"MountVolume " + base_});
  EXPECT_TRUE(IsMountedNow(base_));
}

TEST_F(MountState, FailedBindKeepsABaseInUse) {
  ASSERT_TRUE(PluginMount().ok());
  inst_->Take();
  std::string missing = containers_ + "/missing";
  EXPECT_FALSE(ToolMount(missing).ok());
  EXPECT_TRUE(inst_->Take().empty());
  EXPECT_TRUE(IsMountedNow(base_));
  EXPECT_EQ(Entry().DockerRef, 1);
  EXPECT_EQ(vol_->Path(), base_);
}

TEST_F(MountState, LostBaseIsMountedAgain) {
  std::string x = Dest("x"), y = Dest("y");
  ASSERT_TRUE(ToolMount(x).ok());
  Sh("umount " + x + " && umount " + base_);
  inst_->Take();
  ASSERT_TRUE(ToolMount(y).ok());
  EXPECT_EQ(inst_->Take(), Calls{"MountVolume " + base_});
  EXPECT_EQ(DeviceAt(y), Device());
  EXPECT_EQ(Entry().CLIRefCount, 2);
}

// A lost base path mounted again for a tool mount whose bind then fails
// goes down again; the recorded destination keeps its entry.
TEST_F(MountState, LostBaseMountedAgainGoesWhenTheBindFails) {
  std::string x = Dest("x");
  ASSERT_TRUE(ToolMount(x).ok());
  Sh("umount " + x + " && umount " + base_);
  inst_->Take();
  std::string missing = containers_ + "/missing";
  EXPECT_EQ(ToolMount(missing).err().message(), "Volume.Mount failed to mount --bind to destpath(" + missing + ")");
  EXPECT_EQ(inst_->Take(), (Calls{"MountVolume " + base_, "UmountVolume " + base_ + " detach=0"}));
  EXPECT_FALSE(IsMountedNow(base_));
  EXPECT_EQ(Entry().MountPoint->count(x), 1u);
}

TEST_F(MountState, EntryWithoutAttachmentAttachesAgain) {
  vol_->VolumeMp["alpha"] = volume::Mount{1, 0, base_, std::map<std::string, std::string>()};
  ASSERT_TRUE(PluginMount().ok());
  EXPECT_EQ(inst_->Take(), Calls{"MountVolume " + base_});
  EXPECT_EQ(Entry().DockerRef, 2);
  EXPECT_EQ(AttachRef(), 2);
  EXPECT_TRUE(IsMountedNow(base_));
}

TEST_F(MountState, OtherNodeWithoutMultiAttach) {
  vol_->VolumeMp["beta"] = volume::Mount{1, 0, base_, std::nullopt};
  vol_->VolumeAttach["beta"] = Attach{"/dev/b", "", 1};
  ResetAndRegister(3);
  EXPECT_EQ(PluginMount().err().message(),
            "volume has been mounted by other node and volume doesn't support multi-attach");
  EXPECT_TRUE(inst_->Take().empty());
}

TEST_F(MountState, RemoveRefusesWhileMounted) {
  ASSERT_TRUE(PluginMount().ok());
  EXPECT_EQ(vol_->Remove().message(), "volume remove failed: Volume has been mounted, Umount it first");
  EXPECT_TRUE(IsMountedNow(base_));  // a mounted base path is not touched
  ASSERT_FALSE(PluginUmount());
  inst_->Take();
  ASSERT_FALSE(vol_->Remove());
  EXPECT_EQ(inst_->Take(), Calls{"RemoveVolume"});
}

// The count rules of plugin mounts with the container engine's mount ids: a
// run of mounts ("m <id>") and unmounts ("u <id>"; no id after the blank for
// none) from a record that counts plugin mounts already (DockerRef, which
// counts the ids and the mounts without one, and the ids as a record may
// hold them: unsorted, twice).
struct PluginCountCase {
  const char* name;
  int docker_before;
  std::vector<std::string> ids_before;
  std::vector<std::string> steps;
  int docker;  // DockerRef after (0: the node's entry is gone)
  std::vector<std::string> ids;
};

class PluginCounts : public MountState, public ::testing::WithParamInterface<PluginCountCase> {};

TEST_P(PluginCounts, TheEnginesIdsCountEachMountOnce) {
  const PluginCountCase& c = GetParam();
  if (c.docker_before > 0 || !c.ids_before.empty()) {
    ASSERT_TRUE(PluginMount().ok());
    vol_->VolumeMp["alpha"].DockerRef = c.docker_before;
    vol_->VolumeMp["alpha"].DockerIDs = c.ids_before;
  }
  for (const std::string& step : c.steps) {
    SCOPED_TRACE(step);
    const std::string id = step.substr(2);
    if (step[0] == 'm') {
      Options opts;
      auto got = vol_->Mount(opts, id);
      ASSERT_TRUE(got.ok()) << got.err().message();
      EXPECT_EQ(*got, base_);
    } else {
      ASSERT_FALSE(vol_->Umount({}, id));
    }
  }
  if (c.docker == 0) {
    EXPECT_EQ(vol_->VolumeMp.count("alpha"), 0u);
    EXPECT_FALSE(IsMountedNow(base_));
    EXPECT_EQ(vol_->RefCount, 0);
    return;
  }
  EXPECT_EQ(Entry().DockerRef, c.docker);
  EXPECT_EQ(Entry().DockerIDs, c.ids);
  EXPECT_EQ(vol_->RefCount, c.docker);
  EXPECT_EQ(AttachRef(), c.docker);
  EXPECT_TRUE(IsMountedNow(base_));
  EXPECT_EQ(vol_->Path(), base_);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PluginCounts,
    ::testing::Values(PluginCountCase{"SameIdCountedOnce", 0, {}, {"m a", "m a"}, 1, {"a"}},
                      PluginCountCase{"IdsKeptSorted", 0, {}, {"m b", "m a", "m b"}, 2, {"a", "b"}},
                      PluginCountCase{"EachIdEndsItsOwn", 0, {}, {"m a", "m b", "u a"}, 1, {"b"}},
                      PluginCountCase{"LastIdTakesTheBaseDown", 0, {}, {"m a", "m b", "u b", "u a"}, 0, {}},
                      PluginCountCase{"AnIdEndedTwiceEndsNothingMore", 0, {}, {"m a", "m b", "u a", "u a"}, 1, {"b"}},
                      PluginCountCase{"UnknownIdWithoutAnonymousEndsNothing", 0, {}, {"m a", "u z"}, 1, {"a"}},
                      PluginCountCase{"UnknownIdEndsAnAnonymousOne", 2, {"a"}, {"u z"}, 1, {"a"}},
                      // a count a restore rebuilt, or a record written before ids were kept
                      PluginCountCase{"RestoredCountEndedByTheEnginesId", 1, {}, {"u a"}, 0, {}},
                      PluginCountCase{"RestoredCountBesideANewMount", 1, {}, {"m a", "u b", "u a"}, 0, {}},
                      PluginCountCase{"NoIdsAlwaysCount", 0, {}, {"m ", "m "}, 2, {}},
                      PluginCountCase{"NoIdEndsAnAnonymousOneFirst", 2, {"a"}, {"u "}, 1, {"a"}},
                      PluginCountCase{"NoIdEndsTheFirstIdWhenNoneIsAnonymous", 0, {}, {"m b", "m a", "u "}, 1, {"b"}},
                      PluginCountCase{"NoIdEndsTheLastOne", 1, {"a"}, {"u "}, 0, {}},
                      // written unsorted and twice; ids the count cannot hold are not trusted
                      PluginCountCase{"TidiedBeforeCounting", 2, {"b", "a", "b"}, {"m a"}, 2, {"a", "b"}},
                      PluginCountCase{"IdsBeyondTheCountAreDropped", 1, {"a", "b"}, {"m a"}, 2, {"a"}},
                      PluginCountCase{"IdsBeyondTheCountEndAsAnonymous", 1, {"a", "b"}, {"u b"}, 0, {}}),
    [](const ::testing::TestParamInfo<PluginCountCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(MountState, AMountOfACountedIdMountsALostBaseAgain) {
  Options opts;
  ASSERT_TRUE(vol_->Mount(opts, "a").ok());
  Sh("umount " + base_);
  inst_->Take();
  auto again = vol_->Mount(opts, "a");
  ASSERT_TRUE(again.ok()) << again.err().message();
  EXPECT_EQ(*again, base_);
  EXPECT_EQ(inst_->Take(), Calls{"MountVolume " + base_});
  EXPECT_EQ(DeviceAt(base_), Device());
  EXPECT_EQ(Entry().DockerRef, 1);
  // a mounted base is not mounted again
  ASSERT_TRUE(vol_->Mount(opts, "b").ok());
  EXPECT_TRUE(inst_->Take().empty());
  EXPECT_EQ(MountCount(base_), 1);
}

TEST_F(MountState, AResetDropsTheIdsWithTheCount) {
  std::string x = Dest("x");
  Options opts;
  ASSERT_TRUE(vol_->Mount(opts, "a").ok());
  ASSERT_TRUE(ToolMount(x).ok());
  ASSERT_FALSE(vol_->Reset(false));
  EXPECT_EQ(Entry().DockerRef, 0);
  EXPECT_TRUE(Entry().DockerIDs.empty());
  EXPECT_EQ(vol_->RefCount, 1);
}

// Ending the plugin mounts for a removal the engine asks for: only the
// engine's (counted by its ids, or counted by a restore for a held base
// path) are ended, with the base path and the device; a tool destination or
// a host mount keeps everything; a mount through the service API, a device
// another namespace holds and a failure keep everything and refuse. A
// removal that fails gives the ended mounts back.
TEST_F(MountState, EndPluginMountsForARemoval) {
  // nothing mounted here
  auto none = vol_->EndPluginMounts();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  Options opts;
  ASSERT_TRUE(vol_->Mount(opts, "a").ok());
  ASSERT_TRUE(PluginMount().ok());
  vol_->VolumeMp["alpha"].DockerRestored = 1;  // as a restore counts a container's base path
  inst_->Take();
  std::string x = Dest("x"), h = dir_.path() + "/host/h";
  struct Blocker {
    const char* what;
    std::function<void()> make, undo;
    bool refused;  // by EndPluginMounts itself, else by the removal
  } blockers[] = {
      {"tool destination", [&] { ASSERT_TRUE(ToolMount(x).ok()); }, [&] { ASSERT_FALSE(ToolUmount(x)); }, false},
      {"host mount",
       [&] {
         ASSERT_FALSE(vol_->LocalMount(Device(), h, "ext4"));
         vol_->LocalMountPoint["alpha"] = volume::LocalMount{{{h, h}}};
       },
       [&] {
         ASSERT_FALSE(vol_->LocalUmount(h));
         vol_->LocalMountPoint.clear();
       },
       false},
      {"mount through the service API", [&] { ASSERT_TRUE(PluginMount().ok()); },
       [&] { ASSERT_FALSE(PluginUmount()); }, true},
      {"container of another client", [&] { namespaces_.AddHolderOf(Device()); },
       [&] { namespaces_.others.clear(); }, true},
  };
  for (const Blocker& b : blockers) {
    SCOPED_TRACE(b.what);
    b.make();
    inst_->Take();
    const std::string before = core::json::Marshal(*vol_);
    auto kept = vol_->EndPluginMounts();
    if (b.refused) {
      ASSERT_FALSE(kept.ok());
      EXPECT_EQ(kept.err().message(), "volume remove failed: Volume has been mounted, Umount it first");
    } else {
      ASSERT_TRUE(kept.ok());
      EXPECT_FALSE(*kept);
      EXPECT_EQ(vol_->Remove().message(), "volume remove failed: Volume has been mounted, Umount it first");
    }
    EXPECT_EQ(core::json::Marshal(*vol_), before);
    EXPECT_TRUE(inst_->Take().empty());
    EXPECT_TRUE(IsMountedNow(base_));
    b.undo();
  }
  EXPECT_EQ(Entry().DockerRef, 2);
  EXPECT_EQ(Entry().DockerRestored, 1);

  inst_->fail["UmountVolume"] = core::Error::New("device busy");
  inst_->Take();
  const std::string before = core::json::Marshal(*vol_);
  auto failed = vol_->EndPluginMounts();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.err().message(), "volume umount error: device busy");
  EXPECT_EQ(core::json::Marshal(*vol_), before);
  EXPECT_TRUE(IsMountedNow(base_));

  inst_->fail.clear();
  inst_->Take();
  auto ended = vol_->EndPluginMounts();
  ASSERT_TRUE(ended.ok()) << ended.err().message();
  ASSERT_TRUE(*ended);
  EXPECT_EQ((*ended)->entry.DockerRef, 2);
  EXPECT_EQ(inst_->Take(), Calls{"UmountVolume " + base_ + " detach=1"});
  EXPECT_FALSE(IsMountedNow(base_));
  EXPECT_FALSE(Exists(base_));
  EXPECT_EQ(vol_->VolumeMp.count("alpha"), 0u);
  EXPECT_EQ(vol_->RefCount, 0);
  EXPECT_EQ(AttachRef(), 0);

  // the removal failed: everything is back as the record was, and each
  // client's unmount ends its own mount again
  vol_->GivePluginMountsBack(**ended);
  EXPECT_EQ(core::json::Marshal(*vol_), before);
  EXPECT_EQ(inst_->Take(), Calls{"MountVolume " + base_});
  EXPECT_EQ(DeviceAt(base_), Device());
  ASSERT_FALSE(vol_->Umount({}, "a"));
  ASSERT_FALSE(vol_->Umount({}, "gone"));
  EXPECT_EQ(vol_->VolumeMp.count("alpha"), 0u);
  EXPECT_FALSE(IsMountedNow(base_));
  inst_->Take();
  ASSERT_FALSE(vol_->Remove());
  EXPECT_EQ(inst_->Take(), Calls{"RemoveVolume"});
}

// Which mount counted without an id an unmount ends: the engine's id ends
// one a restore counted for the engine, an unmount without an id (the
// service API's) one of the service API; a reset drops both.
TEST_F(MountState, RestoredCountsAreTheEnginesToEnd) {
  ASSERT_TRUE(PluginMount().ok());
  ASSERT_TRUE(PluginMount().ok());
  vol_->VolumeMp["alpha"].DockerRestored = 1;
  ASSERT_FALSE(vol_->Umount({}, "lost"));
  EXPECT_EQ(Entry().DockerRef, 1);
  EXPECT_EQ(Entry().DockerRestored, 0);  // the engine's ended, the service API's is left

  ASSERT_TRUE(PluginMount().ok());
  vol_->VolumeMp["alpha"].DockerRestored = 1;
  ASSERT_FALSE(PluginUmount());
  EXPECT_EQ(Entry().DockerRef, 1);
  EXPECT_EQ(Entry().DockerRestored, 1);  // the service API's ended, the engine's is left

  // a record cannot say more were restored than it counts without an id
  Options opts;
  ASSERT_TRUE(vol_->Mount(opts, "a").ok());
  vol_->VolumeMp["alpha"].DockerRestored = 5;
  ASSERT_FALSE(vol_->Umount({}, "a"));
  EXPECT_EQ(Entry().DockerRestored, 1);

  ASSERT_FALSE(vol_->Reset(false));
  EXPECT_EQ(vol_->VolumeMp.count("alpha"), 0u);
}

TEST_F(MountState, AllPathAndPath) {
  vol_->VolumeMp["alpha"] =
      volume::Mount{0, 2, base_, std::map<std::string, std::string>{{"/c/a", "/c/a"}, {"/c/b", "/c/b"}}};
  vol_->VolumeMp["beta"] = volume::Mount{3, 1, base_, std::map<std::string, std::string>{{"/c/z", "/c/z"}}};
  vol_->VolumeMp["gamma"] = volume::Mount{1, 0, base_, std::nullopt};
  EXPECT_EQ(vol_->AllPath(), (std::map<std::string, std::string>{{"1. Entry - Node: alpha", "/c/a"},
                                                                 {"2. Entry - Node: alpha", "/c/b"},
                                                                 {"1. Entry - Node: beta", "/c/z"}}));
  EXPECT_EQ(vol_->Path(), "");  // only tool mounts on this node
  vol_->VolumeMp["alpha"].DockerRef = 1;
  EXPECT_EQ(vol_->Path(), base_);
}

// What the restore records of this node's mounts: the record's entries tell
// tool destinations, host mounts and the plugin mounts apart; a mount the
// record does not know is a tool destination below the data directory and
// not recorded elsewhere. Plugin references that no other mount namespace
// holds are dropped, and a base path mounted alone that no namespace holds
// is unmounted and detached; nothing else is unmounted.
struct RestoreCase {
  const char* name;
  // the record before: this node's plugin mounts (with ids c1, c2, ...),
  // destinations, host mounts
  int docker_before;
  std::vector<std::string> tool_before, host_before;
  // what the node shows ("BASE" for the base mount path, "~x" for x outside
  // the data directory), and whether another mount namespace holds the device
  std::vector<std::string> found;
  bool held;
  // the record after
  bool entry;
  int docker;
  std::vector<std::string> tool, host;
  int state;
  bool taken_down;  // the base path unmounted and the device detached
};

class RestoreMounts : public MountState, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreMounts, RecordsWhatTheNodeShows) {
  const RestoreCase& c = GetParam();
  auto path_of = [&](const std::string& p) {
    if (p == "BASE") return base_;
    if (p[0] == '~') return dir_.path() + "/elsewhere/" + p.substr(1);
    return containers_ + "/" + p;
  };
  auto paths = [&](const std::vector<std::string>& in) {
    std::map<std::string, std::string> out;
    for (const auto& p : in) out[path_of(p)] = path_of(p);
    return out;
  };
  std::vector<std::string> ids_before;
  for (int i = 1; i <= c.docker_before; ++i) ids_before.push_back(core::Sprintf("c%d", i));
  if (c.docker_before > 0 || !c.tool_before.empty()) {
    vol_->VolumeMp["alpha"] =
        volume::Mount{c.docker_before, static_cast<int>(c.tool_before.size()), base_, paths(c.tool_before), ids_before};
  }
  if (!c.host_before.empty()) vol_->LocalMountPoint["alpha"] = volume::LocalMount{paths(c.host_before)};
  if (c.held) namespaces_.AddHolderOf(Device());
  std::vector<std::string> found;
  for (const auto& [path, unused] : paths(c.found)) found.push_back(path);
  Sh("mkdir -p " + base_);

  ASSERT_FALSE(vol_->RestoreMountWithDevice(Device(), found, "ext4"));
  EXPECT_EQ(inst_->Take(), c.taken_down ? Calls{"UmountVolume " + base_ + " detach=1"} : Calls{});
  EXPECT_EQ(Exists(base_), !c.taken_down);
  ASSERT_EQ(vol_->VolumeMp.count("alpha"), c.entry ? 1u : 0u);
  int users = 0;
  if (c.entry) {
    EXPECT_EQ(Entry().MountPath, base_);
    EXPECT_EQ(Entry().DockerRef, c.docker);
    // the engine's ids stay with the references they name
    EXPECT_EQ(Entry().DockerIDs, c.docker == c.docker_before ? ids_before : std::vector<std::string>{});
    EXPECT_EQ(Entry().MountPoint.value_or(std::map<std::string, std::string>()), paths(c.tool));
    EXPECT_EQ(Entry().CLIRefCount, static_cast<int>(c.tool.size()));
    users = c.docker + static_cast<int>(c.tool.size());
  }
  EXPECT_EQ(AttachRef(), users);
  EXPECT_EQ(vol_->RefCount, users);
  if (c.host.empty()) {
    EXPECT_EQ(vol_->LocalMountPoint.count("alpha"), 0u);
  } else {
    EXPECT_EQ(vol_->LocalMountPoint.at("alpha").MountPoint, paths(c.host));
  }
  EXPECT_EQ(vol_->VolumeAttach.at("alpha").RawBlockDevice, Device());
  EXPECT_EQ(vol_->DrivePath, c.taken_down ? "" : Device());
  EXPECT_EQ(vol_->Status(), c.state);
}

// one case a line
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, RestoreMounts,
    ::testing::Values(
        // name, record before: docker, tool, host; found, held; after: entry, docker, tool, host, state, taken down
        // a base path mounted alone: a container's while a namespace holds it ...
        RestoreCase{"BaseAloneHeldIsAContainers", 0, {}, {}, {"BASE"}, true, true, 1, {}, {}, kStateInUse, false},
        RestoreCase{"BaseAloneHeldKeepsTheCount", 3, {}, {}, {"BASE"}, true, true, 3, {}, {}, kStateInUse, false},
        // ... else nobody uses it
        RestoreCase{"BaseAloneUnknownIsTakenDown", 0, {}, {}, {"BASE"}, false, false, 0, {}, {}, kStateIdle, true},
        RestoreCase{"PluginReferencesNobodyHoldsGo", 3, {}, {}, {"BASE"}, false, false, 0, {}, {}, kStateIdle, true},
        RestoreCase{"ToolLeftoverIsTakenDown", 0, {"x"}, {}, {"BASE"}, false, false, 0, {}, {}, kStateIdle, true},
        // held: the destination stays recorded, so its tool's unmount takes the base path down
        RestoreCase{"ToolLeftoverHeldKeepsItsDestination", 0, {"x"}, {}, {"BASE"}, true, true, 0, {"x"}, {}, kStateInUse, false},
        // a base path beside another mount of the device stays mounted
        RestoreCase{"PluginBesideAHostMountNobodyHolds", 1, {}, {"h"}, {"BASE", "h"}, false, true, 0, {}, {"h"}, kStateIdle, false},
        RestoreCase{"UnknownBesideTheBaseIsADestination", 0, {}, {}, {"BASE", "x"}, false, true, 0, {"x"}, {}, kStateInUse, false},
        RestoreCase{"UnknownOutsideTheDataDirectoryIsNotRecorded", 0, {}, {}, {"BASE", "~x"}, false, true, 0, {}, {}, kStateIdle, false},
        RestoreCase{"RecordedKinds", 1, {"x"}, {"h"}, {"BASE", "x", "h", "y"}, true, true, 1, {"x", "y"}, {"h"}, kStateInUse, false},
        RestoreCase{"PluginBesideADestinationNobodyHolds", 1, {"x"}, {}, {"BASE", "x"}, false, true, 0, {"x"}, {}, kStateInUse, false},
        RestoreCase{"UnknownWithoutTheBaseIsADestination", 0, {}, {}, {"h"}, false, true, 0, {"h"}, {}, kStateInUse, false},
        RestoreCase{"UnknownElsewhereWithoutTheBaseIsNotRecorded", 0, {}, {}, {"~h"}, false, false, 0, {}, {}, kStateIdle, false},
        RestoreCase{"DestinationWithoutTheBase", 2, {"x"}, {}, {"x"}, false, true, 0, {"x"}, {}, kStateInUse, false},
        RestoreCase{"NothingMounted", 3, {"x"}, {"h"}, {}, false, false, 0, {}, {}, kStateIdle, false},
        RestoreCase{"LostDestinationIsDropped", 0, {"x", "z"}, {}, {"BASE", "x"}, false, true, 0, {"x"}, {}, kStateInUse, false}),
    [](const ::testing::TestParamInfo<RestoreCase>& param_info) { return std::string(param_info.param.name); });
// clang-format on

// The record keeps a host mount and a destination as their requests wrote
// them, through a symbolic link; the mount table shows them resolved. They
// keep their kinds and their recorded paths.
TEST_F(MountState, RestoreKnowsRecordedPathsThroughLinks) {
  Sh("mkdir -p " + containers_ + "/h " + containers_ + "/x");
  const std::string link = dir_.path() + "/link";
  Sh("ln -s " + containers_ + " " + link);
  const std::string host = link + "/h", dest = link + "//x/";
  vol_->VolumeMp["alpha"] = volume::Mount{0, 1, base_, std::map<std::string, std::string>{{dest, dest}}};
  vol_->LocalMountPoint["alpha"] = volume::LocalMount{{{host, host}}};

  ASSERT_FALSE(vol_->RestoreMountWithDevice(Device(), {base_, containers_ + "/h", containers_ + "/x"}, "ext4"));
  EXPECT_EQ(vol_->LocalMountPoint.at("alpha").MountPoint, (std::map<std::string, std::string>{{host, host}}));
  EXPECT_EQ(Entry().MountPoint.value_or(std::map<std::string, std::string>()),
            (std::map<std::string, std::string>{{dest, dest}}));
  EXPECT_EQ(Entry().DockerRef, 0);
}

// A restore keeps the engine's ids with the plugin mounts' count: a
// container the engine starts again under its id is not counted twice.
TEST_F(MountState, RestoreKeepsTheEnginesIds) {
  Options opts;
  ASSERT_TRUE(vol_->Mount(opts, "a").ok());
  ASSERT_TRUE(vol_->Mount(opts, "b").ok());
  ASSERT_TRUE(PluginMount().ok());
  namespaces_.AddHolderOf(Device());  // the containers still run
  ASSERT_FALSE(vol_->RestoreMountWithDevice(Device(), {base_}, "ext4"));
  EXPECT_EQ(Entry().DockerRef, 3);
  EXPECT_EQ(Entry().DockerIDs, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(vol_->Mount(opts, "b").ok());
  EXPECT_EQ(Entry().DockerRef, 3);
  EXPECT_EQ(vol_->RefCount, 3);

  // the base path gone: nothing is counted, no id kept
  Sh("umount " + base_);
  ASSERT_FALSE(vol_->RestoreMountWithDevice(Device(), {}, "ext4"));
  EXPECT_EQ(vol_->VolumeMp.count("alpha"), 0u);
}

// A restore on a running daemon between the plugin's mount answer and the
// engine's bind into its container: no other namespace holds the device yet,
// but the mount this daemon counted is kept. After a restart (this process's
// counts forgotten) the same state is a lost unmount, and goes.
TEST_F(MountState, RestoreKeepsPluginMountsThisDaemonCounted) {
  Options opts;
  ASSERT_TRUE(vol_->Mount(opts, "a").ok());
  inst_->Take();
  ASSERT_FALSE(vol_->RestoreMountWithDevice(Device(), {base_}, "ext4"));
  EXPECT_TRUE(inst_->Take().empty());
  EXPECT_TRUE(IsMountedNow(base_));
  EXPECT_EQ(Entry().DockerRef, 1);
  EXPECT_EQ(Entry().DockerIDs, (std::vector<std::string>{"a"}));

  volume::ResetCountedPluginMountsForTest();
  ASSERT_FALSE(vol_->RestoreMountWithDevice(Device(), {base_}, "ext4"));
  EXPECT_EQ(inst_->Take(), Calls{"UmountVolume " + base_ + " detach=1"});
  EXPECT_FALSE(IsMountedNow(base_));
  EXPECT_EQ(vol_->VolumeMp.count("alpha"), 0u);
}

// Once its last counted plugin mount has ended, a volume's plugin references
// that a restore finds unheld are lost ones again.
TEST_F(MountState, RestoreDropsUnheldReferencesAfterTheCountedMountsEnded) {
  Options opts;
  ASSERT_TRUE(vol_->Mount(opts, "a").ok());
  ASSERT_FALSE(vol_->Umount({}, "a"));
  ASSERT_TRUE(vol_->Mount(opts, "b").ok());
  ASSERT_FALSE(vol_->Umount({}, "b"));
  // a record of another daemon's time: a count nobody holds
  Sh("mkdir -p " + base_);
  Sh("mount " + Device() + " " + base_);
  vol_->VolumeMp["alpha"] = volume::Mount{1, 0, base_, std::nullopt, {"old"}};
  inst_->Take();
  ASSERT_FALSE(vol_->RestoreMountWithDevice(Device(), {base_}, "ext4"));
  EXPECT_EQ(inst_->Take(), Calls{"UmountVolume " + base_ + " detach=1"});
  EXPECT_EQ(vol_->VolumeMp.count("alpha"), 0u);
}

// A mounted base path that another mount namespace holds stays a
// container's: its unmount is the last user's.
TEST_F(MountState, RestoreLeavesABaseAContainerHolds) {
  Sh("mkdir -p " + base_);
  Sh("mount " + Device() + " " + base_);
  namespaces_.AddHolderOf(Device());
  vol_->Volumeid = "id-7";
  ASSERT_FALSE(vol_->RestoreMountWithDevice(Device(), {base_}, "ext4"));
  EXPECT_TRUE(inst_->Take().empty());
  EXPECT_TRUE(IsMountedNow(base_));
  EXPECT_EQ(vol_->Path(), base_);  // the plugin's path again
  EXPECT_EQ(Entry().DockerRestored, 1);  // a container's: the engine's removal may end it
  EXPECT_EQ(vol_->VolumeMapID, "id-7");
  ASSERT_FALSE(PluginUmount());
  EXPECT_EQ(inst_->Take(), Calls{"UmountVolume " + base_ + " detach=1"});
  EXPECT_FALSE(IsMountedNow(base_));
  EXPECT_EQ(vol_->VolumeMp.count("alpha"), 0u);
}

// The tool's destination unmounted behind the daemon's back (or a daemon
// ended between the destination's and the base path's unmount): the base
// path mounted alone goes, and the tool's unmount then finds nothing to do.
TEST_F(MountState, RestoreTakesDownAToolLeftover) {
  std::string x = Dest("x");
  ASSERT_TRUE(ToolMount(x).ok());
  Sh("umount " + x);
  inst_->Take();
  ASSERT_FALSE(vol_->RestoreMountWithDevice(Device(), {base_}, "ext4"));
  EXPECT_EQ(inst_->Take(), Calls{"UmountVolume " + base_ + " detach=1"});
  EXPECT_FALSE(IsMountedNow(base_));
  EXPECT_FALSE(Exists(base_));
  EXPECT_EQ(vol_->VolumeMp.count("alpha"), 0u);
  EXPECT_EQ(vol_->RefCount, 0);
  EXPECT_EQ(ToolUmount(x).message(), "volume not mounted on this node");  // the tool takes it as done
  ASSERT_FALSE(vol_->Remove());
}

// A destination bound after the restore read the node's mounts keeps the
// base path, and the record's destination with it.
TEST_F(MountState, RestoreKeepsABaseBoundSinceItLooked) {
  std::string x = Dest("x");
  ASSERT_TRUE(ToolMount(x).ok());
  inst_->Take();
  ASSERT_FALSE(vol_->RestoreMountWithDevice(Device(), {base_}, "ext4"));  // x not seen
  EXPECT_TRUE(inst_->Take().empty());
  EXPECT_TRUE(IsMountedNow(base_));
  EXPECT_TRUE(IsMountedNow(x));
  EXPECT_EQ(Entry().MountPoint.value_or(std::map<std::string, std::string>()),
            (std::map<std::string, std::string>{{x, x}}));
  EXPECT_EQ(Entry().DockerRef, 0);
}

// A base path that nobody is known to use but that cannot be unmounted (a
// process of this namespace works in it) stays, counted as before.
TEST_F(MountState, RestoreKeepsABaseItCannotUnmount) {
  ASSERT_TRUE(PluginMount().ok());
  ASSERT_TRUE(PluginMount().ok());
  vol_->VolumeMp["alpha"].DockerIDs = {"c1", "c2"};
  volume::ResetCountedPluginMountsForTest();  // counted by the daemon before a restart
  const int busy = ::open((base_ + "/busy").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(busy, 0);
  inst_->Take();
  ASSERT_FALSE(vol_->RestoreMountWithDevice(Device(), {base_}, "ext4"));
  ::close(busy);
  EXPECT_EQ(inst_->Take(), Calls{"UmountVolume " + base_ + " detach=1"});  // tried
  EXPECT_TRUE(IsMountedNow(base_));
  EXPECT_EQ(Entry().DockerRef, 2);
  EXPECT_EQ(Entry().DockerIDs, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(vol_->Status(), kStateInUse);
}

// The formatted flag follows lsblk's type, else blkid's probe of the device;
// a device that cannot be probed keeps the record's flag.
TEST_F(MountState, RestoreTakesTheFormattedFlagFromTheDevice) {
  struct Case {
    std::string device, lsblk_type;
    int status_before;
    bool formatted;
  } cases[] = {
      {"/dev/mapper/no-such-lv", "ext4", 0x003, true},
      {Device(), "", 0x003, true},                             // ext4 that lsblk did not show
      {Devices::Get().blank_dev->device(), "", 0x103, false},  // nothing on it
      {"/dev/mapper/no-such-lv", "", 0x103, true},             // cannot be asked: kept
      {"/dev/mapper/no-such-lv", "", 0x003, false},
  };
  for (const Case& c : cases) {
    vol_->VolumeStatus = c.status_before;
    ASSERT_FALSE(vol_->RestoreMountWithDevice(c.device, {}, c.lsblk_type));
    EXPECT_EQ(vol_->Formated(), c.formatted) << c.device << " lsblk type '" << c.lsblk_type << "'";
  }
}

TEST_F(MountState, RestoreWithoutDeviceChangesNothing) {
  vol_->VolumeStatus = 0x103;
  vol_->RefCount = 5;
  ASSERT_FALSE(vol_->RestoreMountWithDevice("", {base_}, "ext4"));
  EXPECT_EQ(vol_->VolumeStatus, 0x103);
  EXPECT_EQ(vol_->RefCount, 5);
  EXPECT_TRUE(vol_->VolumeAttach.empty());
  EXPECT_TRUE(inst_->Take().empty());
}

// A host mount of a device that holds a file system while the record lost
// its formatted flag mounts it as it is: the data stay.
TEST_F(MountState, LocalMountNeverFormatsAFileSystemAway) {
  std::string host = dir_.path() + "/host/kept";
  Sh("mkdir -p " + base_ + " && mount " + Device() + " " + base_ + " && echo kept > " + base_ + "/marker && umount " +
     base_);
  vol_->ClearFormated();
  ASSERT_FALSE(vol_->LocalMount(Device(), host, "ext4"));
  EXPECT_TRUE(vol_->Formated());
  std::string text;
  {
    std::ifstream marker(host + "/marker");
    std::getline(marker, text);
  }
  EXPECT_EQ(text, "kept") << "the file system was made again";
  ASSERT_FALSE(vol_->LocalUmount(host));
}

TEST_F(MountState, LocalMountOfABlockDevice) {
  std::string raw = Devices::Get().raw_dev->device();
  std::string host = dir_.path() + "/host/m";
  EXPECT_EQ(vol_->LocalMount(raw, host, "xfs").message(), "fs type (xfs) not supported");
  ASSERT_FALSE(vol_->LocalMount(raw, host, "ext4"));
  EXPECT_EQ(DeviceAt(host), raw);
  EXPECT_TRUE(vol_->Formated());
  EXPECT_EQ(vol_->FsType, "ext4");
  ASSERT_FALSE(vol_->LocalUmount(host));
  EXPECT_FALSE(IsMountedNow(host));
  ASSERT_FALSE(vol_->LocalUmount(host));  // not mounted: no error
  // Formatted once: the type is not read again.
  ASSERT_FALSE(vol_->LocalMount(raw, host, ""));
  ASSERT_FALSE(vol_->LocalUmount(host));

  EXPECT_EQ(vol_->LocalMount(raw, "relative/m", "ext4").message(), "path relative/m is not absolute path");
  EXPECT_EQ(vol_->LocalUmount("-a").message(), "path -a is not absolute path");
  vol_->VolumeType = kTypeRawBlock;
  EXPECT_EQ(vol_->LocalMount(raw, host, "ext4").message(), "unsupported volume type(rawblock)");
  EXPECT_EQ(vol_->LocalUmount(host).message(), "unsupported volume type(rawblock)");
}

}  // namespace
}  // namespace volume
