// Reading one option of the running command of the command-line framework.
#pragma once

#include <string>

#include "core/error.h"
#include "pkg/cmdline/cmdline.h"

namespace util {

// With a name, the named text option of the running command; with an empty
// name, the first positional argument ("" when there is none). A required
// value that is empty fails with "option --<name> not specified".
core::Result<std::string> GetStringFlag(const cmdline::Context& ctx, const std::string& name, bool required);

}  // namespace util
