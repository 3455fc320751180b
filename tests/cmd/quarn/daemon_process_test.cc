// The bounded stops of the test harness's daemon process: a daemon that does
// not end in time fails the test by name and is killed, instead of holding the
// test until the outer time-out. A small shell stand-in plays the daemon.
#include "cmd/quarn/daemon_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using quarnd_test::DaemonProcess;
using quarnd_test::ReadFile;
using quarnd_test::WaitFor;
using quarnd_test::WriteFile;

static_assert(testsupport::kStopBound == 30s, "a daemon gets 30 s to stop by default");

// Started as "<stand-in> --config <file>": the file says how it behaves. It
// says "ready" once its signal disposition is in place; exec keeps an
// ignored SIGTERM ignored.
constexpr const char* kStandin = R"sh(#!/bin/sh
case "$(cat "$2")" in
  ignore) trap '' TERM ;;
  exit) echo ready; exit 3 ;;
esac
echo ready
exec sleep 600
)sh";

struct Case {
  std::string name;
  std::string behaviour;  // the stand-in's configuration
  bool stop;              // Stop(SIGTERM) when set, else Wait()
  std::string failure;    // the end of the expected failure text; empty: none
  int signal;             // the signal that ended it; 0: it exited with 3
};

TEST(DaemonProcessStop, BoundedStopsAndWaits) {
  const std::vector<Case> cases = {
      {"stops on SIGTERM", "heed", true, "", SIGTERM},
      {"ignores SIGTERM", "ignore", true, " did not stop within 300 ms of SIGTERM; killed it", SIGKILL},
      {"runs on while waited for", "heed", false, " did not end within 300 ms; killed it", SIGKILL},
      {"ends by itself", "exit", false, "", 0},
  };
  testsupport::TempDir dir("qps");
  std::string program = dir / "standin.sh";
  WriteFile(program, kStandin);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = dir / ("config" + std::to_string(++n));
    std::string out = dir / ("out" + std::to_string(n));
    WriteFile(config, c.behaviour);
    DaemonProcess p(config, out, program);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(out) == "ready\n"; }, 30s)) << ReadFile(out);

    testing::TestPartResultArray failures;
    int status = 0;
    auto start = std::chrono::steady_clock::now();
    {
      testing::ScopedFakeTestPartResultReporter catcher(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      status = c.stop ? p.Stop(SIGTERM, 300ms) : p.Wait(300ms);
    }
    auto took = std::chrono::steady_clock::now() - start;

    if (c.failure.empty()) {
      EXPECT_EQ(failures.size(), 0) << (failures.size() > 0 ? failures.GetTestPartResult(0).message() : "");
    } else {
      ASSERT_EQ(failures.size(), 1);
      const testing::TestPartResult& f = failures.GetTestPartResult(0);
      EXPECT_TRUE(f.nonfatally_failed());
      // named by its configuration and output file, so that a run of many daemons shows which one hung
      EXPECT_THAT(f.message(), testing::HasSubstr("\nthe daemon of " + config + " (pid " + std::to_string(p.pid()) +
                                                  ", output in " + out + ")" + c.failure + "\n"));
      EXPECT_GE(took, 300ms);
    }
    if (c.signal != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    }
    // reaped: no process of that id is left, not even a zombie
    EXPECT_NE(::kill(p.pid(), 0), 0);
    int again = 0;
    EXPECT_TRUE(p.Ended(&again));
    EXPECT_EQ(again, status);
  }
}

}  // namespace
