// A setup sent while the daemon restarts, end to end on the real binaries:
// the daemon is killed (its socket left refusing) or stopped (its socket
// gone), the setup is sent, and the daemon is started a second later. The
// tool waits for the socket and the setup is done.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e_node.h"
#include "etcd_env.h"

namespace {

using namespace std::chrono_literals;
using e2e::Vol;
using quarnctl_test::RunResult;

auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());

class ToolWait : public e2e::NodeTest {};

TEST_F(ToolWait, ASetupSentWhileTheDaemonRestartsIsDone) {
  ASSERT_NO_FATAL_FAILURE(StartNode("node-wait", "toolwait"));
  struct Case {
    const char* name;
    bool kill;
    std::string instance;
  };
  const Case cases[] = {{"killed", true, "inst-killed"}, {"stopped", false, "inst-stopped"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kill) {
      node_->Kill();
    } else {
      node_->Stop();
    }
    std::thread start([&] {
      std::this_thread::sleep_for(1s);
      node_->Launch();
    });
    RunResult r = node_->Setup(c.instance, {Vol{"data"}});
    start.join();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    nlohmann::json printed = e2e::Printed(r);
    EXPECT_EQ(printed.value("status", ""), "success") << r.out;
    EXPECT_EQ(node_->List(c.instance).count("data"), 1u);
  }
}

}  // namespace
