// The block backend "ls_driver" of the block-device driver: volumes on the
// node's local disks through LVM2. One block instance serves a list of
// configured pools, each a volume group of the pool driver "vg"; a volume's
// create reserves its size in its pool, its first attach makes its logical
// volume (named by the volume's UUID), its delete removes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "configs/config.h"
#include "core/error.h"
#include "volume/blockdevdriver/backend.h"

namespace localstorage {

inline constexpr char kLsDriverName[] = "ls_driver";
inline constexpr char kLsDriverVersion[] = "0.1";
inline constexpr char kLsDriverVendor[] = "quarn";
// The alarm raised while configured pools cannot be used.
constexpr int kVgAlarmID = 31302;
// Capability bits 1, 2 and 8: multi-node attach allowed.
constexpr volume::CapabilitySet kLsDriverCapability = 11;

// The private data of one block instance. The pool list is fixed once the
// instance is made; the default pool is chosen by each instance start and
// read by attach and extend, guarded by mu.
struct Config {
  std::string hostname;
  std::vector<configs::PoolConfig> pools;

  std::string DefaultPool() const;
  void SetDefaultPool(std::string name);

 private:
  mutable std::mutex mu;  // guards defaultPool
  std::string defaultPool;
};

using ConfigPtr = std::shared_ptr<Config>;

// The backend. Stateless but for its names; the operations take no lock of
// the driver and run on request threads (the volume's lock held by the
// caller), serialising per volume group through the group's mutex.
class Driver : public blockdevdriver::BlockDriver,
               public blockdevdriver::BlockBackendOperations,
               public std::enable_shared_from_this<Driver> {
 public:
  Driver() = default;

  // BlockDriver
  core::Result<blockdevdriver::BlockBackendOperationsPtr> BlockBackendOps() override;
  volume::CapabilitySet Capability() override { return kLsDriverCapability; }
  // Keeps the instance's Config ("host-name" and "pools" required).
  core::Error InitNewBlockInstance(blockdevdriver::BlockDevInstance& inst,
                                   const std::map<std::string, std::string>& config) override;
  std::string Name() const override { return kLsDriverName; }
  core::Error ShutdownBlockInstance(blockdevdriver::BlockDevInstance&) override { return {}; }
  // Creates or updates every configured pool, picks the default pool, and
  // raises or clears alarm 31302. A failed pool never fails the start.
  core::Error StartBlockInstance(blockdevdriver::BlockDevInstance& inst) override;

  // BlockBackendOperations
  core::Result<blockdevdriver::AttachResult> Attach(const std::string& volume_id,
                                                    blockdevdriver::BlockDevInstance& inst,
                                                    blockdevdriver::BackendOptions& opts) override;
  core::Error BackendCtrl(const std::string& volume_id, blockdevdriver::BlockDevInstance& inst,
                          blockdevdriver::BackendOptions& opts) override;
  core::Error Clone(const std::string& source, const std::string& target) override;
  core::Result<std::string> Create(const std::string& volume_name, blockdevdriver::BlockDevInstance& inst,
                                   blockdevdriver::BackendOptions& opts) override;
  core::Error Delete(const std::string& volume_id, blockdevdriver::BlockDevInstance& inst,
                     blockdevdriver::BackendOptions& opts) override;
  core::Error Detach(const std::string& volume_id, blockdevdriver::BlockDevInstance& inst,
                     blockdevdriver::BackendOptions& opts) override;
  uint64_t FreeSize() override { return 0; }
  uint64_t ReservedPersentage() override { return 0; }
  uint64_t Stats(const std::string&) override { return 0; }
  uint64_t TotalSize() override { return 0; }
  std::string Vendor() override { return kLsDriverVendor; }
  std::string Version() override { return kLsDriverVersion; }
};

// The factory registered as "ls_driver": the backend, and the volume-group
// registry with the LVM metadata loop when the process has none yet.
core::Result<blockdevdriver::BlockDriverPtr> InitDriver();

// The first of keys that opts lacks, or none.
std::optional<std::string> CheckConfig(const std::vector<std::string>& keys,
                                       const std::map<std::string, std::string>& opts);

// A new random (version 4) UUID in its 36-character lower-case form.
std::string NewVolumeID();

}  // namespace localstorage
