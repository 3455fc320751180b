/*
 * Starts a private copy of the tool as a child process and collects its exit status and both
 * output streams. The constructor builds the temporary tree that the destructor deletes, and Run
 * may be called repeatedly on it. Run prepares the argument and environment arrays, forks, drains
 * both pipes, and reaps the child last.
 */
#include "quarnctl_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/tree_paths.h"

extern char** environ;

namespace fs = std::filesystem;

namespace qtest {

std::string QuarnctlBinary(const std::string& name) { return testsupport::BinaryPath("/bin/") + name; }

QuarnctlRunner::QuarnctlRunner(const std::string& binary) {
  root_ = testsupport::MakeTempDir("qv-");
  fs::create_directories(root_ + "/bin");
  fs::create_directories(root_ + "/data");
  fs::create_directories(root_ + "/log");
  tool_ = root_ + "/bin/quarnctl";
  fs::copy_file(binary, tool_);
  fs::permissions(tool_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  std::ofstream(root_ + "/bin/quarnctl_deps.json")
      << "{\"vmid\":\"vm-test\",\"datadir\":\"" << root_ << "/data\",\"logdir\":\"" << root_ << "/log\"}";
}

QuarnctlRunner::~QuarnctlRunner() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

RunResult QuarnctlRunner::Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                              int guard_seconds) const {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");

  std::vector<std::string> argv_s = {tool_};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_s, so it must not grow or be changed from here until the child
  // has called execve.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Splits at the first '=', so A=b=c gives the key A and the value b=c.
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_s;
  for (const auto& [k, v] : merged) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = testsupport::SpawnChild([&] {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execve(argv[0], argv.data(), envp.data());
  });
  if (pid < 0) throw std::runtime_error("fork failed");
  // The parent must drop its copies of the write ends, or the reads below would never see end of
  // file.
  close(out_pipe[1]);
  close(err_pipe[1]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guard_seconds);
  bool out_open = true, err_open = true, killed = false;
  char buf[4096];
  while (out_open || err_open) {
    // A negative descriptor makes poll skip the entry, so a stream that has ended is left out
    // while the other is still read.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    int n = poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) break;
    // poll wakes after at most a second even without output, so a silent child is still killed
    // soon after the deadline; its output up to then is kept.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) result.status = WEXITSTATUS(st);
  return result;
}

}  // namespace qtest
