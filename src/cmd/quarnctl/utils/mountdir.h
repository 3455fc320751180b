// Removal of a volume's mount directory.
#pragma once

#include <string_view>

#include "core/error.h"

namespace utils {

// Removes the mount directory `path` with everything below it, like a
// recursive remove, but only when `path` is a direct child of the mount base
// directory `base`. The directory is refused when it is itself a mount point;
// below it, nothing on another mount (another file system or a bind mount) is
// entered or removed, and symbolic links are removed, never followed. A path
// that does not exist is no error. The error names what was left behind.
core::Error RemoveMountDir(std::string_view base, std::string_view path);

}  // namespace utils
