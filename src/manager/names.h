// Names at the edge of the management operations: the check of a volume name
// taken from a request, and the volume path used in logs, error texts and
// store listings. Pure functions, callable from any thread.
#pragma once

#include <string>

#include "core/error.h"

namespace manager {

// Refuses a volume name that would alias other store keys or paths: empty,
// ".", "..", or holding "/" or NUL. The error is of kind kInvalid.
core::Error CheckVolumeName(const std::string& name);

// The namespace and the name joined as a path ("team/data"; "data" for an
// empty namespace).
std::string VolumePath(const std::string& ns, const std::string& name);

}  // namespace manager
