// Clearing what the service manages on this node, for "/maintain/cleanup":
// every volume of the node unmounted and removed, then its pools deleted.
// Runs on a request thread through the management operations, which take
// each volume's and pool's lock inside their calls.
#pragma once

#include <map>
#include <string>

#include "core/error.h"
#include "manager/manager.h"
#include "volume/volume.h"

namespace quarnd {

// Whether a volume is to be kept by a cleanup without force: its metadata's
// "user-config" has the delete policy "retain".
bool RetainedVolume(const std::map<std::string, std::string>& metadata);

// Unmounts (tool, plugin and host mounts of this node) and removes every
// volume this node holds, except, without force, the retained ones; then,
// when no volume was kept, deletes every pool this node holds. Goes on past
// a failed volume or pool; the error names each one that is left.
core::Error CleanUpNode(manager::Manager& m, bool force);

}  // namespace quarnd
