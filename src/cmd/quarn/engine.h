// What the daemon does for the engine at start: the packages' one-time set-up
// in dependency order, then the process-wide records the engine reads.
#pragma once

#include <string>

#include "cmd/quarn/config.h"

namespace quarnd {

// Registries and tables of the engine packages, once per process.
void InitPackages();

// Fills the service configuration, sets the node manager behind GetNodeName
// to node_name and marks the service available.
void PublishServiceRecords(const Config& config, const std::string& node_name);

}  // namespace quarnd
