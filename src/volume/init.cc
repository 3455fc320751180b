/*
 * Package start-up consists of making the volume driver registry.
 */
#include "volume/init.h"

#include "volume/registry.h"

namespace volume {

void Init() { InitDriverRegistry(); }

}  // namespace volume
