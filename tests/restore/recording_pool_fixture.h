// A restore fixture whose pool driver "vg" is a recording one: pools are
// registered without LVM, and the driver's calls can be read and failed.
#pragma once

#include <memory>
#include <string>

#include "pool_test_support.h"
#include "restore_test_support.h"

namespace restoretest {

class RecordingPoolFixture : public RestoreFixture {
 protected:
  void SetUp() override {
    RestoreFixture::SetUp();
    driver_ = std::make_shared<pooltest::RecordingDriver>();
    ASSERT_FALSE(clustermanager::RegisterLocalResourcePoolDriver("vg", driver_));
    BuildManagers();
  }
  // A pool of this node registered in the pool manager (the driver is not called).
  void Register(const std::string& name) {
    ASSERT_TRUE(
        pools_->CreatePool(name, {clustermanager::PoolWithNode("nodeA"), clustermanager::PoolWithDriver("vg")}).ok());
  }

  std::shared_ptr<pooltest::RecordingDriver> driver_;
};

}  // namespace restoretest
