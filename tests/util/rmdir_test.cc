/*
 * Runs util::RmDir on real trees and then looks at what is left on disk, as the tests get no
 * result from the call. Whatever is removed must lie inside the given path: targets of symbolic
 * links and contents of mounts have to survive, while the rest of the tree goes. The mount tests
 * need the right to mount, and they set up their guards before mounting.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "util/exec.h"
#include "util/util_support.h"

namespace {

using util_test::MountGuard;
using util_test::TempDir;
using util_test::WriteFile;

// Uses lstat so that a link is looked at itself; a link whose target is gone still exists. Any
// failure of lstat counts as absent.
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Creates one level per entry, so parents must be listed before their children. A failed ASSERT
// leaves only this helper, not the calling test.
void MakeDirs(const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
}

TEST(RmDir, RemovesTheTreeWithoutFollowingLinks) {
  TempDir dir, outside;
  std::string top = dir / "top";
  MakeDirs({top, top + "/a", top + "/a/b", top + "/empty"});
  WriteFile(top + "/f", "1");
  WriteFile(top + "/a/b/g", "2");
  WriteFile(outside / "keep", "3");
  // The links lead to a second temporary folder, so following either of them would show as the
  // loss of "keep".
  ASSERT_EQ(symlink(outside.path().c_str(), (top + "/a/link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink((outside / "keep").c_str(), (top + "/link-to-file").c_str()), 0);
  ASSERT_EQ(chmod((top + "/a/b").c_str(), 0), 0);  // root removes it anyway

  util::RmDir(top);
  EXPECT_FALSE(Exists(top));
  EXPECT_TRUE(Exists(outside / "keep"));
  EXPECT_EQ(util_test::ReadFile(outside / "keep"), "3");
}

// The missing and the empty path have nothing to remove; the calls must simply return.
TEST(RmDir, SingleFilesLinksAndMissingPaths) {
  TempDir dir, outside;
  WriteFile(dir / "file", "x");
  WriteFile(outside / "target", "t");
  ASSERT_EQ(symlink(outside.path().c_str(), (dir / "dirlink").c_str()), 0);
  util::RmDir(dir / "file");
  util::RmDir(dir / "dirlink");  // the link goes, not what it points to
  util::RmDir(dir / "missing");
  util::RmDir("");
  EXPECT_FALSE(Exists(dir / "file"));
  EXPECT_FALSE(Exists(dir / "dirlink"));
  EXPECT_TRUE(Exists(outside / "target"));
}

// Covers three kinds of mount: another file system, a directory bound from the same file system,
// and a bound file. The directory bind has the same device number as its surroundings, so
// comparing device numbers alone would not reveal it.
TEST(RmDir, NeverDescendsIntoAMountPoint) {
  TempDir dir, source;
  std::string top = dir / "top";
  MakeDirs({top, top + "/tmpfs", top + "/deep", top + "/deep/bind", top + "/other"});
  WriteFile(top + "/f", "1");
  WriteFile(top + "/other/g", "2");
  WriteFile(source / "bound-data", "on the same file system");
  WriteFile(dir / "file-source", "file data");
  // A bind mount of a file needs an existing file as its target.
  WriteFile(top + "/file-target", "");

  MountGuard g1(top + "/tmpfs");
  MountGuard g2(top + "/deep/bind");
  MountGuard g3(top + "/file-target");
  util_test::MountTmpfs("quarn-rmdir-test", top + "/tmpfs");
  WriteFile(top + "/tmpfs/mounted-data", "on another file system");
  util_test::BindMount(source.path(), top + "/deep/bind");  // same file system, other mount
  util_test::BindMount(dir / "file-source", top + "/file-target");

  util::RmDir(top);

  // the mounts and everything in them are untouched
  EXPECT_TRUE(util_test::IsMountedNow(top + "/tmpfs"));
  EXPECT_TRUE(util_test::IsMountedNow(top + "/deep/bind"));
  EXPECT_TRUE(util_test::IsMountedNow(top + "/file-target"));
  EXPECT_EQ(util_test::ReadFile(top + "/tmpfs/mounted-data"), "on another file system");
  EXPECT_EQ(util_test::ReadFile(source / "bound-data"), "on the same file system");
  EXPECT_EQ(util_test::ReadFile(dir / "file-source"), "file data");
  // everything else is gone
  EXPECT_FALSE(Exists(top + "/f"));
  EXPECT_FALSE(Exists(top + "/other"));
  EXPECT_TRUE(Exists(top + "/deep"));  // holds a mount point

  // once nothing is mounted any more the rest goes
  ASSERT_EQ(umount((top + "/tmpfs").c_str()), 0);
  ASSERT_EQ(umount((top + "/deep/bind").c_str()), 0);
  ASSERT_EQ(umount((top + "/file-target").c_str()), 0);
  // With the mounts gone, their mount points are ordinary entries, so the second call removes the
  // whole tree. The bound data stays, because it lives in source.
  util::RmDir(top);
  EXPECT_FALSE(Exists(top));
  EXPECT_TRUE(Exists(source / "bound-data"));
}

TEST(RmDir, LeavesAPathThatIsItselfAMountPoint) {
  TempDir dir;
  std::string mnt = dir / "mnt";
  MakeDirs({mnt});
  MountGuard guard(mnt);
  util_test::MountTmpfs("quarn-rmdir-top", mnt);
  // Created after the mount, so the directory and its file live in the tmpfs and not in the folder
  // beneath it.
  MakeDirs({mnt + "/sub"});
  WriteFile(mnt + "/sub/data", "volume data");

  util::RmDir(mnt);
  EXPECT_TRUE(util_test::IsMountedNow(mnt));
  EXPECT_EQ(util_test::ReadFile(mnt + "/sub/data"), "volume data");

  // reached through a symbolic link: the link itself is removed, nothing else
  ASSERT_EQ(symlink(mnt.c_str(), (dir / "link").c_str()), 0);
  util::RmDir(dir / "link");
  EXPECT_FALSE(Exists(dir / "link"));
  EXPECT_EQ(util_test::ReadFile(mnt + "/sub/data"), "volume data");
}

}  // namespace
