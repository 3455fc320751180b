// Internal to the package: one run of an external program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace util {

struct RunOutcome {
  std::string out;        // complete standard output
  std::string err;        // complete standard error
  core::Error run_error;  // start failure, "exit status N", "signal: killed"; empty on success
  bool timed_out = false; // the time-out expired before the run ended
};

// Runs name (looked up in PATH unless it holds a slash) with args, without a
// shell. timeout_seconds > 0 kills the started process with SIGKILL when it
// expires; the run then ends as soon as that process is gone.
RunOutcome RunCommand(const std::string& name, const std::vector<std::string>& args, int timeout_seconds);

// Splits at runs of white space, dropping empty fields.
std::vector<std::string> SplitFields(std::string_view s);

}  // namespace util
