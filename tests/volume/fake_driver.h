// A recording fake volume driver for the volume engine's tests: one driver
// with scripted backends and capabilities, and instances that record every
// call the volume record makes, fail where a test says, and (when a test
// gives a device) mount and unmount for real like a block driver would. Also
// a host that records the commands the engine runs and fails those a test
// names.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configs/config.h"
#include "util/env.h"
#include "volume/driver.h"
#include "volume/volume.h"

namespace volume_test {

class FakeInstance : public volume::DriverInstance,
                     public volume::OperationsOfVolume,
                     public volume::BackendOperations,
                     public std::enable_shared_from_this<FakeInstance> {
 public:
  FakeInstance(std::string name, std::string backend) : name_(std::move(name)), backend_(std::move(backend)) {}

  // Every call, in order: "CreateVolume", "AttachVolume", "DetachVolume",
  // "RemoveVolume", "MountVolume <path>", "UmountVolume <path> detach=<0|1>",
  // "VolumeCtrl <action> <key>=<value>..." (the control's keys sorted).
  std::vector<std::string> calls;
  // The error of the next calls of an operation (by its name, e.g. "MountVolume").
  std::map<std::string, core::Error> fail;
  // Keys the instance adds to the options of CreateVolume.
  volume::Options added_by_create{{"vol-uuid", "added"}};
  std::string create_id = "vol-id-1";
  // With a device the instance mounts it (ext4) at the mount path, records
  // the node's attachment and sets the state, as the block driver does for
  // the LVM backend; without one it only records.
  std::string device;
  std::string map_id = "map-1";

  // DriverInstance
  core::Result<std::shared_ptr<volume::BackendOperations>> BackendOps() override {
    return std::shared_ptr<volume::BackendOperations>(shared_from_this());
  }
  std::string DriverName() const override { return backend_; }
  std::map<std::string, std::string> Info() override { return {}; }
  std::string InstanceName() const override { return name_; }
  core::Result<std::shared_ptr<volume::OperationsOfVolume>> VolumeOps() override;

  // OperationsOfVolume
  core::Result<std::string> AttachVolume(volume::Volume& vol) override;
  core::Result<std::string> CreateVolume(volume::Volume& vol, volume::Options& opts) override;
  core::Error DetachVolume(volume::Volume& vol) override;
  core::Result<std::string> MountVolume(volume::Volume& vol, const std::string& mount_path,
                                        volume::Options& opts) override;
  core::Error RemoveVolume(volume::Volume& vol) override;
  core::Error UmountVolume(volume::Volume& vol, const std::string& mount_path, bool detach) override;
  core::Error VolumeCtrl(volume::Volume& vol, const std::string& action_type, volume::Options& opts) override;

  // BackendOperations
  core::Result<uint64_t> FreeSize() override { return uint64_t{0}; }
  core::Result<int> ReservedPercentage() override { return 0; }
  core::Result<uint64_t> TotalSize() override { return uint64_t{0}; }
  core::Result<std::map<std::string, std::string>> Version() override { return core::Error::New("not supported yet"); }

  // The calls since the last Take, and forgets them.
  std::vector<std::string> Take();

 private:
  core::Error Failure(const std::string& op) const;

  std::string name_;
  std::string backend_;
};

class FakeDriver : public volume::QuarnDriver {
 public:
  FakeDriver(std::string name, std::string type, std::map<std::string, volume::CapabilitySet> backends)
      : name_(std::move(name)), type_(std::move(type)), backends_(std::move(backends)) {}

  core::Error Active(const std::map<std::string, std::string>&) override { return core::Error(); }
  std::map<std::string, std::string> Backends() override;
  volume::CapabilitySet Capability(const std::string& backend) override;
  core::Error DestroyDriver() override { return core::Error(); }
  core::Error DestroyInstance(const std::string&) override { return core::Error(); }
  std::string DriverName() const override { return name_; }
  std::map<std::string, std::string> ListInstances() override;
  core::Result<volume::DriverInstancePtr> NewInstance(const std::string& instance_name, const std::string& backend,
                                                      const std::map<std::string, std::string>&) override;
  core::Error StartInstance(const std::string&) override { return core::Error(); }
  std::string Type() const override { return type_; }

  // The instances made by NewInstance, by name.
  std::map<std::string, std::shared_ptr<FakeInstance>> instances;

 private:
  std::string name_;
  std::string type_;
  std::map<std::string, volume::CapabilitySet> backends_;
};

// Registers a fake driver of the kind serving the given backends.
std::shared_ptr<FakeDriver> RegisterFakeDriver(const std::string& name, const std::string& type,
                                               std::map<std::string, volume::CapabilitySet> backends);
// Makes an instance of the backend on the driver and registers it under the
// driver's kind.
std::shared_ptr<FakeInstance> AddFakeInstance(FakeDriver& driver, const std::string& instance_name,
                                              const std::string& backend);
// One driver "fakedev" of kind "block" with one backend and one instance.
std::shared_ptr<FakeInstance> RegisterFake(const std::string& instance_name, const std::string& backend,
                                           volume::CapabilitySet capability);

// Sets the service configuration (mount base directory and node name) and the
// node manager to the same node; forgets them at the end of the scope. Also
// resets the driver registry at both ends.
class EngineScope {
 public:
  EngineScope(const std::string& mount_base, const std::string& node);
  ~EngineScope();
  EngineScope(const EngineScope&) = delete;
  EngineScope& operator=(const EngineScope&) = delete;
};

// The real host, but every command is recorded ("name arg arg ...") and a
// program named in answers is not run: its answer stands for the run.
// Installed with util::ScopedEnv.
class RecordingHost : public util::EnvWrapper {
 public:
  RecordingHost() : EnvWrapper(util::Env::Real()) {}
  util::CommandResult Run(const util::Command& cmd) override;

  std::map<std::string, util::CommandResult> answers;  // by program name
  std::vector<std::string> runs;
};

// A run that exited with the status and wrote err to its standard error.
util::CommandResult ExitedWith(int exit_code, std::string err);

}  // namespace volume_test
