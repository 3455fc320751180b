// Shared pieces of the management-operation tests: a store that fails the
// calls a test names, and a fixture with the process-wide pool set-up, a
// recording "vg" pool driver and a Manager over the test's etcd.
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

namespace mgrtest {

// A store that hands every call to a real one, failing the operations that
// the test switched off (with kUnavailable, as a store that does not answer).
class FaultStore : public pooltest::HookedStore {
 public:
  using HookedStore::HookedStore;
  // Every later call of op ("put", "delete-tree", "delete-key", "list") fails, or succeeds again.
  void Fail(const std::string& op, bool fail) {
    std::lock_guard<std::mutex> g(mu_);
    failing_[op] = fail;
  }
  int Calls(const std::string& op) {
    std::lock_guard<std::mutex> g(mu_);
    return calls_[op];
  }

  core::Error DeleteKey(const std::string& key) override {
    if (auto err = Check("delete-key")) return err;
    return HookedStore::DeleteKey(key);
  }
  core::Error DeleteKeyExact(const std::string& key) override {
    if (auto err = Check("delete-key")) return err;
    return HookedStore::DeleteKeyExact(key);
  }
  core::Error DeleteTree(const datastore::KVObject& obj) override {
    if (auto err = Check("delete-tree")) return err;
    return HookedStore::DeleteTree(obj);
  }
  core::Result<std::vector<datastore::KVObjectPtr>> List(const std::string& prefix,
                                                         const datastore::KVObject& tmpl) override {
    if (auto err = Check("list")) return err;
    return HookedStore::List(prefix, tmpl);
  }
  core::Result<std::vector<std::string>> ListKey(const std::string& prefix) override {
    if (auto err = Check("list")) return err;
    return HookedStore::ListKey(prefix);
  }
  core::Error PutObjectAtomic(datastore::KVObject* obj) override {
    if (auto err = Check("put")) return err;
    return HookedStore::PutObjectAtomic(obj);
  }
  core::Error PutObjectDirect(datastore::KVObject* obj) override {
    if (auto err = Check("put")) return err;
    return HookedStore::PutObjectDirect(obj);
  }

 private:
  core::Error Check(const std::string& op) {
    std::lock_guard<std::mutex> g(mu_);
    ++calls_[op];
    if (!failing_[op]) return {};
    return core::Error::New("[etcd]  context deadline exceeded", core::ErrorKind::kUnavailable);
  }

  std::mutex mu_;
  std::map<std::string, bool> failing_;
  std::map<std::string, int> calls_;
};

// Short waits for a forwarded message's answer.
inline manager::ForwardOptions FastForward() {
  manager::ForwardOptions o;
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
