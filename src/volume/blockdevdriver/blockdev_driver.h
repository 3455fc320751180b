// The block-device driver "blockdev" (kind "block"): the volume driver of the
// volume kinds "blockdevice" and "rawblock", serving volumes through block
// backends that register their factories with it by name.
//
// One process-wide instance, made on first need. Init (called once at
// start-up, after volume::Init) registers it with the volume driver registry;
// backends register afterwards (Register); the host activates the driver
// (Active), which runs the backend factories, then makes and starts
// instances. The maps are guarded by one mutex, never held while a backend
// runs; a second mutex serialises NewInstance.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "volume/blockdevdriver/backend.h"
#include "volume/blockdevdriver/instance.h"
#include "volume/driver.h"

namespace blockdevdriver {

// The name under which the driver registers, and the file-system type of a
// "blockdevice" volume created without "fstype".
inline constexpr const char* kDriverName = "blockdev";
inline constexpr const char* kDefaultFsType = "ext4";

class BlockDevDriver : public volume::QuarnDriver {
 public:
  BlockDevDriver() = default;
  BlockDevDriver(const BlockDevDriver&) = delete;
  BlockDevDriver& operator=(const BlockDevDriver&) = delete;

  // Registers a backend factory; "block device Has been registered" for a
  // name that has one.
  core::Error RegisterBackend(const std::string& name, InitFunc factory);
  // The activated backend of the name; "block driver (<name>) does not
  // exist" when it was never activated.
  core::Result<BlockDriverPtr> ActiveBackend(const std::string& name);

  // QuarnDriver
  // Runs every registered factory and keeps the backends it makes; the first
  // factory error ends the activation.
  core::Error Active(const std::map<std::string, std::string>& config) override;
  // Every registered backend, activated or not, as "active".
  std::map<std::string, std::string> Backends() override;
  // The activated backend's capability set; 0 (logged) for another name.
  volume::CapabilitySet Capability(const std::string& backend) override;
  core::Error DestroyDriver() override { return core::Error(); }
  core::Error DestroyInstance(const std::string& instance_name) override;
  std::string DriverName() const override { return kDriverName; }
  std::map<std::string, std::string> ListInstances() override;
  core::Result<volume::DriverInstancePtr> NewInstance(const std::string& instance_name, const std::string& backend,
                                                      const std::map<std::string, std::string>& config) override;
  core::Error StartInstance(const std::string& instance_name) override;
  std::string Type() const override { return volume::kDriverTypeBlock; }

 private:
  core::Result<BlockDevInstancePtr> FindInstance(const std::string& name);

  std::mutex maps_mu_;  // guards the three maps
  std::map<std::string, BlockDevInstancePtr> instances_;
  std::map<std::string, BlockDriverPtr> blockDevices_;  // the activated backends
  std::map<std::string, InitFunc> initializers_;        // the registered factories
  std::mutex new_instance_mu_;                          // serialises NewInstance
};

using BlockDevDriverPtr = std::shared_ptr<BlockDevDriver>;

// The driver's single instance, made on first need.
BlockDevDriverPtr GetBlockDevDriver();

// Start-up: registers "blockdev" with the volume driver registry (whose
// factory gives the single instance). Later calls do nothing more.
void Init();

// Registers a block backend factory with the single driver instance; "block
// device Has been registered" for a name that has one already.
core::Error Register(const std::string& name, InitFunc factory);

// For tests: forgets the single instance (backends, factories, instances)
// and lets Init register again (the caller resets the volume registry).
void ResetForTest();

}  // namespace blockdevdriver
