// Two nodes on one etcd, each daemon with a host name and LVM state of its
// own: what one node's tool answers about the other when that one's daemon
// is killed, while it is down, and once it runs again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "e2e_node.h"
#include "etcd_env.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

auto* const g_etcd = ::testing::AddGlobalTestEnvironment(new etcdtest::EtcdEnvironment());

// A quarnctl command and how long it took.
struct Timed {
  quarnctl_test::RunResult r;
  Clock::duration took;
};

Timed TimedCtl(const Node& node, const std::vector<std::string>& args) {
  auto start = Clock::now();
  quarnctl_test::RunResult r = node.Ctl(args);
  return {r, Clock::now() - start};
}

std::string ErrorMsg(const quarnctl_test::RunResult& r) { return Printed(r).value("errorMsg", ""); }

class TwoNodesTest : public NodeTest {
 protected:
  void SetUp() override {
    if (quarntest::LvmStandin::RealLvm()) GTEST_SKIP() << "each node needs LVM state of its own: stand-in only";
    domain_ = etcdtest::UniqueName("two");
    host_b_ = "qb" + std::to_string(::getpid());
    a_ = std::make_unique<Node>(*lvm_, "node-a", domain_);
    b_ = std::make_unique<Node>(*lvm_, "node-b", domain_);
    ASSERT_NO_FATAL_FAILURE(b_->Isolate(host_b_));
    ASSERT_NO_FATAL_FAILURE(a_->Start());
    ASSERT_NO_FATAL_FAILURE(b_->Start());
  }
  void TearDown() override {
    if (HasFailure()) {
      if (a_) std::cerr << "daemon log of node A:\n" << a_->Log() << "\n";
      if (b_) std::cerr << "daemon log of node B:\n" << b_->Log() << "\n";
    }
    b_.reset();
    a_.reset();
    NodeTest::TearDown();
  }

  // The record of B's messages as stored.
  std::string BMessage() const { return b_->Stored("daemon/message/node-b/value"); }

  std::string domain_, host_b_;
  std::unique_ptr<Node> a_, b_;
};

// Node B killed: from A, a restore and a pool reduce of B sent while B's
// lease still runs end soon after B shows offline, neither waiting for the
// other; B's volumes are listed from the store; B started again runs none of
// the messages whose senders gave up, and a restore of B succeeds.
TEST_F(TwoNodesTest, AKilledNodeIsAnsweredPromptlyAndRunsNothingItsSendersGaveUp) {
  b_->SetupOk("ins-b", {{"b1"}, {"b2"}});
  ASSERT_NO_FATAL_FAILURE(b_->Kill());

  auto restore = std::async(std::launch::async, [&] { return TimedCtl(*a_, {"restore", "--hostName", host_b_}); });
  auto reduce = std::async(std::launch::async, [&] {
    return TimedCtl(*a_, {"pool", "reduce", "--poolName", b_->pool(), "--hostName", host_b_, "--size", "8m"});
  });
  for (Timed t : {restore.get(), reduce.get()}) {
    EXPECT_LT(t.took, 30s) << t.r.out;
    EXPECT_EQ(t.r.status, 1) << t.r.out;
    EXPECT_NE(ErrorMsg(t.r).find("is offline"), std::string::npos) << t.r.out;
  }

  // B is offline now: its records are listed, and requests for it refused at once
  auto listed = a_->Ctl({"volume", "list", "--hostName", host_b_});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  std::set<std::string> names;
  nlohmann::json printed = Printed(listed);
  for (const auto& v : printed["volumes"]) {
    auto cfg = nlohmann::json::parse(v["metadata"].value("user-config", "{}"), nullptr, false);
    names.insert(cfg.value("name", ""));
  }
  EXPECT_EQ(names, (std::set<std::string>{"b1", "b2"})) << listed.out;
  Timed again = TimedCtl(*a_, {"restore", "--hostName", host_b_});
  EXPECT_LT(again.took, 10s);
  EXPECT_EQ(again.r.status, 1);
  EXPECT_EQ(ErrorMsg(again.r), "restore failed.the node " + host_b_ + " is offline");
  auto unknown = a_->Ctl({"restore", "--hostName", host_b_ + "-x"});
  EXPECT_EQ(ErrorMsg(unknown), "restore failed.node " + host_b_ + "-x not exist");

  // the message B finds at its start was taken back by its sender
  ASSERT_NO_FATAL_FAILURE(b_->Start());
  EXPECT_NE(b_->Log().find("was withdrawn by its sender: not run"), std::string::npos);
  EXPECT_EQ(b_->Log().find("receive message to process, type=POOL_REDUCE"), std::string::npos);
  Timed ok = TimedCtl(*a_, {"restore", "--hostName", host_b_});
  EXPECT_LT(ok.took, 30s);
  EXPECT_EQ(ok.r.status, 0) << ok.r.out;
  EXPECT_EQ(Printed(ok.r).value("status", ""), "success") << ok.r.out;
  auto volumes = b_->List("ins-b");
  EXPECT_EQ(volumes.size(), 2u);
}

// A restore of B sent from A while B restarts (written after B's daemon
// ended and before the new one watches) is answered by the new daemon while
// its sender still waits.
TEST_F(TwoNodesTest, AMessageWrittenWhileTheNodeRestartsIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(b_->Kill());
  auto restore = std::async(std::launch::async, [&] { return TimedCtl(*a_, {"restore", "--hostName", host_b_}); });
  auto written = Clock::now() + 10s;
  while (BMessage().find("RESTORE") == std::string::npos && Clock::now() < written) std::this_thread::sleep_for(20ms);
  ASSERT_NE(BMessage().find("RESTORE"), std::string::npos) << BMessage();
  ASSERT_NO_FATAL_FAILURE(b_->Start());

  Timed t = restore.get();
  EXPECT_LT(t.took, 30s);
  EXPECT_EQ(t.r.status, 0) << t.r.out;
  EXPECT_EQ(Printed(t.r).value("status", ""), "success") << t.r.out;
  EXPECT_NE(b_->Log().find("receive message to process, type=RESTORE"), std::string::npos);
}

}  // namespace
}  // namespace e2e
