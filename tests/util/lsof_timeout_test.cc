// ExecLsof's timer is fixed at 30 seconds; this binary holds only that case
// so that it runs beside the others.
#include <sys/wait.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "util/exec.h"
#include "util/util_support.h"

namespace {

TEST(ExecLsof, TimesOutEvenWithAPartialReport) {
  util_test::TempDir bin;
  util_test::WriteScript(bin / "lsof",
                         "#!/bin/sh\n"
                         "echo 'COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME'\n"
                         "echo 'sleep 1 root cwd DIR 8,1 4096 2 /x'\n"
                         "exec sleep 300\n");
  util_test::PathPrefix path(bin.path());
  util_test::LogCapture log;
  auto r = util::ExecLsof("/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().message(), "exec lsof timeout");
  EXPECT_NE(log.Text().find("exec lsof failed, err: "), std::string::npos);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
