// The process-wide registry of volume drivers and their instances.
//
// Drivers register from their package's init function at start-up
// (RegisterDriver runs the driver's factory at once); the host registers the
// instances it made and started (RegisterInstance) before it serves volume
// requests. Lookups come from any thread. One mutex guards the registry; it is
// held while a driver factory runs (a factory must not call the registry) and
// never while a driver or an instance is asked anything.
#pragma once

#include <map>
#include <string>

#include "core/error.h"
#include "volume/driver.h"

namespace volume {

// Makes the registry when it does not exist yet (package start-up).
void InitDriverRegistry();
// For tests: forgets the registry with every driver and instance.
void ResetDriverRegistryForTest();

// Registers a volume driver under name and runs its factory; the factory's
// error is returned and nothing is registered. A name that has a factory
// already fails with "Driver <name> has already been registered" and the
// factory is not run.
core::Error RegisterDriver(const std::string& name, const InitFunc& factory);

// The driver that lists backend among its Backends; of several any one.
// "driver <backend> is not supported or active" when none does.
core::Result<QuarnDriverPtr> GetDriver(const std::string& backend);

// The instance registered under name; "instance <name> is not registered".
core::Result<DriverInstancePtr> GetInstance(const std::string& name);

// Registers an instance under its InstanceName, filed by the kind of its
// driver (kDriverTypeBlock or kDriverTypeSharedFs) with its backend name.
// Refuses an empty name, another kind, and a name registered already.
core::Error RegisterInstance(const std::string& driver_type, const DriverInstancePtr& instance);

// A copy of the instance tables, for the scheduler.
struct InstanceTables {
  std::map<std::string, DriverInstancePtr> instances;
  std::map<std::string, std::string> blockInstances;     // instance name -> backend name
  std::map<std::string, std::string> sharedfsInstances;  // instance name -> backend name
};
InstanceTables GetInstanceTables();

}  // namespace volume
