// The tool's entry point: the application record, the start-up hook and the
// failure handler of the main line of control.
#pragma once

#include <string>

#include "core/error.h"
#include "pkg/cmdline/cmdline.h"

namespace quarnctl {

inline constexpr const char* kAppName = "quarnctl";
inline constexpr const char* kAppVersion = "1.0.0";
inline constexpr const char* kAppUsage = "A client for MIROT to manager volumes";

// The application record with the tool's command tree.
cmdline::App NewApp();

// Start-up hook: loads the dependent file, then sets up logging.
core::Error before(cmdline::Context& ctx);

// Sets up the logging facility for the tool; always returns no error.
core::Error setupLog(cmdline::Context& ctx);

// The name of a process as its stat file (/proc/<pid>/stat) gives it: the text
// between the first "(" and the first ")" after it; "defaultProcessName" when
// the file cannot be read.
std::string processNameFromStat(const std::string& stat_path);

// Ends the run with status 1, printing nothing: a failure was raised on the
// main line of control.
[[noreturn]] void cleanup();

// The whole run of the tool; never returns.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace quarnctl
