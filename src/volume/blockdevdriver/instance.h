// One instance of the block-device driver: an instance name bound to one
// block backend and to that backend's private data for the instance.
//
// Made by the driver's NewInstance (always as a std::shared_ptr) and found by
// the volume records through the driver registry. The volume operations run
// on the request's thread with the volume's lock held by the caller; they take
// no lock of their own. The instance's mutex guards only the private data.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "volume/blockdevdriver/backend.h"
#include "volume/driver.h"
#include "volume/volume.h"

namespace blockdevdriver {

class BlockDevInstance : public volume::DriverInstance,
                         public volume::OperationsOfVolume,
                         public volume::BackendOperations,
                         public std::enable_shared_from_this<BlockDevInstance> {
 public:
  BlockDevInstance(std::string name, std::string drivername)
      : name_(std::move(name)), drivername_(std::move(drivername)) {}
  BlockDevInstance(const BlockDevInstance&) = delete;
  BlockDevInstance& operator=(const BlockDevInstance&) = delete;

  // The backend's data for this instance (the backend decides its type).
  void SetPrivate(std::any value);
  std::any GetPrivate() const;

  // DriverInstance
  core::Result<std::shared_ptr<volume::BackendOperations>> BackendOps() override;
  // The name of the backend that serves the instance.
  std::string DriverName() const override { return drivername_; }
  std::map<std::string, std::string> Info() override { return {}; }
  std::string InstanceName() const override { return name_; }
  core::Result<std::shared_ptr<volume::OperationsOfVolume>> VolumeOps() override;

  // BackendOperations: sizes are not known here.
  core::Result<uint64_t> FreeSize() override { return uint64_t{0}; }
  core::Result<int> ReservedPercentage() override { return 0; }
  core::Result<uint64_t> TotalSize() override { return uint64_t{0}; }
  core::Result<std::map<std::string, std::string>> Version() override;

  // OperationsOfVolume (volume_ops.cc). Each first finds the activated
  // backend of the instance ("block driver (<name>) does not exist").
  core::Result<std::string> AttachVolume(volume::Volume& vol) override;
  core::Result<std::string> CreateVolume(volume::Volume& vol, volume::Options& opts) override;
  core::Error DetachVolume(volume::Volume& vol) override;
  core::Result<std::string> MountVolume(volume::Volume& vol, const std::string& mount_path,
                                        volume::Options& opts) override;
  core::Error RemoveVolume(volume::Volume& vol) override;
  core::Error UmountVolume(volume::Volume& vol, const std::string& mount_path, bool detach) override;
  core::Error VolumeCtrl(volume::Volume& vol, const std::string& action_type, volume::Options& opts) override;

 private:
  // The volume operations of the instance's activated backend.
  core::Result<BlockBackendOperationsPtr> Backend() const;
  // Detaches the volume on this node through the backend; then clears the
  // drive path and this node's attachment (kept for the LVM backend, whose
  // storage stays) and sets the idle state.
  core::Error DetachHere(volume::Volume& vol, BlockBackendOperations& backend, bool log_info);

  const std::string name_;
  const std::string drivername_;
  mutable std::mutex lock_;  // guards private_
  std::any private_;
};

using BlockDevInstancePtr = std::shared_ptr<BlockDevInstance>;

}  // namespace blockdevdriver
