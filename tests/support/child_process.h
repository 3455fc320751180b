// Child processes of the tests that end with their test program. Every
// program a test starts (the daemon, etcd, dockerd, quarnctl, the LVM
// stand-in, a shell command) is forked here with a parent-death signal
// (PR_SET_PDEATHSIG): a test program that is stopped or crashes takes them
// along instead of leaving daemons that hold ports, mounts and devices for the
// next run.
//
// The kernel may send that signal when the thread that forked the child
// ends, not the process (prctl(2); some kernels wait for the process). So
// the children are forked by one thread of this helper that lives as long as
// the program: a daemon started from a test's short-lived helper thread keeps
// running after that thread ends. A forked child that starts children of its
// own gets a forking thread of its own.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// In a child just forked by the calling thread: asks for death_signal when
// that thread ends, and exits at once when parent (the forking process) has
// ended already.
inline void EndWithParent(pid_t parent, int death_signal) {
  ::prctl(PR_SET_PDEATHSIG, death_signal);
  if (::getppid() != parent) ::_exit(127);
}

namespace child_detail {

// The forking thread of this process and its queue of forks to make.
class Forker {
 public:
  static Forker& Get() {
    std::lock_guard<std::mutex> g(Mu());
    if (Current() == nullptr) {
      static const int registered = ::pthread_atfork(nullptr, nullptr, &ForgetInChild);
      (void)registered;
      Current() = new Forker();  // lives as long as the process, like its thread
    }
    return *Current();
  }

  pid_t Fork(const std::function<void()>& in_child, int death_signal) {
    Request req{&in_child, death_signal};
    std::unique_lock<std::mutex> lk(mu_);
    queue_.push_back(&req);
    cv_.notify_all();
    cv_.wait(lk, [&] { return req.done; });
    errno = req.error;
    return req.pid;
  }

 private:
  struct Request {
    const std::function<void()>* in_child;
    int death_signal;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  Forker() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty(); });
      Request* req = queue_.front();
      queue_.pop_front();
      const pid_t parent = ::getpid();
      req->pid = ::fork();
      if (req->pid == 0) {
        EndWithParent(parent, req->death_signal);
        (*req->in_child)();
        ::_exit(127);
      }
      req->error = errno;
      req->done = true;
      cv_.notify_all();
    }
  }

  // A forked child holds a copy of its parent's forker without the thread
  // (and maybe with a lock taken): it makes one of its own when it needs one.
  static void ForgetInChild() {
    Current() = nullptr;
    new (&Mu()) std::mutex();
  }

  static std::mutex& Mu() {
    static std::mutex* mu = new std::mutex();
    return *mu;
  }
  static Forker*& Current() {
    static Forker* current = nullptr;
    return current;
  }

  std::mutex mu_;  // guards queue_ and the requests' results
  std::condition_variable cv_;
  std::deque<Request*> queue_;
};

}  // namespace child_detail

// Forks in the calling thread, for a child that runs this program's own code
// (which sees the thread's state) rather than another program, and that the
// calling thread waits for: it outlives the child, so the child still ends
// with the program. fork's result.
inline pid_t ForkWaited(int death_signal = SIGKILL) {
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) EndWithParent(parent, death_signal);
  return pid;
}

// Forks a child that is sent death_signal when this program ends, and runs
// in_child in it: in_child sets the child up (its standard descriptors, its
// directory) and execs; the child exits with 127 when it returns. Gives the
// child's pid, or -1 with errno set when fork failed.
//
// in_child runs in a copy of a process that has other threads: it must keep
// to calls that are safe after fork (open, dup2, chdir, close_range, exec),
// with every argument (argv, paths) prepared before.
inline pid_t SpawnChild(const std::function<void()>& in_child, int death_signal = SIGKILL) {
  return child_detail::Forker::Get().Fork(in_child, death_signal);
}

// A decoded wait status: the exit status, or 128 + the signal's number.
inline int ExitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Waits for the child pid to end; its wait status.
inline int WaitChild(pid_t pid) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return ws;
}

struct Finished {
  int status = -1;     // ExitStatus; 127 when it could not be run, -1 when it could not be started
  std::string output;  // what it wrote to standard output (and to its errors when asked for)
};

// Runs argv (no shell; a program name without a slash is looked up on PATH)
// with standard input from /dev/null, and waits for it. Its errors go to
// this program's unless errors_too gathers them with the output.
inline Finished RunToEnd(const std::vector<std::string>& argv, bool errors_too = false) {
  Finished out;
  if (argv.empty()) return out;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  pid_t pid = SpawnChild([&] {
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(fds[1], 1);
    if (errors_too) ::dup2(fds[1], 2);
    ::execvp(args[0], args.data());
  });
  ::close(fds[1]);
  if (pid > 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    out.status = ExitStatus(WaitChild(pid));
  }
  ::close(fds[0]);
  return out;
}

}  // namespace testsupport
