/*
 * Drives podman as one process per command against a private configuration tree, so that its
 * storage, locks and events stay apart from the machine's own. The constructor writes the two
 * configuration files and then imports the image, which needs them. Run puts each command under a
 * time limit and hands podman its environment; RunShell builds on it and places containers in this
 * object's cgroup. The destructor takes things down in dependency order: containers, leftover
 * processes, mounts, then cgroups.
 */
#include "support/docker/podman_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "support/docker/engine_support.h"
#include "util/util_support.h"

namespace dockertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnctl_test::ReadFileText;
using quarnctl_test::RunProcess;
using quarnctl_test::RunResult;

namespace {

long HardLimit(int resource) {
  struct rlimit lim {};
  // An unlimited or unreadable limit counts as podman's default, which makes DefaultUlimits write
  // no entry for it.
  if (::getrlimit(resource, &lim) != 0 || lim.rlim_max == RLIM_INFINITY) return kPodmanDefaultLimit;
  return static_cast<long>(lim.rlim_max);
}

long PidMax() {
  std::string text = ReadFileText("/proc/sys/kernel/pid_max");
  try {
    // stol stops at the trailing newline; it throws on empty text or a number too large, and then
    // podman's default stands in.
    return std::stol(text);
  } catch (...) {
    return kPodmanDefaultLimit;
  }
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string DefaultUlimits(long open_files, long processes) {
  std::vector<std::string> set;
  // Soft and hard limit get the same value. With 1024 open files and 2000000 processes the result
  // is default_ulimits = ["nofile=1024:1024"], as the second limit already fits.
  if (open_files < kPodmanDefaultLimit) {
    set.push_back("nofile=" + std::to_string(open_files) + ":" + std::to_string(open_files));
  }
  if (processes < kPodmanDefaultLimit) {
    set.push_back("nproc=" + std::to_string(processes) + ":" + std::to_string(processes));
  }
  if (set.empty()) return "";
  std::string line = "default_ulimits = [";
  for (std::size_t i = 0; i < set.size(); ++i) line += (i ? ", " : "") + Quoted(set[i]);
  return line + "]";
}

Podman::Podman(const std::string& plugin_socket) : dir_("qp") {
  static std::atomic<int> made{0};
  // The pid keeps apart test binaries running at the same time, the counter several objects within
  // one binary.
  cgroup_ = "quarn-test-podman-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
  WriteConfig(plugin_socket);
  BuildImage();
}

Podman::~Podman() {
  // the containers first: their unmounts reach the plugin while it answers
  RunResult ids = Run({"ps", "-aq"}, 60s);
  std::istringstream in(ids.out);
  for (std::string id; in >> id;) {
    // A grace period of 0 kills at once instead of waiting for the container to stop. EXPECT,
    // unlike ASSERT, lets the loop and the rest of the cleanup go on after a failure.
    RunResult rm = Run({"rm", "-f", "-t", "0", id}, 120s);
    EXPECT_EQ(rm.status, 0) << "container " << id << ": " << rm.out << rm.err;
  }
  // conmon and what a container left (they name the directory)
  for (pid_t left : ProcessesOf(dir_.path())) ::kill(left, SIGKILL);
  util_test::UnmountAllBelow unmount(dir_.path());
  // The kernel refuses rmdir on a cgroup that still holds processes, so this comes after the kill.
  RemoveCgroups();
}

void Podman::WriteConfig(const std::string& plugin_socket) {
  for (const char* sub : {"root", "run", "tmp", "xdg", "networks"}) fs::create_directories(dir_ / sub);
  plugin_ = "quarn";
  // Both bounds apply, so the smaller one counts: an unlimited hard limit (taken as 1048576) with
  // a pid_max of 32768 gives nproc=32768:32768.
  const long processes = std::min(HardLimit(RLIMIT_NPROC), PidMax());
  // Order matters in this text: a TOML key belongs to the last table header above it. The ulimits
  // line must therefore stay under [containers], and a new [engine] key must go before
  // [engine.volume_plugins]. An empty ulimits line is harmless.
  std::string conf =
      "[containers]\n"
      "netns = \"none\"\n" +
      DefaultUlimits(HardLimit(RLIMIT_NOFILE), processes) +
      "\n"
      "[network]\n"
      "network_config_dir = " +
      Quoted(dir_ / "networks") +
      "\n"
      "[engine]\n"
      "cgroup_manager = \"cgroupfs\"\n"
      "events_logger = \"file\"\n"
      "events_logfile_path = " +
      Quoted(dir_ / "tmp/events.log") +
      "\n"
      // file locks in its own directory instead of the machine's one shared
      // memory segment of podman's locks
      "lock_type = \"file\"\n"
      "tmp_dir = " +
      Quoted(dir_ / "tmp") +
      "\n"
      "image_copy_tmp_dir = " +
      Quoted(dir_ / "tmp") +
      "\n"
      "volume_path = " +
      Quoted(dir_ / "root/volumes") +
      "\n"
      "[engine.volume_plugins]\n" +
      plugin_ + " = " + Quoted(plugin_socket) + "\n";
  quarnctl_test::WriteFile(dir_ / "containers.conf", conf);
  quarnctl_test::WriteFile(dir_ / "storage.conf", "[storage]\n"
                                                  "driver = \"vfs\"\n"
                                                  "graphroot = " +
                                                      Quoted(dir_ / "root") +
                                                      "\n"
                                                      "runroot = " +
                                                      Quoted(dir_ / "run") + "\n");
}

void Podman::BuildImage() {
  std::string tar = MakeBusyboxTar(dir_.path());
  // A fatal assertion inside a helper only returns from that helper, so the test's state is asked
  // here. ASSERT leaves this function early and ok_ stays false.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  RunResult imported = Run({"import", tar, image_});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  ok_ = true;
}

RunResult Podman::Run(const std::vector<std::string>& args, std::chrono::seconds limit) const {
  // timeout sends TERM at the limit and KILL 10 seconds later if podman is still there. env sets
  // the variables for podman alone, leaving the test's own environment as it was.
  std::vector<std::string> argv = {"/usr/bin/timeout",
                                   "-k",
                                   "10",
                                   std::to_string(limit.count()),
                                   "/usr/bin/env",
                                   "CONTAINERS_CONF=" + (dir_ / "containers.conf"),
                                   "CONTAINERS_STORAGE_CONF=" + (dir_ / "storage.conf"),
                                   "TMPDIR=" + (dir_ / "tmp"),
                                   "XDG_RUNTIME_DIR=" + (dir_ / "xdg"),
                                   kPodman};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProcess(argv);
  if (r.status == 124) r.err += "\n(podman did not end within " + std::to_string(limit.count()) + " s; killed)";
  return r;
}

RunResult Podman::RunShell(const std::vector<std::string>& volumes, const std::string& command) const {
  // The leading slash puts the parent cgroup directly below the hierarchy's root, where
  // RemoveCgroups looks for it.
  std::vector<std::string> args = {"run", "--rm", "--network", "none", "--cgroup-parent", "/" + cgroup_};
  for (const auto& v : volumes) {
    args.push_back("-v");
    args.push_back(v);
  }
  // Whatever follows the image name is the container's command, so the -v options have to come
  // before it.
  args.insert(args.end(), {image_, "sh", "-c", command});
  return Run(args);
}

std::string Podman::Log() const { return ReadFileText(dir_ / "tmp/events.log"); }

void Podman::RemoveCgroups() const {
  std::error_code ec;
  // With ec given, a directory that cannot be opened makes an empty loop instead of an exception,
  // which matters as the destructor calls this.
  for (const auto& hierarchy : fs::directory_iterator("/sys/fs/cgroup", ec)) {
    fs::path top = hierarchy.path() / cgroup_;
    if (!fs::is_directory(top, ec)) continue;
    // the deepest first; a cgroup goes with rmdir only (its files are the kernel's)
    std::vector<fs::path> dirs = {top};
    for (const auto& e : fs::recursive_directory_iterator(top, ec)) {
      // The walk meets a parent before its children, so dirs might hold top, top/a, top/a/b; read
      // backwards, each directory is empty of children when its turn comes.
      if (e.is_directory(ec)) dirs.push_back(e.path());
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
  }
}

}  // namespace dockertest
