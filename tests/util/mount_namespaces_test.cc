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
  EXPECT_TRUE(tables->unreadable.empty());

  EXPECT_FALSE(util::ReadMountNamespaceTables(proc / "none").ok());
}

// A namespace whose table cannot be read may hold anything: it counts as a
// holder of every device, unless its process has ended (ENOENT) or another
// process of the namespace gives its table. Run as root, so modes do not
// stop a read: a directory or a file in the place of a link or a table does.
TEST(MountNamespaces, AnUnreadableNamespaceCountsAsAHolder) {
  // a process entry: its ns/mnt ("" none, "file" a plain file, "dir" a
  // directory in the place of ns, else the link's target) and its mountinfo
  // ("" none, "dir" a directory, else the text)
  struct Process {
    std::string pid, ns, table;
  };
  struct Case {
    const char* name;
    std::vector<Process> processes;
    std::size_t others, unreadable;
  } cases[] = {
      {"a table that cannot be read", {{"10", "mnt:[2]", "dir"}}, 0, 1},
      {"a namespace link that cannot be read, nor the table", {{"10", "file", "dir"}}, 0, 1},
      {"no ns directory to read the link in, nor the table", {{"10", "dir", "dir"}}, 0, 1},
      {"a namespace link that cannot be read, the table can", {{"10", "file", "mirror"}}, 1, 0},
      {"a table that cannot be read, given by another process of its namespace",
       {{"10", "mnt:[2]", "dir"}, {"11", "mnt:[2]", "mirror"}},
       1,
       0},
      {"the same, the other process read first", {{"10", "mnt:[2]", "mirror"}, {"11", "mnt:[2]", "dir"}}, 1, 0},
      {"two namespaces, one unreadable", {{"10", "mnt:[2]", "dir"}, {"11", "mnt:[3]", "mirror"}}, 1, 1},
      {"ended: no namespace link", {{"10", "", "mirror"}}, 0, 0},
      {"ended: no table", {{"10", "mnt:[2]", ""}}, 0, 0},
      {"ended: neither", {{"10", "", ""}}, 0, 0},
      {"this process's own namespace", {{"10", "mnt:[1]", "dir"}}, 0, 0},
  };
  const std::string own = Line(30, "7:3", "/var/lib/q/volumes/u1");
  for (const Case& c : cases) {
    TempDir proc("qn");
    auto entry = [&](const Process& p) {
      const std::string dir = proc / p.pid;
      std::filesystem::create_directories(dir);
      if (p.ns == "dir") {
        util_test::WriteFile(dir + "/ns", "");
      } else {
        std::filesystem::create_directories(dir + "/ns");
        if (p.ns == "file") {
          util_test::WriteFile(dir + "/ns/mnt", "mnt:[9]");
        } else if (!p.ns.empty()) {
          std::filesystem::create_symlink(p.ns, dir + "/ns/mnt");
        }
      }
      if (p.table == "dir") {
        std::filesystem::create_directories(dir + "/mountinfo");
      } else if (!p.table.empty()) {
        util_test::WriteFile(dir + "/mountinfo", p.table == "mirror" ? own : p.table);
      }
    };
    entry({"self", "mnt:[1]", own});
    for (const Process& p : c.processes) entry(p);
    auto tables = util::ReadMountNamespaceTables(proc.path());
    ASSERT_TRUE(tables.ok()) << c.name << ": " << tables.err().message();
    EXPECT_EQ(tables->others.size(), c.others) << c.name;
    EXPECT_EQ(tables->unreadable.size(), c.unreadable) << c.name;
    // the others mirror this namespace: only an unreadable one holds the device
    EXPECT_EQ(util::HeldInOtherNamespace("7:3", *tables), c.unreadable != 0) << c.name;
    EXPECT_EQ(util::HeldInOtherNamespace("7:9", *tables), c.unreadable != 0) << c.name;
  }
  MountNamespaceTables unreadable{Line(30, "7:3", "/a"), {}, {"read /proc/10/mountinfo: permission denied"}};
  EXPECT_TRUE(util::HeldInOtherNamespace("7:3", unreadable));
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
