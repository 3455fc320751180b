// The contracts between the volume record and the volume drivers.
//
// A volume driver (QuarnDriver) serves volumes through named driver instances
// (DriverInstance). The volume record resolves its instance by name in the
// driver registry (registry.h) and calls the instance's volume operations
// (OperationsOfVolume), passing itself; the caller holds the volume's lock for
// every such call. None of these contracts reads a field of the record: what a
// driver keeps in the record (attachments, state) it writes through the
// record's public members.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/error.h"

namespace volume {

class Volume;

// The volume options of a request: a map from text to text. Drivers add
// their backend keys to the same map, which the caller then sees.
using Options = std::map<std::string, std::string>;

// Capability set of a backend: an unsigned 64-bit bit set.
using CapabilitySet = uint64_t;
// A volume of the backend may be attached and mounted on several nodes at once.
inline constexpr CapabilitySet kCapabilityMultiAttach = 8;

inline bool HasMultiAttach(CapabilitySet c) { return (c & kCapabilityMultiAttach) != 0; }

// The volume operations of a driver instance. The record passes itself.
class OperationsOfVolume {
 public:
  virtual ~OperationsOfVolume() = default;
  // Attaches the volume on this node; the device path.
  virtual core::Result<std::string> AttachVolume(Volume& vol) = 0;
  // Creates the volume's storage; the volume id.
  virtual core::Result<std::string> CreateVolume(Volume& vol, Options& opts) = 0;
  virtual core::Error DetachVolume(Volume& vol) = 0;
  // Attaches when needed and mounts the volume at mount_path; the device path.
  virtual core::Result<std::string> MountVolume(Volume& vol, const std::string& mount_path, Options& opts) = 0;
  virtual core::Error RemoveVolume(Volume& vol) = 0;
  virtual core::Error UmountVolume(Volume& vol, const std::string& mount_path, bool detach) = 0;
  virtual core::Error VolumeCtrl(Volume& vol, const std::string& action_type, Options& opts) = 0;
};

// The size queries of a driver instance.
class BackendOperations {
 public:
  virtual ~BackendOperations() = default;
  virtual core::Result<uint64_t> FreeSize() = 0;
  virtual core::Result<int> ReservedPercentage() = 0;
  virtual core::Result<uint64_t> TotalSize() = 0;
  virtual core::Result<std::map<std::string, std::string>> Version() = 0;
};

// One instance of a volume driver.
class DriverInstance {
 public:
  virtual ~DriverInstance() = default;
  virtual core::Result<std::shared_ptr<BackendOperations>> BackendOps() = 0;
  // The name of the backend that serves the instance (e.g. "ls_driver").
  virtual std::string DriverName() const = 0;
  virtual std::map<std::string, std::string> Info() = 0;
  virtual std::string InstanceName() const = 0;
  virtual core::Result<std::shared_ptr<OperationsOfVolume>> VolumeOps() = 0;
};

using DriverInstancePtr = std::shared_ptr<DriverInstance>;

// A volume driver.
class QuarnDriver {
 public:
  virtual ~QuarnDriver() = default;
  // Activates the driver's backends.
  virtual core::Error Active(const std::map<std::string, std::string>& config) = 0;
  // The backends the driver can serve, by name.
  virtual std::map<std::string, std::string> Backends() = 0;
  virtual CapabilitySet Capability(const std::string& backend) = 0;
  virtual core::Error DestroyDriver() = 0;
  virtual core::Error DestroyInstance(const std::string& instance_name) = 0;
  // The driver's registered name (e.g. "blockdev").
  virtual std::string DriverName() const = 0;
  // Instance key -> instance name.
  virtual std::map<std::string, std::string> ListInstances() = 0;
  virtual core::Result<DriverInstancePtr> NewInstance(const std::string& instance_name, const std::string& backend,
                                                      const std::map<std::string, std::string>& config) = 0;
  virtual core::Error StartInstance(const std::string& instance_name) = 0;
  // The driver's kind: kDriverTypeBlock or kDriverTypeSharedFs.
  virtual std::string Type() const = 0;
};

using QuarnDriverPtr = std::shared_ptr<QuarnDriver>;

// Driver kinds; an instance is registered under the kind of its driver.
inline constexpr const char* kDriverTypeBlock = "block";
inline constexpr const char* kDriverTypeSharedFs = "sharedfs";

// A driver factory, run once when the driver registers.
using InitFunc = std::function<core::Result<QuarnDriverPtr>()>;

}  // namespace volume
