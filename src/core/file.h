// Whole-file reads with Go's error texts.
#pragma once

#include <string>

#include "core/error.h"

namespace core {

// The whole content of the file; "open <path>: ..." or "read <path>: ..." on failure.
Result<std::string> ReadFile(const std::string& path);

}  // namespace core
