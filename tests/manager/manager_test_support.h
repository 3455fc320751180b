// Shared pieces of the management-operation tests: a fixture with the
// process-wide pool set-up, a recording "vg" pool driver, a pool manager on a
// store that fails where a test says, and a Manager over the test's etcd.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "manager/manager.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/clustermanager/pool_test_support.h"
#include "volume/manager/manager_test_support.h"

namespace mgrtest {

using FaultStore = managertest::FaultyStore;
using managertest::DeadlineError;

// Short waits for a forwarded message's answer.
inline message::SendOptions FastForward() {
  message::SendOptions o;
  o.answer_timeout = std::chrono::milliseconds(1500);
  o.poll_interval = std::chrono::milliseconds(20);
  return o;
}

// Per test: a store name of its own, this node "nodeA", the pool-driver
// registry with a recording "vg" driver, a pool manager on a store that can
// fail, and the Manager over them (no volume manager).
class PoolRequestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    domain_ = etcdtest::UniqueName("mgr");
    pooltest::PublishConfig(domain_);
    nodes::SetNodeManager(std::make_shared<nodes::NodeManager>("nodeA"));
    clustermanager::Init();
    driver_ = std::make_shared<pooltest::RecordingDriver>();
    ASSERT_FALSE(clustermanager::RegisterLocalResourcePoolDriver("vg", driver_));
    store_ = dstest::NewStore(domain_);
    ASSERT_NE(store_, nullptr);
    pool_store_ = std::make_shared<FaultStore>(store_);
    pools_ = std::make_shared<clustermanager::PoolManager>(pool_store_, std::chrono::hours(1));
    clustermanager::SetPoolManagerForTest(pools_);
    mgr_ = std::make_shared<manager::Manager>(std::make_shared<scheduler::Scheduler>(), nullptr, pools_, store_,
                                              FastForward());
  }
  void TearDown() override {
    mgr_.reset();
    clustermanager::ResetPoolManagerForTest();
    pools_.reset();
    clustermanager::ResetResourcePoolDriversForTest();
    nodes::ResetNodeManagerForTest();
    configs::ResetGConfigForTest();
    if (store_) store_->Close();
  }
  std::string Full(const std::string& rel) const { return "/quarn/1.0/" + domain_ + "/" + rel; }
  std::string PoolKey(const std::string& node, const std::string& pool) const {
    return Full("cluster/" + node + "/" + pool + "/value");
  }

  std::string domain_;
  std::shared_ptr<pooltest::RecordingDriver> driver_;
  std::shared_ptr<datastore::EtcdV3Storage> store_;
  std::shared_ptr<FaultStore> pool_store_;
  clustermanager::PoolManagerPtr pools_;
  manager::ManagerPtr mgr_;
  dstest::Raw raw_;
};

}  // namespace mgrtest
