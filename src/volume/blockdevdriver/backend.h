// The contracts between the block-device driver and its block backends.
//
// A block backend (BlockDriver) registers a factory with the driver by name
// (Register in blockdev_driver.h) at start-up; the factory runs only when the
// host activates the driver. The driver then makes instances of the backend
// (InitNewBlockInstance, StartBlockInstance) and, for every volume operation,
// calls the backend's volume operations (BlockBackendOperations) with the
// instance and the backend option map of the operation. The caller holds the
// volume's lock for every volume operation; the backend serialises its own
// work per storage group.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "volume/driver.h"

namespace blockdevdriver {

class BlockDevInstance;

// The option map of one volume operation: the volume's options and the
// backend keys below. The backend may add keys; the caller sees them.
using BackendOptions = volume::Options;

// Backend option keys set by the driver.
inline constexpr const char* kOptVolUUID = "vol-uuid";            // the volume UUID
inline constexpr const char* kOptVolName = "vol-name";            // the volume name
inline constexpr const char* kOptVolSize = "vol-size";            // the size text
inline constexpr const char* kOptVolResPool = "vol-respool";      // the resource pool
inline constexpr const char* kOptVolStatus = "vol-status";        // the state as decimal text
inline constexpr const char* kOptVolDrivePath = "vol-drivepath";  // this node's device, or ""
inline constexpr const char* kOptTag = "tag";                     // the volume tag
inline constexpr const char* kOptNodeName = "node-name";          // a node the volume is attached on
inline constexpr const char* kOptDestPath = "destpath";           // the mount path
inline constexpr const char* kOptMountMode = "mountmode";         // the mount options
inline constexpr const char* kOptMapID = "map-id";                // the mapping id
inline constexpr const char* kOptActionType = "action-type";      // "extend-volume" or "update-tag"
inline constexpr const char* kOptDevice = "device";               // present when attached on this node
inline constexpr const char* kOptCurrentSize = "current-size";    // the size before an extend

// What a backend's Attach gives back.
struct AttachResult {
  std::string device;  // the device path on this node
  std::string map_id;  // the mapping id
  // The backend found the volume's storage present already: its file system
  // and its mount are tested before formatting and mounting.
  bool reused = false;
};

// The volume operations of a block backend. The driver calls only Create,
// Delete, Attach, Detach and BackendCtrl; the instance is the one the volume
// belongs to and opts the operation's backend option map.
class BlockBackendOperations {
 public:
  virtual ~BlockBackendOperations() = default;
  virtual core::Result<AttachResult> Attach(const std::string& volume_id, BlockDevInstance& inst,
                                            BackendOptions& opts) = 0;
  virtual core::Error BackendCtrl(const std::string& volume_id, BlockDevInstance& inst, BackendOptions& opts) = 0;
  // The capability set of the backend (volume::kCapabilityMultiAttach, ...).
  virtual volume::CapabilitySet Capability() = 0;
  virtual core::Error Clone(const std::string& source, const std::string& target) = 0;
  // Creates the volume's storage; the volume id.
  virtual core::Result<std::string> Create(const std::string& volume_name, BlockDevInstance& inst,
                                           BackendOptions& opts) = 0;
  virtual core::Error Delete(const std::string& volume_id, BlockDevInstance& inst, BackendOptions& opts) = 0;
  virtual core::Error Detach(const std::string& volume_id, BlockDevInstance& inst, BackendOptions& opts) = 0;
  virtual uint64_t FreeSize() = 0;
  virtual uint64_t ReservedPersentage() = 0;
  virtual uint64_t Stats(const std::string& name) = 0;
  virtual uint64_t TotalSize() = 0;
  virtual std::string Vendor() = 0;
  virtual std::string Version() = 0;
};

using BlockBackendOperationsPtr = std::shared_ptr<BlockBackendOperations>;

// A block backend.
class BlockDriver {
 public:
  virtual ~BlockDriver() = default;
  virtual core::Result<BlockBackendOperationsPtr> BlockBackendOps() = 0;
  virtual volume::CapabilitySet Capability() = 0;
  // Sets up a new instance from its configuration (kept with SetPrivate).
  virtual core::Error InitNewBlockInstance(BlockDevInstance& inst,
                                           const std::map<std::string, std::string>& config) = 0;
  // The backend's name, e.g. "ls_driver".
  virtual std::string Name() const = 0;
  virtual core::Error ShutdownBlockInstance(BlockDevInstance& inst) = 0;
  virtual core::Error StartBlockInstance(BlockDevInstance& inst) = 0;
};

using BlockDriverPtr = std::shared_ptr<BlockDriver>;

// A backend factory, run each time the driver is activated.
using InitFunc = std::function<core::Result<BlockDriverPtr>()>;

}  // namespace blockdevdriver
