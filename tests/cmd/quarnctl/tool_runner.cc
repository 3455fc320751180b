/*
 * Runs a program, or a function of the test, in a child process with its standard streams on
 * pipes, and returns what it wrote and how it ended. RunProcess and RunInChild open a Pipes, start
 * the child, close the child's ends in the parent and leave the other ends to Collect, which
 * closes them and reaps the child. Tool::Run puts the path of its own copy of the program before
 * the arguments and calls RunProcess. The Tool constructor writes no dependent file, so a test
 * that needs one calls WriteDeps before Run.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/child_process.h"

namespace quarnctl_test {

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {

// Feeds stdin_data, collects both outputs until they close, reaps pid.
RunResult Collect(pid_t pid, int in_fd, int out_fd, int err_fd, const std::string& stdin_data) {
  RunResult r;
  std::size_t written = 0;
  // With nothing to send, the child finds the end of its input at once instead of waiting for it.
  if (stdin_data.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  bool out_open = true;
  bool err_open = true;
  // Both outputs are polled together, so a child that fills one pipe is not left blocked while the
  // parent waits on the other.
  while (out_open || err_open || in_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    // An index of -1 means not polled this round. With standard output closed and the other two
    // open, err_i is 0, in_i is 1 and n is 2.
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      out_i = n;
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_open) {
      err_i = n;
      fds[n++] = {err_fd, POLLIN, 0};
    }
    if (in_fd >= 0) {
      in_i = n;
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    auto drain = [&](int i, int fd, bool& open, std::string& into) {
      // Any event leads to a read: a closed write end may report POLLHUP without POLLIN, and only
      // the read of 0 bytes ends the stream.
      if (i < 0 || fds[i].revents == 0) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open = false;
      }
    };
    drain(out_i, out_fd, out_open, r.out);
    drain(err_i, err_fd, err_open, r.err);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t w = ::write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 || written == stdin_data.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  ::close(out_fd);
  ::close(err_fd);
  // Waiting comes after the outputs have closed; a child blocked on a full pipe would never exit.
  r.status = testsupport::ExitStatus(testsupport::WaitChild(pid));
  return r;
}

// Close-on-exec drops the original ends at exec, while the dup2 copies on 0, 1 and 2 stay.
// Otherwise the program would hold a write end of its own input and never see it end.
struct Pipes {
  int in[2], out[2], err[2];
  Pipes() {
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
  }
  void ChildSide() {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
  }
  // If the parent kept out[1] or err[1], its reads would never return 0 and Collect would not
  // finish.
  void ParentSide() {
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
  }
};

}  // namespace

RunResult RunProcess(const std::vector<std::string>& argv, const std::string& stdin_data,
                     const std::string& parent_name) {
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::fflush(nullptr);
  Pipes p;
  pid_t pid = testsupport::SpawnChild([&] {
    p.ChildSide();
    // exec resets the process name, so the name goes to a separate process that stays as the
    // parent. PR_SET_NAME keeps at most 15 bytes of it.
    if (!parent_name.empty()) {
      ::prctl(PR_SET_NAME, parent_name.c_str(), 0, 0, 0);
      // the intermediate process waits for the program, which ends with it
      pid_t inner = testsupport::ForkWaited();
      if (inner == 0) {
        ::execv(cargv[0], cargv.data());
        _exit(127);
      }
      // The program's status is passed on as this process's own: a program killed by signal 9
      // gives 137 here, and Collect sees 137 too.
      _exit(testsupport::ExitStatus(testsupport::WaitChild(inner)));
    }
    ::execv(cargv[0], cargv.data());
  });
  if (pid < 0) throw std::runtime_error("fork failed");
  p.ParentSide();
  return Collect(pid, p.in[1], p.out[0], p.err[0], stdin_data);
}

RunResult RunInChild(const std::function<void()>& fn) {
  // Text still buffered here would be copied into the child, and the child's own flush would put
  // it into the captured output.
  std::fflush(nullptr);
  Pipes p;
  // fn runs in this thread's copy: it sees what the test set up in it
  pid_t pid = testsupport::ForkWaited();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    p.ChildSide();
    fn();
    // _exit does not flush stdio, so what fn printed has to be flushed first.
    std::fflush(nullptr);
    _exit(0);
  }
  p.ParentSide();
  return Collect(pid, p.in[1], p.out[0], p.err[0], "");
}

Tool::Tool() {
  std::filesystem::copy_file(QUARN_BINARY_DIR "/bin/quarnctl", exe());
  ::chmod(exe().c_str(), 0755);
  std::filesystem::create_directory(data_dir());
  std::filesystem::create_directory(log_dir());
}

void Tool::WriteDeps() {
  WriteDeps("{\"vmid\":\"vm-test\",\"datadir\":\"" + data_dir() + "\",\"logdir\":\"" + log_dir() + "\"}");
}

void Tool::WriteDeps(const std::string& text) { WriteFile(deps(), text); }

RunResult Tool::Run(const std::vector<std::string>& args, const std::string& stdin_data,
                    const std::string& parent_name) const {
  std::vector<std::string> argv{exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, stdin_data, parent_name);
}

}  // namespace quarnctl_test
