// The container engine's volume-plugin protocol on the daemon's plugin
// socket: "/Plugin.Activate" and "/VolumeDriver.*" requests, JSON over HTTP
// POST, mapped onto the management operations' plugin requests. A success
// has status 200 and an empty "Err" field; a failure has status 500 and its
// text in "Err" (a missing volume's Get too; a List whose store cannot be
// read answers an empty list with 200). Called on the plugin server's worker
// threads.
#pragma once

#include <string>
#include <vector>

#include "cmd/quarn/router.h"

namespace quarnd {

// What the plugin routes need from the daemon.
struct PluginServices {
  ManagerSource manager;
  // The namespace of the engine's volumes when the caller names none.
  std::string ns;
};

// The routes of the protocol, for a Router without prefix.
std::vector<Route> BuildPluginRoutes(const PluginServices& services);

}  // namespace quarnd
