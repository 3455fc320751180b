// The set-up of the volume-request tests: node "alpha" with a mount base in a
// temporary directory, the block-device driver with a recording "ls_driver"
// backend that hands out a real loop device (so volumes are formatted and
// mounted for real), a pool "gold" of a recording "vg" driver, a volume
// manager on a store that fails where a test says, and the Manager over them.
// Every mount and loop device is undone at the end of each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "manager/manager_test_support.h"
#include "util/util_support.h"
#include "volume/blockdevdriver/blockdev_fixture.h"
#include "volume/options.h"

namespace mgrtest {

class VolumeRequestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    domain_ = etcdtest::UniqueName("mgrvol");
    scope_ = std::make_unique<blockdev_test::BlockDevScope>(mounts_);
    clustermanager::Init();
    vg_ = std::make_shared<pooltest::RecordingDriver>();
    ASSERT_FALSE(clustermanager::RegisterLocalResourcePoolDriver("vg", vg_));
    store_ = dstest::NewStore(domain_);
    ASSERT_NE(store_, nullptr);
    pools_ = std::make_shared<clustermanager::PoolManager>(store_, std::chrono::hours(1));
    clustermanager::SetPoolManagerForTest(pools_);
    backend_ = scope_->AddBackend("ls_driver", 11);
    inst_ = scope_->AddInstance("ls_driver", "ls_driver");
    ASSERT_NE(inst_, nullptr);
    backend_->attach.device = disk_.device();
    vol_store_ = std::make_shared<FaultStore>(store_);
    volumes_ = std::make_shared<volume::Manager>(vol_store_, std::chrono::hours(1));
    mgr_ = std::make_shared<manager::Manager>(std::make_shared<scheduler::Scheduler>(), volumes_, pools_, store_,
                                              FastForward());
    ASSERT_FALSE(mgr_->ResourcePoolCreate("gold", {{"nodename", "alpha"}}));
  }
  void TearDown() override {
    mgr_.reset();
    volumes_.reset();
    clustermanager::ResetPoolManagerForTest();
    pools_.reset();
    clustermanager::ResetResourcePoolDriversForTest();
    scope_.reset();
    if (store_) store_->Close();
  }

  std::string Full(const std::string& rel) const { return "/quarn/1.0/" + domain_ + "/" + rel; }
  std::string RecordKey(const std::string& ns, const std::string& name, const std::string& node = "alpha") const {
    return Full("volume/" + ns + "/" + name + "/" + node + "/value");
  }
  // The stored record at the key, decoded; null when absent.
  volume::VolumePtr Stored(const std::string& key) {
    auto v = raw_.Get(key);
    if (!v) return nullptr;
    auto vol = volume::NewVolume("", "", "", "");
    EXPECT_FALSE(vol->SetValue(*v));
    return vol;
  }
  // The options of a volume in pool gold.
  static volume::Options Opts(const std::string& size = "1") {
    return {{"type", "blockdevice"}, {"size", size}, {"volume-type", "gold"}, {"MetaData", R"({"hostname":"h1"})"}};
  }
  // A created volume of the caller.
  volume::VolumePtr Created(const std::string& name) {
    auto vol = mgr_->CreateVolumeInner(who_.Namespace(), name, Opts());
    EXPECT_TRUE(vol.ok()) << vol.err().message();
    return vol.ok() ? *vol : nullptr;
  }
  // A new empty directory below the test's directory.
  std::string Dir(const std::string& name) {
    std::string d = tmp_.path() + "/" + name;
    util_test::Sh("mkdir -p '" + d + "'");
    return d;
  }

  testsupport::TempDir tmp_{"qm"};
  util_test::LoopDevice disk_{tmp_.path(), "disk.img", 64ll << 20};  // detached after the mounts are undone
  util_test::UnmountAllBelow unmount_{tmp_.path()};
  std::string mounts_ = tmp_.path() + "/mounts";
  std::unique_ptr<blockdev_test::BlockDevScope> scope_;
  std::string domain_;
  auth::Tenant who_{"mirot", ""};
  std::shared_ptr<pooltest::RecordingDriver> vg_;
  std::shared_ptr<datastore::EtcdV3Storage> store_;
  std::shared_ptr<FaultStore> vol_store_;
  clustermanager::PoolManagerPtr pools_;
  volume::ManagerPtr volumes_;
  std::shared_ptr<blockdev_test::RecordingBackend> backend_;
  blockdevdriver::BlockDevInstancePtr inst_;
  manager::ManagerPtr mgr_;
  dstest::Raw raw_;
};

}  // namespace mgrtest
