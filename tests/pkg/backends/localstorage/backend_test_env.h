// Shared set-up of the LVM backend tests: the LVM stand-in (or real LVM2
// with QUARN_REAL_LVM=1) per suite, one etcd server per binary, and per test
// a service configuration under a store name of its own, the node "nodeA",
// the pool-driver registry with the driver "vg", the process-wide pool
// manager and the volume-group registry with a fast metadata loop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "configs/config.h"
#include "core/strings.h"
#include "lvm_test_env.h"
#include "pkg/backends/localstorage/init.h"
#include "pkg/backends/localstorage/vg_manager.h"
#include "pkg/clustermanager/clustermanager.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/datastore/test_support.h"

namespace localstorage {

class BackendTest : public LvmTest {
 protected:
  void SetUp() override {
    LvmTest::SetUp();
    domain_ = etcdtest::UniqueName("lvm");
    Publish({});
    nodes::SetNodeManager(std::make_shared<nodes::NodeManager>("nodeA"));
    clustermanager::Init();
    localstorage::Init();
    ASSERT_NO_FATAL_FAILURE(MakeManagers());
  }
  // A new pool manager and group registry, as a daemon makes them at start.
  void MakeManagers() {
    auto opts = dstest::FastOptions();
    opts.call_timeout = std::chrono::seconds(5);
    auto made = clustermanager::NewPoolManagerWithOptions(std::chrono::hours(1), opts);
    ASSERT_TRUE(made.ok()) << made.err().message();
    pools_ = *made;
    LVMMsgManager::Options loop;
    loop.queue_interval = std::chrono::milliseconds(20);
    loop.sync_interval = std::chrono::hours(1);
    vgs_ = NewVgManager(loop);
  }
  void TearDown() override {
    ResetVgManagerForTest();
    clustermanager::ResetPoolManagerForTest();
    clustermanager::ResetResourcePoolDriversForTest();
    nodes::ResetNodeManagerForTest();
    configs::ResetGConfigForTest();
    pools_.reset();
    vgs_.reset();
    LvmTest::TearDown();
  }

  // The service configuration with the given configured pools (one driver).
  void Publish(std::vector<configs::PoolConfig> pools) {
    configs::SetGConfig(std::make_shared<const configs::Config>(
        mount_point_, domain_, dstest::PlainConfig(), 0, "nodeA",
        std::vector<configs::DriverConfig>{configs::DriverConfig{std::move(pools)}}));
  }

  // The options the block backend's instance start passes for a pool.
  static clustermanager::PoolOptions PoolOpts(const std::string& name, const std::string& devices,
                                              const std::string& entrust = "false",
                                              const std::string& stripe = "true") {
    return {{"nodename", "nodeA"}, {"driver-name", "vg"}, {"vgname", name},
            {"devices", devices},  {"entrust", entrust},  {"stripe", stripe}};
  }

  // A pool made through the pool functions on fresh loop devices; its
  // devices in order.
  std::vector<std::string> MakePool(const std::string& name, int devices = 1, int size_mib = 200,
                                    const std::string& stripe = "true") {
    std::vector<std::string> devs;
    std::string text;
    for (int i = 0; i < devices; ++i) {
      devs.push_back(lvm_->MakeLoopDevice(size_mib));
      text += (i ? " " : "") + devs.back();
    }
    auto err = clustermanager::ResourcePoolCreate(name, PoolOpts(name, text, "false", stripe));
    EXPECT_FALSE(err) << err.message();
    if (!Real()) lvm_->ClearCalls();
    return devs;
  }

  // The registered group (fails the test when there is none).
  VolumeGroupPtr Group(const std::string& name) {
    auto vg = GetVolumeGroup(name);
    EXPECT_TRUE(vg.ok()) << vg.err().message();
    return vg.ok() ? *vg : nullptr;
  }

  // The pool's private data as the pool manager holds it.
  std::string PoolPrivate(const std::string& name) {
    auto pool = pools_->GetPool(name);
    EXPECT_TRUE(pool.ok());
    return pool.ok() ? (*pool)->GetPrivate() : std::string();
  }

  // The pool's private data as stored in etcd, after a sync of the pools.
  std::optional<std::string> StoredPrivate(const std::string& name) {
    EXPECT_FALSE(pools_->SyncPools());
    auto v = raw_.Get("/quarn/1.0/" + domain_ + "/cluster/nodeA/" + name + "/value");
    if (!v) return std::nullopt;
    clustermanager::ResourcePool stored;
    EXPECT_FALSE(stored.SetValue(*v));
    return stored.GetPrivate();
  }

  // The tags of a VG as LVM lists them.
  static std::string VgTags(const std::string& vg) {
    auto [rc, out] = quarntest::RunCapture({"vgs", vg, "-o", "vg_tags", "--noheadings"});
    EXPECT_EQ(rc, 0) << vg;
    return core::TrimSpace(out);
  }
  // Whether the test log holds the text (quotes and backslashes of a log
  // message are escaped in the log line).
  static bool LogHas(const std::string& text) {
    std::string quoted = core::Quote(text);
    return dstest::LogFile::Text().find(quoted.substr(1, quoted.size() - 2)) != std::string::npos;
  }
  // Whether LVM lists the VG.
  static bool VgExists(const std::string& vg) {
    return quarntest::RunCapture({"vgs", vg, "-o", "vg_name", "--noheadings"}).first == 0;
  }

  std::string mount_point_ = "/tmp";
  std::string domain_;
  clustermanager::PoolManagerPtr pools_;
  VgManagerPtr vgs_;
  dstest::Raw raw_;
};

}  // namespace localstorage
