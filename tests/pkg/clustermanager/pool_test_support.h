// Shared pieces of the resource-pool tests: a recording pool driver with
// hooks, the process-wide pool set-up against the test's etcd, and a join
// that ends the binary cleanly when threads hang.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "configs/config.h"
#include "pkg/clustermanager/clustermanager.h"
#include "pkg/datastore/test_support.h"

namespace pooltest {

using clustermanager::PoolOptions;

// A pool driver that records its calls and answers as the test says. The
// hooks run inside the driver call (the caller holds the pool's lock).
class RecordingDriver : public clustermanager::ResourcePoolDriver {
 public:
  struct Call {
    std::string op;
    std::string pool;  // Create only
    PoolOptions opts;
    std::string priv;  // the private data handed in
  };

  core::Result<std::string> Create(const std::string& pool_name, const PoolOptions& opts) override {
    return Answer({"create", pool_name, opts, ""});
  }
  core::Error Delete(const PoolOptions& opts, const std::string& priv) override {
    auto r = Answer({"delete", "", opts, priv});
    return r.ok() ? core::Error() : r.err();
  }
  core::Result<std::string> Extend(const PoolOptions& opts, const std::string& priv) override {
    return Answer({"extend", "", opts, priv});
  }
  core::Result<std::string> Reduce(const PoolOptions& opts, const std::string& priv) override {
    return Answer({"reduce", "", opts, priv});
  }
  core::Result<std::string> Update(const PoolOptions& opts, const std::string& priv) override {
    return Answer({"update", "", opts, priv});
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // The operations called, in order.
  std::vector<std::string> Ops() {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.op);
    return out;
  }
  // Every later call of op fails with err (no error: succeeds again).
  void FailWith(const std::string& op, core::Error err) {
    std::lock_guard<std::mutex> g(mu_);
    fail_[op] = std::move(err);
  }
  // Runs inside every later call of op, before it answers.
  void OnCall(const std::string& op, std::function<void(const Call&)> hook) {
    std::lock_guard<std::mutex> g(mu_);
    hooks_[op] = std::move(hook);
  }
  // The private data a successful call returns: "<op>:<n>".
  static bool IsAnswer(const std::string& priv, const std::string& op) { return priv.rfind(op + ":", 0) == 0; }

 private:
  core::Result<std::string> Answer(Call c) {
    std::function<void(const Call&)> hook;
    core::Error fail;
    std::size_t n;
    {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(c);
      n = calls_.size();
      hook = hooks_[c.op];
      fail = fail_[c.op];
    }
    if (hook) hook(c);
    if (fail) return fail;
    return c.op + ":" + std::to_string(n);
  }

  std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, core::Error> fail_;
  std::map<std::string, std::function<void(const Call&)>> hooks_;
};

// A store that hands every call to a real one and runs a hook after each
// plain put has been written, before it returns.
class HookedStore : public dstest::ForwardingStore {
 public:
  explicit HookedStore(datastore::DatastorePtr real) : ForwardingStore(std::move(real)) {}
  void AfterPut(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(mu_);
    after_put_ = std::move(hook);
  }

  core::Error PutObjectDirect(datastore::KVObject* obj) override {
    auto err = real_->PutObjectDirect(obj);
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(mu_);
      hook = after_put_;
    }
    if (hook) hook();
    return err;
  }

 private:
  std::mutex mu_;
  std::function<void()> after_put_;
};

// The private data of the pool record stored at key, or nothing.
inline std::optional<std::string> PrivateAt(dstest::Raw& raw, const std::string& key) {
  auto v = raw.Get(key);
  if (!v) return std::nullopt;
  clustermanager::ResourcePool stored;
  EXPECT_FALSE(stored.SetValue(*v));
  return stored.GetPrivate();
}

// Store timings for the tests: short waits, so a stopped etcd fails fast.
inline datastore::StoreOptions PoolStoreOptions() {
  auto o = dstest::FastOptions();
  o.call_timeout = std::chrono::seconds(2);
  o.dial_timeout = std::chrono::seconds(2);
  return o;
}

// The service configuration of a test: the test's etcd under a store name of
// its own.
inline void PublishConfig(const std::string& domain) {
  configs::SetGConfig(std::make_shared<const configs::Config>("/tmp", domain, dstest::PlainConfig(), 0, "nodeA",
                                                              std::vector<configs::DriverConfig>{}));
}

// Per test: a store name of its own, the pool-driver registry with a
// recording "vg" driver, and the process-wide pool manager on it.
class PoolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    domain_ = etcdtest::UniqueName("pools");
    PublishConfig(domain_);
    clustermanager::Init();
    driver_ = std::make_shared<RecordingDriver>();
    ASSERT_FALSE(clustermanager::RegisterLocalResourcePoolDriver("vg", driver_));
    auto made = clustermanager::NewPoolManagerWithOptions(std::chrono::hours(1), PoolStoreOptions());
    ASSERT_TRUE(made.ok()) << made.err().message();
    manager_ = *made;
  }
  void TearDown() override {
    clustermanager::ResetPoolManagerForTest();
    clustermanager::ResetResourcePoolDriversForTest();
    configs::ResetGConfigForTest();
    manager_.reset();
  }
  // The full key of a key relative to the store's root.
  std::string Full(const std::string& rel) const { return "/quarn/1.0/" + domain_ + "/" + rel; }
  std::string PoolKey(const std::string& node, const std::string& pool) const {
    return Full("cluster/" + node + "/" + pool + "/value");
  }
  // A pool registered through the pool functions, created by the driver.
  clustermanager::ResourcePoolPtr NewPool(const std::string& name, const std::string& node = "nodeA") {
    EXPECT_FALSE(clustermanager::ResourcePoolCreate(name, {{"nodename", node}}));
    auto pool = manager_->GetPool(name);
    EXPECT_TRUE(pool.ok());
    return pool.ok() ? *pool : nullptr;
  }

  std::string domain_;
  std::shared_ptr<RecordingDriver> driver_;
  clustermanager::PoolManagerPtr manager_;
  dstest::Raw raw_;
};

// The environments of the binary, in the order they were set up.
std::vector<::testing::Environment*> Environments();

// Runs each function in a thread of its own and waits for all of them. When
// they have not ended within limit they hang for good: the test fails, the
// binary's environments are torn down (etcd stopped, its files removed) and
// the process ends at once, as hanging threads cannot be joined.
inline void RunAllOrExit(const std::vector<std::function<void()>>& fns, std::chrono::seconds limit,
                         const std::string& what) {
  auto envs = Environments();
  std::vector<std::thread> threads;
  std::vector<std::future<void>> done;
  for (const auto& fn : fns) {
    std::packaged_task<void()> task(fn);
    done.push_back(task.get_future());
    threads.emplace_back(std::move(task));
  }
  auto until = std::chrono::steady_clock::now() + limit;
  for (auto& d : done) {
    if (d.wait_until(until) != std::future_status::ready) {
      ADD_FAILURE() << what << ": the threads did not end within " << limit.count() << " s (deadlock)";
      std::fprintf(stderr, "%s: deadlock, ending the test binary\n", what.c_str());
      std::fflush(nullptr);
      for (auto it = envs.rbegin(); it != envs.rend(); ++it) (*it)->TearDown();
      std::_Exit(1);
    }
  }
  for (auto& t : threads) t.join();
  for (auto& d : done) d.get();
}

}  // namespace pooltest
