/*
 * Runs real commands through util::Execute, util::OutputOf and util::ExecLsof and compares
 * results, error texts and log lines with exact expectations. The commands come from the host or
 * from small scripts in a temporary directory that is put in front of PATH. Environment variables,
 * PATH and umask belong to the whole process, so a test that changes them uses a guard or restores
 * them itself. Many tests finish with ExpectNoChildren, which passes only when the children
 * started so far are reaped. The last tests cover the helpers for file existence and directory
 * creation.
 */
#include "util/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "util/run.h"
#include "util/util_support.h"

namespace {

using util_test::LogCapture;
using util_test::TempDir;

// No child of this process is left unreaped.
void ExpectNoChildren() {
  // Clearing errno ties ECHILD to this call. With WNOHANG, waitpid gives 0 for a child still
  // running and a pid for one that has ended, so -1 with ECHILD is the answer that means no
  // children at all.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Execute, ReturnsStandardOutputAndPassesArgumentsUnchanged) {
  LogCapture log;
  // A shell in between would squeeze the double space, expand $HOME and act on the semicolon and
  // the backquotes. echo joins its arguments with single spaces, so the equal output shows that
  // they arrived as given.
  auto r = util::Execute("echo", {"a  b", "$HOME", "; rm -rf /", "`id`"}, 0);
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(*r, "a  b $HOME ; rm -rf / `id`\n");
  std::string text = log.Text();
  EXPECT_NE(text.find("Starting to execute: echo [a  b $HOME ; rm -rf / `id`]"), std::string::npos) << text;
  EXPECT_NE(text.find("End to execute: echo [a  b $HOME ; rm -rf / `id`]"), std::string::npos) << text;
  ExpectNoChildren();
}

TEST(Execute, FailureCarriesStandardErrorAndDropsStandardOutput) {
  auto r = util::Execute("sh", {"-c", "echo out; echo err-line >&2; exit 2"}, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.has_value() && !r->empty());
  EXPECT_EQ(r.err().message(),
            "Failed to execute: sh [-c echo out; echo err-line >&2; exit 2], error exit status 2, output: err-line\n");
  ExpectNoChildren();
}

TEST(Execute, RunErrorsReadLikeGo) {
  struct Case {
    std::string script;
    std::string run_error;
  };
  // $$ is the shell's own process id, so each kill ends the shell by that signal and there is no
  // exit status to report. 255 is the largest status a parent gets from exit.
  const std::vector<Case> cases = {
      {"exit 1", "exit status 1"},
      {"exit 255", "exit status 255"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -INT $$", "signal: interrupt"},
      // this process ignores SIGPIPE; the child starts with the default action
      {"kill -PIPE $$", "signal: broken pipe"},
      {"kill -USR1 $$", "signal: user defined signal 1"},
  };
  for (const auto& c : cases) {
    auto r = util::Execute("sh", {"-c", c.script}, 0);
    ASSERT_FALSE(r.ok()) << c.script;
    EXPECT_EQ(r.err().message(), "Failed to execute: sh [-c " + c.script + "], error " + c.run_error + ", output: ")
        << c.script;
  }
  ExpectNoChildren();
}

TEST(Execute, MissingOrUnrunnableCommand) {
  TempDir dir;
  util_test::WriteFile(dir / "not-executable", "#!/bin/sh\necho hi\n");
  struct Case {
    std::string name;
    std::string run_error;
  };
  // A bare name is looked up in PATH and fails in that search. A name with a slash skips the
  // search, so its error gives the reason why the start itself failed.
  const std::vector<Case> cases = {
      {"quarn-no-such-command", "exec: \"quarn-no-such-command\": executable file not found in $PATH"},
      {"/nonexistent/quarn-cmd", "fork/exec /nonexistent/quarn-cmd: no such file or directory"},
      {dir / "not-executable", "fork/exec " + (dir / "not-executable") + ": permission denied"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto r = util::Execute(c.name, {"x"}, 0);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.err().message(), "Failed to execute: " + c.name + " [x], error " + c.run_error + ", output: ");
    EXPECT_NE(log.Text().find("End to execute: "), std::string::npos);
  }
  {
    // a file without execute bits is not taken from PATH
    util_test::PathPrefix path(dir.path());
    auto r = util::Execute("not-executable", {}, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().message(),
              "Failed to execute: not-executable [], error exec: \"not-executable\": executable file not found in "
              "$PATH, output: ");
  }
  ExpectNoChildren();
}

// Restores one environment variable at the end of the scope.
class EnvGuard {
 public:
  // The value is copied, since a later setenv or unsetenv may invalidate what getenv points to.
  // had_ keeps an unset variable apart from one set to the empty string. The name stays a pointer
  // and must outlive the guard.
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v != nullptr) old_ = v;
    had_ = v != nullptr;
  }
  ~EnvGuard() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// The lines of an "env" listing that start with name=.
std::vector<std::string> EnvEntries(const std::string& listing, const std::string& name) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A last line without a newline counts too: for "A=1\nB=2" the second find gives npos, end
  // becomes 7 and start 8, which ends the loop.
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(start, end - start);
    if (line.rfind(name + "=", 0) == 0) out.push_back(line);
    start = end + 1;
  }
  return out;
}

TEST(Execute, CommandsRunWithTheCLocale) {
  EnvGuard all("LC_ALL"), lang("LANG"), language("LANGUAGE");
  setenv("LANG", "de_DE.UTF-8", 1);
  setenv("LANGUAGE", "de", 1);
  for (const char* caller : {"de_DE.UTF-8", ""}) {
    if (*caller != '\0') {
      setenv("LC_ALL", caller, 1);
    } else {
      unsetenv("LC_ALL");
    }
    auto r = util::Execute("env", {}, 0);
    ASSERT_TRUE(r.ok()) << r.err().message();
    EXPECT_EQ(EnvEntries(*r, "LC_ALL"), std::vector<std::string>{"LC_ALL=C"}) << caller;
    // the rest of the environment is the caller's
    EXPECT_EQ(EnvEntries(*r, "LANG"), std::vector<std::string>{"LANG=de_DE.UTF-8"}) << caller;
    EXPECT_EQ(EnvEntries(*r, "PATH").size(), 1u) << caller;
  }
  // the probes and lsof run the same way
  auto probe = util::OutputOf("env", {});
  ASSERT_TRUE(probe.ok()) << probe.err().message();
  EXPECT_EQ(EnvEntries(*probe, "LC_ALL"), std::vector<std::string>{"LC_ALL=C"});
  TempDir bin;
  util_test::WriteScript(bin / "lsof",
                         "#!/bin/sh\n"
                         "echo 'COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME'\n"
                         "echo \"sh 1 root cwd DIR 8,1 4096 2 $LC_ALL\"\n");
  util_test::PathPrefix path(bin.path());
  auto lsof = util::ExecLsof("/x");
  ASSERT_TRUE(lsof.ok()) << lsof.err().message();
  // The script prints its own LC_ALL last on the line. ExecLsof trims the final newline, which
  // leaves " C" at the end.
  EXPECT_EQ(lsof->substr(lsof->size() - 2), " C");
}

TEST(Execute, ChildEnvironmentReplacesLcAll) {
  // Both LC_ALL entries go, the empty one too, and a single LC_ALL=C is appended. LC_ALLX and
  // LC_MESSAGES stay because the match covers the whole name.
  const char* env[] = {"A=1", "LC_ALL=fr_FR.UTF-8", "LC_ALLX=2", "LC_MESSAGES=fr_FR", "LC_ALL=", nullptr};
  EXPECT_EQ(util::ChildEnvironment(const_cast<char**>(env)),
            (std::vector<std::string>{"A=1", "LC_ALLX=2", "LC_MESSAGES=fr_FR", "LC_ALL=C"}));
  EXPECT_EQ(util::ChildEnvironment(nullptr), std::vector<std::string>{"LC_ALL=C"});
}

TEST(ExecOutput, OutputWhateverTheExitStatusErrorOnlyWhenNotStarted) {
  auto r = util::OutputOf("sh", {"-c", "echo report; echo noise >&2; exit 3"});
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(*r, "report\n");
  auto missing = util::OutputOf("/nonexistent/netstat", {"-annop"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err().message(), "fork/exec /nonexistent/netstat: no such file or directory");
  ExpectNoChildren();
}

TEST(Execute, SearchesPathInOrder) {
  TempDir first, second;
  util_test::WriteScript(first / "quarn-which", "#!/bin/sh\necho first \"$@\"\n");
  util_test::WriteScript(second / "quarn-which", "#!/bin/sh\necho second\n");
  util_test::PathPrefix p2(second.path());
  // Built last, so its directory stands before that of p2 in PATH and its quarn-which is found
  // first.
  util_test::PathPrefix p1(first.path());
  auto r = util::Execute("quarn-which", {"one arg"}, 0);
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(*r, "first one arg\n");
}

TEST(Execute, TimeOutKillsTheCommand) {
  LogCapture log;
  // exec turns the shell into the sleep, so the kill hits the sleep itself and leaves no
  // grandchild. Standard error written before the kill is still reported.
  auto r = util::Execute("sh", {"-c", "echo partial >&2; exec sleep 60"}, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().message(),
            "Failed to execute: sh [-c echo partial >&2; exec sleep 60], error signal: killed, output: partial\n");
  std::string text = log.Text();
  EXPECT_NE(text.find("Starting to execute: sh [-c echo partial >&2; exec sleep 60]"), std::string::npos);
  EXPECT_NE(text.find("End to execute: sh [-c echo partial >&2; exec sleep 60]"), std::string::npos);
  ExpectNoChildren();
}

TEST(Execute, TimeOutDoesNotWaitForLeftBehindChildren) {
  // The killed shell leaves a child that keeps the output pipes open; the run
  // still ends once the shell is gone.
  TempDir dir;
  std::string pidfile = dir / "grandchild.pid";
  // $! is the process id of the background sleep, which inherits both output pipes. wait keeps the
  // shell alive until the timer kills it; a runner that then read on to end of file would hang
  // until the sleep ends.
  auto r = util::Execute("sh", {"-c", "sleep 60 & echo $! > " + pidfile + "; wait"}, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().message().find("error signal: killed"), std::string::npos) << r.err().message();
  std::string pid = util_test::ReadFile(pidfile);
  ASSERT_FALSE(pid.empty());
  kill(std::stoi(pid), SIGKILL);  // the left-behind child is not ours to reap
  ExpectNoChildren();
}

TEST(Execute, NoTimerForZeroOrNegativeTimeOut) {
  for (int timeout : {0, -1}) {
    // The sleep gives a timer set by mistake time to fire before "done" is printed: if 0 meant an
    // expired limit, the run would end as killed.
    auto r = util::Execute("sh", {"-c", "sleep 1.5; echo done"}, timeout);
    ASSERT_TRUE(r.ok()) << timeout << ": " << r.err().message();
    EXPECT_EQ(*r, "done\n");
  }
  // a bound that the command stays within changes nothing
  auto r = util::Execute("sh", {"-c", "echo quick"}, 30);
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(*r, "quick\n");
  ExpectNoChildren();
}

TEST(Execute, ChildGetsOnlyTheStandardDescriptors) {
  // a descriptor of this process without close-on-exec
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto r = util::Execute("readlink", {"/proc/self/fd/" + std::to_string(leaked)}, 0);
  close(leaked);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().message().find("error exit status 1"), std::string::npos) << r.err().message();

  auto in = util::Execute("readlink", {"/proc/self/fd/0"}, 0);
  ASSERT_TRUE(in.ok()) << in.err().message();
  EXPECT_EQ(*in, "/dev/null\n");
  auto out = util::Execute("readlink", {"/proc/self/fd/1", "/proc/self/fd/2"}, 0);
  ASSERT_TRUE(out.ok()) << out.err().message();
  EXPECT_EQ(out->rfind("pipe:", 0), 0u) << *out;
}

TEST(Execute, LargeOutputOnBothStreams) {
  // more than a pipe holds, on both streams at once
  auto r = util::Execute("sh", {"-c", "head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2; exit 3"}, 0);
  // If standard output were read to its end before standard error, the child would block on the
  // full second pipe and neither side would go on.
  ASSERT_FALSE(r.ok());
  std::string prefix =
      "Failed to execute: sh [-c head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2; exit 3], "
      "error exit status 3, output: ";
  // The output is zero bytes, so the size shows that the message is not cut at the first of them
  // and that standard output is not in it.
  EXPECT_EQ(r.err().message().size(), prefix.size() + 300000);
  auto ok = util::Execute("head", {"-c", "1000000", "/dev/zero"}, 0);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 1000000u);
}

TEST(Execute, ParallelCallsKeepTheirOwnOutput) {
  constexpr int kThreads = 8;
  // Sized before the threads start and not resized later, so each thread can write its own element
  // without a lock; the reads come after join.
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &got] {
      for (int k = 0; k < 10; ++k) {
        // Arguments after the script become $0 and $1. For i = 3 and k = 1 the shell writes out-3
        // and err-3 and exits with 1, so the error text has to end in "output: err-3" and a
        // newline.
        auto r = util::Execute(
            "sh", {"-c", "echo out-$0; echo err-$0 >&2; exit $1", std::to_string(i), std::to_string(k % 2)}, 5);
        std::string text = r.ok() ? *r : r.err().message();
        std::string want = (k % 2 == 0) ? "out-" + std::to_string(i) + "\n" : "output: err-" + std::to_string(i) + "\n";
        // The length is tested first because size() is unsigned and the subtraction would wrap
        // round for a shorter text.
        if (text.size() < want.size() || text.compare(text.size() - want.size(), want.size(), want) != 0) {
          got[i] = text;
          return;
        }
      }
      got[i] = "ok";
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], "ok") << i;
  ExpectNoChildren();
}

TEST(ExecLsof, NobodyHasThePathOpen) {
  TempDir dir;
  util_test::WriteFile(dir / "quiet", "x");
  LogCapture log;
  auto r = util::ExecLsof(dir / "quiet");
  // lsof exits with a failure status when it finds no user of the path. ExecLsof logs that but
  // takes the empty report as a valid answer.
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(*r, "");
  EXPECT_NE(log.Text().find("exec lsof failed, err: "), std::string::npos);
}

TEST(ExecLsof, ReportsTheProcessesThatHoldThePath) {
  TempDir dir;
  std::string file = dir / "held";
  util_test::WriteFile(file, "x");
  // Close-on-exec keeps the descriptor out of the lsof child, so this process is the holder. It
  // has to stay open until ExecLsof returns.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto r = util::ExecLsof(file);
  close(fd);
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(r->rfind("COMMAND", 0), 0u) << *r;
  EXPECT_NE(r->find(" " + std::to_string(getpid()) + " "), std::string::npos) << *r;
  EXPECT_NE(r->find(file), std::string::npos) << *r;
  EXPECT_NE(r->back(), '\n');
}

TEST(ExecLsof, ChecksTheReportHeader) {
  TempDir dir;
  struct Case {
    std::string script;
    core::Result<std::string> want;
  };
  const std::string header = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME";
  // The output decides, not the status: once trimmed, an empty report or one that opens with the
  // nine header columns in order is a success, even after exit 1. Otherwise the status goes into
  // the error, with <nil> for a run that exited with 0.
  const std::vector<Case> cases = {
      {"printf 'not a header at all\\n'", core::Error::New("exec lsof failed, err: <nil>")},
      {"echo 'COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE'; exit 1",
       core::Error::New("exec lsof failed, err: exit status 1")},
      {"echo 'PID COMMAND USER FD TYPE DEVICE SIZE/OFF NODE NAME'", core::Error::New("exec lsof failed, err: <nil>")},
      {"printf '\\n  " + header + "\\nsleep 7 root cwd DIR 8,1 4096 2 /x\\n\\n \\n'",
       std::string(header + "\nsleep 7 root cwd DIR 8,1 4096 2 /x")},
      {"printf '" + header + " EXTRA\\n'; echo warn >&2; exit 1", std::string(header + " EXTRA")},
      {"printf ' \\n\\n'", std::string()},
  };
  util_test::PathPrefix path(dir.path());
  for (const auto& c : cases) {
    util_test::WriteScript(dir / "lsof", "#!/bin/sh\n" + c.script + "\n");
    auto r = util::ExecLsof("/some/path");
    EXPECT_EQ(r.ok(), c.want.ok()) << c.script;
    if (c.want.ok()) {
      EXPECT_EQ(r.value_or("<error>"), *c.want) << c.script;
    } else {
      EXPECT_EQ(r.err().message(), c.want.err().message()) << c.script;
    }
  }
}

TEST(FileHelpers, FileExist) {
  TempDir dir;
  util_test::WriteFile(dir / "file", "x");
  ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "good-link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "missing").c_str(), (dir / "dangling-link").c_str()), 0);
  EXPECT_TRUE(util::FileExist(dir.path()));
  EXPECT_TRUE(util::FileExist(dir / "file"));
  EXPECT_TRUE(util::FileExist(dir / "good-link"));
  EXPECT_FALSE(util::FileExist(dir / "dangling-link"));
  EXPECT_FALSE(util::FileExist(dir / "missing"));
  EXPECT_FALSE(util::FileExist(dir / "file/below-a-file"));
}

TEST(FileHelpers, MkdirWhenNotExistAndCreateDir) {
  TempDir dir;
  util_test::WriteFile(dir / "file", "x");
  // The mask is put back before the ASSERTs, which may return. 022 takes nothing from 0700, so the
  // modes below do not depend on the mask the test was started with.
  mode_t old_mask = umask(022);
  core::Error err = util::MkdirWhenNotExist(dir / "a/b/c");
  core::Error err2 = util::CreateDir(dir / "d/e");
  umask(old_mask);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(err2) << err2.message();
  for (const std::string& p : {dir / "a", dir / "a/b", dir / "a/b/c", dir / "d", dir / "d/e"}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  // an existing directory is left as it is
  ASSERT_EQ(chmod((dir / "a/b/c").c_str(), 0751), 0);
  EXPECT_FALSE(util::MkdirWhenNotExist(dir / "a/b/c"));
  struct stat st;
  ASSERT_EQ(stat((dir / "a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  // The texts name the step that failed: mkdir where the path itself is a file, stat where a
  // parent is one.
  EXPECT_EQ(util::MkdirWhenNotExist(dir / "file").message(), "mkdir " + (dir / "file") + ": not a directory");
  EXPECT_EQ(util::CreateDir(dir / "file/sub").message(), "stat " + (dir / "file/sub") + ": not a directory");
}

}  // namespace
