// The tool's command records and the actions of its commands.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "pkg/cmdline/cmdline.h"

namespace cli {

// Builds the command records; called once at process start.
void Init();
// The commands, in the order of the application's help.
const std::vector<cmdline::Command>& Commands();

// Actions.
core::Error DoVolumeSetup(cmdline::Context& ctx);
core::Error DoVolumeRemove(cmdline::Context& ctx);
core::Error DoVolumeList(cmdline::Context& ctx);
core::Error DoVolumeInspect(cmdline::Context& ctx);
core::Error DoVolumeDelete(cmdline::Context& ctx);
core::Error DoPoolReduce(cmdline::Context& ctx);
core::Error DoRestore(cmdline::Context& ctx);
core::Error DoCleanUp(cmdline::Context& ctx);
core::Error DoHealthCheck(cmdline::Context& ctx);
core::Error DoNodeRemove(cmdline::Context& ctx);
core::Error DoNodeRename(cmdline::Context& ctx);

// Steps of the maintenance commands.
core::Error restoreByHostname(const std::string& node_name);
bool confirmManually();
core::Error checkQuarnDaemonIsAlive(const std::string& pid_file);
core::Result<bool> isSameApplication(long long pid);

}  // namespace cli
