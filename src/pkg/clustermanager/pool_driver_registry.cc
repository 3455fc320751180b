/*
 * Maps driver names to drivers under one mutex. The map is made by Init or by the first
 * registration, whichever comes first, and a lookup hands out a copy of the stored pointer. The
 * reset drops the whole map, after which lookups return null until a driver registers again.
 */
#include "pkg/clustermanager/pool_driver_registry.h"

#include <map>
#include <memory>
#include <mutex>

#include "core/fmt.h"
#include "pkg/monitor/log.h"

namespace clustermanager {

namespace {

// The registry: driver name -> driver.
struct ClusterResources {
  std::map<std::string, ResourcePoolDriverPtr> localResPoolDriver;
};

std::mutex g_registry_mu;  // guards g_registry and its map
std::unique_ptr<ClusterResources> g_registry;

}  // namespace

void Init() {
  std::lock_guard<std::mutex> g(g_registry_mu);
  if (!g_registry) g_registry = std::make_unique<ClusterResources>();
}

core::Error RegisterLocalResourcePoolDriver(const std::string& name, ResourcePoolDriverPtr driver) {
  // Null is refused here, so a null from GetLocalResourcePoolDriver can only mean that the name is
  // not registered.
  if (!driver) {
    return core::Error::New(core::Sprintf("Resource pool driver %s is missing", name), core::ErrorKind::kInvalid);
  }
  std::lock_guard<std::mutex> g(g_registry_mu);
  if (!g_registry) g_registry = std::make_unique<ClusterResources>();
  // emplace leaves an existing entry untouched: a second "vg" gets kExists and the first stays.
  auto [it, added] = g_registry->localResPoolDriver.emplace(name, std::move(driver));
  if (!added) {
    return core::Error::New(core::Sprintf("Resource pool driver %s has already been registered", name),
                            core::ErrorKind::kExists);
  }
  return {};
}

ResourcePoolDriverPtr GetLocalResourcePoolDriver(const std::string& name) {
  std::lock_guard<std::mutex> g(g_registry_mu);
  if (g_registry) {
    auto it = g_registry->localResPoolDriver.find(name);
    if (it != g_registry->localResPoolDriver.end()) return it->second;
  }
  monitor::Debugf("Driver %s not found", name);
  return nullptr;
}

void ResetResourcePoolDriversForTest() {
  std::lock_guard<std::mutex> g(g_registry_mu);
  g_registry.reset();
}

}  // namespace clustermanager
