// The volume operations of a block-device instance on loop devices: the
// recording backend hands out a real device, and the driver formats it
// (mkfs.ext4), mounts it, grows it (resize2fs) and unmounts it for real. Every
// mount and loop device made here is undone at the end of each test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/strings.h"
#include "core/json.h"
#include "util/env.h"
#include "util/util_support.h"
#include "volume/blockdevdriver/blockdev_fixture.h"
#include "volume/options.h"
#include "volume/state.h"
#include "volume/volume.h"

namespace blockdev_test {
namespace {

using util_test::DeviceAt;
using util_test::IsMountedNow;
using util_test::LoopDevice;
using util_test::MountCount;
using util_test::Sh;
using volume::Options;

// A long long, so sizes built from it are computed in 64 bits: 64 * kMiB is 67108864 bytes.
constexpr long long kMiB = 1024 * 1024;

// The file-system type blkid reads on the device ("" for none).
std::string TypeOn(const std::string& device) {
  // blkid exits non-zero when it finds nothing, which would make Sh fail the test; "|| true" turns
  // that into empty output. -p probes the device itself instead of trusting blkid's cache.
  std::string out = Sh("blkid -p -s TYPE -o value " + device + " || true");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// An ext4 file system on the device holding a marker file, unmounted again.
void FormatWithMarker(const std::string& device, const std::string& scratch) {
  // -F keeps mkfs from asking questions and -q keeps it quiet.
  Sh("mkfs.ext4 -q -F " + device + " 2>&1");
  // The steps are chained with &&, so any that fails gives a non-zero status and fails the test in
  // Sh. The final umount leaves the device free for the driver; a marker still there later proves
  // that nobody formatted it again.
  Sh("mkdir -p " + scratch + " && mount " + device + " " + scratch + " && echo kept > " + scratch +
     "/marker && umount " + scratch);
}

// Holds two activated backends with one started instance each, and vol_, a created volume of
// ls_driver that a test adapts or replaces. The tests compare the two because the driver treats
// ls_driver differently from other backends when it mounts again, detaches, removes or extends.
class BlockVolumeOps : public ::testing::Test {
 protected:
  // Both backends are registered before the first AddInstance, which activates the driver. The
  // second AddInstance activates it again, but the factories hand out the same objects, so
  // backend_ and other_ stay the ones in use. Afterwards the calls of each are Init and Start, the
  // beginning of the lists the tests compare.
  BlockVolumeOps() {
    backend_ = scope_.AddBackend("ls_driver", 11);
    other_ = scope_.AddBackend("other", 11);
    inst_ = scope_.AddInstance("inst1", "ls_driver");
    other_inst_ = scope_.AddInstance("inst2", "other");
    Sh("mkdir -p " + mounts_);
    vol_ = NewBlockVolume("ls_driver", "inst1");
  }

  // A created "blockdevice" volume of the backend, not attached anywhere.
  volume::VolumePtr NewBlockVolume(const std::string& backend, const std::string& instance) {
    // The record is filled by hand instead of through Create, so no "Create" shows up in the
    // backend's calls. The id is the one RecordingBackend gives out by default.
    auto vol = volume::NewVolume("data", backend, instance, "team");
    vol->VolumeType = volume::kTypeBlockDevice;
    vol->FsType = "ext4";
    vol->VolumeSize = "1GB";
    vol->VolumePool = "gold";
    vol->MountMode = "rw";
    vol->Volumeid = "vol-id-1";
    vol->MetaDataSnapshot = "{}";
    vol->SetStatus(volume::kStateCreated);
    return vol;
  }

  // A loop device of the test.
  const std::string& Device(long long size = 64 * kMiB) {
    // The count so far makes the file names distinct: disk0.img, then disk1.img. The devices are
    // held by unique_ptr because they cannot be copied, and so the returned reference stays valid
    // when the vector grows.
    loops_.push_back(std::make_unique<LoopDevice>(dir_.path(), "disk" + std::to_string(loops_.size()) + ".img", size));
    return loops_.back()->device();
  }

  // The volume's base mount path, made as the record's Mount makes it.
  std::string Base() {
    // Works on the current vol_, so a test that replaces vol_ calls this afterwards. Calling it
    // again is harmless, as mkdir -p accepts an existing directory.
    std::string base = vol_->BaseMountPath();
    Sh("mkdir -p " + base);
    return base;
  }

  // The options are local, so keys the driver adds are lost to the test; the backend's recorded
  // call shows them instead.
  core::Result<std::string> MountVolume(const std::string& path) {
    Options opts;
    return inst_->MountVolume(*vol_, path, opts);
  }

  // The order of the members matters from here on. They are destroyed from last to first: the
  // scope resets the driver, unmount_ clears the mounts, the loop devices are detached, and the
  // directory with their backing files is removed last.
  testsupport::TempDir dir_{"qb"};
  std::vector<std::unique_ptr<LoopDevice>> loops_;  // detached after the mounts are undone
  util_test::UnmountAllBelow unmount_{dir_.path()};
  // Declared before scope_, which takes it as the mount base while being built.
  std::string mounts_ = dir_.path() + "/data/mounts";
  BlockDevScope scope_{mounts_};
  std::shared_ptr<RecordingBackend> backend_, other_;
  blockdevdriver::BlockDevInstancePtr inst_, other_inst_;
  volume::VolumePtr vol_;
};

// One volume kind with its options and the expected outcome. For a case with an error fstype is
// not looked at.
struct CreateCase {
  std::string kind;
  Options opts;
  std::string error;   // "" for success
  std::string fstype;  // FsType afterwards
};

TEST_F(BlockVolumeOps, CreateChecksKindAndFileSystem) {
  // A blockdevice volume takes ext4 when no type is given and accepts ext3, but not xfs. A raw
  // block volume ignores the option, so its FsType stays empty even with ext3 asked for.
  const std::vector<CreateCase> cases = {
      {"blockdevice", {}, "", "ext4"},
      {"blockdevice", {{"fstype", "ext3"}}, "", "ext3"},
      {"rawblock", {}, "", ""},
      {"rawblock", {{"fstype", "ext3"}}, "", ""},
      {"blockdevice", {{"fstype", "xfs"}}, "blockDevDriver -> Volume FileSystem Type Not support (xfs)", ""},
      {"filesystem", {}, "blockDevDriver -> Volume Type Not support (filesystem)", ""},
      {"", {}, "blockDevDriver -> Volume Type Not support ()", ""},
  };
  for (const auto& c : cases) {
    auto vol = volume::NewVolume("data", "ls_driver", "inst1", "team");
    vol->VolumeType = c.kind;
    Options opts = c.opts;
    // Drops the Init and Start of the constructor and the Create of the case before, so an empty
    // list means that this case did not reach the backend.
    backend_->calls.clear();
    auto id = inst_->CreateVolume(*vol, opts);
    if (!c.error.empty()) {
      ASSERT_FALSE(id.ok()) << c.kind;
      EXPECT_EQ(id.err().message(), c.error);
      // Kind and file system are checked before the backend is asked, so a refused volume leaves
      // no storage behind.
      EXPECT_TRUE(backend_->calls.empty()) << c.kind;
      continue;
    }
    ASSERT_TRUE(id.ok()) << c.kind << ": " << id.err().message();
    EXPECT_EQ(*id, "vol-id-1");
    EXPECT_EQ(vol->FsType, c.fstype) << c.kind;
    auto call = backend_->Last("Create");
    EXPECT_EQ(call.id, "data");
    EXPECT_EQ(call.instance, "inst1");
    EXPECT_EQ(call.opts.at("vol-uuid"), vol->UUID);
    // the caller sees what the driver and the backend added
    EXPECT_EQ(opts.at("vol-uuid"), vol->UUID);
    EXPECT_EQ(opts.at("name"), "data");
  }
}

// The whole life of a volume through the record's operations: create,
// attach, format, mount, grow, unmount with detach, remove.
TEST_F(BlockVolumeOps, LifeOfAVolume) {
  // Copied into a string of its own, although Device returns a reference.
  std::string dev = Device();
  backend_->attach = {dev, "map-7", false};
  auto vol = volume::NewVolume("data", "ls_driver", "inst1", "team");
  // The size is given as "1g" and reaches the backend as "1GB" at the attach below. No file system
  // is named, so the volume gets ext4.
  Options create{{"type", "blockdevice"}, {"size", "1g"}, {"volume-type", "gold"}, {"MetaData", "{}"}};
  ASSERT_FALSE(vol->Create(create));
  EXPECT_EQ(vol->FsType, "ext4");
  EXPECT_EQ(vol->Volumeid, "vol-id-1");
  EXPECT_EQ(vol->Status(), volume::kStateCreated);

  Options plugin;  // a plugin mount: at the base mount path
  auto base = vol->Mount(plugin);
  ASSERT_TRUE(base.ok()) << base.err().message();
  EXPECT_EQ(*base, vol->BaseMountPath());
  EXPECT_EQ(DeviceAt(*base), dev);
  EXPECT_EQ(TypeOn(dev), "ext4");
  EXPECT_EQ(vol->Status(), volume::kStateInUse);
  EXPECT_TRUE(vol->Formated());
  EXPECT_EQ(vol->DrivePath, dev);
  EXPECT_EQ(vol->VolumeMapID, "map-7");
  ASSERT_EQ(vol->VolumeAttach.count("alpha"), 1u);
  EXPECT_EQ(vol->VolumeAttach.at("alpha").RawBlockDevice, dev);
  EXPECT_EQ(vol->VolumeAttach.at("alpha").Mapid, "map-7");
  auto attach = backend_->Last("Attach");
  EXPECT_EQ(attach.id, "vol-id-1");
  EXPECT_EQ(attach.opts.at("vol-size"), "1GB");
  EXPECT_EQ(attach.opts.at("vol-respool"), "gold");
  EXPECT_EQ(attach.opts.at("vol-uuid"), vol->UUID);
  EXPECT_EQ(attach.opts.at("vol-name"), "data");
  // destpath and mountmode are sent because the attach is part of a mount. A plain AttachVolume
  // does not send them.
  EXPECT_EQ(attach.opts.at("destpath"), *base);
  EXPECT_EQ(attach.opts.at("mountmode"), "rw");
  EXPECT_FALSE(attach.opts.at("tag").empty());
  EXPECT_EQ(attach.opts.at("tag"), vol->GetTag());

  // With no options given, the unmount also detaches: the backend sees a Detach and the volume
  // becomes idle.
  ASSERT_FALSE(vol->Umount({}));
  EXPECT_FALSE(IsMountedNow(*base));
  EXPECT_EQ(backend_->Last("Detach").opts, (BackendOptions{{"map-id", "map-7"}}));
  EXPECT_EQ(vol->Status(), volume::kStateIdle);
  EXPECT_EQ(vol->DrivePath, "");
  EXPECT_EQ(vol->VolumeAttach.count("alpha"), 1u);  // the LVM backend's attachment stays

  ASSERT_FALSE(vol->Remove());
  auto del = backend_->Last("Delete");
  EXPECT_EQ(del.id, "vol-id-1");
  // Compared as a whole map, so an added or missing key fails too. node-name comes from the
  // attachment that the detach left in the record.
  EXPECT_EQ(
      del.opts,
      (BackendOptions{{"vol-respool", "gold"}, {"vol-name", "data"}, {"vol-uuid", vol->UUID}, {"node-name", "alpha"}}));
  EXPECT_TRUE(vol->VolumeAttach.empty());
  // Init and Start come from the fixture. The others appear once each, so no step of the life
  // asked the backend twice.
  EXPECT_EQ(backend_->Ops(), (std::vector<std::string>{"Init", "Start", "Create", "Attach", "Detach", "Delete"}));
}

// Checks that a raw block volume is answered with the device itself, not the mount path. The
// volume goes into use, but the device gets no file system and nothing is mounted at base.
TEST_F(BlockVolumeOps, RawBlockIsOnlyAttached) {
  std::string dev = Device();
  backend_->attach = {dev, "map-1", false};
  vol_->VolumeType = volume::kTypeRawBlock;
  vol_->FsType = "";
  std::string base = Base();
  auto got = MountVolume(base);
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(*got, dev);
  EXPECT_EQ(TypeOn(dev), "");
  EXPECT_FALSE(IsMountedNow(base));
  EXPECT_EQ(vol_->Status(), volume::kStateInUse);
  EXPECT_FALSE(vol_->Formated());
  EXPECT_EQ(vol_->VolumeAttach.at("alpha").RawBlockDevice, dev);
}

// A raw block volume attached on this node is given back as it is: its
// device is not probed, as no file system is ever made on it.
TEST_F(BlockVolumeOps, AttachedRawBlockIsNotProbed) {
  std::string dev = Device();
  testsupport::TempDir bin;
  util_test::PathPrefix path(bin.path());
  util_test::WriteScript(bin / "blkid", "#!/bin/sh\necho 'ambivalent result' >&2\nexit 8\n");
  vol_->VolumeType = volume::kTypeRawBlock;
  vol_->FsType = "";
  vol_->VolumeAttach["alpha"] = volume::Attach{dev, "map-1", 0};
  auto got = MountVolume(Base());
  ASSERT_TRUE(got.ok()) << got.err().message();
  // Had the driver attached the volume again, the answer would be the backend's default device,
  // /dev/quarn-test-none. The map id below cannot show that alone, as the default is map-1 too.
  EXPECT_EQ(*got, dev);
  EXPECT_EQ(vol_->VolumeAttach.at("alpha").Mapid, "map-1");
}

// Storage the backend found present is tested before formatting. With an
// lsblk that lists no file-system type (as on machines without udev), blkid's
// probe of the device keeps the data: the device is mounted as it is, and its
// file system is grown to the device's size.
TEST_F(BlockVolumeOps, ReusedDeviceWithFileSystemIsNeverFormatted) {
  std::string dev = Device(64 * kMiB);
  FormatWithMarker(dev, dir_ / "scratch");
  testsupport::TempDir bin;
  util_test::PathPrefix path(bin.path());
  // Prints the device with an empty type column, so the marker survives only if the driver looks
  // further than lsblk.
  util_test::WriteScript(bin / "lsblk", "#!/bin/sh\necho \"" + dev + " \"\n");
  // resize2fs recorded, then run for real
  util_test::WriteScript(bin / "resize2fs", "#!/bin/sh\necho \"$*\" >> " + (bin / "resize2fs.calls") +
                                                "\nexec /usr/sbin/resize2fs \"$@\"\n");
  // The last value, true, says that the backend found the storage present; the tests with new
  // storage give false.
  backend_->attach = {dev, "map-1", true};

  std::string base = Base();
  auto got = MountVolume(base);
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(DeviceAt(base), dev);
  EXPECT_EQ(util_test::ReadFile(base + "/marker"), "kept\n");
  // One line means one run. The device is its only argument, and without a size resize2fs grows
  // the file system to fill the device.
  EXPECT_EQ(util_test::ReadFile(bin / "resize2fs.calls"), dev + "\n");
  // The flag tells that the driver made the file system, so it stays unset for one found on the
  // device.
  EXPECT_FALSE(vol_->Formated());
  EXPECT_EQ(vol_->Status(), volume::kStateInUse);
}

// The counterpart of the marker test: the storage is also reported as present, but there is no
// file system on it to keep, so it is formatted and the flag is set.
TEST_F(BlockVolumeOps, ReusedEmptyDeviceIsFormatted) {
  std::string dev = Device();
  backend_->attach = {dev, "map-1", true};
  std::string base = Base();
  ASSERT_TRUE(MountVolume(base).ok());
  EXPECT_EQ(TypeOn(dev), "ext4");
  EXPECT_EQ(DeviceAt(base), dev);
  EXPECT_TRUE(vol_->Formated());
}

// An attachment of this node whose device is gone (or is no device) is
// dropped with the formatted flag, and the volume is attached again.
TEST_F(BlockVolumeOps, StaleAttachmentIsReplaced) {
  // A regular file stands for a path that exists but is no block device, next to one that does not
  // exist at all.
  util_test::WriteFile(dir_ / "not-a-device", "x");
  for (const std::string& stale : {std::string("/dev/quarn-test-gone"), dir_ / "not-a-device"}) {
    vol_ = NewBlockVolume("ls_driver", "inst1");
    vol_->VolumeAttach["alpha"] = volume::Attach{stale, "map-old", 0};
    vol_->SetFormated();
    // A new device each round, because the first round leaves a file system on its own.
    std::string dev = Device();
    backend_->attach = {dev, "map-new", false};
    std::string base = Base();
    auto got = MountVolume(base);
    ASSERT_TRUE(got.ok()) << stale << ": " << got.err().message();
    EXPECT_EQ(*got, dev);
    EXPECT_EQ(vol_->VolumeAttach.at("alpha").Mapid, "map-new");
    EXPECT_EQ(backend_->Ops().back(), "Attach");
    EXPECT_TRUE(vol_->Formated());  // cleared, then set by the new file system
    // Leaves nothing mounted at the end of the round, so that the next starts with a free path.
    Sh("umount " + base);
  }
}

// A volume attached and mounted on this node already: the device is given
// back without a mount and without a change of state.
TEST_F(BlockVolumeOps, AttachedAndMountedIsLeftAsItIs) {
  std::string dev = Device();
  FormatWithMarker(dev, dir_ / "scratch");
  std::string base = Base();
  Sh("mount " + dev + " " + base);
  vol_->VolumeAttach["alpha"] = volume::Attach{dev, "map-1", 0};
  // A mount that succeeds sets the volume in use, so starting from idle makes an unwanted change
  // of state visible.
  vol_->SetStatus(volume::kStateIdle);

  auto got = MountVolume(base);
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(*got, dev);
  // Mounting again would stack a second mount on the same path and give 2.
  EXPECT_EQ(MountCount(base), 1);
  EXPECT_EQ(vol_->Status(), volume::kStateIdle);
  EXPECT_EQ(util_test::ReadFile(base + "/marker"), "kept\n");
  EXPECT_EQ(backend_->Ops(), (std::vector<std::string>{"Init", "Start"}));
}

// Attached but not mounted (after a restart): the LVM backend's volume is
// mounted again without formatting, also when lsblk shows no file system on
// it; an empty device gets its file system.
TEST_F(BlockVolumeOps, AttachedButNotMountedIsMountedAgain) {
  std::string dev = Device();
  FormatWithMarker(dev, dir_ / "scratch");
  std::string empty = Device();
  testsupport::TempDir bin;
  util_test::PathPrefix path(bin.path());
  // Lists both devices without a type, so lsblk's answer is the same for the formatted and the
  // empty one and only a further probe can tell them apart.
  util_test::WriteScript(bin / "lsblk", "#!/bin/sh\necho \"" + dev + " \"\necho \"" + empty + " \"\n");
  struct Case {
    std::string device;
    bool formatted;  // the flag afterwards
  };
  // The device with the marker is mounted as it is and leaves the flag unset; the empty one is
  // formatted and sets it. Both end in use with ext4.
  for (const Case& c : {Case{dev, false}, Case{empty, true}}) {
    vol_ = NewBlockVolume("ls_driver", "inst1");
    vol_->VolumeAttach["alpha"] = volume::Attach{c.device, "map-1", 0};
    std::string base = Base();
    auto got = MountVolume(base);
    ASSERT_TRUE(got.ok()) << got.err().message();
    EXPECT_EQ(DeviceAt(base), c.device);
    EXPECT_EQ(vol_->Status(), volume::kStateInUse);
    EXPECT_EQ(vol_->Formated(), c.formatted);
    EXPECT_EQ(TypeOn(c.device), "ext4");
    Sh("umount " + base);
  }
  // Looks at the data once more, mounted by the test instead of the driver. The marker would be
  // gone if the first case had formatted the device.
  Sh("mount " + dev + " " + Base());
  EXPECT_EQ(util_test::ReadFile(Base() + "/marker"), "kept\n");
  EXPECT_EQ(backend_->Ops(), (std::vector<std::string>{"Init", "Start"}));  // no attach
}

// An attached device whose file system lsblk cannot tell is neither
// formatted nor mounted: the mount fails with lsblk's error and the record
// stays as it was, whether the node had a mount entry or not.
TEST_F(BlockVolumeOps, FailedLsblkOfAnAttachedDeviceMountsNothing) {
  const std::string lsblk = "lsblk -o NAME,FSTYPE -p -l --noheading";
  util::CommandResult not_found;
  // A command that could not be started has run_error set, unlike one that ran and returned a
  // status. Both must end the mount, and they give different error texts.
  not_found.run_error = core::Error::New("exec: \"lsblk\": executable file not found in $PATH");
  struct Case {
    std::string name;
    util::CommandResult answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit status", volume_test::ExitedWith(32, "lsblk: failed to access sysfs directory: /sys/dev/block"),
       "exec lsblk err:Failed to execute: lsblk [-o NAME,FSTYPE -p -l --noheading], error exit status 32, output: "
       "lsblk: failed to access sysfs directory: /sys/dev/block, detail:"},
      {"not started", not_found,
       "exec lsblk err:Failed to execute: lsblk [-o NAME,FSTYPE -p -l --noheading], error exec: \"lsblk\": "
       "executable file not found in $PATH, output: , detail:"},
  };
  std::string dev = Device();
  for (const Case& c : cases) {
    for (bool with_entry : {false, true}) {
      SCOPED_TRACE(c.name + (with_entry ? ", with a mount entry" : ", without a mount entry"));
      vol_ = NewBlockVolume("ls_driver", "inst1");
      vol_->VolumeAttach["alpha"] = volume::Attach{dev, "map-1", 0};
      std::string base = Base();
      // The entry covers the branch for a node that had the volume mounted before, so both ways
      // into the remount are tried with both failures.
      if (with_entry) vol_->VolumeMp["alpha"] = volume::Mount{0, 0, base, std::nullopt};
      // The whole record is compared as JSON, so a change of any field it contains is noticed, not
      // only of those a test would name.
      const std::string before = core::json::Marshal(*vol_);
      volume_test::RecordingHost host;
      host.answers["lsblk"] = c.answer;
      {
        util::ScopedEnv scope(&host);
        auto got = MountVolume(base);
        // The text after << is evaluated only when the assertion fails. At that point got holds a
        // value, so dereferencing it is allowed.
        ASSERT_FALSE(got.ok()) << "answered " << *got;
        EXPECT_EQ(got.err().message(), c.error);
      }
      // lsblk is the only command run: after its failure the driver went on to neither a probe, a
      // format nor a mount.
      EXPECT_EQ(host.runs, std::vector<std::string>{lsblk});
      EXPECT_EQ(core::json::Marshal(*vol_), before);
      EXPECT_FALSE(vol_->Formated());
      EXPECT_FALSE(IsMountedNow(base));
      // The device began empty, so a type read here would mean that it was formatted in spite of
      // the error.
      EXPECT_EQ(TypeOn(dev), "");
    }
  }
  EXPECT_EQ(backend_->Ops(), (std::vector<std::string>{"Init", "Start"}));  // no attach
}

// Another backend mounts an attached device again only for a node that has
// a mount entry.
TEST_F(BlockVolumeOps, OtherBackendRemountsOnlyWithAMountEntry) {
  std::string dev = Device();
  FormatWithMarker(dev, dir_ / "scratch");
  vol_ = NewBlockVolume("other", "inst2");
  vol_->VolumeAttach["alpha"] = volume::Attach{dev, "map-1", 0};
  std::string base = Base();
  Options opts;
  auto got = other_inst_->MountVolume(*vol_, base, opts);
  // Without an entry the call succeeds and mounts nothing, which is why the mount is checked
  // separately.
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_FALSE(IsMountedNow(base));

  // The entry is the only thing changed between the two calls, so it alone decides that the device
  // is mounted now.
  vol_->VolumeMp["alpha"] = volume::Mount{0, 0, base, std::nullopt};
  ASSERT_TRUE(other_inst_->MountVolume(*vol_, base, opts).ok());
  EXPECT_EQ(DeviceAt(base), dev);
}

// The path is occupied by a tmpfs while the volume is attached to dev. The driver must not mount
// over it and instead names the device it found there.
TEST_F(BlockVolumeOps, MountPathHoldingAnotherDevice) {
  std::string dev = Device();
  FormatWithMarker(dev, dir_ / "scratch");
  std::string base = Base();
  util_test::MountTmpfs("quarn-other", base);
  vol_->VolumeAttach["alpha"] = volume::Attach{dev, "map-1", 0};
  auto got = MountVolume(base);
  ASSERT_FALSE(got.ok()) << "answered " << *got << "; " << base << " holds " << DeviceAt(base) << ", " << dev
                         << (util_test::IsMountedNow(base) ? "" : ", the tmpfs is gone") << "; backend calls "
                         << core::Join(backend_->Ops(), ",");
  EXPECT_EQ(got.err().message(), base + " mounted to device quarn-other");
}

// What the backend's capability set allows.
TEST_F(BlockVolumeOps, MultiNodeUseNeedsTheCapability) {
  // One combination of backend capability, volume state and attachments, with the error expected,
  // "" when the attach goes through.
  struct Case {
    std::string what;
    volume::CapabilitySet capability;
    int state;
    bool multi;
    bool on_beta;  // attached on another node
    std::string error;
  };
  // The refused rows have capability 3 = 2 + 1. The accepted ones contain 8 as well: 11 = 8 + 2 +
  // 1, or 8 alone. The first refusal is for a volume in use, the second for one marked
  // multi-attach, the third for one attached on beta.
  const std::vector<Case> cases = {
      {"in use, no share mount", 3, volume::kStateInUse, false, false,
       "Volume Mount Error: Volume has been used, and backend do not support share mount"},
      {"multi-attach volume", 3, volume::kStateCreated, true, false,
       "Volume Attach: backends multiattach is not support"},
      {"attached elsewhere", 3, volume::kStateIdle, false, true,
       "volume attach: volume has been attached by other node,node support multiattach"},
      {"attached elsewhere, multi-attach backend", 11, volume::kStateIdle, false, true, ""},
      {"in use, multi-attach backend", 8, volume::kStateInUse, true, false, ""},
  };
  for (const Case& c : cases) {
    backend_->capability = c.capability;
    vol_ = NewBlockVolume("ls_driver", "inst1");
    vol_->VolumeType = volume::kTypeRawBlock;  // nothing to mount: the attach decides
    vol_->SetStatus(c.state);
    vol_->MultiAttach = c.multi;
    if (c.on_beta) vol_->VolumeAttach["beta"] = volume::Attach{"/dev/other", "map-b", 0};
    backend_->calls.clear();
    // No such device needs to exist, as a raw block volume is neither formatted nor mounted.
    backend_->attach = {"/dev/quarn-test-none", "map-1", false};
    auto got = MountVolume(Base());
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.err().message();
      EXPECT_EQ(backend_->Ops(), std::vector<std::string>{"Attach"}) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.err().message(), c.error);
      // The capability is checked before the backend is called, so a refusal leaves nothing
      // attached that would have to be undone.
      EXPECT_TRUE(backend_->calls.empty()) << c.what;
      EXPECT_EQ(vol_->VolumeAttach.count("alpha"), 0u);
    }
  }
}

TEST_F(BlockVolumeOps, FailedAttachRecordsNothing) {
  // Made before the mount, because it sees only the lines written after its construction.
  util_test::LogCapture log;
  backend_->fail["Attach"] = core::Error::New("exec lvcreate failed");
  auto got = MountVolume(Base());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().message(), "exec lvcreate failed");
  // The entry is written only after the backend's Attach succeeded, so a failed attach leaves the
  // record as it was and can be tried again.
  EXPECT_TRUE(vol_->VolumeAttach.empty());
  EXPECT_EQ(vol_->Status(), volume::kStateCreated);
  EXPECT_NE(log.Text().find("failed to attach volume team/data, volume-id:vol-id-1, opts:map["), std::string::npos);
}

// The attachment stays when formatting fails, and the next mount takes the
// attached device.
TEST_F(BlockVolumeOps, FailedFormatKeepsTheAttachment) {
  std::string dev = Device();
  backend_->attach = {dev, "map-1", false};
  std::string base = Base();
  {
    testsupport::TempDir bin;
    util_test::PathPrefix path(bin.path());
    // Shadows mkfs only within this block. When it ends PATH is restored, and the second mount
    // below finds the real one.
    util_test::WriteScript(bin / "mkfs", "#!/bin/sh\necho 'mkfs: no space' >&2\nexit 1\n");
    auto got = MountVolume(base);
    ASSERT_FALSE(got.ok());
    // What the tool wrote to its error output is part of the returned error, so the cause reaches
    // the caller.
    EXPECT_NE(got.err().message().find("mkfs: no space"), std::string::npos) << got.err().message();
  }
  EXPECT_EQ(vol_->VolumeAttach.at("alpha").RawBlockDevice, dev);
  // The volume is attached but not yet in use: during a mount the state changes only once the
  // whole mount has succeeded.
  EXPECT_EQ(vol_->Status(), volume::kStateCreated);
  EXPECT_FALSE(vol_->Formated());

  // The kept entry leads this call to the attached, still empty device, which is formatted and
  // mounted now without asking the backend again.
  auto again = MountVolume(base);
  ASSERT_TRUE(again.ok()) << again.err().message();
  EXPECT_EQ(DeviceAt(base), dev);
  EXPECT_EQ(backend_->Ops(), (std::vector<std::string>{"Init", "Start", "Attach"}));  // attached once only
  EXPECT_TRUE(vol_->Formated());
}

TEST_F(BlockVolumeOps, FailedGrowIsReturned) {
  std::string dev = Device();
  backend_->attach = {dev, "map-1", false};
  testsupport::TempDir bin;
  util_test::PathPrefix path(bin.path());
  // Growing is part of a mount even for a file system just made, so a failing resize2fs is enough
  // to fail the mount of a new volume.
  util_test::WriteScript(bin / "resize2fs", "#!/bin/sh\necho 'resize2fs: busy' >&2\nexit 1\n");
  util_test::LogCapture log;
  auto got = MountVolume(Base());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.err().message().find("resize2fs: busy"), std::string::npos);
  EXPECT_NE(log.Text().find("need resize2fs manually"), std::string::npos);
  // The error came before the last step, so the volume is not marked as in use.
  EXPECT_EQ(vol_->Status(), volume::kStateCreated);
}

TEST_F(BlockVolumeOps, UmountDetachesOnThisNode) {
  struct Case {
    std::string backend;
    bool beta_attached;
    bool keeps_entry;
    int state;
  };
  // For ls_driver the entry of this node stays after a detach, for the other backend it goes. The
  // volume becomes idle unless another node is still attached: with beta in the record, as in the
  // last row, it stays in use.
  const std::vector<Case> cases = {
      {"ls_driver", false, true, volume::kStateIdle},
      {"other", false, false, volume::kStateIdle},
      {"other", true, false, volume::kStateInUse},  // still attached on beta
  };
  for (const Case& c : cases) {
    std::string dev = Device();
    FormatWithMarker(dev, dir_ / "scratch");
    // References to the fixture's pointers, so the rest of the loop reads the same for both
    // backends.
    auto& inst = c.backend == "ls_driver" ? inst_ : other_inst_;
    auto& backend = c.backend == "ls_driver" ? backend_ : other_;
    vol_ = NewBlockVolume(c.backend, inst->InstanceName());
    vol_->VolumeAttach["alpha"] = volume::Attach{dev, "map-a", 1};
    if (c.beta_attached) vol_->VolumeAttach["beta"] = volume::Attach{"/dev/other", "map-b", 0};
    vol_->DrivePath = dev;
    vol_->SetStatus(volume::kStateInUse);
    std::string base = Base();
    Sh("mount " + dev + " " + base);

    ASSERT_FALSE(inst->UmountVolume(*vol_, base, true)) << c.backend;
    EXPECT_FALSE(IsMountedNow(base));
    // The id is taken from the attachment of alpha, map-a, also in the row where beta is attached
    // with map-b.
    EXPECT_EQ(backend->Last("Detach").opts, (BackendOptions{{"map-id", "map-a"}}));
    EXPECT_EQ(backend->Last("Detach").id, "vol-id-1");
    EXPECT_EQ(vol_->VolumeAttach.count("alpha"), c.keeps_entry ? 1u : 0u) << c.backend;
    EXPECT_EQ(vol_->Status(), c.state) << c.backend;
    EXPECT_EQ(vol_->DrivePath, "");
  }
}

TEST_F(BlockVolumeOps, UmountWithoutDetachOnlyUnmounts) {
  std::string dev = Device();
  FormatWithMarker(dev, dir_ / "scratch");
  vol_->VolumeAttach["alpha"] = volume::Attach{dev, "map-a", 1};
  vol_->SetStatus(volume::kStateInUse);
  std::string base = Base();
  Sh("mount " + dev + " " + base);
  // The last argument asks for a detach; false leaves the device attached and the volume in use,
  // for instance for another mount.
  ASSERT_FALSE(inst_->UmountVolume(*vol_, base, false));
  EXPECT_FALSE(IsMountedNow(base));
  // Start is the last call made by the fixture, so no Detach reached the backend.
  EXPECT_EQ(backend_->Ops().back(), "Start");
  EXPECT_EQ(vol_->Status(), volume::kStateInUse);

  // a detach needs an attachment of this node
  vol_->VolumeAttach.clear();
  // The path was unmounted above already, so the error is about the missing attachment.
  // DetachVolume alone gives the same text.
  EXPECT_EQ(inst_->UmountVolume(*vol_, base, true).message(), "volume do not attached on this node,attch:<nil>");
  EXPECT_EQ(inst_->DetachVolume(*vol_).message(), "volume do not attached on this node,attch:<nil>");
  EXPECT_EQ(backend_->Ops().back(), "Start");
}

TEST_F(BlockVolumeOps, AttachAndDetach) {
  backend_->attach = {"/dev/mapper/gold-x", "map-9", false};
  // Idle but attached on beta: the attach is allowed because the backend was registered with
  // capability 11. With 3 the same situation is refused.
  vol_->SetStatus(volume::kStateIdle);
  vol_->VolumeAttach["beta"] = volume::Attach{"/dev/other", "map-b", 0};
  util_test::LogCapture log;
  auto got = inst_->AttachVolume(*vol_);
  ASSERT_TRUE(got.ok()) << got.err().message();
  EXPECT_EQ(*got, "/dev/mapper/gold-x");
  // The whole map is compared. vol-status holds the state from before the attach, idle, sent as a
  // number in text form, and vol-drivepath is empty because this node has no attachment yet.
  EXPECT_EQ(backend_->Last("Attach").opts,
            (BackendOptions{{"vol-uuid", vol_->UUID},
                            {"vol-name", "data"},
                            {"vol-size", "1GB"},
                            {"vol-respool", "gold"},
                            {"vol-status", "3"},
                            {"vol-drivepath", ""},
                            {"tag", vol_->GetTag()}}));  // the LV carries its volume's tag
  EXPECT_FALSE(vol_->GetTag().empty());
  EXPECT_EQ(vol_->VolumeAttach.at("alpha").RawBlockDevice, "/dev/mapper/gold-x");
  EXPECT_EQ(vol_->VolumeMapID, "map-9");
  EXPECT_EQ(vol_->DrivePath, "/dev/mapper/gold-x");
  EXPECT_EQ(vol_->Status(), volume::kStateInUse);
  EXPECT_NE(log.Text().find("ready to attach volume team/data, opts:map["), std::string::npos);

  // map-9 is the id the backend gave at the attach, so what the attach recorded is what the detach
  // sends back.
  ASSERT_FALSE(inst_->DetachVolume(*vol_));
  EXPECT_EQ(backend_->Last("Detach").opts, (BackendOptions{{"map-id", "map-9"}}));
  EXPECT_NE(log.Text().find("Ready to detach volume team/data, opts:map[map-id:map-9]"), std::string::npos);
  EXPECT_EQ(vol_->VolumeAttach.count("alpha"), 1u);
  EXPECT_EQ(vol_->Status(), volume::kStateIdle);
  EXPECT_EQ(vol_->DrivePath, "");

  // the attached device of this node goes to the backend
  ASSERT_TRUE(inst_->AttachVolume(*vol_).ok());
  // DrivePath was emptied by the detach, so the path sent here comes from the attachment entry
  // that stayed in the record.
  EXPECT_EQ(backend_->Last("Attach").opts.at("vol-drivepath"), "/dev/mapper/gold-x");

  backend_->fail["Attach"] = core::Error::New("vg gold not exist");
  // Removes the entry of beta as well, so the empty map at the end shows that the failed attach
  // added nothing.
  vol_->VolumeAttach.clear();
  EXPECT_EQ(inst_->AttachVolume(*vol_).err().message(), "vg gold not exist");
  EXPECT_TRUE(vol_->VolumeAttach.empty());
}

// The attachment entry goes only once the backend deleted the storage.
TEST_F(BlockVolumeOps, RemoveDropsTheAttachmentOnlyAfterTheDelete) {
  vol_->VolumeAttach["alpha"] = volume::Attach{"/dev/a", "map-a", 0};
  vol_->VolumeAttach["beta"] = volume::Attach{"/dev/b", "map-b", 0};
  backend_->fail["Delete"] = core::Error::New("lv busy");
  // The delete fails, so both entries are kept and the removal can be repeated with the same node
  // name.
  EXPECT_EQ(inst_->RemoveVolume(*vol_).message(), "lv busy");
  EXPECT_EQ(vol_->VolumeAttach.size(), 2u);
  EXPECT_EQ(backend_->Last("Delete").opts.at("node-name"), "alpha");  // this node first

  backend_->fail.clear();
  // Each successful removal takes one entry out: first this node's, then beta's. The third finds
  // none left and sends no node-name.
  ASSERT_FALSE(inst_->RemoveVolume(*vol_));
  EXPECT_EQ(vol_->VolumeAttach.count("alpha"), 0u);
  EXPECT_EQ(vol_->VolumeAttach.count("beta"), 1u);
  ASSERT_FALSE(inst_->RemoveVolume(*vol_));
  EXPECT_EQ(backend_->Last("Delete").opts.at("node-name"), "beta");
  EXPECT_TRUE(vol_->VolumeAttach.empty());
  ASSERT_FALSE(inst_->RemoveVolume(*vol_));
  EXPECT_EQ(backend_->Last("Delete").opts.count("node-name"), 0u);

  // another backend gets no options and its attachments stay
  auto other = NewBlockVolume("other", "inst2");
  other->VolumeAttach["alpha"] = volume::Attach{"/dev/a", "map-a", 0};
  // Only the options sent to ls_driver name the pool, the volume and the node. For the other
  // backend the id alone identifies the storage.
  ASSERT_FALSE(other_inst_->RemoveVolume(*other));
  EXPECT_TRUE(other_->Last("Delete").opts.empty());
  EXPECT_EQ(other->VolumeAttach.size(), 1u);
}

TEST_F(BlockVolumeOps, VolumeCtrlOptions) {
  struct Case {
    std::string what;
    std::string backend;
    std::string action;
    std::string attached;  // this node's device, "" for none
    BackendOptions want;   // the options the backend gets, besides "size"
  };
  // device is the part of the path right below /dev: "mapper" for /dev/mapper/gold-x, "gold" for
  // /dev/gold/x. A path too short for that, /sdb, is passed whole. current-size goes to ls_driver
  // only, and update-tag gets neither of the two.
  const std::vector<Case> cases = {
      {"extend, mapper path",
       "ls_driver",
       "extend-volume",
       "/dev/mapper/gold-x",
       {{"action-type", "extend-volume"}, {"device", "mapper"}, {"current-size", "1GB"}}},
      {"extend, volume group path",
       "ls_driver",
       "extend-volume",
       "/dev/gold/x",
       {{"action-type", "extend-volume"}, {"device", "gold"}, {"current-size", "1GB"}}},
      {"extend, short path",
       "ls_driver",
       "extend-volume",
       "/sdb",
       {{"action-type", "extend-volume"}, {"device", "/sdb"}, {"current-size", "1GB"}}},
      {"extend, not attached",
       "ls_driver",
       "extend-volume",
       "",
       {{"action-type", "extend-volume"}, {"current-size", "1GB"}}},
      {"extend, other backend",
       "other",
       "extend-volume",
       "/dev/mapper/gold-x",
       {{"action-type", "extend-volume"}, {"device", "mapper"}}},
      {"update tag", "ls_driver", "update-tag", "/dev/mapper/gold-x", {{"action-type", "update-tag"}}},
  };
  for (const Case& c : cases) {
    auto& inst = c.backend == "ls_driver" ? inst_ : other_inst_;
    auto& backend = c.backend == "ls_driver" ? backend_ : other_;
    vol_ = NewBlockVolume(c.backend, inst->InstanceName());
    if (!c.attached.empty()) vol_->VolumeAttach["alpha"] = volume::Attach{c.attached, "map-a", 0};
    // Beta has an attachment in each case, so the row without one on this node also shows that
    // another node's path is not used for device.
    vol_->VolumeAttach["beta"] = volume::Attach{"/dev/mapper/beta-x", "map-b", 0};
    Options opts{{"size", "2GB"}};
    ASSERT_FALSE(inst->VolumeCtrl(*vol_, c.action, opts)) << c.what;
    BackendOptions want = c.want;
    // The size is the caller's own option. It must pass through next to the keys the driver adds.
    want["size"] = "2GB";
    EXPECT_EQ(backend->Last("BackendCtrl").opts, want) << c.what;
    EXPECT_EQ(backend->Last("BackendCtrl").id, "vol-id-1");
    EXPECT_EQ(opts, want) << c.what;  // the caller sees the keys
  }

  backend_->calls.clear();
  Options opts;
  // An unknown action is refused by the driver itself, before the backend is called.
  EXPECT_EQ(inst_->VolumeCtrl(*vol_, "shrink", opts).message(), "action type shrink not support");
  EXPECT_TRUE(backend_->calls.empty());
  // The backend decides whether an attached volume can grow, and its refusal reaches the caller
  // without a prefix.
  backend_->fail["BackendCtrl"] = core::Error::New("localstorage does not support extend after attach");
  EXPECT_EQ(inst_->VolumeCtrl(*vol_, "extend-volume", opts).message(),
            "localstorage does not support extend after attach");
}

}  // namespace
}  // namespace blockdev_test
