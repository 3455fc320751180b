#include "pkg/backends/localstorage/lvm_cmd.h"

#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_host.h"
#include "lvm_test_env.h"
#include "pkg/backends/localstorage/lvm_msg.h"
#include "pkg/backends/localstorage/lvm_query.h"
#include "util/env.h"
#include "util/exec.h"
#include "util/fs.h"

namespace localstorage {
namespace {

using Argv = std::vector<std::string>;
using quarntest::RunCapture;

// Adds nothing to LvmTest; it gives these tests their own suite name. The tests declared with
// plain TEST do without its LVM environment.
class LvmCmdTest : public LvmTest {};

// Device mapper joins group and volume with one hyphen, so a hyphen inside the volume name is
// doubled to keep the border visible: "a-b-c" becomes "a--b--c". The /dev/<vg>/<lv> path has a
// slash as border and keeps the name as it is.
TEST(LvmPaths, LogicalDeviceDoublesHyphensOfTheLvOnly) {
  EXPECT_EQ(LogicalDevice("vg1", "a-b-c"), "/dev/mapper/vg1-a--b--c");
  EXPECT_EQ(LogicalDevice("vg1", "abc"), "/dev/mapper/vg1-abc");
  EXPECT_EQ(LvPath("vg1", "a-b"), "/dev/vg1/a-b");
}

// The first run of digits is taken and the scan stops at the next other character, so "1020.00m"
// loses its fraction and gives 1020. Text without digits gives an empty string, not zero, which
// lets the size queries report an invalid size.
TEST(LvmPaths, FirstDigits) {
  EXPECT_EQ(FirstDigits("  1020.00m\n"), "1020");
  EXPECT_EQ(FirstDigits("m"), "");
  EXPECT_EQ(FirstDigits("x12y34"), "12");
}

// A line matches when its first part equals the device exactly and it has at least four parts.
// With two blanks after the device, "/dev/mapper/vg-lv  /mnt ext4" splits into device, empty, /mnt
// and ext4, which is four. A leading blank makes the first part empty, so that line fails.
TEST(LvmMounts, ChecklvMntPathSplitsAtSingleBlanks) {
  struct Case {
    const char* line;
    bool want;
  } cases[] = {
      {"/dev/mapper/vg-lv /mnt ext4 rw,relatime 0 0", true},
      {"/dev/mapper/vg-lv /mnt ext4", false},  // 3 parts
      {"/dev/mapper/vg-lv  /mnt ext4", true},  // runs of blanks give empty parts
      {"/dev/mapper/vg-lvx /mnt ext4 rw 0 0", false},
      {"/dev/mapper/vg /mnt ext4 rw 0 0", false},
      {" /dev/mapper/vg-lv /mnt ext4 rw", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ChecklvMntPath(c.line, "/dev/mapper/vg-lv"), c.want) << c.line;
}

// Read the result against the name: true means that no entry for the device was found, false that
// the device is mounted or that the table could not be read. Callers that branch on it must keep
// this sense.
TEST(LvmMounts, IsLvMountedReadsTheTable) {
  FakeHost host;
  util::ScopedEnv scope(&host);
  auto write = [&](const std::string& text) { host.SetMountTable(text); };
  const std::string dev = "/dev/mapper/vg1-lv1";
  write("proc /proc proc rw 0 0\n/dev/mapper/vg1-lv1 /mnt/a ext4 rw 0 0\n");
  EXPECT_FALSE(IsLvMounted(dev));
  write("proc /proc proc rw 0 0\n");
  EXPECT_TRUE(IsLvMounted(dev));
  // An entry is counted only when a line break ends it, so the same mount line that gave false
  // above now gives true.
  write("proc /proc proc rw 0 0\n/dev/mapper/vg1-lv1 /mnt/a ext4 rw 0 0");  // last line without a break
  EXPECT_TRUE(IsLvMounted(dev));
  // An overlong line must not hide the entry that follows it.
  write(std::string(5000, 'x') + " a b c\n/dev/mapper/vg1-lv1 /mnt/a ext4 rw 0 0\n");  // long line first
  EXPECT_FALSE(IsLvMounted(dev));
  // An unreadable table gives the same answer as a mounted device. ExtendLogicalVolume then leaves
  // the file system untouched instead of checking one that may be in use.
  host.FailMountTable("open /proc/mounts: no such file or directory");
  EXPECT_FALSE(IsLvMounted(dev));
}

// PvCreate, PvscanCache and LVMvgReduce take several devices in one text and split it at blanks;
// the double blank before d3 must not produce an empty argument. LVMvgExtend does not split, so d2
// and d3 are added by two calls.
TEST_F(LvmCmdTest, PvAndVgWrappersRunTheirExactCommandLines) {
  std::string d1 = lvm_->MakeLoopDevice(200), d2 = lvm_->MakeLoopDevice(200), d3 = lvm_->MakeLoopDevice(200);
  std::string vg = lvm_->VgName("pv");
  ASSERT_FALSE(PvCreate(d1 + " " + d2 + "  " + d3));
  ASSERT_FALSE(PvscanCache(d1 + " " + d2));
  ASSERT_FALSE(LVMvgCreate(vg, d1, ""));
  ASSERT_FALSE(LVMvgExtend(vg, d2));
  ASSERT_FALSE(LVMvgExtend(vg, d3));
  auto total = GetVgTotalSize(vg);
  ASSERT_TRUE(total.ok()) << total.err().message();
  // Each 200 MiB device contributes 180, and three give 540. The rest of a device goes to the 16
  // MiB metadata area, alignment and rounding down to whole extents.
  EXPECT_EQ(*total, "540");
  auto free = GetVgFreeSize(vg);
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(*free, "540");
  auto both = GetVgTotalAndFreeSize(vg);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->total, 540);
  EXPECT_EQ(both->free, 540);
  // The devices must leave the group before pvremove can wipe them; d1 stays until the group
  // itself is removed, since a group cannot lose its last device through vgreduce.
  ASSERT_FALSE(LVMvgReduce(vg, d2 + " " + d3));
  ASSERT_FALSE(LVMvgRemove(vg));
  ASSERT_FALSE(PvRemove({d1, d2, d3}));
  if (Real()) return;
  std::vector<Argv> want = {
      {"pvcreate", "-y", "--metadatasize", "16m", d1, d2, d3},
      {"pvscan", "--cache", d1, d2},
      {"vgcreate", "-y", vg, d1},
      {"vgextend", vg, d2},
      {"vgextend", vg, d3},
      {"vgs", vg, "--o", "vg_size", "--noheading", "--units", "m"},
      {"vgs", vg, "--o", "vg_free", "--noheading", "--units", "m"},
      {"vgs", vg, "-o", "vg_size,vg_free", "--noheading", "--units", "m"},
      {"vgreduce", vg, d2, d3},
      {"vgremove", vg},
      {"pvremove", d1, d2, d3},
  };
  EXPECT_EQ(lvm_->Calls(), want);
}

// Two 100 MiB devices give 2 x 80 = 160. Naming d2 twice in one call takes away 80 once and is no
// error, while naming it again in a later call is one.
TEST_F(LvmCmdTest, VgReduceWithADeviceNamedTwiceRemovesItOnce) {
  std::string d1 = lvm_->MakeLoopDevice(100), d2 = lvm_->MakeLoopDevice(100);
  std::string vg = lvm_->VgName("dup");
  ASSERT_FALSE(PvCreate(d1 + " " + d2));
  ASSERT_FALSE(LVMvgCreate(vg, d1, ""));
  ASSERT_FALSE(LVMvgExtend(vg, d2));
  ASSERT_EQ(GetVgTotalAndFreeSize(vg)->total, 160);
  core::Error err = LVMvgReduce(vg, d2 + " " + d2);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(GetVgTotalAndFreeSize(vg)->total, 80);
  // Once out of the VG, the device is no longer found there.
  err = LVMvgReduce(vg, d2);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.contains("Failed to find physical volume \"" + d2 + "\".")) << err.message();
  ASSERT_FALSE(LVMvgRemove(vg));
  ASSERT_FALSE(PvRemove({d1, d2}));
}

// The text "d1 d2" reaches vgextend as a single argument, so LVM searches for one device with a
// blank in its name and fails with status 5. A caller with several devices has to call once per
// device.
TEST_F(LvmCmdTest, VgCreateWithTagAndExtendPassesTheDeviceTextAsOneArgument) {
  std::string d1 = lvm_->MakeLoopDevice(100), d2 = lvm_->MakeLoopDevice(100);
  std::string vg = lvm_->VgName("tag");
  ASSERT_FALSE(LVMvgCreate(vg, d1, "QUARN.abc+/="));
  core::Error err = LVMvgExtend(vg, d1 + " " + d2);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("extend vg " + vg + " err: Failed to execute: vgextend [" + vg + " " + d1 +
                                        " " + d2 + "], error exit status 5, output:   No device found for " + d1 + " " +
                                        d2 + ".\n"))
      << err.message();
  // The wrapper appends the command's output after "detail info: ", and that output is empty when
  // the command fails, because the error already holds the text.
  EXPECT_TRUE(err.message().ends_with(", detail info: ")) << err.message();
  ASSERT_FALSE(LVMvgRemove(vg));
  if (Real()) return;
  EXPECT_EQ(lvm_->Calls("vgcreate"), (std::vector<Argv>{{"vgcreate", "-y", vg, d1, "--addtag", "QUARN.abc+/="}}));
  // The error text joins arguments with blanks, so it would look the same for two arguments. The
  // call log is what shows that there was one.
  EXPECT_EQ(lvm_->Calls("vgextend"), (std::vector<Argv>{{"vgextend", vg, d1 + " " + d2}}));
}

// The wrappers run while the table is being filled, from top to bottom, and the loop afterwards
// just reads the stored errors. Each row pairs the wrapper's own prefix with a part of LVM's
// message, so both must survive in the text. PvCreate adds no prefix of its own.
TEST_F(LvmCmdTest, WrapperErrorTexts) {
  std::string vg = MakeVg("err");
  std::string missing = lvm_->VgName("none");
  struct Case {
    const char* name;
    core::Error err;
    std::string prefix;
    std::string part;
  } cases[] = {
      {"vgcreate existing", LVMvgCreate(vg, lvm_->MakeLoopDevice(100), ""),
       "create vg " + vg + " err: Failed to execute: vgcreate", "A volume group called " + vg + " already exists."},
      {"vgremove missing", LVMvgRemove(missing), "remove vg " + missing + " err: Failed to execute: vgremove",
       "Volume group \"" + missing + "\" not found"},
      {"vgreduce missing", LVMvgReduce(missing, "/dev/loop0"), "reduce vg " + missing + " err: ", "not found"},
      {"vgs total missing", GetVgTotalSize(missing).err(), "get vg " + missing + " total size err: ", "not found"},
      {"vgs free missing", GetVgFreeSize(missing).err(), "get vg " + missing + " free size err: ", "not found"},
      {"vgs both missing", GetVgTotalAndFreeSize(missing).err(),
       "get free and total size of vg " + missing + " err:Failed", "not found"},
      {"pvcreate no device", PvCreate("/dev/quarn-no-such-disk"),
       "Failed to execute: pvcreate [-y --metadatasize 16m /dev/quarn-no-such-disk]",
       "No device found for /dev/quarn-no-such-disk."},
      {"pvremove not a pv", PvRemove({lvm_->MakeLoopDevice(100)}), "remove pv err: Failed to execute: pvremove",
       "No PV found on device"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_TRUE(c.err.message().starts_with(c.prefix)) << c.name << ": " << c.err.message();
    EXPECT_TRUE(c.err.contains(c.part)) << c.name << ": " << c.err.message();
  }
}

TEST_F(LvmCmdTest, SizeWordsWithoutDigitsAndWrongWordCountsFail) {
  if (Real()) GTEST_SKIP() << "needs the stand-in's fault switches";
  std::string vg = MakeVg("sz");
  // A vgs first on PATH that prints fixed text.
  std::string bin = lvm_->dir() + "/fixed";
  std::filesystem::create_directories(bin);
  // The script is rewritten for each case. The doubled backslash in the callers leaves a backslash
  // and an n in the file, which the shell's printf turns into the line break that a real vgs
  // prints. Without the owner's execute right the script could not be run from PATH.
  auto fixed = [&](const std::string& text) {
    std::ofstream f(bin + "/vgs", std::ios::trunc);
    f << "#!/bin/sh\nprintf '" << text << "'\n";
    f.close();
    std::filesystem::permissions(bin + "/vgs", std::filesystem::perms::owner_all);
  };
  std::string old_path = getenv("PATH");
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  fixed("  1020.00m 1000.00m\\n");
  auto both = GetVgTotalAndFreeSize(vg);
  ASSERT_TRUE(both.ok()) << both.err().message();
  EXPECT_EQ(both->total, 1020);
  EXPECT_EQ(both->free, 1000);
  // Exactly two words are accepted: a third makes the answer invalid even though the first two are
  // good sizes. The raw output, line break included, is quoted in the error.
  fixed("  1020.00m 1000.00m 3\\n");
  EXPECT_EQ(GetVgTotalAndFreeSize(vg).err().message(),
            "get free and total size of vg " + vg + ", detail:invalid field(  1020.00m 1000.00m 3\n)");
  fixed("  m m\\n");
  // The word count is right here, but neither word holds a digit, so the same error results
  // instead of a size of zero.
  EXPECT_EQ(GetVgTotalAndFreeSize(vg).err().message(),
            "get free and total size of vg " + vg + ", detail:invalid field(  m m\n)");
  fixed("  1020.00m\\n");
  EXPECT_EQ(*GetVgTotalSize(vg), "1020");
  fixed("  m\\n");
  EXPECT_EQ(GetVgTotalSize(vg).err().message(), "get vg " + vg + " total size err: invalid size(  m\n)");
  setenv("PATH", old_path.c_str(), 1);
}

TEST_F(LvmCmdTest, LvCreateAndRemoveCommandLines) {
  // Two devices are needed because the second volume is created with two stripes, and LVM places
  // each stripe on a different device.
  std::string vg = MakeVg("lv", 2, 200);
  // A stripe count of 0 and an empty tag leave out their options altogether. The size is lowered
  // on the way, so "64MB" is passed as "64mb".
  auto out = LVMlvCreate(vg, "lv-a", "64MB", 0, "");
  ASSERT_TRUE(out.ok()) << out.err().message();
  EXPECT_NE(out->find("Logical volume \"lv-a\" created."), std::string::npos) << *out;
  EXPECT_TRUE(std::filesystem::is_block_file(LogicalDevice(vg, "lv-a")));
  EXPECT_TRUE(std::filesystem::is_block_file(LvPath(vg, "lv-a")));
  out = LVMlvCreate(vg, "lv2", "64m", 2, "T");
  ASSERT_TRUE(out.ok()) << out.err().message();
  // An existing LV: the decisive text is in the error, the output is empty.
  out = LVMlvCreate(vg, "lv2", "64m", 0, "");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.err().contains(kLvAlreadyExists)) << out.err().message();
  // The kind lets a caller tell an existing volume from other failures without searching the text.
  EXPECT_TRUE(out.err().Is(core::ErrorKind::kExists));
  EXPECT_EQ(*out, "");
  auto rm = LVMlvRemove(vg, "lv-a");
  ASSERT_TRUE(rm.ok()) << rm.err().message();
  EXPECT_FALSE(std::filesystem::exists(LogicalDevice(vg, "lv-a")));
  rm = LVMlvRemove(vg, "lv-a");
  ASSERT_FALSE(rm.ok());
  EXPECT_TRUE(rm.err().contains(kLvNotFound)) << rm.err().message();
  // Removing a missing volume fails too, but must not be taken for a busy one.
  EXPECT_FALSE(IsFilesystemInUse(rm.err()));
  ASSERT_TRUE(LVMlvRemove(vg, "lv2").ok());
  if (Real()) return;
  // Failed commands are logged like successful ones, hence the third lvcreate and the second
  // lvremove of lv-a.
  std::vector<Argv> want = {
      {"lvcreate", "-L", "64mb", vg, "-n", "lv-a", "--wipesignatures", "n"},
      {"lvcreate", "-L", "64m", vg, "-n", "lv2", "--addtag", "T", "--wipesignatures", "n", "-i", "2"},
      {"lvcreate", "-L", "64m", vg, "-n", "lv2", "--wipesignatures", "n"},
      {"lvremove", "--force", "/dev/" + vg + "/lv-a"},
      {"lvremove", "--force", "/dev/" + vg + "/lv-a"},
      {"lvremove", "--force", "/dev/" + vg + "/lv2"},
  };
  EXPECT_EQ(lvm_->Calls(), want);
}

TEST_F(LvmCmdTest, LvCreateUpperCaseSizeIsLowered) {
  if (Real()) GTEST_SKIP() << "checks the stand-in's call log";
  std::string vg = MakeVg("gb", 1, 100);
  // The fault keeps the outcome fixed, as only the argument matters here. Its numbers fit 4 MiB
  // extents: the 100 MiB device leaves 80 MiB, which is 20 extents, and 10 GiB needs 2560.
  lvm_->AddFault("lvcreate", 1, "fail",
                 "  Volume group \"" + vg + "\" has insufficient free space (20 extents): 2560 required.\n");
  auto out = LVMlvCreate(vg, "big", "10GB", 0, "");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(lvm_->Calls("lvcreate"),
            (std::vector<Argv>{{"lvcreate", "-L", "10gb", vg, "-n", "big", "--wipesignatures", "n"}}));
}

TEST_F(LvmCmdTest, RemovingAMountedLvFailsWithFilesystemInUse) {
  std::string vg = MakeVg("busy");
  ASSERT_TRUE(LVMlvCreate(vg, "lv1", "32m", 0, "").ok());
  std::string dev = LogicalDevice(vg, "lv1");
  ASSERT_EQ(RunCapture({"mkfs.ext4", "-q", "-F", dev}).first, 0);
  std::string mnt = lvm_->dir() + "/mnt-busy";
  std::filesystem::create_directories(mnt);
  ASSERT_EQ(RunCapture({"mount", dev, mnt}).first, 0);
  EXPECT_FALSE(IsLvMounted(dev));
  auto rm = LVMlvRemove(vg, "lv1");
  // The unmount comes before the assertions, because a failed one would leave the test with the
  // volume still mounted and its group impossible to clean up.
  RunCapture({"umount", mnt});
  ASSERT_FALSE(rm.ok());
  EXPECT_TRUE(rm.err().contains(kFilesystemInUse)) << rm.err().message();
  EXPECT_TRUE(IsFilesystemInUse(rm.err()));
  // After the unmount the table has no entry for the device, so the answer turns to true and the
  // removal below succeeds.
  EXPECT_TRUE(IsLvMounted(dev));
  EXPECT_TRUE(LVMlvRemove(vg, "lv1").ok());
}

// An empty old tag gives a plain --addtag. Otherwise --deltag and --addtag go into one vgchange,
// so the group is not left without its tag if a second command were to fail.
TEST_F(LvmCmdTest, VgChangeTagSwapsTheTagInOneCommand) {
  std::string vg = MakeVg("vgtag");
  auto tags = [&] {
    auto [rc, out] = RunCapture({"vgs", vg, "-o", "vg_tags", "--noheadings"});
    EXPECT_EQ(rc, 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // If nothing is left after the trim there is no first non-blank, and substr would throw on
    // npos. Starting at the size gives an empty string instead.
    return out.substr(out.find_first_not_of(' ') == std::string::npos ? out.size() : out.find_first_not_of(' '));
  };
  ASSERT_FALSE(LVMvgChangeTag(vg, "", "QUARN.a.false.true.1."));
  EXPECT_EQ(tags(), "QUARN.a.false.true.1.");
  ASSERT_FALSE(LVMvgChangeTag(vg, "QUARN.a.false.true.1.", "QUARN.a.false.true.1./dev/x:u1"));
  EXPECT_EQ(tags(), "QUARN.a.false.true.1./dev/x:u1");
  // A missing group fails with LVM's error.
  std::string missing = lvm_->VgName("gonetag");
  core::Error err = LVMvgChangeTag(missing, "a", "b");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.contains("Volume group \"" + missing + "\" not found")) << err.message();
  if (Real()) return;
  std::vector<Argv> want = {
      {"vgchange", vg, "--addtag", "QUARN.a.false.true.1."},
      {"vgchange", vg, "--deltag", "QUARN.a.false.true.1.", "--addtag", "QUARN.a.false.true.1./dev/x:u1"},
      {"vgchange", missing, "--deltag", "a", "--addtag", "b"},
  };
  EXPECT_EQ(lvm_->Calls("vgchange"), want);
}

// The wrapper returns lvs's two numbers as text. They are compared with the device number that
// stat reads through the /dev/mapper name, so the volume has to be active.
TEST_F(LvmCmdTest, LvKernelMajorMinorOfAnActiveLv) {
  std::string vg = MakeVg("mm");
  ASSERT_TRUE(LVMlvCreate(vg, "lv1", "8m", 0, "").ok());
  auto out = LvKernelMajorMinor(LogicalDevice(vg, "lv1"));
  ASSERT_TRUE(out.ok()) << out.err().message();
  struct stat st;
  ASSERT_EQ(stat(LogicalDevice(vg, "lv1").c_str(), &st), 0);
  std::istringstream words(*out);
  unsigned major = 0, minor = 0;
  words >> major >> minor;
  EXPECT_EQ(major, ::major(st.st_rdev)) << *out;
  EXPECT_EQ(minor, ::minor(st.st_rdev)) << *out;
  EXPECT_FALSE(LvKernelMajorMinor(LogicalDevice(vg, "nolv")).ok());
  ASSERT_TRUE(LVMlvRemove(vg, "lv1").ok());
  if (Real()) return;
  EXPECT_EQ(lvm_->Calls("lvs").front(),
            (Argv{"lvs", "-o", "lv_kernel_major,lv_kernel_minor", "--noheading", LogicalDevice(vg, "lv1")}));
}

TEST_F(LvmCmdTest, Tags) {
  std::string vg = MakeVg("tags");
  ASSERT_TRUE(LVMlvCreate(vg, "lv1", "8m", 0, "").ok());
  // No tags: no lvchange.
  ASSERT_FALSE(LvRemoveTags(vg, "lv1"));
  // Adding keeps the tags already there; the query then returns them joined by a comma.
  ASSERT_FALSE(LvAddTag(vg, "lv1", "t1"));
  ASSERT_FALSE(LvAddTag(vg, "lv1", "t2"));
  auto tags = LvmQueryLvTag();
  EXPECT_EQ(tags["lv1"], "t1,t2");
  ASSERT_FALSE(LvRemoveTags(vg, "lv1"));
  // A volume without tags has no entry in the map, so callers cannot tell it from one that does
  // not exist.
  EXPECT_EQ(LvmQueryLvTag().count("lv1"), 0u);
  // A missing LV: nothing to remove, adding is no error.
  EXPECT_FALSE(LvRemoveTags(vg, "nolv"));
  EXPECT_FALSE(LvAddTag(vg, "nolv", "t1"));
  // A missing VG is an error, and queues a metadata sync.
  auto m = std::make_shared<LVMMsgManager>();
  // Installed after the calls above, so the queue holds just what the two calls on the missing
  // group leave.
  SetLVMMsgManager(m);
  std::string missing = lvm_->VgName("gone");
  core::Error err = LvAddTag(missing, "lv1", "t1");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().ends_with(", add tag detail: ")) << err.message();
  err = LvRemoveTags(missing, "lv1");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().ends_with(", list tag detail: ")) << err.message();
  // Two calls failed, yet one message is queued: a sync that is already waiting is not queued
  // again.
  EXPECT_EQ(m->QueuedMsgs().size(), 1u);
  if (Real()) return;
  auto p = "/dev/" + vg + "/lv1";
  // LvRemoveTags lists the tags first and then drops them in a single lvchange with one --deltag
  // per tag. Where the list is empty or the listing fails, no lvchange follows.
  std::vector<Argv> want = {
      {"lvcreate", "-L", "8m", vg, "-n", "lv1", "--wipesignatures", "n"},
      {"lvs", "-o", "lv_tags", "--noheading", p},
      {"lvchange", p, "--addtag", "t1"},
      {"lvchange", p, "--addtag", "t2"},
      {"lvs", "-o", "lv_name,lv_tags", "--noheading"},
      {"lvs", "-o", "lv_tags", "--noheading", p},
      {"lvchange", p, "--deltag", "t1", "--deltag", "t2"},
      {"lvs", "-o", "lv_name,lv_tags", "--noheading"},
      {"lvs", "-o", "lv_tags", "--noheading", "/dev/" + vg + "/nolv"},
      {"lvchange", "/dev/" + vg + "/nolv", "--addtag", "t1"},
      {"lvchange", "/dev/" + missing + "/lv1", "--addtag", "t1"},
      {"lvs", "-o", "lv_tags", "--noheading", "/dev/" + missing + "/lv1"},
  };
  EXPECT_EQ(lvm_->Calls(), want);
}

TEST_F(LvmCmdTest, DeltagFailureIsReported) {
  if (Real()) GTEST_SKIP() << "needs the stand-in's fault switches";
  std::string vg = MakeVg("deltag");
  // The volume needs a tag from the start, since LvRemoveTags runs no lvchange for an untagged one
  // and the fault would not be reached.
  ASSERT_TRUE(LVMlvCreate(vg, "lv1", "8m", 0, "a").ok());
  lvm_->AddFault("lvchange", 1, "fail", "  No metadata areas to write to\n");
  auto m = std::make_shared<LVMMsgManager>();
  SetLVMMsgManager(m);
  core::Error err = LvRemoveTags(vg, "lv1");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().ends_with("No metadata areas to write to\n, del tag detail: ")) << err.message();
  // "No metadata areas to write to" counts as a sign of stale metadata, so the failure also queues
  // a sync.
  EXPECT_EQ(m->QueuedMsgs().size(), 1u);
}

// Mounts dev at a new directory under the fixture and unmounts it again.
void MountOnce(const std::string& dev, const std::string& dir) {
  // A failed assertion here leaves only this helper; the calling test carries on.
  std::filesystem::create_directories(dir);
  ASSERT_EQ(RunCapture({"mount", dev, dir}).first, 0);
  { std::ofstream(dir + "/data") << "kept"; }
  ASSERT_EQ(RunCapture({"umount", dir}).first, 0);
}

// Reads the block count from the superblock that dumpe2fs prints. The 12 skips "Block count:", and
// stoll skips the blanks after it. "Reserved block count:" does not match because of its small b.
// The result is -1 if the command fails or the line is absent.
int64_t BlockCount(const std::string& dev) {
  auto [rc, out] = RunCapture({"dumpe2fs", "-h", dev});
  auto p = out.find("Block count:");
  if (rc != 0 || p == std::string::npos) return -1;
  return std::stoll(out.substr(p + 12));
}

TEST_F(LvmCmdTest, ExtendChecksAndGrowsTheFileSystemOfAnUnmountedLv) {
  std::string vg = MakeVg("ext");
  ASSERT_TRUE(LVMlvCreate(vg, "lvext", "32m", 0, "").ok());
  std::string path = LvPath(vg, "lvext");
  ASSERT_EQ(RunCapture({"mkfs.ext4", "-q", "-F", path}).first, 0);
  // A file system last checked long ago and mounted since, as on a node that has
  // run for a while: resize2fs alone refuses it ("Please run 'e2fsck -f' first").
  ASSERT_EQ(RunCapture({"tune2fs", "-T", "20000101", path}).first, 0);
  MountOnce(path, lvm_->dir() + "/mnt-ext");
  // Proves the starting point: if plain resize2fs worked here, the test would not show that the
  // extend runs a check first.
  ASSERT_NE(RunCapture({"resize2fs", path}).first, 0);
  int64_t before = BlockCount(path);
  lvm_->ClearCalls();
  auto out = ExtendLogicalVolume("lvext", vg, "64");
  ASSERT_TRUE(out.ok()) << out.err().message();
  // The volume went from 32 to 64 MiB with the block size unchanged, so the count doubles; 96 MiB
  // later gives three times the first count. The size argument is the new total in MiB, not the
  // growth.
  EXPECT_EQ(BlockCount(path), before * 2);
  // A second mount and extend works the same way: every retry would otherwise stop at resize2fs.
  ASSERT_EQ(RunCapture({"tune2fs", "-T", "20000101", path}).first, 0);
  MountOnce(path, lvm_->dir() + "/mnt-ext");
  ASSERT_NE(RunCapture({"resize2fs", path}).first, 0);
  out = ExtendLogicalVolume("lvext", vg, "96");
  ASSERT_TRUE(out.ok()) << out.err().message();
  EXPECT_EQ(BlockCount(path), before * 3);
  auto lvs = QueryLogicalVolumes();
  ASSERT_TRUE(lvs.ok());
  EXPECT_EQ(lvs->at("lvext").Size, "96MB");
  // The same size again is LVM's refusal, passed on unchanged.
  out = ExtendLogicalVolume("lvext", vg, "96");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.err().contains("matches existing size")) << out.err().message();
  if (Real()) return;
  std::vector<Argv> want = {{"lvextend", "-L", "64m", path}, {"vgscan"}, {"lvscan"},
                            {"lvextend", "-L", "96m", path}, {"vgscan"}, {"lvscan"}};
  auto calls = lvm_->Calls();
  // The refused third lvextend adds to the log as well, so just the first six calls are compared.
  // The min keeps a shorter log from being padded with empty entries.
  calls.resize(std::min<size_t>(calls.size(), 6));
  EXPECT_EQ(calls, want);
}

// The extend succeeds and the volume grows, but the block count stays, because growing a mounted
// file system is left to a later step. Callers must not take success as proof that the file system
// has grown.
TEST_F(LvmCmdTest, ExtendLeavesAMountedFileSystemAlone) {
  std::string vg = MakeVg("extm");
  ASSERT_TRUE(LVMlvCreate(vg, "lv1", "32m", 0, "").ok());
  std::string path = LvPath(vg, "lv1");
  ASSERT_EQ(RunCapture({"mkfs.ext4", "-q", "-F", path}).first, 0);
  int64_t before = BlockCount(path);
  std::string mnt = lvm_->dir() + "/mnt-extm";
  std::filesystem::create_directories(mnt);
  ASSERT_EQ(RunCapture({"mount", LogicalDevice(vg, "lv1"), mnt}).first, 0);
  auto out = ExtendLogicalVolume("lv1", vg, "64");
  RunCapture({"umount", mnt});
  ASSERT_TRUE(out.ok()) << out.err().message();
  EXPECT_EQ(BlockCount(path), before);
  // Without a readable mount table nothing is grown either.
  {
    // Only the mount table fails in this scope; lvextend still works. Not knowing whether the
    // volume is mounted is treated like a mount, so the count stays although the volume is
    // unmounted by now.
    FakeHost host(true);
    host.FailMountTable("open /proc/mounts: no such file or directory");
    util::ScopedEnv scope(&host);
    out = ExtendLogicalVolume("lv1", vg, "96");
  }
  ASSERT_TRUE(out.ok()) << out.err().message();
  EXPECT_EQ(BlockCount(path), before);
}

// Whether this process holds the capability (from /proc/self/status).
bool HasCapability(int cap) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // CapEff is a hexadecimal mask with one bit per capability. The shift brings the wanted bit to
    // the lowest place: for capability 24, a mask of 1000000 gives 1.
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> cap) & 1;
  }
  return false;
}

// statvfs counts f_blocks in units of f_frsize, so the product is in bytes. The cast makes the
// multiplication 64 bits wide. A failed call gives 0.
uint64_t FsBytes(const std::string& dir) {
  struct statvfs st {};
  if (statvfs(dir.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
}

TEST_F(LvmCmdTest, MountedLvGrowsOnlineAfterTheExtend) {
  std::string vg = MakeVg("grow");
  ASSERT_TRUE(LVMlvCreate(vg, "lvgrow", "32m", 0, "").ok());
  std::string dev = LogicalDevice(vg, "lvgrow");
  ASSERT_FALSE(util::MkExt4fs(dev, {}));
  SettleDevices();
  auto fs = util::GetFsOfDevice(dev);
  ASSERT_TRUE(fs.ok()) << fs.err().message();
  EXPECT_EQ(*fs, "ext4");
  std::string mnt = lvm_->dir() + "/mnt-grow";
  std::filesystem::create_directories(mnt);
  ASSERT_FALSE(util::MountExt4fs(dev, mnt, {{"mountmode", "rw"}}));
  { std::ofstream(mnt + "/data") << "kept"; }
  uint64_t before = FsBytes(mnt);
  // From here to the unmount, results are collected without assertions, so that a failure cannot
  // leave the volume mounted.
  auto out = ExtendLogicalVolume("lvgrow", vg, "96");
  uint64_t after_extend = FsBytes(mnt);
  // Growing the mounted file system while it stays in use, as a mount of the volume does.
  // The kernel allows that only with CAP_SYS_RESOURCE, which some sandboxes withhold.
  bool can_grow = HasCapability(CAP_SYS_RESOURCE);
  // Without the capability an empty error takes the place of the result, which passes the
  // assertion below and lets the remaining checks run.
  core::Error grow = can_grow ? util::Resize2fs(dev) : core::Error();
  uint64_t after_grow = FsBytes(mnt);
  std::string data;
  std::getline(std::ifstream(mnt + "/data"), data);
  auto um = util::Umount(mnt);
  ASSERT_TRUE(out.ok()) << out.err().message();
  ASSERT_FALSE(grow) << grow.message();
  ASSERT_TRUE(um.ok()) << um.err().message();
  EXPECT_EQ(after_extend, before);  // the extend leaves a mounted file system alone
  EXPECT_EQ(data, "kept");
  EXPECT_TRUE(IsLvMounted(dev));
  EXPECT_TRUE(LVMlvRemove(vg, "lvgrow").ok());
  // The skip comes last, so a sandbox without the capability still checks the extend, the kept
  // data and the removal.
  if (!can_grow) GTEST_SKIP() << "online growth needs CAP_SYS_RESOURCE (the real-LVM2 lane has it)";
  // The volume tripled from 32 to 96 MiB. The bound is 2.5 times, as file system metadata takes a
  // share that need not grow in step.
  EXPECT_GT(after_grow, before * 5 / 2);
}

TEST_F(LvmCmdTest, ExtendScanFailuresAreOnlyLogged) {
  if (Real()) GTEST_SKIP() << "needs the stand-in's fault switches";
  std::string vg = MakeVg("exts");
  ASSERT_TRUE(LVMlvCreate(vg, "lv1", "32m", 0, "").ok());
  ASSERT_EQ(RunCapture({"mkfs.ext4", "-q", "-F", LvPath(vg, "lv1")}).first, 0);
  // Both scans run after lvextend has done its work, so their failure does not undo or hide the
  // successful extend.
  lvm_->AddFault("vgscan", 1, "fail", "  boom\n");
  lvm_->AddFault("lvscan", 1, "fail", "  boom\n");
  auto out = ExtendLogicalVolume("lv1", vg, "64");
  ASSERT_TRUE(out.ok()) << out.err().message();
  // A failing lvextend ends the call before anything else runs.
  lvm_->ClearCalls();
  // A count of 0 makes the fault apply to each lvextend, where 1 picks the first.
  lvm_->AddFault("lvextend", 0, "fail", "  Insufficient free space: 100 extents needed, but only 1 available\n");
  out = ExtendLogicalVolume("lv1", vg, "512");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.err().contains("Insufficient free space")) << out.err().message();
  EXPECT_EQ(lvm_->Calls().size(), 1u);
}

// No file system was made, so e2fsck fails and its error is returned. By then lvextend has run:
// the volume is larger in spite of the error, and a retry with the same size would meet LVM's
// refusal.
TEST_F(LvmCmdTest, ExtendWithoutFileSystemReportsTheCheck) {
  std::string vg = MakeVg("extn");
  ASSERT_TRUE(LVMlvCreate(vg, "lv1", "32m", 0, "").ok());
  auto out = ExtendLogicalVolume("lv1", vg, "64");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.err().message().starts_with("Failed to execute: e2fsck [-f -p " + LvPath(vg, "lv1") + "]"))
      << out.err().message();
}

// Four different wrappers fail on the same missing group, and all ask for the same sync. The queue
// keeps one message, so a burst of failures does not cause a burst of syncs.
TEST_F(LvmCmdTest, StaleMetadataErrorsQueueOneSync) {
  auto m = std::make_shared<LVMMsgManager>();
  SetLVMMsgManager(m);
  std::string missing = lvm_->VgName("stale");
  EXPECT_FALSE(GetVgTotalSize(missing).ok());
  EXPECT_FALSE(GetVgFreeSize(missing).ok());
  EXPECT_FALSE(LVMlvCreate(missing, "lv1", "8m", 0, "").ok());
  EXPECT_FALSE(LVMlvRemove(missing, "lv1").ok());
  auto q = m->QueuedMsgs();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].MsgType, "lvmmetadata");
}

// Lack of space says nothing about stale metadata and queues no sync. The missing metadata areas
// do, and the second identical failure adds no further message.
TEST_F(LvmCmdTest, NoMetadataAreasQueuesOneSyncAndOtherErrorsNone) {
  if (Real()) GTEST_SKIP() << "needs the stand-in's fault switches";
  std::string vg = MakeVg("nomda");
  auto m = std::make_shared<LVMMsgManager>();
  SetLVMMsgManager(m);
  lvm_->AddFault("vgs", 0, "fail", "  Volume group \"" + vg + "\" has insufficient free space\n");
  EXPECT_FALSE(GetVgTotalAndFreeSize(vg).ok());
  EXPECT_TRUE(m->QueuedMsgs().empty());
  lvm_->ClearFaults();
  lvm_->AddFault("lvcreate", 0, "fail", "  No metadata areas to write to\n");
  EXPECT_FALSE(LVMlvCreate(vg, "lv1", "8m", 0, "").ok());
  EXPECT_FALSE(LVMlvCreate(vg, "lv1", "8m", 0, "").ok());
  EXPECT_EQ(m->QueuedMsgs().size(), 1u);
}

TEST_F(LvmCmdTest, HangingCommandIsKilledByTheTimeOut) {
  if (Real()) GTEST_SKIP() << "needs the stand-in's fault switches";
  // The fault makes vgs block until it is killed, so the one-second limit passed to Execute is
  // what ends the call.
  lvm_->AddFault("vgs", 1, "hang", "");
  // The wrappers use the fixed 600-second time-out; the stand-in's hang is checked with a short one.
  auto out = util::Execute("vgs", {"x"}, 1);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.err().contains("signal: killed")) << out.err().message();
}

TEST_F(LvmCmdTest, SucceedThenFailIsAFailure) {
  if (Real()) GTEST_SKIP() << "needs the stand-in's fault switches";
  std::string vg = MakeVg("sf");
  // The command does its work and then exits with 5. Callers therefore cannot take a failed create
  // to mean that no volume is there, and have to look or clean up.
  lvm_->AddFault("lvcreate", 1, "succeed_fail", "  late failure\n", 5);
  auto out = LVMlvCreate(vg, "lv1", "8m", 0, "");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.err().contains("late failure"));
  // The LV exists nevertheless.
  auto exists = LogicalVolumeExist(LvPath(vg, "lv1"));
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
}

}  // namespace
}  // namespace localstorage

namespace localstorage {
namespace {

TEST_F(LvmCmdTest, FaultSwitchFromTheEnvironment) {
  if (Real()) GTEST_SKIP() << "needs the stand-in's fault switches";
  // The variable takes a JSON list with the same fields as AddFault. In the raw string the \n
  // stays two characters, which the JSON reader turns into a line break.
  setenv("QUARN_LVM_FAULTS", R"([{"cmd":"vgremove","nth":0,"action":"fail","stderr":"  env fault\n","exit":7}])", 1);
  core::Error err = LVMvgRemove("anyvg");
  // Removed before the assertions so that a failure here cannot carry the fault into later tests.
  unsetenv("QUARN_LVM_FAULTS");
  ASSERT_TRUE(err);
  // The group does not exist, yet the message shows status 7 and the fault's text: the fault
  // replaces the command's own lookup.
  EXPECT_EQ(err.message(),
            "remove vg anyvg err: Failed to execute: vgremove [anyvg], error exit status 7, output:   env fault\n"
            ", detail info: ");
}

}  // namespace
}  // namespace localstorage
