// Shared set-up of the node-restore tests: one etcd server and one LVM
// stand-in (or real LVM2 with QUARN_REAL_LVM=1) per binary, and per test the
// service configuration of node "nodeA" under a store name of its own, the
// alarm module with an alarm file, the process-wide pool manager, a volume
// manager and the management operations over them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "configs/config.h"
#include "core/strings.h"
#include "manager/manager.h"
#include "pkg/alarm/alarm.h"
#include "pkg/backends/localstorage/lvm_query.h"
#include "pkg/backends/localstorage/lvm_topology.h"
#include "pkg/clustermanager/clustermanager.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/datastore/test_support.h"
#include "pkg/status/status.h"
#include "restore/restore.h"
#include "scheduler/scheduler.h"
#include "support/lvm/lvm_standin.h"
#include "support/temp_dir.h"
#include "util/util_support.h"
#include "volume/manager.h"

namespace restoretest {

// The binary's LVM stand-in.
quarntest::LvmStandin& Lvm();

class RestoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<util_test::LogCapture>();
    if (!quarntest::LvmStandin::RealLvm()) {
      Lvm().ClearFaults();
      Lvm().ClearCalls();
    }
    domain_ = etcdtest::UniqueName("restore");
    Publish({});
    nodes::SetNodeManager(std::make_shared<nodes::NodeManager>("nodeA"));
    status::SetQuarnStatus(std::make_shared<status::QuarnStatus>(1));
    clustermanager::Init();
    alarms::ResetForTest();
    alarm_file_ = tmp_ / "alarm.json";
    alarms::SetAlarmFilePath(alarm_file_);
    alarms::SetInitialized("test");
    localstorage::ResetVgTopologyCacheForTest();
    store_ = dstest::NewStore(domain_, StoreOptions());
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    unmount_.reset();
    for (const auto& vg : vgs_) Lvm().Run({"vgremove", "-f", vg});
    for (const auto& dev : pvs_) Lvm().Run({"pvremove", "-y", dev});
    mgr_.reset();
    if (volumes_) volumes_->Stop();
    volumes_.reset();
    clustermanager::ResetPoolManagerForTest();
    pools_.reset();
    clustermanager::ResetResourcePoolDriversForTest();
    localstorage::ResetVgTopologyCacheForTest();
    alarms::ResetForTest();
    status::ResetQuarnStatusForTest();
    nodes::ResetNodeManagerForTest();
    configs::ResetGConfigForTest();
    if (store_) store_->Close();
  }

  static datastore::StoreOptions StoreOptions() {
    auto o = dstest::FastOptions();
    o.call_timeout = std::chrono::seconds(5);
    return o;
  }

  // The service configuration with the given configured pools (one driver).
  void Publish(std::vector<configs::PoolConfig> pools) {
    configs::SetGConfig(std::make_shared<const configs::Config>(
        mount_base_, domain_, dstest::PlainConfig(), 0, "nodeA",
        std::vector<configs::DriverConfig>{configs::DriverConfig{std::move(pools)}}));
  }

  // The process-wide pool manager, a volume manager on the test's store and
  // the management operations over them. The pool driver "vg" must be
  // registered first.
  void BuildManagers() {
    auto made = clustermanager::NewPoolManagerWithOptions(std::chrono::hours(1), StoreOptions());
    ASSERT_TRUE(made.ok()) << made.err().message();
    pools_ = *made;
    volumes_ = std::make_shared<volume::Manager>(store_, std::chrono::hours(1));
    mgr_ = std::make_shared<manager::Manager>(std::make_shared<scheduler::Scheduler>(), volumes_, pools_, store_);
  }

  // A VG of the test on fresh loop devices (pvs of size_mib MiB each), with
  // the tag when one is given; removed at the end of the test.
  std::string MakeVg(const std::string& suffix, const std::string& tag = "", int pvs = 1, int size_mib = 100) {
    std::string vg = Lvm().VgName(suffix);
    std::vector<std::string> argv = {"vgcreate", "-y"};
    if (!tag.empty()) {
      argv.push_back("--addtag");
      argv.push_back(tag);
    }
    argv.push_back(vg);
    for (int i = 0; i < pvs; ++i) {
      std::string dev = Lvm().MakeLoopDevice(size_mib);
      EXPECT_EQ(Lvm().Run({"pvcreate", "-y", "--metadatasize", "16m", dev}), 0);
      argv.push_back(dev);
      pvs_.push_back(dev);
      devices_[vg].push_back(dev);
    }
    EXPECT_EQ(Lvm().Run(argv), 0);
    vgs_.push_back(vg);
    return vg;
  }
  // An LV of the VG with the tag when one is given.
  void MakeLv(const std::string& vg, const std::string& lv, const std::string& tag = "",
              const std::string& size = "16m") {
    std::vector<std::string> argv = {"lvcreate", "-L", size, vg, "-n", lv};
    if (!tag.empty()) {
      argv.push_back("--addtag");
      argv.push_back(tag);
    }
    argv.push_back("--wipesignatures");
    argv.push_back("n");
    EXPECT_EQ(Lvm().Run(argv), 0);
  }

  // Whether the test's log lines hold the text (quotes and backslashes of a
  // log message are escaped in the log line).
  bool LogHas(const std::string& text) const {
    std::string quoted = core::Quote(text);
    return log_->Text().find(quoted.substr(1, quoted.size() - 2)) != std::string::npos;
  }

  std::string Full(const std::string& rel) const { return "/quarn/1.0/" + domain_ + "/" + rel; }
  // The stored keys below the relative prefix, relative to the store's root.
  std::vector<std::string> StoredKeys(const std::string& rel) {
    std::vector<std::string> out;
    std::string root = Full("");
    for (const auto& k : raw_.Keys(Full(rel))) out.push_back(k.substr(root.size()));
    return out;
  }

  // The entry of alarm 31302 in the alarm file (null when there is none).
  nlohmann::json Alarm31302() {
    std::ifstream in(alarm_file_);
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.contains("31302")) return nlohmann::json();
    return j["31302"];
  }

  std::unique_ptr<util_test::LogCapture> log_;
  testsupport::TempDir tmp_{"qr"};
  std::vector<std::string> vgs_;
  std::vector<std::string> pvs_;
  std::map<std::string, std::vector<std::string>> devices_;  // by VG
  // every mount below the test's directory is undone before its VGs go
  std::unique_ptr<util_test::UnmountAllBelow> unmount_ = std::make_unique<util_test::UnmountAllBelow>(tmp_.path());
  std::string mount_base_ = tmp_.path() + "/mounts";
  std::string alarm_file_;
  std::string domain_;
  std::shared_ptr<datastore::EtcdV3Storage> store_;
  clustermanager::PoolManagerPtr pools_;
  volume::ManagerPtr volumes_;
  manager::ManagerPtr mgr_;
  dstest::Raw raw_;
};

}  // namespace restoretest
