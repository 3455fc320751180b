// What other mount namespaces hold of a device: the decision on given mount
// tables, the tables read from a process tree, and a real namespace of its
// own (as a container's) holding a loop device's file system.
#include "util/mount_namespaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "util/util_support.h"

namespace {

using util::MountNamespaceTables;
using util_test::Sh;
using util_test::TempDir;

std::string Line(int id, const std::string& device, const std::string& path) {
  return std::to_string(id) + " 1 " + device + " / " + path + " rw,relatime shared:1 - ext4 /dev/x rw\n";
}

TEST(MountNamespaces, HeldOnlyAtAPathOfItsOwn) {
  const std::string own = Line(30, "7:3", "/var/lib/q/volumes/u1") + Line(31, "7:3", "/var/lib/q/mirot/d1") +
                          Line(32, "7:4", "/var/lib/q/volumes/u2");
  struct Case {
    const char* name;
    std::vector<std::string> others;
    bool held;
  } cases[] = {
      {"no other namespace", {}, false},
      {"a mirror of this one", {own}, false},
      {"a mirror that lost one of the paths", {Line(30, "7:3", "/var/lib/q/volumes/u1")}, false},
      {"a container's", {Line(1, "0:50", "/") + Line(2, "7:3", "/data")}, true},
      {"another device at a path of its own", {Line(2, "7:4", "/data")}, false},
      {"the device at a path this one shows another device at", {Line(2, "7:3", "/var/lib/q/volumes/u2")}, true},
      {"one of several", {own, Line(2, "7:3", "/data")}, true},
      {"short and empty lines", {"7:3\n\n1 2 7:3 /\n"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::HeldInOtherNamespace("7:3", MountNamespaceTables{own, c.others}), c.held) << c.name;
  }
}

// A tree in the form of /proc: each namespace is read once, this process's
// own is not among the others, and processes without a namespace are skipped.
TEST(MountNamespaces, ReadsEachOtherNamespaceOnce) {
  TempDir proc("qn");
  auto process = [&](const std::string& name, const std::string& ns, const std::string& table) {
    std::filesystem::create_directories(proc / name + "/ns");
    if (!ns.empty()) std::filesystem::create_symlink(ns, proc / name + "/ns/mnt");
    if (!table.empty()) util_test::WriteFile(proc / name + "/mountinfo", table);
  };
  process("self", "mnt:[1]", "own\n");
  process("10", "mnt:[2]", "second\n");
  process("11", "mnt:[2]", "second\n");  // either of the two is read, once
  process("12", "mnt:[1]", "own again\n");
  process("13", "", "");                // ended: no namespace to read
  process("14", "mnt:[3]", "");         // ended before its table was read
  process("15", "mnt:[3]", "third\n");  // the same namespace, read through another process
  process("abc", "mnt:[4]", "no process\n");
  auto tables = util::ReadMountNamespaceTables(proc.path());
  ASSERT_TRUE(tables.ok()) << tables.err().message();
  EXPECT_EQ(tables->own, "own\n");
  std::vector<std::string> others = tables->others;
  std::sort(others.begin(), others.end());
  EXPECT_EQ(others, (std::vector<std::string>{"second\n", "third\n"}));

  EXPECT_FALSE(util::ReadMountNamespaceTables(proc / "none").ok());
}

TEST(MountNamespaces, AContainerHoldsItsVolumeUntilItEnds) {
  TempDir dir("qn");
  util_test::UnmountAllBelow unmount(dir.path());
  util_test::LoopDevice dev(dir.path(), "vol.img", 16ll << 20);
  Sh("mkfs.ext4 -q -F " + dev.device() + " 2>&1");
  const std::string base = dir / "base", root = dir / "root";
  std::filesystem::create_directories(base);
  std::filesystem::create_directories(root);
  Sh("mount " + dev.device() + " " + base);

  auto held = util::DeviceHeldInOtherNamespace(dev.device());
  ASSERT_TRUE(held.ok()) << held.err().message();
  EXPECT_FALSE(*held);
  {
    util_test::Container ctr(root, base);
    held = util::DeviceHeldInOtherNamespace(dev.device());
    ASSERT_TRUE(held.ok()) << held.err().message();
    EXPECT_TRUE(*held);
    ctr.End();
    held = util::DeviceHeldInOtherNamespace(dev.device());
    ASSERT_TRUE(held.ok()) << held.err().message();
    EXPECT_FALSE(*held);
  }
  EXPECT_FALSE(util::DeviceHeldInOtherNamespace(base).ok());  // a directory is no device
}

}  // namespace
