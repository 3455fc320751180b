/*
 * Provides gtest doubles for the volume engine: a driver and instances that keep their state in
 * memory, a scope that installs the global config, and a host that logs commands. Volume
 * operations on an instance append a line to calls, then look up a planned error in fail, and only
 * then change the volume. Tests build an EngineScope first, register a fake through the helpers
 * below, run engine code, and compare what Take returns. An instance with a device set performs
 * real mounts; without one it only does bookkeeping.
 */
#include "volume/fake_driver.h"

#include <gtest/gtest.h>

#include "pkg/clustermanager/nodes/nodes.h"
#include "util/fs.h"
#include "util/mount.h"
#include "volume/options.h"
#include "volume/registry.h"
#include "volume/state.h"

namespace volume_test {

namespace {

// Gives the key used in VolumeAttach. Without a global config it is the empty string, so mount and
// unmount must run under the same config to find the same entry.
std::string ThisNode() {
  auto config = configs::GConfig();
  return config ? config->NodeName() : std::string();
}

}  // namespace

// Looks up by bare operation name, so fail["MountVolume"] hits mounts on every path even though
// the recorded call includes the path. The entry is not consumed: it keeps failing until the test
// removes it.
core::Error FakeInstance::Failure(const std::string& op) const {
  auto it = fail.find(op);
  return it == fail.end() ? core::Error() : it->second;
}

// Swapping empties calls, so the next Take returns only what happened since this one.
std::vector<std::string> FakeInstance::Take() {
  std::vector<std::string> out;
  out.swap(calls);
  return out;
}

// shared_from_this needs the instance to be owned by a shared_ptr already, as NewInstance
// arranges. This lookup can be made to fail but is not recorded in calls.
core::Result<std::shared_ptr<volume::OperationsOfVolume>> FakeInstance::VolumeOps() {
  if (core::Error err = Failure("VolumeOps")) return err;
  return std::shared_ptr<volume::OperationsOfVolume>(shared_from_this());
}

core::Result<std::string> FakeInstance::AttachVolume(volume::Volume& vol) {
  // Recorded before the failure check, so a test also sees attempts that were told to fail.
  calls.push_back("AttachVolume");
  if (core::Error err = Failure("AttachVolume")) return err;
  std::string dev = device.empty() ? "/dev/fake0" : device;
  vol.VolumeAttach[ThisNode()] = volume::Attach{dev, map_id, 0};
  vol.VolumeMapID = map_id;
  vol.DrivePath = dev;
  vol.SetStatus(volume::kStateInUse);
  return dev;
}

core::Result<std::string> FakeInstance::CreateVolume(volume::Volume&, volume::Options& opts) {
  calls.push_back("CreateVolume");
  if (core::Error err = Failure("CreateVolume")) return err;
  // Written into the caller's options, replacing any key already there.
  for (const auto& [k, v] : added_by_create) opts[k] = v;
  return create_id;
}

core::Error FakeInstance::DetachVolume(volume::Volume& vol) {
  calls.push_back("DetachVolume");
  if (core::Error err = Failure("DetachVolume")) return err;
  vol.DrivePath.clear();
  vol.SetStatus(volume::kStateIdle);
  return core::Error();
}

core::Result<std::string> FakeInstance::MountVolume(volume::Volume& vol, const std::string& mount_path,
                                                    volume::Options&) {
  calls.push_back("MountVolume " + mount_path);
  if (core::Error err = Failure("MountVolume")) return err;
  std::string node = ThisNode();
  std::string dev = device.empty() ? "/dev/fake0" : device;
  // An entry left by an earlier AttachVolume is kept; only a missing one is filled in, so mounting
  // works without a separate attach.
  if (vol.VolumeAttach.count(node) == 0) {
    vol.VolumeAttach[node] = volume::Attach{dev, map_id, 0};
    vol.VolumeMapID = map_id;
    vol.DrivePath = dev;
  }
  if (!device.empty()) {
    auto mounted = util::IsMounted(mount_path);
    if (!mounted.ok()) return mounted.err();
    // Skipping a path that is already mounted keeps a repeated mount from stacking a second one on
    // it.
    if (!*mounted) {
      if (core::Error err = util::MountExt4fs(device, mount_path, {{"mountmode", "rw"}})) return err;
    }
  }
  vol.SetStatus(volume::kStateInUse);
  return vol.VolumeAttach[node].RawBlockDevice;
}

core::Error FakeInstance::RemoveVolume(volume::Volume&) {
  calls.push_back("RemoveVolume");
  return Failure("RemoveVolume");
}

core::Error FakeInstance::UmountVolume(volume::Volume& vol, const std::string& mount_path, bool detach) {
  // Unmounting /mnt/a with detach set records "UmountVolume /mnt/a detach=1".
  calls.push_back("UmountVolume " + mount_path + " detach=" + (detach ? "1" : "0"));
  if (core::Error err = Failure("UmountVolume")) return err;
  if (!device.empty()) {
    // Runs before any bookkeeping, so a failed unmount leaves the volume's attachment and status
    // as they were.
    if (auto out = util::Umount(mount_path); !out.ok()) return out.err();
  }
  if (!detach) return core::Error();
  std::string node = ThisNode();
  if (vol.VolumeAttach.count(node) == 0) return core::Error::New("volume do not attached on this node,attch:<nil>");
  vol.DrivePath.clear();
  // Local storage keeps its attach entry after a detach, so the next mount on this node reuses it.
  if (backend_ != volume::kBackendLocalStorage) vol.VolumeAttach.erase(node);
  vol.SetStatus(volume::kStateIdle);
  return core::Error();
}

core::Error FakeInstance::VolumeCtrl(volume::Volume&, const std::string& action_type, volume::Options& opts) {
  std::string call = "VolumeCtrl " + action_type;
  // With one option size=10 and action "expand" the entry reads "VolumeCtrl expand size=10".
  for (const auto& [k, v] : opts) call += " " + k + "=" + v;
  calls.push_back(call);
  return Failure("VolumeCtrl");
}

std::map<std::string, std::string> FakeDriver::Backends() {
  std::map<std::string, std::string> out;
  for (const auto& [name, cap] : backends_) out[name] = "active";
  return out;
}

volume::CapabilitySet FakeDriver::Capability(const std::string& backend) {
  auto it = backends_.find(backend);
  // An unknown backend yields 0, the set with no capabilities.
  return it == backends_.end() ? 0 : it->second;
}

std::map<std::string, std::string> FakeDriver::ListInstances() {
  std::map<std::string, std::string> out;
  for (const auto& [name, inst] : instances) out[name] = inst->InstanceName();
  return out;
}

core::Result<volume::DriverInstancePtr> FakeDriver::NewInstance(const std::string& instance_name,
                                                                const std::string& backend,
                                                                const std::map<std::string, std::string>&) {
  auto inst = std::make_shared<FakeInstance>(instance_name, backend);
  // Keeps the concrete type, so tests can reach calls and fail. Reusing a name replaces the entry
  // here, while holders of the older instance keep it.
  instances[instance_name] = inst;
  return volume::DriverInstancePtr(inst);
}

std::shared_ptr<FakeDriver> RegisterFakeDriver(const std::string& name, const std::string& type,
                                               std::map<std::string, volume::CapabilitySet> backends) {
  auto driver = std::make_shared<FakeDriver>(name, type, std::move(backends));
  // The factory captures the shared pointer, so each call hands out the same driver the test
  // holds.
  core::Error err = volume::RegisterDriver(
      name, [driver]() -> core::Result<volume::QuarnDriverPtr> { return volume::QuarnDriverPtr(driver); });
  EXPECT_FALSE(err) << err.message();
  return driver;
}

std::shared_ptr<FakeInstance> AddFakeInstance(FakeDriver& driver, const std::string& instance_name,
                                              const std::string& backend) {
  auto made = driver.NewInstance(instance_name, backend, {});
  EXPECT_TRUE(made.ok());
  core::Error err = volume::RegisterInstance(driver.Type(), *made);
  EXPECT_FALSE(err) << err.message();
  // Read back from the map because NewInstance returns the interface pointer, not FakeInstance.
  return driver.instances[instance_name];
}

std::shared_ptr<FakeInstance> RegisterFake(const std::string& instance_name, const std::string& backend,
                                           volume::CapabilitySet capability) {
  auto driver = RegisterFakeDriver("fakedev", volume::kDriverTypeBlock, {{backend, capability}});
  return AddFakeInstance(*driver, instance_name, backend);
}

// Clears earlier registrations before initialising, so fakes must be registered after the scope is
// built. The node name goes to both the config and the node manager so they agree.
EngineScope::EngineScope(const std::string& mount_base, const std::string& node) {
  volume::ResetDriverRegistryForTest();
  volume::ResetCountedPluginMountsForTest();
  volume::InitDriverRegistry();
  configs::SetGConfig(std::make_shared<configs::Config>(mount_base, "quarn-test", configs::DatastoreConfig{}, 0, node,
                                                        std::vector<configs::DriverConfig>{}));
  nodes::SetNodeManager(std::make_shared<nodes::NodeManager>(node));
}

// Resets the globals rather than restoring previous values, so scopes must not be nested.
EngineScope::~EngineScope() {
  volume::ResetDriverRegistryForTest();
  configs::ResetGConfigForTest();
  nodes::ResetNodeManagerForTest();
}

util::CommandResult RecordingHost::Run(const util::Command& cmd) {
  std::string line = cmd.name;
  for (const auto& a : cmd.args) line += " " + a;
  runs.push_back(line);
  // Answers match on the command name alone, whatever the arguments; a command with no answer goes
  // on to EnvWrapper::Run.
  auto it = answers.find(cmd.name);
  if (it != answers.end()) return it->second;
  return EnvWrapper::Run(cmd);
}

// Builds the result of a command that started and then failed; code 32 gives the error "exit
// status 32".
util::CommandResult ExitedWith(int exit_code, std::string err) {
  util::CommandResult r;
  r.started = true;
  r.exit_code = exit_code;
  r.err = std::move(err);
  r.run_error = core::Error::New("exit status " + std::to_string(exit_code));
  return r;
}

}  // namespace volume_test
