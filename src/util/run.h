// Internal to the package: one run of an external program.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "util/env.h"

namespace util {

// The real host's run (Env::Real()->Run): runs name (looked up in PATH unless
// it holds a slash) with args, without a shell, in the caller's environment with LC_ALL=C, so that the texts the
// system reads from a command (its reports and error messages) are the
// untranslated ones whatever the node's locale. A timeout above 0 kills the
// started process with SIGKILL when it expires; the run then ends as soon as
// that process is gone.
CommandResult RunCommand(const std::string& name, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout);
CommandResult RunCommand(const std::string& name, const std::vector<std::string>& args, int timeout_seconds);

// The environment of a started command: the caller's environment without any
// LC_ALL entry, followed by "LC_ALL=C".
std::vector<std::string> ChildEnvironment(char** env);

}  // namespace util
