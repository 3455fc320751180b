/*
 * Runs a private dockerd in a temporary directory and drives it through the command-line client.
 * Construction clears discovery files of dead test programs, starts the daemon, polls until it
 * answers and then imports the image; up_ and ok_ record how far that got. pid_ is the shared
 * state: positive while there is a daemon to stop, -1 after Kill, a failed start or a stop, and
 * Restart insists on the latter. Destruction runs the other way, from containers to daemon to
 * leftover processes, mounts and discovery files.
 */
#include "support/docker/docker_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/docker/engine_support.h"
#include "support/process_stop.h"
#include "util/util_support.h"

namespace dockertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnctl_test::ReadFileText;
using quarnctl_test::RunProcess;
using quarnctl_test::RunResult;

namespace {

// Names are both built and recognised with these two, so a change leaves files written under the
// old names behind for good.
constexpr const char* kFilePrefix = "quarn-test-";
constexpr const char* kFileSuffix = ".json";

// The start time of process pid (field 22 of its stat file), "" when it does
// not run. The fields follow the program's name in parentheses, which may
// itself hold spaces and parentheses.
std::string StartTime(pid_t pid) {
  std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  // The last parenthesis ends the program's name whatever it holds: in "12 (a) b) S 1" the rest is
  // " S 1", whose first word is field 3. That is why the count below starts at 3.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return field;
  }
  return "";
}

// Refuses the empty string and signs as well, so a part that passes can be converted without an
// exception.
bool AllDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

}  // namespace

// For example, pid 4321 started at tick 98765 gives "quarn-test-4321-98765-1.json" for n = 1.
std::string DiscoveryFileName(pid_t pid, int n) {
  return kFilePrefix + std::to_string(pid) + "-" + StartTime(pid) + "-" + std::to_string(n) + kFileSuffix;
}

std::vector<std::string> RemoveDeadTestsDiscoveryFiles(const std::string& dir) {
  std::vector<std::string> removed;
  // With an error code, a directory that does not exist gives an empty loop instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string prefix = kFilePrefix, suffix = kFileSuffix;
    // The length check comes first because the later subtractions are unsigned. Prefix and suffix
    // take 16 characters, so "quarn-test-.json" is skipped for having nothing between them.
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    // <pid>-<start>-<n>
    std::vector<std::string> parts;
    std::istringstream middle(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    for (std::string part; std::getline(middle, part, '-');) parts.push_back(part);
    if (parts.size() != 3 || !AllDigits(parts[0]) || !AllDigits(parts[1]) || !AllDigits(parts[2])) continue;
    // Nine digits at most, 999999999, fit both long and pid_t, so the conversion below cannot
    // overflow.
    if (parts[0].size() > 9) continue;                                             // no pid
    // Comparing the start time too catches a reused pid: the new process started at another tick,
    // so the file still counts as stale. A pid that is not running gives "", which never equals
    // the digits.
    if (StartTime(static_cast<pid_t>(std::stol(parts[0]))) == parts[1]) continue;  // its program runs
    if (::unlink(entry.path().c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

Engine::Engine() : dir_("qk") {
  sock_ = dir_ / "docker.sock";
  log_ = dir_ / "dockerd.log";
  for (const auto& name : RemoveDeadTestsDiscoveryFiles()) {
    std::cerr << "removed " << kPluginDir << "/" << name << ", left by a test program that no longer runs\n";
  }
  Start();
  // A fatal assertion in Start returns only from Start, so up_ tells the constructor whether to go
  // on.
  if (up_) BuildImage();
}

Engine::~Engine() {
  if (pid_ > 0) {
    // Removing containers needs a daemon that answers, so it comes before the stop.
    RemoveContainers();
    StopDaemon();
  }
  // Shims outlive the daemon, and after Kill pid_ is -1 and the block above is skipped, so this is
  // what ends the remaining processes.
  for (pid_t left : ProcessesOf(dir_.path())) ::kill(left, SIGKILL);
  // the containers' mounts are gone with them; whatever is left goes before the directory does
  util_test::UnmountAllBelow unmount(dir_.path());
  for (const auto& file : discovery_files_) ::unlink(file.c_str());
}

void Engine::Start() {
  fs::create_directories(dir_ / "root");
  fs::create_directories(dir_ / "client");
  // its own empty configuration: a daemon.json of the machine does not apply
  quarnctl_test::WriteFile(dir_ / "daemon.json", "{}\n");
  // The exec root holds containerd's socket: its path stays short.
  std::vector<std::string> args = {kDockerd,
                                   "--config-file=" + (dir_ / "daemon.json"),
                                   "--data-root=" + (dir_ / "root"),
                                   "--exec-root=" + (dir_ / "x"),
                                   "--host=" + host(),
                                   "--pidfile=" + (dir_ / "docker.pid"),
                                   "--bridge=none",
                                   "--iptables=false",
                                   "--ip6tables=false",
                                   "--storage-driver=vfs"};
  // The pointers lead into args, which must not change from here on. The array is built before the
  // fork because the child must not allocate memory.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Appending keeps the earlier daemon's log when Restart comes through here again.
  int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // The engine ends with the test program, even one killed outright; its
  // SIGTERM lets it take its containerd along.
  pid_ = testsupport::SpawnChild(
      [&] {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
      },
      SIGTERM);
  if (fd >= 0) ::close(fd);
  ASSERT_GE(pid_, 0) << "fork failed";
  // Up once the client gets the server's version; a slow machine may take a while.
  auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // This call reaps a daemon that ended early. Clearing pid_ then keeps the destructor from
    // signalling a pid that may belong to another process by now.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      FAIL() << "dockerd ended before it answered (wait status " << status << "):\n" << Log();
    }
    // Testing for the socket first spares a client run while the daemon is still coming up.
    if (fs::exists(sock_) && Docker({"version", "--format", "{{.Server.Version}}"}, 30s).status == 0) {
      up_ = true;
      return;
    }
    std::this_thread::sleep_for(200ms);
  }
  FAIL() << "dockerd did not answer within 120 s on " << sock_ << ":\n" << Log();
}

void Engine::BuildImage() {
  std::string tar = MakeBusyboxTar(dir_.path());
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  RunResult imported = Docker({"import", tar, image_});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err << "\n" << Log();
  ok_ = true;
}

void Engine::Kill() {
  if (pid_ <= 0) return;
  std::vector<pid_t> containerd;
  for (pid_t p : ProcessesOf(dir_.path())) {
    std::string cmdline = ReadFileText("/proc/" + std::to_string(p) + "/cmdline");
    // Arguments are separated by NUL bytes, so this takes the program alone. Comparing the whole
    // file name leaves out the shims, which must survive as they would in a crash.
    if (fs::path(cmdline.substr(0, cmdline.find('\0'))).filename() == "containerd") containerd.push_back(p);
  }
  testsupport::StopWithin(pid_, SIGKILL);
  pid_ = -1;
  up_ = false;
  for (pid_t p : containerd) ::kill(p, SIGKILL);
  // dockerd takes a containerd named in its pid file for running while the
  // process is there at all, a zombie included: the next one starts afresh
  fs::remove(dir_ / "x/containerd/containerd.pid");
  // not children of this process: gone once their entries are gone or dead
  auto end = std::chrono::steady_clock::now() + 30s;
  for (pid_t p : containerd) {
    std::string stat_file = "/proc/" + std::to_string(p) + "/stat";
    while (std::chrono::steady_clock::now() < end) {
      std::string stat = ReadFileText(stat_file);
      auto close = stat.rfind(')');
      // An unreadable entry means the process is gone, and "77 (containerd) Z 1" is a zombie; both
      // end the wait.
      if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0) break;
      std::this_thread::sleep_for(20ms);
    }
  }
}

void Engine::Restart() {
  // Start overwrites pid_, so a daemon still running would be lost to the destructor.
  ASSERT_LT(pid_, 0) << "dockerd still runs";
  Start();
}

std::string Engine::AddPlugin(const std::string& socket) {
  // Static, so several engines in one test program never produce the same file name.
  static int made = 0;
  std::string file_name = DiscoveryFileName(::getpid(), ++made);
  std::string name = file_name.substr(0, file_name.size() - std::string(kFileSuffix).size());
  fs::create_directories(kPluginDir);
  std::string file = std::string(kPluginDir) + "/" + file_name;
  // Recorded before the write, so the destructor also removes a file that was only partly written.
  discovery_files_.push_back(file);
  quarnctl_test::WriteFile(file, R"({"Name":")" + name + R"(","Addr":"unix://)" + socket + "\"}\n");
  return name;
}

RunResult Engine::Docker(const std::vector<std::string>& args, std::chrono::seconds limit) const {
  // timeout sends SIGTERM at the limit and SIGKILL 10 seconds later if the client is still there.
  // The separate configuration directory keeps the user's own client settings out.
  std::vector<std::string> argv = {
      "/usr/bin/timeout", "-k", "10",  std::to_string(limit.count()), kDockerClient, "--config",
      dir_ / "client",    "-H", host()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProcess(argv);
  if (r.status == 124) r.err += "\n(the client did not end within " + std::to_string(limit.count()) + " s; killed)";
  return r;
}

RunResult Engine::RunShell(const std::vector<std::string>& volumes, const std::string& command) const {
  std::vector<std::string> args = {"run", "--rm", "--network", "none"};
  for (const auto& v : volumes) {
    args.push_back("-v");
    args.push_back(v);
  }
  args.insert(args.end(), {image_, "sh", "-c", command});
  return Docker(args);
}

std::string Engine::Log() const { return ReadFileText(log_); }

void Engine::RemoveContainers() {
  RunResult ids = Docker({"ps", "-aq"}, 60s);
  std::istringstream in(ids.out);
  std::string id;
  while (in >> id) {
    RunResult rm = Docker({"rm", "-f", id}, 120s);
    // A failed removal is reported without ending the loop, so the other containers still get
    // their turn.
    EXPECT_EQ(rm.status, 0) << "container " << id << ": " << rm.out << rm.err;
  }
}

void Engine::StopDaemon() {
  testsupport::Reaped r = testsupport::StopWithin(pid_, SIGTERM);
  if (r.overran) {
    ADD_FAILURE() << testsupport::OverrunText("dockerd in " + dir_.path(), "log " + log_, pid_, SIGTERM,
                                              testsupport::kStopBound, r);
  }
  pid_ = -1;
}

}  // namespace dockertest
