// ExecLsof's timer: the real 30 seconds, measured (this binary runs beside
// the others), and a shorter injected timer at its edges.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

#include "util/env.h"
#include "util/exec.h"
#include "util/util_support.h"

namespace {

using Clock = std::chrono::steady_clock;

void ExpectNoChildren() {
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// An lsof that prints a report and then takes `seconds` to end.
void WriteSlowLsof(const util_test::TempDir& bin, const std::string& seconds) {
  util_test::WriteScript(bin / "lsof",
                         "#!/bin/sh\n"
                         "echo 'COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME'\n"
                         "echo 'sleep 1 root cwd DIR 8,1 4096 2 /x'\n"
                         "exec sleep " +
                             seconds + "\n");
}

TEST(ExecLsof, TimesOutAfterThirtySecondsEvenWithAPartialReport) {
  util_test::TempDir bin;
  WriteSlowLsof(bin, "300");
  util_test::PathPrefix path(bin.path());
  util_test::LogCapture log;
  EXPECT_EQ(util::LsofTimeout(), std::chrono::seconds(30));
  auto start = Clock::now();
  auto r = util::ExecLsof("/x");
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().message(), "exec lsof timeout");
  EXPECT_NE(log.Text().find("exec lsof failed, err: "), std::string::npos);
  // killed at 30 seconds: not at 29, not at 31
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_LT(took, std::chrono::seconds(31));
  ExpectNoChildren();
}

// The real host, with another timer for lsof; records the timer that
// ExecLsof asked for.
class ShortLsofTimer : public util::EnvWrapper {
 public:
  explicit ShortLsofTimer(std::chrono::milliseconds timer) : EnvWrapper(util::Env::Real()), timer_(timer) {}
  util::CommandResult Run(const util::Command& cmd) override {
    if (cmd.name != "lsof") return EnvWrapper::Run(cmd);
    asked.push_back(cmd.timeout);
    util::Command shorter = cmd;
    shorter.timeout = timer_;
    return EnvWrapper::Run(shorter);
  }
  std::vector<std::chrono::milliseconds> asked;

 private:
  std::chrono::milliseconds timer_;
};

TEST(ExecLsof, InjectedTimerAtItsEdges) {
  util_test::TempDir bin;
  util_test::PathPrefix path(bin.path());
  ShortLsofTimer host(std::chrono::milliseconds(1500));
  util::ScopedEnv scope(&host);
  // ends a little before the timer: the report stands
  WriteSlowLsof(bin, "1");
  auto in_time = util::ExecLsof("/x");
  ASSERT_TRUE(in_time.ok()) << in_time.err().message();
  EXPECT_EQ(in_time->substr(0, 7), "COMMAND");
  // ends a little after it: killed at the timer
  WriteSlowLsof(bin, "2");
  auto start = Clock::now();
  auto late = util::ExecLsof("/x");
  auto took = Clock::now() - start;
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.err().message(), "exec lsof timeout");
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  // every run asked for the package's own timer
  EXPECT_EQ(host.asked, std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(30)));
  ExpectNoChildren();
}

}  // namespace
