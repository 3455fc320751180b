// The set-up of the block-device driver's tests: a fresh driver registered
// with a fresh volume driver registry, recording backends registered with it,
// and the service configuration of node "alpha".
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "volume/blockdevdriver/blockdev_driver.h"
#include "volume/blockdevdriver/recording_backend.h"
#include "volume/fake_driver.h"
#include "volume/registry.h"

namespace blockdev_test {

class BlockDevScope {
 public:
  explicit BlockDevScope(const std::string& mount_base) : engine_(mount_base, "alpha") {
    blockdevdriver::ResetForTest();
    blockdevdriver::Init();
  }
  ~BlockDevScope() { blockdevdriver::ResetForTest(); }
  BlockDevScope(const BlockDevScope&) = delete;
  BlockDevScope& operator=(const BlockDevScope&) = delete;

  // Registers a recording backend under its name (not activated yet); its
  // factory hands out the same backend each run and counts the runs.
  std::shared_ptr<RecordingBackend> AddBackend(const std::string& name, volume::CapabilitySet capability = 11) {
    auto backend = std::make_shared<RecordingBackend>(name, capability);
    core::Error err =
        blockdevdriver::Register(name, [this, backend, name]() -> core::Result<blockdevdriver::BlockDriverPtr> {
          ++factory_runs[name];
          return blockdevdriver::BlockDriverPtr(backend);
        });
    EXPECT_FALSE(err) << err.message();
    return backend;
  }

  // Activates the driver, makes, starts and registers an instance of backend.
  blockdevdriver::BlockDevInstancePtr AddInstance(const std::string& instance, const std::string& backend) {
    auto driver = blockdevdriver::GetBlockDevDriver();
    EXPECT_FALSE(driver->Active({}));
    auto made = driver->NewInstance(instance, backend, {{"host-name", "alpha"}});
    EXPECT_TRUE(made.ok()) << made.err().message();
    if (!made.ok()) return nullptr;
    EXPECT_FALSE(driver->StartInstance(instance));
    EXPECT_FALSE(volume::RegisterInstance(volume::kDriverTypeBlock, *made));
    return std::dynamic_pointer_cast<blockdevdriver::BlockDevInstance>(*made);
  }

  std::map<std::string, int> factory_runs;

 private:
  volume_test::EngineScope engine_;
};

}  // namespace blockdev_test
