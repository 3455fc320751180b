/*
 * Runs external programs and does small file-system chores. RunCommand finds the program, spawns
 * it with both outputs on pipes, and loops over the pipes, the child's exit and the deadline until
 * it can fill a CommandResult. Execute, OutputOf and ExecLsof reach programs through CurrentEnv,
 * so an installed Env replaces the host for them, and they differ in which results they treat as
 * errors. RmDir deletes a tree without entering other mounts, using statx data to recognise them.
 */
#include "util/exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/fmt.h"
#include "core/path.h"
#include "core/strings.h"
#include "pkg/monitor/log.h"
#include "util/run.h"

extern char** environ;

namespace util {

namespace {

constexpr std::chrono::milliseconds kLsofTimeout = std::chrono::seconds(30);

// The names Go's runtime gives to the Linux signals, as "signal: <name>"
// prints them.
std::string SignalName(int sig) {
  // Indexed by signal number, so the order matters and slot 0 is a filler: 9 gives "killed", while
  // 34 lies past the table and gives "signal 34".
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

// The exit status of a wait status, -1 when the process did not exit.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Turns a wait status into the texts of CommandResult::run_error: exit 0 gives no error, exit 3
// gives "exit status 3", and a segfault with a dump gives "signal: segmentation fault (core
// dumped)".
core::Error WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return core::Error();
    return core::Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return core::Error::New(text);
  }
  return core::Error::New("exit status -1");
}

// A regular file with an execute bit, as PATH lookup wants it.
int FindExecutable(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0111) != 0) return 0;
  return EPERM;
}

core::Result<std::string> LookPath(const std::string& name) {
  // A name holding a slash skips the search and is not checked here; if it cannot be run,
  // posix_spawn reports that later.
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path_list = env != nullptr ? env : "";
  std::size_t start = 0;
  while (!path_list.empty()) {
    std::size_t colon = path_list.find(':', start);
    std::string dir = path_list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty PATH entry means the current directory. With "/usr/bin::/bin" the middle entry is
    // searched as ".", and a hit there ends the search with an error instead of going on to /bin.
    if (dir.empty()) dir.assign(1, '.');
    std::string candidate = core::path::Join(dir, name);
    if (FindExecutable(candidate) == 0) {
      if (!core::path::IsAbs(candidate)) {
        return core::Error::New("exec: " + core::Quote(name) +
                                ": cannot run executable found relative to current directory");
      }
      return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return core::Error::New("exec: " + core::Quote(name) + ": executable file not found in $PATH");
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// Reads what the pipe holds now; closes it at its end or on a hard error.
void ReadSome(int& fd, std::string& into) {
  char buf[65536];
  while (fd >= 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Reached when read gives 0 (every write end is closed) or a hard error. Setting fd to -1 ends
    // this loop and tells RunCommand that the pipe is finished; an empty but open pipe returns
    // above with fd kept.
    CloseFd(fd);
  }
}

// Ties the two posix_spawn objects to a scope, so they are destroyed on leaving it whether or not
// the spawn worked.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::vector<std::string> ChildEnvironment(char** env) {
  std::vector<std::string> out;
  for (char** e = env; e != nullptr && *e != nullptr; ++e) {
    // The "=" is part of the comparison, so a variable such as LC_ALL_X is kept. Dropping the old
    // entry avoids a duplicate LC_ALL, of which the child might read the first.
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) out.emplace_back(*e);
  }
  out.emplace_back("LC_ALL=C");
  return out;
}

CommandResult RunCommand(const std::string& name, const std::vector<std::string>& args, int timeout_seconds) {
  // A negative number of seconds becomes 0, which means no bound.
  return RunCommand(name, args, std::chrono::seconds(std::max(timeout_seconds, 0)));
}

CommandResult RunCommand(const std::string& name, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
  CommandResult res;
  auto exe = LookPath(name);
  if (!exe.ok()) {
    res.run_error = exe.err();
    return res;
  }

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // O_CLOEXEC is set as the pipe is made, so a program started by another thread at this moment
  // does not inherit a write end and hold back the end of file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    res.run_error = core::Error::New("pipe: " + core::ErrnoText(errno));
    return res;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    res.run_error = core::Error::New("pipe: " + core::ErrnoText(errno));
    CloseFd(out_pipe[0]);
    CloseFd(out_pipe[1]);
    return res;
  }

  pid_t pid = -1;
  int spawn_rc;
  {
    SpawnSetup s;
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&s.actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&s.actions, err_pipe[1], 2);
    // File actions run in the order they were added: this must follow the two dup2 actions, or it
    // would close the pipe ends before they become descriptors 1 and 2.
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    // The child starts with no blocked signals and every signal at its
    // default action, whatever this process ignores (SIGPIPE) or blocks.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    // The child sees the name as the caller gave it, not the path found. The argv and envp entries
    // point into name, args and env, which must all stay alive and unchanged until posix_spawn
    // returns.
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> env = ChildEnvironment(environ);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    spawn_rc = posix_spawn(&pid, exe->c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  }
  // The parent must drop its own write ends, otherwise the pipes never reach end of file and the
  // loop below would not finish.
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  if (spawn_rc != 0) {
    CloseFd(out_pipe[0]);
    CloseFd(err_pipe[0]);
    // posix_spawn returns its error number instead of setting errno, so spawn_rc is what gets
    // reported.
    res.run_error = core::Error::Sys("fork/exec", *exe, spawn_rc);
    return res;
  }
  res.started = true;

  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  // ReadSome reads until the pipe is empty; on a blocking descriptor it would hang there while the
  // child fills the other pipe or the deadline passes.
  fcntl(out_fd, F_SETFL, fcntl(out_fd, F_GETFL) | O_NONBLOCK);
  fcntl(err_fd, F_SETFL, fcntl(err_fd, F_GETFL) | O_NONBLOCK);
  // A pidfd becomes readable when the process ends, so poll can wait for output and exit together.
  // Where the kernel has no such call, pid_fd stays -1 and the loop checks for the exit at
  // intervals.
  int pid_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pid_fd >= 0) fcntl(pid_fd, F_SETFD, FD_CLOEXEC);

  using Clock = std::chrono::steady_clock;
  const bool bounded = timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + (bounded ? timeout : std::chrono::milliseconds(0));
  bool reaped = false;
  int status = 0;

  // Collects the child's status at most once. Without block, a child that is still running leaves
  // reaped false and the caller tries again later.
  auto try_reap = [&](bool block) {
    while (!reaped) {
      pid_t r = waitpid(pid, &status, block ? 0 : WNOHANG);
      if (r == pid) {
        reaped = true;
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0) {
        // Somebody else reaped it (SIGCHLD ignored): nothing left to wait for.
        reaped = true;
        status = 0;
      }
      return;
    }
  };

  while (true) {
    // The normal end needs both the exit and the end of both pipes, because output may still be
    // buffered after the exit. Without a time-out, a background child that keeps a pipe open
    // therefore keeps this call waiting.
    if (reaped && out_fd < 0 && err_fd < 0) break;
    // Once the time is up and the started process is gone, whatever still
    // holds the pipes open (a child it left behind) no longer keeps us.
    if (reaped && res.timed_out) break;

    int wait_ms = -1;
    if (bounded && !res.timed_out) {
      // Rounds up so that 0.4 ms left waits 1 ms; rounding down would give 0 and declare the
      // time-out early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // This can also happen after a clean exit: a program that exits 0 at once but leaves a
        // child holding stdout past the deadline gives timed_out true, exit_code 0 and no
        // run_error. Callers that care must test timed_out itself.
        res.timed_out = true;
        if (!reaped) {
          if (pid_fd < 0 || syscall(SYS_pidfd_send_signal, pid_fd, SIGKILL, nullptr, 0) != 0) kill(pid, SIGKILL);
        }
        // Goes round again rather than leaving: the killed process still has to be reaped, and the
        // test at the top of the loop then ends it.
        continue;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    // Without a pidfd nothing wakes poll on exit, so it sleeps at most 20 ms: no limit becomes 20,
    // 500 becomes 20, and 5 stays 5.
    if (!reaped && pid_fd < 0) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);

    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out_fd >= 0) {
      out_i = n;
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0) {
      err_i = n;
      fds[n++] = {err_fd, POLLIN, 0};
    }
    if (!reaped && pid_fd >= 0) {
      pid_i = n;
      fds[n++] = {pid_fd, POLLIN, 0};
    }
    int pr = poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; fall through to the blocking wait
    }
    // Any event counts, not just POLLIN: a hang-up without data must reach ReadSome too, which
    // closes the descriptor and so takes it out of the next poll.
    if (out_i >= 0 && fds[out_i].revents != 0) ReadSome(out_fd, res.out);
    if (err_i >= 0 && fds[err_i].revents != 0) ReadSome(err_fd, res.err);
    // The pidfd is readable only once the process has ended, so the blocking wait returns at once.
    if (pid_i >= 0 && fds[pid_i].revents != 0) try_reap(true);
    if (!reaped && pid_fd < 0) try_reap(false);
  }
  // Picks up what is still buffered when the loop ended on a time-out; a pipe already closed has
  // fd -1 and is skipped.
  ReadSome(out_fd, res.out);
  ReadSome(err_fd, res.err);
  CloseFd(out_fd);
  CloseFd(err_fd);
  // Does nothing if the child is already reaped. After a failed poll it waits, and the read ends
  // are closed first so that a child blocked on a full pipe gets an error instead of waiting
  // forever.
  try_reap(true);
  CloseFd(pid_fd);
  res.exit_code = ExitCode(status);
  res.run_error = WaitStatusError(status);
  return res;
}

// Runs the command through the current Env and logs both ends. The result is returned on failure
// as well, while *error, which must not be null, gets a message that includes the standard error
// text.
CommandResult ExecuteLogged(const Command& cmd, core::Error* error) {
  monitor::Infof("Starting to execute: %s %v", cmd.name, cmd.args);
  CommandResult r = CurrentEnv().Run(cmd);
  monitor::Infof("End to execute: %s %v", cmd.name, cmd.args);
  *error = r.run_error ? core::Errorf("Failed to execute: %s %v, error %s, output: %s", cmd.name, cmd.args,
                                      r.run_error.message(), r.err)
                       : core::Error();
  return r;
}

core::Result<std::string> Execute(const std::string& name, const std::vector<std::string>& args, int timeout_seconds) {
  core::Error err;
  CommandResult r = ExecuteLogged({name, args, std::chrono::seconds(std::max(timeout_seconds, 0))}, &err);
  if (err) return err;
  return std::move(r.out);
}

// Only a program that did not start is an error here; one that exits with a failure status still
// gives its standard output. It runs with no time bound.
core::Result<std::string> OutputOf(const std::string& name, const std::vector<std::string>& args) {
  CommandResult r = CurrentEnv().Run({name, args, {}});
  if (!r.started) return r.run_error;
  return std::move(r.out);
}

core::Result<std::string> ExecLsof(const std::string& path) {
  CommandResult r = CurrentEnv().Run({"lsof", {path}, LsofTimeout()});
  if (r.run_error) monitor::Warningf("exec lsof failed, err: %s", r.err);
  // Tested before the report is looked at, so a table cut short by the time-out is not returned as
  // if it were complete.
  if (r.timed_out) return core::Error::New("exec lsof timeout");
  std::string report = core::Trim(r.out, "\n ");
  if (report.empty()) return std::string();
  std::vector<std::string> header = core::Fields(report.substr(0, report.find('\n')));
  // The header decides, not the exit status: lsof may exit with 1 and still print a usable table.
  // The nine columns run from COMMAND and PID to NAME at index 8; other text is an error.
  if (header.size() >= 9 && header[0] == "COMMAND" && header[1] == "PID" && header[8] == "NAME") return report;
  return core::Errorf("exec lsof failed, err: %v", r.run_error);
}

std::chrono::milliseconds LsofTimeout() { return kLsofTimeout; }

bool FileExist(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link whose target is gone counts as not existing.
  return stat(path.c_str(), &st) == 0;
}

core::Error MkdirWhenNotExist(const std::string& path) {
  struct stat st;
  // Only ENOENT goes on to the creation; other stat failures, such as a path component that is not
  // a directory, are returned as they are.
  if (stat(path.c_str(), &st) != 0 && errno != ENOENT) return core::Error::Sys("stat", path, errno);
  return core::path::MkdirAll(path, 0700);
}

core::Error CreateDir(const std::string& path) { return MkdirWhenNotExist(path); }

namespace {

struct Node {
  bool ok = false;
  bool is_dir = false;
  bool mount_root = false;
  uint64_t mnt_id = 0;
};

// Describes an entry without following a final symbolic link, so a link to a directory has is_dir
// false and gets unlinked itself. With an empty name and AT_EMPTY_PATH it describes the open
// dirfd. A failed statx leaves ok false.
Node Look(int dirfd, const char* name, int flags) {
  Node n;
  struct statx sx;
  if (statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &sx) != 0) return n;
  n.ok = true;
  n.is_dir = S_ISDIR(sx.stx_mode);
  // The mask tells whether the kernel reports this attribute at all; where it does not, mount_root
  // is false and the mount ids have to tell.
  n.mount_root =
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  n.mnt_id = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
  return n;
}

// Empties the directory open at fd, staying inside the mount mnt_id.
void RemoveContents(int fd, uint64_t mnt_id) {
  std::vector<std::string> names;
  {
    // closedir closes the descriptor it was given, so the listing works on a duplicate and fd
    // stays open for the deletions. All names are collected first, so entries are not removed
    // while readdir is walking the directory.
    int list_fd = dup(fd);
    if (list_fd < 0) return;
    fcntl(list_fd, F_SETFD, FD_CLOEXEC);
    DIR* d = fdopendir(list_fd);
    if (d == nullptr) {
      close(list_fd);
      return;
    }
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  for (const auto& name : names) {
    Node n = Look(fd, name.c_str(), 0);
    if (!n.ok) continue;
    if (n.mount_root || n.mnt_id != mnt_id) continue;  // something is mounted here: leave it
    if (!n.is_dir) {
      unlinkat(fd, name.c_str(), 0);
      continue;
    }
    int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    // Looks again at what was really opened, since something may have been mounted on the name
    // after the first look.
    Node opened = Look(child, "", AT_EMPTY_PATH);
    if (opened.ok && !opened.mount_root && opened.mnt_id == mnt_id) RemoveContents(child, mnt_id);
    close(child);
    // Fails on a directory that is not empty, so the directories above a skipped mount stay in
    // place.
    unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

// Removes a file, link or directory tree as far as it can and reports nothing; a caller that needs
// to know must check the path afterwards.
void RmDir(const std::string& path) {
  if (path.empty()) return;
  Node top = Look(AT_FDCWD, path.c_str(), 0);
  if (!top.ok) return;
  Node parent = Look(AT_FDCWD, core::path::Dir(path).c_str(), 0);
  // A path on another mount than its parent is itself a mount point and is left alone: with parent
  // id 30 and top id 42 nothing is deleted.
  if (top.mount_root || (parent.ok && parent.mnt_id != top.mnt_id)) return;
  if (!top.is_dir) {
    unlink(path.c_str());
    return;
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  Node opened = Look(fd, "", AT_EMPTY_PATH);
  if (opened.ok && !opened.mount_root && opened.mnt_id == top.mnt_id) RemoveContents(fd, top.mnt_id);
  close(fd);
  rmdir(path.c_str());
}

}  // namespace util
