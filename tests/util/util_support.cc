/*
 * Prepares and cleans up what the util tests change on the machine: files, PATH, loop devices,
 * mounts and a process in a mount namespace of its own. Objects undo their work in their
 * destructors, so the order of declaration in a test decides the order of cleaning up. The
 * questions about mounts read /proc/mounts afresh on each call. A global gtest environment opens
 * one log before the first test and removes it after the last; LogCapture cuts a test's share out
 * of that log.
 */
#include "util/util_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "pkg/monitor/log.h"
#include "support/child_process.h"
#include "support/log_tail.h"
#include "support/loop_backing.h"
#include "support/tree_paths.h"

namespace util_test {

namespace fs = std::filesystem;

// A failed ASSERT leaves only this function; the calling test is marked as failed but goes on.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  ASSERT_TRUE(f.good()) << path;
}

// A file that cannot be opened gives an empty string, not a failure.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteScript(const std::string& path, const std::string& content) {
  WriteFile(path, content);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
}

// The directory goes in front, so its programs hide those of the same name further along. Nested
// prefixes must end in reverse order, since each restores the PATH it found.
PathPrefix::PathPrefix(const std::string& dir) {
  const char* p = std::getenv("PATH");
  old_ = p != nullptr ? p : "";
  std::string now = dir + ":" + old_;
  setenv("PATH", now.c_str(), 1);
}

PathPrefix::~PathPrefix() { setenv("PATH", old_.c_str(), 1); }

namespace {
std::string& LogFile() {
  static std::string file;
  return file;
}
std::unique_ptr<TempDir>& LogDir() {
  static std::unique_ptr<TempDir> dir;  // lives until the binary's tear-down
  return dir;
}
}  // namespace

// Can be called again, for instance after a test pointed the logger elsewhere: the directory is
// kept and the logger is opened anew on the same file.
void InitTestLogger() {
  if (!LogDir()) LogDir() = std::make_unique<TempDir>();
  TempDir* dir = LogDir().get();
  LogFile() = *dir / "test.log";
  monitor::ResetForTest();
  core::Error err = monitor::InitLogger(dir->path(), "test.log", monitor::kDebug, false, {{"component", "util_test"}});
  ASSERT_FALSE(err) << err.message();
}

LogCapture::LogCapture() {
  struct stat st;
  start_ = stat(LogFile().c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// With a start of 500 and a log of 620 bytes this returns the last 120. If the log has become
// shorter than the start, it returns all of it.
std::string LogCapture::Text() const {
  std::string all = ReadFile(LogFile());
  return static_cast<std::size_t>(start_) <= all.size() ? all.substr(static_cast<std::size_t>(start_)) : all;
}

int ShStatus(const std::string& cmd) { return testsupport::RunToEnd({"/bin/sh", "-c", cmd}).status; }

std::string Sh(const std::string& cmd) {
  testsupport::Finished run = testsupport::RunToEnd({"/bin/sh", "-c", cmd});
  EXPECT_EQ(run.status, 0) << cmd;
  return run.output;
}

LoopDevice::LoopDevice(const std::string& dir, const std::string& name, long long size_bytes) {
  backing_ = dir + "/" + name;
  int fd = open(backing_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  // ADD_FAILURE, because gtest's fatal assertions cannot be used in a constructor.
  if (fd < 0 || ftruncate(fd, size_bytes) != 0) ADD_FAILURE() << "cannot make " << backing_;
  if (fd >= 0) close(fd);
  std::string out = Sh("losetup --find --show '" + backing_ + "'");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  device_ = out;
  EXPECT_EQ(device_.rfind("/dev/loop", 0), 0u) << device_;
}

LoopDevice::~LoopDevice() {
  if (device_.empty()) return;
  // A device may still be busy just after an unmount, so this tries up to 50 times, 100 ms apart,
  // for about five seconds.
  for (int i = 0; i < 50; ++i) {
    // Asked before each attempt, so that a device which no longer belongs to this backing file is
    // left alone.
    if (!testsupport::LoopBacks(device_, backing_)) return;  // gone already
    if (ShStatus("losetup -d " + device_ + " 2>/dev/null") == 0) return;
    usleep(100 * 1000);
  }
  ADD_FAILURE() << "cannot detach " << device_;
}

void LoopDevice::Grow(long long size_bytes) {
  ASSERT_EQ(truncate(backing_.c_str(), size_bytes), 0);
  // The kernel keeps the old size of the device until it is told to read the size of the backing
  // file again.
  Sh("losetup -c " + device_);
}

bool IsMountedNow(const std::string& path) {
  std::string resolved = path;
  std::error_code ec;
  auto canon = fs::canonical(path, ec);
  // /proc/mounts lists resolved paths, so a path through a symbolic link would not match. A path
  // that cannot be resolved is compared as given.
  if (!ec) resolved = canon.string();
  std::ifstream f("/proc/mounts");
  std::string dev, mnt, rest;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    ls >> dev >> mnt;
    if (mnt == resolved) return true;
  }
  return false;
}

// Mounts on the same path are listed in the order they were made, so the last match is the one on
// top. The path is compared as given, without resolving links; the result is empty if nothing is
// mounted there.
std::string DeviceAt(const std::string& path) {
  std::ifstream f("/proc/mounts");
  std::string line, found;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string dev, mnt;
    ls >> dev >> mnt;
    if (mnt == path) found = dev;
  }
  return found;
}

int MountCount(const std::string& path) {
  std::ifstream f("/proc/mounts");
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string dev, mnt;
    ls >> dev >> mnt;
    if (mnt == path) ++n;
  }
  return n;
}

UnmountAllBelow::~UnmountAllBelow() {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> paths;
    std::ifstream f("/proc/mounts");
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream ls(line);
      std::string dev, mnt;
      ls >> dev >> mnt;
      // The added slash keeps "/tmp/ab" from counting as below "/tmp/a".
      if (mnt == dir_ || mnt.rfind(dir_ + "/", 0) == 0) paths.push_back(mnt);
    }
    if (paths.empty()) return;
    // Goes backwards because a mount inside another one was normally made later and has to go
    // first. A busy mount is detached lazily instead.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      if (::umount2(it->c_str(), 0) != 0) ::umount2(it->c_str(), MNT_DETACH);
    }
  }
}

MountGuard::~MountGuard() {
  // Each round removes one mount, so up to 20 stacked on the same path are taken off.
  for (int i = 0; i < 20 && IsMountedNow(path_); ++i) {
    if (umount2(path_.c_str(), 0) != 0) umount2(path_.c_str(), MNT_DETACH);
  }
}

void MountTmpfs(const std::string& source, const std::string& path) {
  ASSERT_EQ(mount(source.c_str(), path.c_str(), "tmpfs", 0, "size=4m"), 0) << path << ": " << strerror(errno);
}

void BindMount(const std::string& from, const std::string& to) {
  ASSERT_EQ(mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to << ": " << strerror(errno);
}

std::string LsblkStandInDir() { return testsupport::SourcePath("/tools/lsblk"); }

Container::Container(const std::string& root, const std::string& volume) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return;
  }
  // Built before the fork: allocating memory in the child could block for ever on a lock that
  // another thread held at that moment.
  const std::string vol = root + "/vol", old = root + "/old";
  pid_ = testsupport::ForkWaited();  // ends with the test program
  // Making "/" private keeps the child's mounts out of the parent's namespace. pivot_root needs a
  // mount point as the new root, hence the tmpfs. The child then waits inside /vol, which keeps
  // the namespace and the volume in use.
  if (pid_ == 0) {
    // only system calls from here on: the parent may have other threads
    bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("ctr", root.c_str(), "tmpfs", 0, nullptr) == 0 && ::mkdir(vol.c_str(), 0755) == 0 &&
              ::mkdir(old.c_str(), 0755) == 0 && ::mount(volume.c_str(), vol.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
              ::syscall(SYS_pivot_root, root.c_str(), old.c_str()) == 0 && ::chdir("/") == 0 &&
              ::umount2("/old", MNT_DETACH) == 0 && ::chdir("/vol") == 0;
    char c = ok ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    if (!ok) ::_exit(1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char c = '0';
  // If the child dies before it reports, read returns 0, because the parent has already closed its
  // own write end.
  if (pid_ < 0 || ::read(ready[0], &c, 1) != 1 || c != '1') {
    ADD_FAILURE() << "the container's mount namespace could not be made";
    End();
  }
  ::close(ready[0]);
}

// Signal 0 only checks that the process exists. kill would take 0 or -1 as a group of processes,
// so pid_ must be positive.
bool Container::Alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

void Container::End() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Makes a second End do nothing, so it cannot signal a process that was given the same number
  // later.
  pid_ = -1;
}

}  // namespace util_test

namespace {
// Every util test binary logs to a file of its own and ignores SIGPIPE, as the
// programs that use the package do.
class UtilTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    util_test::InitTestLogger();
  }
  void TearDown() override {
    // The log is printed before its directory is deleted below, and the logger is closed in
    // between.
    testsupport::PrintLogTailIfFailed(util_test::LogFile(), util_test::ReadFile(util_test::LogFile()));
    monitor::ResetForTest();
    util_test::LogDir().reset();
  }
};
// Registered during static initialisation, before any test runs. gtest takes ownership of the
// object, so nothing here deletes it.
const ::testing::Environment* const kUtilTestEnvironment = ::testing::AddGlobalTestEnvironment(new UtilTestEnvironment);
}  // namespace
