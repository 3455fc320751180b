// The host seam: the real host keeps a run's exit code, time-out and locale;
// an installed Env takes every command and every mount-table read of the
// package, and the one before it comes back when its scope ends.
#include "util/env.h"

#include <gtest/gtest.h>

#include "util/exec.h"
#include "util/mount.h"

namespace {

using util::Command;
using util::CommandResult;

// A shell that ran and failed still counts as started. A normal exit keeps its code, with an error
// text for anything but 0; death by a signal has no exit code, so it is reported as -1 with the
// signal named.
TEST(RealEnvTest, KeepsTheExitCodeAndTheRunError) {
  struct Case {
    std::string script;
    int exit_code;
    std::string run_error;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, ""},
      {"exit 3", 3, "exit status 3"},
      {"exit 255", 255, "exit status 255"},
      {"kill -9 $$", -1, "signal: killed"},
  };
  for (const auto& c : cases) {
    CommandResult r = util::Env::Real()->Run({"sh", {"-c", c.script}, {}});
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.run_error ? r.run_error.message() : "", c.run_error) << c.script;
  }
}

TEST(RealEnvTest, ATimeOutKillsTheRun) {
  // The limit of 200 ms ends a sleep of 30 seconds. The exit code and error are those of any
  // killed process, so timed_out is what tells a time-out apart.
  CommandResult r = util::Env::Real()->Run({"sleep", {"30"}, std::chrono::milliseconds(200)});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.run_error.message(), "signal: killed");
}

TEST(RealEnvTest, RunsInTheCLocale) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  // The parent's LC_ALL is German here, but the child prints C, so messages that callers parse
  // stay in one language.
  CommandResult r = util::Env::Real()->Run({"sh", {"-c", "echo $LC_ALL"}, {}});
  ::unsetenv("LC_ALL");
  EXPECT_EQ(r.out, "C\n");
}

TEST(RealEnvTest, AMissingProgramIsNotStarted) {
  CommandResult r = util::Env::Real()->Run({"quarn-no-such-program", {}, {}});
  EXPECT_FALSE(r.started);
  // A signal gives -1 too; started being false marks a program that never ran.
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_TRUE(r.run_error);
}

// A host that answers every command with one result and shows one mount
// table, recording what it was asked.
class FakeHost : public util::EnvWrapper {
 public:
  FakeHost() : EnvWrapper(util::Env::Real()) {}
  // Keeps a copy of the command for later checks and starts no process, whatever the command is.
  CommandResult Run(const Command& cmd) override {
    runs.push_back(cmd);
    return answer;
  }
  core::Result<std::string> MountTable() override { return table; }

  CommandResult answer;
  // Starts as a successful but empty table; assigning an Error makes the next read fail.
  core::Result<std::string> table = std::string();
  std::vector<Command> runs;
};

TEST(ScopedEnvTest, TakesThePackagesCommandsAndMountTable) {
  // Declared outside the scope below, because ScopedEnv is given its address and the host has to
  // outlive it.
  FakeHost host;
  host.answer.started = true;
  host.answer.exit_code = 5;
  host.answer.run_error = core::Error::New("exit status 5");
  host.answer.err = "no such volume group";
  host.table = std::string("/dev/loop7 /mnt/a ext4 rw,relatime 0 0\n");
  {
    util::ScopedEnv scope(&host);
    EXPECT_EQ(&util::CurrentEnv(), &host);
    // The 2 is a time-out in seconds, as the recorded command shows further down.
    auto out = util::Execute("vgs", {"-o", "vg_name"}, 2);
    ASSERT_FALSE(out.ok());
    // The message joins the command with its arguments in brackets, the run error and the error
    // output, all taken from the fake answer.
    EXPECT_EQ(out.err().message(),
              "Failed to execute: vgs [-o vg_name], error exit status 5, output: no such volume group");
    ASSERT_EQ(host.runs.size(), 1u);
    EXPECT_EQ(host.runs[0].name, "vgs");
    EXPECT_EQ(host.runs[0].args, (std::vector<std::string>{"-o", "vg_name"}));
    EXPECT_EQ(host.runs[0].timeout, std::chrono::seconds(2));

    // The lookup goes from the second field of the table line, the mount point, to the first, the
    // device.
    auto dev = util::GetMountDevice("/mnt/a");
    ASSERT_TRUE(dev.ok());
    EXPECT_EQ(*dev, "/dev/loop7");
    auto mounted = util::IsMounted("/mnt/a");
    ASSERT_TRUE(mounted.ok());
    EXPECT_TRUE(*mounted);

    // A failed table read reaches the caller with its message unchanged.
    host.table = core::Error::New("open /proc/mounts: permission denied");
    auto failed = util::GetProcMounts();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.err().message(), "open /proc/mounts: permission denied");
  }
  EXPECT_EQ(&util::CurrentEnv(), util::Env::Real());
}

TEST(ScopedEnvTest, ScopesNest) {
  FakeHost outer, inner;
  {
    util::ScopedEnv a(&outer);
    {
      util::ScopedEnv b(&inner);
      EXPECT_EQ(&util::CurrentEnv(), &inner);
    }
    // Ending the inner scope brings back the host that was installed before it, not the real one.
    EXPECT_EQ(&util::CurrentEnv(), &outer);
  }
  EXPECT_EQ(&util::CurrentEnv(), util::Env::Real());
}

}  // namespace
