// The process-wide registry of pool drivers, by name. The LVM backend
// registers its driver "vg" at start; the pool operations look drivers up.
// Guarded by one process-wide mutex; callable from any thread.
#pragma once

#include <string>

#include "core/error.h"
#include "pkg/clustermanager/resource_pool.h"

namespace clustermanager {

// The package start: makes the registry. Called once by the process start-up,
// before any driver registers; later calls keep the registry as it is.
void Init();

// Adds a driver under name; a name already present is an error and the
// first driver stays.
core::Error RegisterLocalResourcePoolDriver(const std::string& name, ResourcePoolDriverPtr driver);
// The driver registered under name, or null.
ResourcePoolDriverPtr GetLocalResourcePoolDriver(const std::string& name);

// For tests: forgets the registry and every driver in it.
void ResetResourcePoolDriversForTest();

}  // namespace clustermanager
