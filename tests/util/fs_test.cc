/*
 * Makes, mounts, grows and unmounts real file systems on loop devices, and replaces single tools
 * with scripts found first in PATH where an exact answer is needed. The usual order is a temporary
 * directory, a loop device on an image file in it, a mount directory and then a MountGuard, so
 * that leaving a test destroys them in reverse. Results are checked through statvfs and the mount
 * table as well as through captured log and error texts. An error object tests true when it holds
 * a failure, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "util/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "util/mount.h"
#include "util/util_support.h"

namespace {

using util_test::LogCapture;
using util_test::LoopDevice;
using util_test::MountGuard;
using util_test::PathPrefix;
using util_test::TempDir;

constexpr long long kMiB = 1024 * 1024;

// f_blocks counts units of f_frsize, and the cast comes before the multiplication so that the
// product is not computed in a narrower type. A failed statvfs gives 0.
unsigned long long FsBytes(const std::string& path) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned long long>(st.f_blocks) * st.f_frsize;
}

// Options are compared whole, so "ro" does not match an entry such as "errors=remount-ro".
bool HasOpt(const util::MountPoint& m, const std::string& opt) {
  return std::find(m.Opts.begin(), m.Opts.end(), opt) != m.Opts.end();
}

std::string MakeMountDir(const TempDir& dir, const std::string& name) {
  std::string p = dir / name;
  EXPECT_EQ(mkdir(p.c_str(), 0755), 0) << p;
  return p;
}

TEST(FileSystems, Ext4MakeDetectGrowMountUnmount) {
  TempDir dir;
  LoopDevice loop(dir.path(), "disk.img", 64 * kMiB);
  const std::string& dev = loop.device();
  std::string mnt = MakeMountDir(dir, "mnt");
  // GetFsOfDevice asks lsblk, so this directory has to be in PATH before the first query, which
  // must find no type, and stay there for the one after mkfs.
  PathPrefix lsblk(util_test::LsblkStandInDir());

  // the device carries nothing yet
  auto before = util::GetFsOfDevice(dev);
  ASSERT_TRUE(before.ok()) << before.err().message();
  EXPECT_EQ(*before, "");

  LogCapture mklog;
  core::Error err = util::MkExt4fs(dev, {{"mountmode", "ignored"}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_NE(mklog.Text().find("Starting to execute: mkfs [-F -t ext4 " + dev + "]"), std::string::npos);

  auto type = util::GetFsOfDevice(dev);
  ASSERT_TRUE(type.ok()) << type.err().message();
  EXPECT_EQ(*type, "ext4");

  // measure, then grow the backing file and the file system with it
  MountGuard guard(mnt);
  ASSERT_FALSE(util::MountExt4fs(dev, mnt, {{"mountmode", "rw"}}));
  unsigned long long small = FsBytes(mnt);
  // The size is taken first, then the file system is unmounted, because e2fsck and the offline
  // resize need it so. The backing file grows before Resize2fs, since resize2fs without a size
  // fills the device it finds.
  ASSERT_TRUE(util::Umount(mnt).ok());
  util_test::Sh("e2fsck -f -p " + dev + " >/dev/null 2>&1");  // resize2fs wants a checked file system offline
  loop.Grow(128 * kMiB);
  LogCapture growlog;
  err = util::Resize2fs(dev);
  ASSERT_FALSE(err) << err.message();
  EXPECT_NE(growlog.Text().find("resize2fs device " + dev), std::string::npos);

  err = util::MountExt4fs(dev, mnt, {{"mountmode", "rw,noatime"}});
  ASSERT_FALSE(err) << err.message();
  auto table = util::GetMountTable(mnt);
  ASSERT_TRUE(table.ok() && table->has_value());
  EXPECT_EQ((*table)->Device, dev);
  EXPECT_EQ((*table)->Type, "ext4");
  EXPECT_TRUE(HasOpt(**table, "rw"));
  EXPECT_TRUE(HasOpt(**table, "noatime"));
  unsigned long long big = FsBytes(mnt);
  // The device gains 64 MiB, but f_blocks leaves out space that ext4 takes for its own metadata;
  // asking for more than 48 MiB leaves 16 MiB of room for that.
  EXPECT_GT(big, small + 48 * kMiB) << small << " -> " << big;
  util_test::WriteFile(mnt + "/data", "written");
  EXPECT_EQ(util_test::ReadFile(mnt + "/data"), "written");

  auto out = util::Umount(mnt);
  ASSERT_TRUE(out.ok()) << out.err().message();
  EXPECT_EQ(*out, "");
  auto mounted = util::IsMounted(mnt);
  ASSERT_TRUE(mounted.ok());
  EXPECT_FALSE(*mounted);
}

bool CanResizeOnline() {
  // growing a mounted ext4 needs CAP_SYS_RESOURCE, which containers often drop
  std::string status = util_test::ReadFile("/proc/self/status");
  std::size_t at = status.find("CapEff:");
  if (at == std::string::npos) return false;
  // The 7 skips "CapEff:"; stoull passes over the tab and reads hex up to the line end. With
  // a80425fb the shift by 24 leaves a8, whose lowest bit is 0, so the result is false.
  unsigned long long caps = std::stoull(status.substr(at + 7), nullptr, 16);
  return (caps >> 24) & 1;  // CAP_SYS_RESOURCE
}

TEST(FileSystems, Ext4GrowWhileMounted) {
  if (!CanResizeOnline()) GTEST_SKIP() << "no CAP_SYS_RESOURCE: the kernel refuses to grow a mounted ext4 here";
  TempDir dir;
  LoopDevice loop(dir.path(), "disk.img", 64 * kMiB);
  const std::string& dev = loop.device();
  std::string mnt = MakeMountDir(dir, "mnt");
  ASSERT_FALSE(util::MkExt4fs(dev, {}));
  MountGuard guard(mnt);
  ASSERT_FALSE(util::MountExt4fs(dev, mnt, {{"mountmode", "rw"}}));
  util_test::WriteFile(mnt + "/data", "kept across the resize");
  unsigned long long small = FsBytes(mnt);
  // The file system stays mounted from here through the resize, so resize2fs has to work through
  // the kernel; the data written before must survive it.
  loop.Grow(128 * kMiB);
  core::Error err = util::Resize2fs(dev);
  ASSERT_FALSE(err) << err.message();
  EXPECT_GT(FsBytes(mnt), small + 48 * kMiB);
  EXPECT_EQ(util_test::ReadFile(mnt + "/data"), "kept across the resize");
  ASSERT_TRUE(util::Umount(mnt).ok());
}

TEST(FileSystems, Ext3ReadOnlyMount) {
  TempDir dir;
  LoopDevice loop(dir.path(), "disk.img", 64 * kMiB);
  const std::string& dev = loop.device();
  std::string mnt = MakeMountDir(dir, "mnt");
  PathPrefix lsblk(util_test::LsblkStandInDir());

  ASSERT_FALSE(util::MkExt3fs(dev, {}));
  auto type = util::GetFsOfDevice(dev);
  ASSERT_TRUE(type.ok()) << type.err().message();
  EXPECT_EQ(*type, "ext3");

  // Declared before the mount so that it is in place if an ASSERT returns early, and after loop so
  // that it is destroyed while the device still exists.
  MountGuard guard(mnt);
  ASSERT_FALSE(util::MountExt3fs(dev, mnt, {{"mountmode", "ro"}}));
  auto table = util::GetMountTable(mnt);
  ASSERT_TRUE(table.ok() && table->has_value());
  EXPECT_EQ((*table)->Type, "ext3");
  EXPECT_TRUE(HasOpt(**table, "ro"));
  int fd = open((mnt + "/new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  EXPECT_LT(fd, 0);
  // An open that succeeds by mistake would keep the mount busy and make the Umount below fail as
  // well.
  if (fd >= 0) close(fd);
  auto out = util::Umount(mnt);
  ASSERT_TRUE(out.ok()) << out.err().message();
}

TEST(FileSystems, MountWithoutMountMode) {
  TempDir dir;
  LoopDevice loop(dir.path(), "disk.img", 64 * kMiB);
  const std::string& dev = loop.device();
  std::string mnt = MakeMountDir(dir, "mnt");
  ASSERT_FALSE(util::MkExt4fs(dev, {}));
  MountGuard guard(mnt);
  LogCapture log;
  // Without a mountmode key the value after -o is empty, which the log shows as two spaces before
  // the device.
  core::Error err = util::MountExt4fs(dev, mnt, {{"other", "x"}});
  // an empty option argument goes to mount as it is
  EXPECT_NE(log.Text().find("Starting to execute: mount [-t ext4 -o  " + dev + " " + mnt + "]"), std::string::npos)
      << log.Text();
  ASSERT_FALSE(err) << err.message();  // util-linux mount takes an empty option list
  EXPECT_TRUE(*util::IsMounted(mnt));
  ASSERT_TRUE(util::Umount(mnt).ok());
}

TEST(FileSystems, FailuresAreLoggedAndPassedOn) {
  TempDir dir;
  LoopDevice blank(dir.path(), "blank.img", 16 * kMiB);  // no file system on it
  std::string mnt = MakeMountDir(dir, "mnt");
  MountGuard guard(mnt);
  const std::string missing = "/dev/quarn-no-such-device";
  LogCapture log;
  struct Case {
    std::string name;
    core::Error err;
    std::string command;  // the start of the error text
    std::string log;      // the failure log line
  };
  // The expected texts stop after "exit status " because the number depends on the tool. Each call
  // fails in the tool it runs: the mkfs ones for want of a device, the others for want of a file
  // system.
  const std::vector<Case> cases = {
      {"MkExt4fs", util::MkExt4fs(missing, {}),
       "Failed to execute: mkfs [-F -t ext4 " + missing + "], error exit status ",
       "MkExt4fs Failed with error: [Failed to execute: mkfs"},
      {"MkExt3fs", util::MkExt3fs(missing, {}),
       "Failed to execute: mkfs [-F -t ext3 " + missing + "], error exit status ",
       "MkExt3fs Failed with error: [Failed to execute: mkfs"},
      {"MountExt4fs", util::MountExt4fs(blank.device(), mnt, {{"mountmode", "rw"}}),
       "Failed to execute: mount [-t ext4 -o rw " + blank.device() + " " + mnt + "], error exit status ",
       "MountExt4fs Failed with error: [Failed to execute: mount"},
      {"MountExt3fs", util::MountExt3fs(blank.device(), mnt, {{"mountmode", "rw"}}),
       "Failed to execute: mount [-t ext3 -o rw " + blank.device() + " " + mnt + "], error exit status ",
       "MountExt3fs Failed with error: [Failed to execute: mount"},
      {"Resize2fs", util::Resize2fs(blank.device()),
       "Failed to execute: resize2fs [" + blank.device() + "], error exit status ",
       "resize2fs device Failed with error: [Failed to execute: resize2fs"},
  };
  // the cases ran while the table was built
  std::string text = log.Text();
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_EQ(c.err.message().rfind(c.command, 0), 0u) << c.name << ": " << c.err.message();
    std::size_t at = text.find(c.log);
    ASSERT_NE(at, std::string::npos) << c.name << ": " << text;
    std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find("], output=[]"), std::string::npos) << line;
  }
  EXPECT_FALSE(*util::IsMounted(mnt));
}

TEST(Umount, PathsThatAreNotMounted) {
  TempDir dir;
  std::string plain = MakeMountDir(dir, "plain");
  for (const std::string& path : {plain, dir / "missing"}) {
    auto out = util::Umount(path);
    ASSERT_TRUE(out.ok()) << path << ": " << out.err().message();
    EXPECT_EQ(*out, "");
  }
}

TEST(Umount, BusyMountPointReportsItsUsers) {
  TempDir dir;
  LoopDevice loop(dir.path(), "disk.img", 64 * kMiB);
  std::string mnt = MakeMountDir(dir, "mnt");
  ASSERT_FALSE(util::MkExt4fs(loop.device(), {}));
  MountGuard guard(mnt);
  ASSERT_FALSE(util::MountExt4fs(loop.device(), mnt, {{"mountmode", "rw"}}));
  // The open file makes the kernel refuse the unmount. Close-on-exec keeps it out of the children,
  // so the report names this process as its holder.
  int fd = open((mnt + "/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);

  LogCapture log;
  auto busy = util::Umount(mnt);
  // Closed before the ASSERTs, which may return, so that the mount is free again for the guard and
  // for the second Umount.
  close(fd);
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.err().message().find("target is busy"), std::string::npos) << busy.err().message();
  // A failed Umount still holds a value: "" comes back and not the fallback.
  EXPECT_EQ(busy.value_or("<none>"), "");
  EXPECT_TRUE(*util::IsMounted(mnt));
  std::string text = log.Text();
  std::size_t at = text.find("Who is using the mountpoint: ");
  ASSERT_NE(at, std::string::npos) << text;
  std::string line = text.substr(at, text.find('\n', at) - at);  // the whole report on one line
  EXPECT_NE(line.find("COMMAND"), std::string::npos) << line;
  EXPECT_NE(line.find(std::string(" ").append(std::to_string(getpid())).append(" ")), std::string::npos) << line;
  EXPECT_NE(line.find(mnt + "/held"), std::string::npos) << line;
  EXPECT_NE(text.find("Umount Failed with error: [Failed to execute: umount [" + mnt + "]"), std::string::npos);

  auto out = util::Umount(mnt);
  ASSERT_TRUE(out.ok()) << out.err().message();
  EXPECT_FALSE(*util::IsMounted(mnt));
}

TEST(Umount, NotMountedTextsCountOnlyWhenTheTableAgrees) {
  TempDir dir, bin;
  std::string mnt = MakeMountDir(dir, "mnt");
  std::string plain = MakeMountDir(dir, "plain");
  MountGuard guard(mnt);
  // A real mount at mnt and none at plain give the same umount message two different meanings. The
  // script below unmounts nothing, so the table stays as it is.
  util_test::MountTmpfs("quarn-umount-test", mnt);
  PathPrefix path(bin.path());
  struct Case {
    std::string says;
    std::string path;
    bool ok;
  };
  // "not mounted." for plain is a success, since the table does not list it; the same text for mnt
  // stays an error. The superuser text is an error even for plain, because it does not say that
  // the path is unmounted.
  const std::vector<Case> cases = {
      {"not mounted.", plain, true},
      {"mountpoint not found", plain, true},
      {"no mount point specified", plain, true},
      {"not mounted.", mnt, false},  // the table still lists it: a real failure
      {"mountpoint not found", mnt, false},
      {"must be superuser to unmount.", plain, false},
  };
  for (const auto& c : cases) {
    util_test::WriteScript(bin / "umount", "#!/bin/sh\necho \"umount: $1: " + c.says + "\" >&2\nexit 32\n");
    auto out = util::Umount(c.path);
    EXPECT_EQ(out.ok(), c.ok) << c.says << " " << c.path;
    if (!c.ok) {
      EXPECT_EQ(out.err().message(), "Failed to execute: umount [" + c.path +
                                         "], error exit status 32, output: umount: " + c.path + ": " + c.says + "\n");
    }
    EXPECT_EQ(out.value_or("<none>"), "");
  }
  EXPECT_TRUE(*util::IsMounted(mnt));
}

TEST(GetFsOfDevice, ReadsPaddedColumns) {
  TempDir bin;
  PathPrefix path(bin.path());
  const std::string table =
      "/dev/sda       \n"
      "/dev/sda1      ext4\n"
      "/dev/sda2      xfs\n"
      "/dev/loop10    ext3\n"
      "/dev/sdb       ext4   extra\n"
      "/dev/sda1      btrfs\n"
      "/dev/mapper/vg-lv\text4\n";
  // the stand-in answers only the exact command line
  util_test::WriteScript(bin / "lsblk",
                         "#!/bin/sh\n"
                         "[ \"$*\" = \"-o NAME,FSTYPE -p -l --noheading\" ] || { echo \"bad args: $*\" >&2; exit 2; }\n"
                         "printf '\\n" +
                             table + "\\n\\n'\n");
  struct Case {
    std::string device;
    std::string type;
  };
  // A row counts when its first field equals the device and it has exactly two fields. /dev/loop1
  // is a mere prefix of /dev/loop10 and gets nothing; /dev/sda1 gives ext4 and not btrfs from the
  // later row.
  const std::vector<Case> cases = {
      {"/dev/sda1", "ext4"},  // the first matching line counts
      {"/dev/sda2", "xfs"},
      {"/dev/loop10", "ext3"},
      {"/dev/loop1", ""},  // only whole names match
      {"/dev/sda", ""},    // no file system: one field
      {"/dev/sdb", ""},    // three fields
      {"/dev/mapper/vg-lv", "ext4"},
      {"/dev/nvme0n1", ""},  // not listed
  };
  for (const auto& c : cases) {
    auto r = util::GetFsOfDevice(c.device);
    ASSERT_TRUE(r.ok()) << c.device << ": " << r.err().message();
    EXPECT_EQ(*r, c.type) << c.device;
  }
}

TEST(GetFsOfDevice, LsblkFailure) {
  TempDir bin;
  PathPrefix path(bin.path());
  // The output names the device with a type, yet exit status 1 makes the call fail and the row is
  // not used.
  util_test::WriteScript(bin / "lsblk", "#!/bin/sh\necho '/dev/sda1 ext4'\necho 'lsblk: boom' >&2\nexit 1\n");
  auto r = util::GetFsOfDevice("/dev/sda1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().message(),
            "exec lsblk err:Failed to execute: lsblk [-o NAME,FSTYPE -p -l --noheading], error exit status 1, output: "
            "lsblk: boom\n, detail:");
}

TEST(GetFsOfDevice, UnlistedDeviceOnTheHost) {
  PathPrefix lsblk(util_test::LsblkStandInDir());
  auto r = util::GetFsOfDevice("/dev/quarn-not-a-device");
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(*r, "");
}

// blkid reads the device itself: it sees what lsblk without udev does not.
TEST(ProbeFsOfDevice, RealDevices) {
  TempDir dir;
  LoopDevice empty(dir.path(), "empty.img", 16 * kMiB);
  LoopDevice ext4(dir.path(), "ext4.img", 16 * kMiB);
  LoopDevice parted(dir.path(), "parted.img", 16 * kMiB);
  util_test::Sh("mkfs.ext4 -q -F " + ext4.device() + " 2>&1");
  // a DOS partition table: one Linux partition entry and the boot signature
  util_test::Sh(
      "printf '\\000\\040\\041\\000\\203\\077\\040\\001\\000\\010\\000\\000\\000\\170\\000\\000' | "
      "dd of=" +
      parted.device() + " bs=1 seek=446 conv=notrunc status=none");
  // The entry above is 16 bytes at offset 446. A DOS table has room for four, 446 + 4 * 16 = 510,
  // and the two signature bytes follow there.
  util_test::Sh("printf '\\125\\252' | dd of=" + parted.device() + " bs=1 seek=510 conv=notrunc status=none");

  struct Case {
    std::string device;
    std::string type;
  };
  const std::vector<Case> cases = {
      {empty.device(), ""}, {ext4.device(), "ext4"}, {parted.device(), "dos"},  // no file system, but a partition table
  };
  for (const auto& c : cases) {
    auto r = util::ProbeFsOfDevice(c.device);
    ASSERT_TRUE(r.ok()) << c.device << ": " << r.err().message();
    EXPECT_EQ(*r, c.type) << c.device;
  }
}

// blkid answers a path it cannot open like an empty device: such paths are
// refused before it runs.
TEST(ProbeFsOfDevice, NoBlockDevice) {
  TempDir dir;
  util_test::WriteFile(dir / "file", "x");
  auto missing = util::ProbeFsOfDevice(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err().message(), "stat " + (dir / "missing") + ": no such file or directory");
  // The error keeps its kind, so a caller can test for a missing path without reading the text.
  EXPECT_TRUE(missing.err().is_not_exist());
  auto file = util::ProbeFsOfDevice(dir / "file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.err().message(), (dir / "file") + " is not a block device");
}

TEST(ProbeFsOfDevice, BlkidAnswers) {
  TempDir dir;
  // A real loop device is needed even with a scripted blkid, since a path that is no block device
  // is refused before blkid runs.
  LoopDevice loop(dir.path(), "disk.img", 16 * kMiB);
  TempDir bin;
  PathPrefix path(bin.path());
  struct Case {
    std::string what;
    std::string script;  // the stand-in's body after the argument check
    bool ok;
    std::string result;  // the type, or the error text
  };
  // Status 2 means nothing found and gives an empty type; the other failures are errors with
  // blkid's message, its newline trimmed. In the xfs case PTTYPE comes first, so TYPE must be
  // matched as a whole key and preferred. Output with neither gives "unknown".
  const std::vector<Case> cases = {
      {"nothing found", "exit 2\n", true, ""},
      {"file system first", "printf 'DEVNAME=%s\\nPTTYPE=gpt\\nTYPE=xfs\\n' \"$4\"\n", true, "xfs"},
      {"signature without type", "printf 'DEVNAME=%s\\nUSAGE=other\\n' \"$4\"\n", true, "unknown"},
      {"ambivalent", "echo 'ambivalent result' >&2\nexit 8\n", false,
       "exec blkid err:exit status 8, detail:ambivalent result"},
      {"usage error", "exit 4\n", false, "exec blkid err:exit status 4, detail:"},
  };
  for (const auto& c : cases) {
    // Wrong arguments end in status 9, which no case expects, so a changed command line fails all
    // of them. $4 in the scripts is the device.
    util_test::WriteScript(bin / "blkid",
                           "#!/bin/sh\n"
                           "[ \"$1 $2 $3\" = \"-p -o export\" ] || { echo \"bad args: $*\" >&2; exit 9; }\n" +
                               c.script);
    auto r = util::ProbeFsOfDevice(loop.device());
    ASSERT_EQ(r.ok(), c.ok) << c.what << ": " << (r.ok() ? *r : r.err().message());
    EXPECT_EQ(r.ok() ? *r : r.err().message(), c.result) << c.what;
  }
}

}  // namespace
