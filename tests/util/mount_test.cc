/*
 * Checks how a mount table is read and queried, from three kinds of source. Made-up tables in a
 * temporary file go through listProcMounts, real tmpfs mounts are looked up in the kernel's table,
 * and a forked child sees a made-up table bound over its own /proc/self/mounts. The last way
 * reaches the functions that take no table path, and the child sends its findings back through a
 * pipe as one string. Mounting and unsharing a namespace need the privileges for it.
 */
#include "util/mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/fmt.h"
#include "support/child_process.h"
#include "util/util_support.h"

namespace {

using util::MountPoint;
using util_test::MountGuard;
using util_test::TempDir;

// Each case rewrites the same file and reads it again. A single bad line fails the whole read:
// "seven fields" starts with a good line, yet only the error is expected, with the field count
// found and the offending line, newline included.
TEST(ListProcMounts, ParsesTables) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<MountPoint> want;
    std::string error;  // "" when the read succeeds
  };
  // An unterminated last line is dropped without an error, even a well-formed one, while a
  // terminated one is checked: "b /b" with a newline fails with 2 fields. Options are split at
  // each comma, so "rw,,x," gives four items, two of them empty.
  const std::vector<Case> cases = {
      {"empty file", "", {}, ""},
      {"two lines",
       "/dev/sda1 / ext4 rw,relatime,errors=remount-ro 0 0\nproc /proc proc rw,nosuid 0 0\n",
       {{"/dev/sda1", "/", "ext4", {"rw", "relatime", "errors=remount-ro"}},
        {"proc", "/proc", "proc", {"rw", "nosuid"}}},
       ""},
      {"octal escapes kept as written",
       "/dev/loop1 /mnt/with\\040space\\011tab ext4 rw 0 0\n",
       {{"/dev/loop1", "/mnt/with\\040space\\011tab", "ext4", {"rw"}}},
       ""},
      {"runs of white space",
       "tmpfs   /run\t\ttmpfs  rw,size=10m  0\t0\n",
       {{"tmpfs", "/run", "tmpfs", {"rw", "size=10m"}}},
       ""},
      {"empty option items", "a /b c rw,,x, 0 0\n", {{"a", "/b", "c", {"rw", "", "x", ""}}}, ""},
      {"last line without newline is not read", "a /a t rw 0 0\nb /b t rw 0 0", {{"a", "/a", "t", {"rw"}}}, ""},
      {"seven fields",
       "a /a t rw 0 0\nb /b t rw 0 0 extra\n",
       {},
       " Field number error (expected 6, output 7): b /b t rw 0 0 extra\n"},
      {"short line", "a /a t rw 0\n", {}, " Field number error (expected 6, output 5): a /a t rw 0\n"},
      {"blank line", "a /a t rw 0 0\n\n", {}, " Field number error (expected 6, output 0): \n"},
      {"malformed last line", "a /a t rw 0 0\nb /b\n", {}, " Field number error (expected 6, output 2): b /b\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    util_test::WriteFile(dir / "mounts", c.content);
    auto r = util::listProcMounts(dir / "mounts");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.err().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.err().message();
    // Both sides are compared in printed form, so a failure shows the full records.
    EXPECT_EQ(core::Sprintf("%+v", *r), core::Sprintf("%+v", c.want)) << c.name;
  }
  auto missing = util::listProcMounts(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err().message(), "open " + (dir / "none") + ": no such file or directory");
  EXPECT_TRUE(missing.err().is_not_exist());
}

TEST(ListProcMounts, RecordPrintsAsGoRecord) {
  MountPoint m{"/dev/sdb", "/mnt", "ext4", {"rw", "noatime"}};
  EXPECT_EQ(core::Sprintf("%+v", m), "{Device:/dev/sdb Path:/mnt Type:ext4 Opts:[rw noatime]}");
}

TEST(ProcMounts, ReadsTheKernelTable) {
  auto r = util::GetProcMounts();
  ASSERT_TRUE(r.ok()) << r.err().message();
  bool proc = false;
  // Only the proc entry is looked for, since the rest of the table depends on the machine.
  for (const auto& m : *r) proc = proc || (m.Path == "/proc" && m.Type == "proc");
  EXPECT_TRUE(proc);
}

// The same mount is asked for by its own path, through a link and with a trailing slash, next to
// paths where nothing is mounted. The pid in the source name keeps test processes running at the
// same time apart.
TEST(ProcMounts, QueriesOnARealMount) {
  TempDir dir;
  std::string mnt = dir / "mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  ASSERT_EQ(symlink(mnt.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "plain").c_str(), 0755), 0);
  std::string source = "quarn-util-test-" + std::to_string(getpid());
  // Declared after dir and before the mount: it is destroyed before dir, and is already in place
  // if a later ASSERT leaves the test early.
  MountGuard guard(mnt);
  util_test::MountTmpfs(source, mnt);

  struct Case {
    std::string path;
    bool mounted;
  };
  const std::vector<Case> cases = {
      {mnt, true},
      {dir / "link", true},  // through a symbolic link
      {dir / "mnt/", true},  // resolved to the clean form
      {dir / "plain", false},
      {dir / "does-not-exist", false},  // compared unchanged, reported free
      {"", false},
  };
  for (const auto& c : cases) {
    auto avl = util::IsMntPathAvl(c.path);
    ASSERT_TRUE(avl.ok()) << c.path;
    // IsMntPathAvl answers the opposite of IsMounted: true means that the path is free.
    EXPECT_EQ(*avl, !c.mounted) << c.path;
    auto mounted = util::IsMounted(c.path);
    ASSERT_TRUE(mounted.ok()) << c.path;
    EXPECT_EQ(*mounted, c.mounted) << c.path;

    auto dev = util::GetMountDevice(c.path);
    ASSERT_TRUE(dev.ok()) << c.path;
    // A path without a mount is no error here: the call succeeds with an empty device name.
    EXPECT_EQ(*dev, c.mounted ? source : "") << c.path;

    auto table = util::GetMountTable(c.path);
    ASSERT_TRUE(table.ok()) << c.path;
    // Must stop the test on a mismatch, because the checks below dereference the record.
    ASSERT_EQ(table->has_value(), c.mounted) << c.path;
    if (c.mounted) {
      EXPECT_EQ((*table)->Device, source);
      // The record carries the path from the table, not the spelling that was asked for.
      EXPECT_EQ((*table)->Path, mnt);
      EXPECT_EQ((*table)->Type, "tmpfs");
      ASSERT_FALSE((*table)->Opts.empty());
      EXPECT_EQ((*table)->Opts[0], "rw");
    }
  }
}

// Two mounts on one path give two records with the same path, the older one first. The lookup
// takes the first match, so it names quarn-lower although quarn-upper is the one visible at the
// path.
TEST(ProcMounts, StackedMountsGiveTheFirstRecord) {
  TempDir dir;
  std::string mnt = dir / "mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  MountGuard guard(mnt);
  util_test::MountTmpfs("quarn-lower", mnt);
  util_test::MountTmpfs("quarn-upper", mnt);
  auto dev = util::GetMountDevice(mnt);
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(*dev, "quarn-lower");
}

// Detaches, in this process's own mount namespace, every mount below the
// tests' temporary folder but dir: the namespace's copies of other tests'
// mounts would keep their devices busy (an LV that cannot be removed) while
// the child lives.
void DetachOtherTestsMounts(const std::string& dir) {
  // The closing slash keeps a sibling whose name merely starts like the folder's from matching.
  const std::string tests = testsupport::TempRoot() + "/";
  std::vector<std::string> paths;
  // The paths are gathered before the first unmount, so the table does not change while it is
  // read.
  std::ifstream mounts("/proc/self/mounts");
  std::string dev, path, rest;
  while (mounts >> dev >> path && std::getline(mounts, rest)) {
    if (path.rfind(tests, 0) == 0 && path.rfind(dir, 0) != 0) paths.push_back(path);
  }
  // Goes backwards so that later mounts, which may lie on or below earlier ones, are detached
  // first. This is best effort: a failed unmount is ignored.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) (void)umount2(it->c_str(), MNT_DETACH);
}

// Runs fn in a child process that sees table in place of its /proc/mounts
// (a bind mount in a mount namespace of its own) and returns what fn wrote.
std::string WithMountTable(const std::string& table, std::string (*fn)()) {
  TempDir dir;
  util_test::WriteFile(dir / "mounts", table);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = testsupport::ForkWaited();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    // Private propagation has to come first, otherwise the unmounts and the bind mount below could
    // spread to the parent's namespace. The detaching must also precede the bind mount, as it
    // reads /proc/self/mounts, which shows the made-up table afterwards. The comma operator runs
    // it inside the condition, and only the result of mount decides the branch.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = "cannot set the table up";
    } else if (DetachOtherTestsMounts(dir.path()),
               mount((dir / "mounts").c_str(), "/proc/self/mounts", nullptr, MS_BIND, nullptr) != 0) {
      out = "cannot set the table up";
    } else {
      out = fn();
    }
    ssize_t n = write(fds[1], out.data(), out.size());
    // Leaves without running destructors, so the child's copy of dir does not clean up the folder
    // that the parent still owns. A short write gives status 1, which the parent reports.
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  // As long as the parent holds its own write end open, the read loop would never see the end of
  // the data.
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waits only after the pipe is drained, so a child with much output cannot block on a full pipe
  // while the parent waits for it.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return got;
}

// The readers give up at the first line without six fields, even when asked about /a, which stands
// on a good line before it. The mount check goes on: /b counts as mounted despite its seventh
// field, while /s, on a line of two fields, counts as free.
TEST(ProcMounts, MalformedLineFailsTheReadersButNotTheMountCheck) {
  std::string got = WithMountTable("a /a t rw 0 0\nb /b t rw 0 0 extra\nshort /s\n", [] {
    std::string out;
    auto all = util::GetProcMounts();
    out += "GetProcMounts: " + (all.ok() ? std::string("ok") : all.err().message()) + "|";
    for (const char* p : {"/a", "/b", "/s", "/c"}) {
      auto avl = util::IsMntPathAvl(p);
      out += std::string(p) + "=" + (avl.ok() ? (*avl ? "free" : "mounted") : avl.err().message()) + "|";
    }
    out += "GetMountDevice: " + util::GetMountDevice("/a").err().message() + "|";
    out += "GetMountTable: " + util::GetMountTable("/a").err().message();
    return out;
  });
  // The two wrappers print the cause differently: GetMountDevice shows it as a quoted Go value
  // with the newline escaped, GetMountTable as plain text with a real newline.
  EXPECT_EQ(got,
            "GetProcMounts:  Field number error (expected 6, output 7): b /b t rw 0 0 extra\n|"
            "/a=mounted|/b=mounted|/s=free|/c=free|"
            "GetMountDevice: failed to find mountDevice of mountPoint[/a], err: &errors.errorString{s:\" Field number "
            "error (expected 6, output 7): b /b t rw 0 0 extra\\n\"}|"
            "GetMountTable: failed to find mount table of mountPoint[/a], err:  Field number error (expected 6, output "
            "7): b /b t rw 0 0 extra\n");
}

}  // namespace
