// Running external programs on the node, and small file helpers.
//
// Commands are started directly with a program name and an argument list; no
// shell is involved, so an argument holding blanks or shell characters reaches
// the program unchanged. The program name is looked up in PATH unless it holds
// a slash. The child gets an empty standard input, its own standard-output and
// standard-error pipes, no other open descriptor, and the caller's environment
// with LC_ALL=C (the texts the system reads from commands are untranslated).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "util/env.h"

namespace util {

// Runs name with args. A timeout_seconds above 0 bounds the run: when it
// expires the started process (only that process) gets SIGKILL. 0 or less
// means no bound. Returns the complete standard output on success; on failure
// (start failure, exit status not 0, killed) an error
//   "Failed to execute: <name> [args], error <run error>, output: <stderr>"
// whose run error reads like "exit status 2" or "signal: killed".
core::Result<std::string> Execute(const std::string& name, const std::vector<std::string>& args, int timeout_seconds);

// The run under Execute: the command through the current Env between its
// "Starting to execute" and "End to execute" log lines; with the run's error
// (empty on success) in Execute's form. For callers that also read the exit
// code or the error output of a failed run.
CommandResult ExecuteLogged(const Command& cmd, core::Error* error);

// Runs name with args like Execute, without a time-out and without log lines,
// and returns its standard output whatever its exit status; an error only
// when it cannot be started. For probes that filter a report themselves.
core::Result<std::string> OutputOf(const std::string& name, const std::vector<std::string>& args);

// Runs "lsof <path>" under its own timer (30 seconds) and returns the trimmed
// report (header line first), or "" when nobody has the path open.
core::Result<std::string> ExecLsof(const std::string& path);
// The timer of ExecLsof (a test that needs another one installs an Env that
// changes the time-out of the lsof run).
std::chrono::milliseconds LsofTimeout();

// True when the path can be looked up (following symbolic links).
bool FileExist(const std::string& path);

// Creates the directory and every missing parent with mode 0700 (before the
// umask). An existing directory is success.
core::Error MkdirWhenNotExist(const std::string& path);

// Same as MkdirWhenNotExist.
core::Error CreateDir(const std::string& path);

// Removes the path and everything below it, ignoring every failure. The
// removal stays on the file system that holds the path: it never descends
// into a mount point (anything mounted below the path, and the path itself
// when it is a mount point, is left alone).
void RmDir(const std::string& path);

}  // namespace util
