/*
 * Keeps one process-wide registry of storage drivers and named driver instances, with a single
 * mutex guarding all of it. Registration creates the registry on first use, while lookups leave it
 * absent and report kNotFound or empty tables. Drivers are found by a backend they support,
 * instances by their own name.
 */
#include "volume/registry.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/fmt.h"
#include "pkg/monitor/log.h"

namespace volume {

namespace {

// A successful RegisterDriver fills both initializers and drivers under the same name;
// initializers is the map tested for duplicates.
struct Drivers {
  std::map<std::string, InitFunc> initializers;
  std::map<std::string, QuarnDriverPtr> drivers;
  InstanceTables tables;
};

std::mutex g_registry_mu;
std::unique_ptr<Drivers> g_registry;  // guarded by g_registry_mu

// The caller must already hold g_registry_mu, which is not recursive, so this function does not
// lock it. The reference is valid only until the registry is reset.
Drivers& RegistryLocked() {
  if (!g_registry) g_registry = std::make_unique<Drivers>();
  return *g_registry;
}

}  // namespace

void InitDriverRegistry() {
  std::lock_guard<std::mutex> g(g_registry_mu);
  RegistryLocked();
}

void ResetDriverRegistryForTest() {
  std::lock_guard<std::mutex> g(g_registry_mu);
  g_registry.reset();
}

core::Error RegisterDriver(const std::string& name, const InitFunc& factory) {
  std::lock_guard<std::mutex> g(g_registry_mu);
  monitor::Infof("Register driver: %s", name);
  Drivers& reg = RegistryLocked();
  if (reg.initializers.count(name) != 0) {
    return core::Error::New(core::Sprintf("Driver %s has already been registered", name), core::ErrorKind::kExists);
  }
  // The factory runs with g_registry_mu held, so it must not call back into the registry. If it
  // fails, nothing has been stored and the name can be registered again.
  core::Result<QuarnDriverPtr> driver = factory();
  if (!driver.ok()) return driver.err();
  reg.drivers[name] = *driver;
  reg.initializers[name] = factory;
  return core::Error();
}

core::Result<QuarnDriverPtr> GetDriver(const std::string& backend) {
  // The drivers are copied out so that Backends() runs without the lock. The copy keeps the map's
  // name order, so if two drivers support the backend, the one whose name sorts first is returned.
  std::vector<std::pair<std::string, QuarnDriverPtr>> drivers;
  {
    std::lock_guard<std::mutex> g(g_registry_mu);
    if (g_registry) drivers.assign(g_registry->drivers.begin(), g_registry->drivers.end());
  }
  for (const auto& [name, driver] : drivers) {
    if (driver && driver->Backends().count(backend) != 0) return driver;
  }
  return core::Error::New(core::Sprintf("driver %v is not supported or active", backend), core::ErrorKind::kNotFound);
}

core::Result<DriverInstancePtr> GetInstance(const std::string& name) {
  std::lock_guard<std::mutex> g(g_registry_mu);
  if (g_registry) {
    auto it = g_registry->tables.instances.find(name);
    if (it != g_registry->tables.instances.end()) return it->second;
  }
  return core::Error::New(core::Sprintf("instance %v is not registered", name), core::ErrorKind::kNotFound);
}

core::Error RegisterInstance(const std::string& driver_type, const DriverInstancePtr& instance) {
  if (!instance) return core::Error::New("can not register an absent driver instance", core::ErrorKind::kInvalid);
  std::string name = instance->InstanceName();
  std::string backend = instance->DriverName();
  if (name.empty()) {
    return core::Error::New(core::Sprintf("instance of driver %s has no name", backend), core::ErrorKind::kInvalid);
  }
  std::lock_guard<std::mutex> g(g_registry_mu);
  InstanceTables& t = RegistryLocked().tables;
  // The table is chosen before anything is written, so an unsupported type leaves the tables
  // unchanged.
  std::map<std::string, std::string>* kind_table = nullptr;
  if (driver_type == kDriverTypeBlock) {
    kind_table = &t.blockInstances;
  } else if (driver_type == kDriverTypeSharedFs) {
    kind_table = &t.sharedfsInstances;
  } else {
    return core::Error::New(core::Sprintf("driver type %s of instance %s is not supported", driver_type, name),
                            core::ErrorKind::kInvalid);
  }
  // Names are unique across both types: a block instance "a" blocks a later shared filesystem
  // instance "a".
  if (t.instances.count(name) != 0) {
    return core::Error::New(core::Sprintf("instance %s has already been registered", name), core::ErrorKind::kExists);
  }
  // Both writes happen under one lock, so a copy from GetInstanceTables never shows one without
  // the other.
  t.instances[name] = instance;
  (*kind_table)[name] = backend;
  monitor::Infof("Register instance: %s, driver: %s, type: %s", name, backend, driver_type);
  return core::Error();
}

// Returns a copy, so later registrations do not appear in it.
InstanceTables GetInstanceTables() {
  std::lock_guard<std::mutex> g(g_registry_mu);
  return g_registry ? g_registry->tables : InstanceTables{};
}

}  // namespace volume
