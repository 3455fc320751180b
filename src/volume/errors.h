// The fixed error values of the volume package, returned by the volume
// manager and recognised by callers through their kind (the tool reads the
// words "not exist").
#pragma once

#include "core/error.h"

namespace volume {

// "volume already exist"
const core::Error& ErrVolumeExist();
// "volume not exist"
const core::Error& ErrVolumeNotExist();

}  // namespace volume
