// Shared pieces of the volume manager's tests: a store over the test's etcd
// whose calls can be counted and failed, and a fixture with the service
// configuration of node "alpha" and a manager on that store.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "configs/config.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/datastore/test_support.h"
#include "volume/manager.h"

namespace managertest {

// Counts the calls of the store operations the manager uses and fails them
// where a test says.
class FaultyStore : public dstest::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;

  // Every later call of op ("PutObjectDirect", "PutObjectAtomic",
  // "DeleteTree", "DeleteKey", "DeleteKeyExact", "ListKey", "List",
  // "GetObject") fails
  // with err; no error: it succeeds again.
  void Fail(const std::string& op, core::Error err) {
    std::lock_guard<std::mutex> g(mu_);
    fail_[op] = std::move(err);
  }
  int Count(const std::string& op) {
    std::lock_guard<std::mutex> g(mu_);
    return count_[op];
  }
  // Every later call of op waits until Resume, as calls to a store that does
  // not answer do.
  void Stall(const std::string& op) {
    std::lock_guard<std::mutex> g(mu_);
    stalled_ops_.insert(op);
  }
  // Waits until a call of op is stalled; false when none is within limit.
  bool WaitStalled(const std::string& op, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, limit, [&] { return stalled_now_[op] > 0; });
  }
  // Lets the stalled calls go on; later calls no longer wait.
  void Resume() {
    std::lock_guard<std::mutex> g(mu_);
    stalled_ops_.clear();
    cv_.notify_all();
  }

  core::Error PutObjectDirect(datastore::KVObject* obj) override {
    if (auto err = Enter("PutObjectDirect")) return err;
    return real_->PutObjectDirect(obj);
  }
  core::Error PutObjectAtomic(datastore::KVObject* obj) override {
    if (auto err = Enter("PutObjectAtomic")) return err;
    return real_->PutObjectAtomic(obj);
  }
  core::Error DeleteTree(const datastore::KVObject& obj) override {
    if (auto err = Enter("DeleteTree")) return err;
    return real_->DeleteTree(obj);
  }
  core::Error DeleteKeyExact(const std::string& key) override {
    if (auto err = Enter("DeleteKeyExact")) return err;
    return real_->DeleteKeyExact(key);
  }
  core::Result<std::vector<datastore::KVObjectPtr>> List(const std::string& prefix,
                                                         const datastore::KVObject& tmpl) override {
    if (auto err = Enter("List")) return err;
    return real_->List(prefix, tmpl);
  }
  core::Error DeleteKey(const std::string& key) override {
    if (auto err = Enter("DeleteKey")) return err;
    return real_->DeleteKey(key);
  }
  core::Result<std::vector<std::string>> ListKey(const std::string& prefix) override {
    if (auto err = Enter("ListKey")) return err;
    return real_->ListKey(prefix);
  }
  core::Error GetObject(const std::string& key, datastore::KVObject& obj) override {
    if (auto err = Enter("GetObject")) return err;
    return real_->GetObject(key, obj);
  }
  // From now on the store's health check finds etcd down with cause (no
  // error: the real store's health again).
  void SetDown(core::Error cause) {
    std::lock_guard<std::mutex> g(mu_);
    down_ = std::move(cause);
  }
  datastore::StoreHealth Health() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (down_) return datastore::StoreHealth{false, down_, 0};
    }
    return real_->Health();
  }

 private:
  core::Error Enter(const std::string& op) {
    std::unique_lock<std::mutex> g(mu_);
    ++count_[op];
    if (stalled_ops_.count(op) != 0) {
      ++stalled_now_[op];
      cv_.notify_all();
      cv_.wait(g, [&] { return stalled_ops_.count(op) == 0; });
      --stalled_now_[op];
    }
    return fail_[op];
  }

  std::mutex mu_;
  std::condition_variable cv_;  // a call stalled or resumed
  std::set<std::string> stalled_ops_;
  std::map<std::string, int> stalled_now_;
  std::map<std::string, core::Error> fail_;
  std::map<std::string, int> count_;
  core::Error down_;
};

// The error the store gives when etcd does not answer in time.
inline core::Error DeadlineError() {
  return core::Error::New("[etcd]  rpc error: code = 4 desc = context deadline exceeded",
                          core::ErrorKind::kUnavailable);
}

// Per test: a store name of its own, node "alpha", and a manager over a
// FaultyStore on the test's etcd (its loop not started).
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    domain_ = etcdtest::UniqueName("volumes");
    configs::SetGConfig(std::make_shared<const configs::Config>("/tmp", domain_, dstest::PlainConfig(), 0, "alpha",
                                                                std::vector<configs::DriverConfig>{}));
    nodes::SetNodeManager(std::make_shared<nodes::NodeManager>("alpha"));
    auto opts = dstest::FastOptions();
    opts.call_timeout = std::chrono::seconds(2);
    opts.dial_timeout = std::chrono::seconds(2);
    auto c = dstest::PlainConfig();
    auto real = datastore::NewDatastoreWithOptions(&c, domain_, 0, opts);
    ASSERT_TRUE(real.ok()) << real.err().message();
    real_ = *real;
    store_ = std::make_shared<FaultyStore>(real_);
    manager_ = std::make_unique<volume::Manager>(store_, std::chrono::hours(1));
  }
  void TearDown() override {
    manager_.reset();
    if (real_) real_->Close();
    configs::ResetGConfigForTest();
    nodes::ResetNodeManagerForTest();
  }

  // The full key of a key relative to the store's root.
  std::string Full(const std::string& rel) const { return "/quarn/1.0/" + domain_ + "/" + rel; }
  std::string RecordKey(const std::string& ns, const std::string& name, const std::string& node = "alpha") const {
    return Full("volume/" + ns + "/" + name + "/" + node + "/value");
  }
  // The record stored at the key, decoded; nothing when absent.
  std::optional<std::string> StoredSize(const std::string& key) {
    auto v = raw_.Get(key);
    if (!v) return std::nullopt;
    auto vol = volume::NewVolume("", "", "", "");
    EXPECT_FALSE(vol->SetValue(*v));
    return vol->VolumeSize;
  }
  // A held volume of the size, saved with "add".
  volume::VolumePtr Saved(const std::string& ns, const std::string& name, const std::string& size = "1GB") {
    auto vol = manager_->CreateVolume(ns, name);
    EXPECT_TRUE(vol.ok()) << vol.err().message();
    if (!vol.ok()) return nullptr;
    (*vol)->VolumeSize = size;
    (*vol)->VolLock();
    EXPECT_FALSE(manager_->SaveVolumeToDataStore(**vol, volume::kSyncAdd));
    (*vol)->VolUnLock();
    return *vol;
  }
  // Saves the volume under its lock; the store's error.
  core::Error Save(volume::Volume& vol, const volume::SyncVolumeType& type) {
    vol.VolLock();
    core::Error err = manager_->SaveVolumeToDataStore(vol, type);
    vol.VolUnLock();
    return err;
  }

  // Saves the volume while the store fails its puts: the save stays pending.
  void FailedSave(volume::Volume& vol, const volume::SyncVolumeType& type = volume::kSyncUpdate) {
    store_->Fail("PutObjectDirect", core::Error::New("boom"));
    EXPECT_TRUE(Save(vol, type));
    store_->Fail("PutObjectDirect", {});
  }

  std::string domain_;
  datastore::DatastorePtr real_;
  std::shared_ptr<FaultyStore> store_;
  std::unique_ptr<volume::Manager> manager_;
  dstest::Raw raw_;
};

}  // namespace managertest
