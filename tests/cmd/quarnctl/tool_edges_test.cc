// The tool as a process at the edges of its setting: a command sent while
// the daemon restarts (its socket missing or refusing for a moment), and a
// log directory with no space left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_daemon.h"
#include "tool_runner.h"

namespace quarnctl_test {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDaemon;
using Reply = FakeDaemon::Reply;

const char kSuccess[] = "{\"status\":\"success\",\"errorMsg\":\"\"}\n";
const char kNodes[] = R"({"nodes":[{"nodeName":"node-1","aliasName":"host-1"}]})";

std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ToolEdges, ACommandSentWhileTheDaemonRestartsWaitsForIt) {
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "killed: its socket refuses" : "stopped: no socket");
    Tool tool;
    tool.WriteDeps();
    const std::string sock = tool.data_dir() + "/quarn.sock";
    int stale_fd = stale ? testsupport::StaleSocket(sock) : -1;
    if (stale) {
      ASSERT_GE(stale_fd, 0) << std::strerror(errno);
    }
    std::unique_ptr<FakeDaemon> daemon;
    std::thread restart([&] {
      std::this_thread::sleep_for(1s);
      // The new daemon comes up with its answers ready: made beside the
      // path, then moved onto it in one step.
      daemon = std::make_unique<FakeDaemon>(tool.dir() + "/next.sock");
      daemon->Push(Reply::Answer(200, kNodes));
      daemon->Push(Reply::Answer(200, ""));
      if (stale_fd >= 0) ::close(stale_fd);
      ASSERT_EQ(::rename((tool.dir() + "/next.sock").c_str(), sock.c_str()), 0) << std::strerror(errno);
    });
    auto start = std::chrono::steady_clock::now();
    RunResult r = tool.Run({"restore", "--hostName", "host-1"});
    auto took = std::chrono::steady_clock::now() - start;
    restart.join();
    EXPECT_EQ(r.out, kSuccess) << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->Requests().size(), 2u);
  }
}

// Every line of the tool's log fails on a full file system: it says so once.
TEST(ToolEdges, ALogWithNoSpaceLeftIsSaidOnce) {
  Tool tool;
  tool.WriteDeps();
  FakeDaemon daemon(tool.data_dir() + "/quarn.sock");
  daemon.SetDefault(Reply::Answer(500, "the store does not answer"));
  const std::vector<std::string> args = {"volume", "list", "--instance-id", "inst-1"};
  // With room, the command logs several lines.
  RunResult roomy = tool.Run(args);
  ASSERT_EQ(roomy.err, "");
  std::string log = ReadFileText(tool.log_dir() + "/quarnctl.log");
  ASSERT_GE(Occurrences(log, "\n"), 3u) << log;

  // A log directory on a small file system, filled up.
  const std::string full = tool.dir() + "/full";
  ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k"), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{full};
  int fd = ::open((full + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
  tool.WriteDeps("{\"vmid\":\"vm-test\",\"datadir\":\"" + tool.data_dir() + "\",\"logdir\":\"" + full + "\"}");

  RunResult r = tool.Run(args);
  EXPECT_EQ(r.err, "Failed to write to log, write: no space left on device\n");
  EXPECT_EQ(r.out, roomy.out);
  EXPECT_EQ(r.status, roomy.status);
}

}  // namespace
}  // namespace quarnctl_test
