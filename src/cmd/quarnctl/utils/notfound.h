// The handler of a command word that names no command.
#pragma once

#include <string>

#include "pkg/cmdline/cmdline.h"

namespace utils {

// Prints the help of the level where the word was looked up, then raises the
// failure "Unrecognized command: <word>", which ends the run with status 1.
[[noreturn]] void CommandNotFound(const cmdline::Context& ctx, const std::string& command);

}  // namespace utils
