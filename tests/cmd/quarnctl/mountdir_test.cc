#include "cmd/quarnctl/utils/mountdir.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class MountDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::MakeTempDir("quarn-mountdir-");
    base_ = root_ + "/mirot";
    fs::create_directories(base_);
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void MountTmpfs(const std::string& where) {
    fs::create_directories(where);
    ASSERT_EQ(mount("tmpfs", where.c_str(), "tmpfs", 0, "size=1m"), 0) << where;
    mounts_.push_back(where);
  }
  void Bind(const std::string& from, const std::string& where) {
    fs::create_directories(where);
    ASSERT_EQ(mount(from.c_str(), where.c_str(), nullptr, MS_BIND, nullptr), 0) << where;
    mounts_.push_back(where);
  }
  static void Touch(const std::string& p) { std::ofstream(p) << "x"; }

  std::string root_, base_;
  std::vector<std::string> mounts_;
};

TEST_F(MountDirTest, RemovesPlainTreeAndMissingPath) {
  std::string dir = base_ + "/0123abcd";
  fs::create_directories(dir + "/a/b/c");
  Touch(dir + "/a/f");
  Touch(dir + "/a/b/c/g");
  EXPECT_FALSE(utils::RemoveMountDir(base_, dir));
  EXPECT_FALSE(fs::exists(dir));
  // Gone already: no error.
  EXPECT_FALSE(utils::RemoveMountDir(base_, dir));
  // Base directory missing: no error either.
  EXPECT_FALSE(utils::RemoveMountDir(root_ + "/nobase", root_ + "/nobase/x"));
}

TEST_F(MountDirTest, RefusesPathsOutsideTheBase) {
  std::string outside = root_ + "/keep";
  fs::create_directories(outside + "/sub");
  Touch(outside + "/sub/f");
  const std::vector<std::string> bad = {
      outside,             // sibling of the base
      base_,               // the base itself
      base_ + "/a/b",      // not a direct child
      base_ + "/../keep",  // not clean
      base_ + "/x/",       // trailing separator
      "mirot/x",           // relative
      "/",                 // root
  };
  for (const auto& p : bad) {
    core::Error err = utils::RemoveMountDir(base_, p);
    EXPECT_TRUE(err) << p;
    EXPECT_TRUE(err.contains("not a direct child")) << err.message();
  }
  EXPECT_TRUE(fs::exists(outside + "/sub/f"));
}

TEST_F(MountDirTest, SymlinksAreRemovedNotFollowed) {
  std::string target = root_ + "/target";
  fs::create_directories(target);
  Touch(target + "/precious");
  // The mount directory itself is a link to another directory.
  std::string link = base_ + "/linkdir";
  fs::create_directory_symlink(target, link);
  EXPECT_FALSE(utils::RemoveMountDir(base_, link));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  // A link inside the mount directory.
  std::string dir = base_ + "/withlink";
  fs::create_directories(dir);
  fs::create_directory_symlink(target, dir + "/l");
  EXPECT_FALSE(utils::RemoveMountDir(base_, dir));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(target + "/precious"));
}

TEST_F(MountDirTest, NeverTouchesMounts) {
  // The path itself is a mount point (another file system): refused.
  std::string mounted = base_ + "/mounted";
  MountTmpfs(mounted);
  Touch(mounted + "/data");
  core::Error err = utils::RemoveMountDir(base_, mounted);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.contains("is a mount point")) << err.message();
  EXPECT_TRUE(fs::exists(mounted + "/data"));

  // The path is a bind mount of a directory of the same file system: refused too.
  std::string src = root_ + "/src";
  fs::create_directories(src);
  Touch(src + "/data");
  std::string bound = base_ + "/bound";
  Bind(src, bound);
  err = utils::RemoveMountDir(base_, bound);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.contains("is a mount point")) << err.message();
  EXPECT_TRUE(fs::exists(src + "/data"));

  // Mounts below the path are neither entered nor removed; the rest goes.
  std::string dir = base_ + "/tree";
  fs::create_directories(dir + "/plain");
  Touch(dir + "/plain/f");
  MountTmpfs(dir + "/other");
  Touch(dir + "/other/data");
  Bind(src, dir + "/sub/bound");
  err = utils::RemoveMountDir(base_, dir);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.contains("is on another mount")) << err.message();
  EXPECT_FALSE(fs::exists(dir + "/plain"));
  EXPECT_TRUE(fs::exists(dir + "/other/data"));
  EXPECT_TRUE(fs::exists(dir + "/sub/bound/data"));
  EXPECT_TRUE(fs::exists(src + "/data"));
}

}  // namespace
