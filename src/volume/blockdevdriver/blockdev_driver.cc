/*
 * Keeps block backends in two stages: a factory stored by name, then the backend object that
 * activation makes from it. Instance calls go from instance name to instance, from there to its
 * backend name, and then to the activated backend, which does the real work. So a backend must be
 * registered and activated before an instance of it can be made or started; until then lookups end
 * in a kNotFound error. Lookups copy shared pointers out under the lock, so backends are called
 * after it is released.
 */
#include "volume/blockdevdriver/blockdev_driver.h"

#include <utility>
#include <vector>

#include "core/fmt.h"
#include "pkg/monitor/log.h"
#include "volume/registry.h"

namespace blockdevdriver {

namespace {

std::mutex g_driver_mu;  // guards g_driver
BlockDevDriverPtr g_driver;

core::Error NotActivated(const std::string& backend) {
  return core::Error::New(core::Sprintf("block driver (%v) does not exist", backend), core::ErrorKind::kNotFound);
}

}  // namespace

// The caller gets its own shared reference, so a driver obtained earlier stays alive after
// ResetForTest, while later calls build a new, empty one.
BlockDevDriverPtr GetBlockDevDriver() {
  std::lock_guard<std::mutex> g(g_driver_mu);
  if (!g_driver) g_driver = std::make_shared<BlockDevDriver>();
  return g_driver;
}

void Init() {
  core::Error err = volume::RegisterDriver(kDriverName, []() -> core::Result<volume::QuarnDriverPtr> {
    // The instance is fetched when the registry runs this factory, not when Init registers it.
    return volume::QuarnDriverPtr(GetBlockDevDriver());
  });
  // kExists counts as success, which makes a repeated Init silent. Another failure is only logged,
  // as Init has no way to return it.
  if (err && !err.Is(core::ErrorKind::kExists))
    monitor::Errorf("failed to register driver %s, err: %v", kDriverName, err);
}

core::Error Register(const std::string& name, InitFunc factory) {
  return GetBlockDevDriver()->RegisterBackend(name, std::move(factory));
}

void ResetForTest() {
  std::lock_guard<std::mutex> g(g_driver_mu);
  g_driver.reset();
}

core::Error BlockDevDriver::RegisterBackend(const std::string& name, InitFunc factory) {
  std::lock_guard<std::mutex> g(maps_mu_);
  if (initializers_.count(name) != 0) {
    return core::Error::New("block device Has been registered", core::ErrorKind::kExists);
  }
  initializers_[name] = std::move(factory);
  return core::Error();
}

core::Result<BlockDriverPtr> BlockDevDriver::ActiveBackend(const std::string& name) {
  std::lock_guard<std::mutex> g(maps_mu_);
  auto it = blockDevices_.find(name);
  // An entry holding a null pointer is treated like a missing one, so callers may dereference a
  // successful result without a check.
  if (it == blockDevices_.end() || !it->second) return NotActivated(name);
  return it->second;
}

core::Error BlockDevDriver::Active(const std::map<std::string, std::string>&) {
  std::map<std::string, InitFunc> factories;
  {
    std::lock_guard<std::mutex> g(maps_mu_);
    // Works on a snapshot: a factory registered while this loop runs is stored, but waits for the
    // next activation. Because maps_mu_ is free, a factory may itself call back into the driver
    // without deadlocking.
    factories = initializers_;
  }
  // The factories run without the lock: a backend's start-up may take long
  // and must not keep the driver's lookups waiting.
  for (const auto& [name, factory] : factories) {
    core::Result<BlockDriverPtr> backend = factory();
    // Backends made before the failure stay active. Factories run in name order, so with a, b and
    // c registered and b failing, a is stored and c is not run.
    if (!backend.ok()) return backend.err();
    std::lock_guard<std::mutex> g(maps_mu_);
    // A repeated activation replaces the backend under its name; existing instances pick up the
    // new one, since they look it up by name.
    blockDevices_[name] = *backend;
  }
  return core::Error();
}

std::map<std::string, std::string> BlockDevDriver::Backends() {
  std::lock_guard<std::mutex> g(maps_mu_);
  std::map<std::string, std::string> out;
  for (const auto& [name, factory] : initializers_) out[name] = "active";
  return out;
}

volume::CapabilitySet BlockDevDriver::Capability(const std::string& backend) {
  BlockDriverPtr driver;
  {
    std::lock_guard<std::mutex> g(maps_mu_);
    std::vector<std::string> backends, instances;
    for (const auto& [name, b] : blockDevices_) backends.push_back(name);
    for (const auto& [name, inst] : instances_) instances.push_back(name);
    monitor::Debugf("blockDevices:%s, instances:%s", backends, instances);
    auto it = blockDevices_.find(backend);
    if (it != blockDevices_.end()) driver = it->second;
  }
  if (!driver) {
    // No capability is known of a backend that was never activated: none is
    // granted, so multi-node use is refused rather than assumed.
    monitor::Warnf("%v", NotActivated(backend));
    return 0;
  }
  return driver->Capability();
}

std::map<std::string, std::string> BlockDevDriver::ListInstances() {
  std::lock_guard<std::mutex> g(maps_mu_);
  std::map<std::string, std::string> out;
  for (const auto& [key, inst] : instances_) out[key] = inst->InstanceName();
  return out;
}

core::Result<volume::DriverInstancePtr> BlockDevDriver::NewInstance(const std::string& instance_name,
                                                                    const std::string& backend,
                                                                    const std::map<std::string, std::string>& config) {
  // Held for the whole call, including the backend's set-up. It is taken before maps_mu_; keep
  // that order, or two threads could block each other.
  std::lock_guard<std::mutex> serial(new_instance_mu_);
  monitor::Debugf("blockDevDriver.Create New backend Instance: instance=%s, driver=%s.", instance_name, backend);
  auto inst = std::make_shared<BlockDevInstance>(instance_name, backend);
  // ActiveBackend locks maps_mu_ itself and the mutex is not recursive, so this must come before
  // the lock taken further down.
  core::Result<BlockDriverPtr> driver = ActiveBackend(backend);
  if (!driver.ok()) return driver.err();
  if (core::Error err = (*driver)->InitNewBlockInstance(*inst, config)) {
    return core::Errorf("Init Instance Failed, %s", err);
  }
  // The instance is published only after the backend has set it up, so a failed set-up leaves no
  // entry and lookups do not meet a half-made instance.
  std::lock_guard<std::mutex> g(maps_mu_);
  instances_[instance_name] = inst;
  return volume::DriverInstancePtr(inst);
}

core::Result<BlockDevInstancePtr> BlockDevDriver::FindInstance(const std::string& name) {
  std::lock_guard<std::mutex> g(maps_mu_);
  auto it = instances_.find(name);
  if (it == instances_.end()) {
    return core::Error::New(core::Sprintf("block device instance %s does not exist", name), core::ErrorKind::kNotFound);
  }
  return it->second;
}

core::Error BlockDevDriver::StartInstance(const std::string& instance_name) {
  core::Result<BlockDevInstancePtr> inst = FindInstance(instance_name);
  if (!inst.ok()) return inst.err();
  core::Result<BlockDriverPtr> driver = ActiveBackend((*inst)->DriverName());
  if (!driver.ok()) {
    // The lookup error is replaced by one naming the instance, but the kind stays kNotFound for
    // callers that test it.
    return core::Error::New(core::Sprintf("start instance[%s] when get blockdriver error", instance_name),
                            core::ErrorKind::kNotFound);
  }
  if (core::Error err = (*driver)->StartBlockInstance(**inst)) {
    return core::Errorf("start instance[%s] failed, err: %s", instance_name, err);
  }
  return core::Error();
}

core::Error BlockDevDriver::DestroyInstance(const std::string& instance_name) {
  core::Result<BlockDevInstancePtr> inst = FindInstance(instance_name);
  if (!inst.ok()) return inst.err();
  core::Result<BlockDriverPtr> driver = ActiveBackend((*inst)->DriverName());
  if (!driver.ok()) {
    return core::Error::New(core::Sprintf("destroy instance[%s] error", instance_name), core::ErrorKind::kNotFound);
  }
  if (core::Error err = (*driver)->ShutdownBlockInstance(**inst)) {
    return core::Errorf("clean up the instance failed, %s", err);
  }
  return core::Error();
}

}  // namespace blockdevdriver
