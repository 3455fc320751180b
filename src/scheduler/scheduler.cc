#include "scheduler/scheduler.h"

#include "core/fmt.h"
#include "pkg/clustermanager/pool_functions.h"
#include "pkg/monitor/log.h"
#include "volume/options.h"
#include "volume/registry.h"

namespace scheduler {

namespace {

// The first registered instance served by the backend (the tables keep no
// order that means anything).
core::Result<Placement> SearchDriver(const volume::InstanceTables& tables, const std::string& driver_name) {
  for (const auto& [key, inst] : tables.instances) {
    if (inst && inst->DriverName() == driver_name) return Placement{key, driver_name};
  }
  return core::Error::New(core::Sprintf("[schudler]: driver name(%s) do not supported", driver_name),
                          core::ErrorKind::kNotFound);
}

// Goes through the instance names of one kind; the first registered one that
// the filter accepts is the result. Without one the placement holds the
// backend name of the last name tried ("" when it was not registered) and no
// instance name.
template <class Accept>
Placement SearchKind(const volume::InstanceTables& tables, const std::map<std::string, std::string>& kind,
                     Accept accept) {
  Placement p;
  for (const auto& [key, unused] : kind) {
    auto it = tables.instances.find(key);
    p.DriverName = it != tables.instances.end() && it->second ? it->second->DriverName() : std::string();
    if (it != tables.instances.end() && it->second && accept(p.DriverName)) {
      p.InstanceName = key;
      break;
    }
  }
  return p;
}

}  // namespace

core::Result<Placement> Scheduler::Work(const volume::Options& opts) const {
  volume::InstanceTables tables = volume::GetInstanceTables();
  if (auto it = opts.find(volume::kOptDriverName); it != opts.end()) return SearchDriver(tables, it->second);

  std::string kind = volume::OptionValue(opts, volume::kOptType);
  Placement p;
  if (kind == volume::kTypeFilesystem) {
    if (tables.instances.count("nfs") != 0) return Placement{"nfs", "nfs"};
    p = SearchKind(tables, tables.sharedfsInstances, [](const std::string&) { return true; });
  } else if (kind == volume::kTypeBlockDevice || kind == volume::kTypeRawBlock) {
    std::string pool = volume::OptionValue(opts, volume::kOptVolumeType);
    if (clustermanager::ResourcePoolExist(pool)) return SearchDriver(tables, volume::kBackendLocalStorage);
    p = SearchKind(tables, tables.blockInstances,
                   [](const std::string& driver) { return driver != volume::kBackendLocalStorage; });
  } else {
    return core::Error::New(
        core::Sprintf("Invalid Volume Type(%s), only support (blockdevice,rawblock,filesystem)", kind),
        core::ErrorKind::kInvalid);
  }
  if (p.InstanceName.empty() || p.DriverName.empty()) {
    monitor::Warnf("no driver instance for volume options %v", core::Clip(opts));
    return core::Error::New(core::Sprintf("Can't find Driver to create volume: driverName(%s),  instanceName(%s)",
                                          p.DriverName, p.InstanceName),
                            core::ErrorKind::kNotFound);
  }
  return p;
}

}  // namespace scheduler
