/*
 * Hands out one instance object under its different volume interfaces and finds the backend that
 * serves it. The instance stores only the backend's name, so each use goes back to the driver.
 */
#include "volume/blockdevdriver/instance.h"

#include "volume/blockdevdriver/blockdev_driver.h"

namespace blockdevdriver {

void BlockDevInstance::SetPrivate(std::any value) {
  std::lock_guard<std::mutex> g(lock_);
  private_ = std::move(value);
}

std::any BlockDevInstance::GetPrivate() const {
  // Read under the lock too: a reader racing a writer must not see a value
  // half replaced.
  std::lock_guard<std::mutex> g(lock_);
  return private_;
}

core::Result<std::shared_ptr<volume::BackendOperations>> BlockDevInstance::BackendOps() {
  // Shares ownership with the existing pointers, so the object must already be held by a
  // std::shared_ptr; otherwise shared_from_this throws.
  return std::shared_ptr<volume::BackendOperations>(shared_from_this());
}

core::Result<std::shared_ptr<volume::OperationsOfVolume>> BlockDevInstance::VolumeOps() {
  return std::shared_ptr<volume::OperationsOfVolume>(shared_from_this());
}

core::Result<std::map<std::string, std::string>> BlockDevInstance::Version() {
  return core::Error::New("not supported yet", core::ErrorKind::kInvalid);
}

core::Result<BlockBackendOperationsPtr> BlockDevInstance::Backend() const {
  // Looked up afresh on every call, so a backend replaced by a later activation takes effect at
  // once.
  core::Result<BlockDriverPtr> driver = GetBlockDevDriver()->ActiveBackend(drivername_);
  if (!driver.ok()) return driver.err();
  return (*driver)->BlockBackendOps();
}

}  // namespace blockdevdriver
