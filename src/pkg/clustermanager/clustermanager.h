// Resource pools in one include: the pool record and driver contract, the
// driver registry, the volume-group tag, the pool manager and the pool
// functions over it.
#pragma once

#include "pkg/clustermanager/pool_driver_registry.h"
#include "pkg/clustermanager/pool_functions.h"
#include "pkg/clustermanager/pool_manager.h"
#include "pkg/clustermanager/pool_tag.h"
#include "pkg/clustermanager/resource_pool.h"
