/*
 * Builds the service API's route table and picks the handler for a request by comparing path and
 * method as plain strings. BuildRoutes gives the same Services to the maker of each handler, and a
 * Router then holds the finished table. Dispatch only reads that table, so the server's workers
 * can call it at the same time without a lock. An exception from a handler passes through Dispatch
 * to the server, which turns it into a 500.
 */
#include "cmd/quarn/router.h"

#include "api/types/types.h"
#include "cmd/quarn/engine_routes.h"
#include "cmd/quarn/maintain_routes.h"
#include "cmd/quarn/node_routes.h"
#include "core/fmt.h"

namespace quarnd {

std::string FailureText(const core::Error& err) {
  std::string text = err.message();
  // An error can be set and still have no message; the plugin answers take their status from this
  // text, so an empty one would go out as 200.
  if (text.empty()) text = "unknown error";
  return text;
}

// json is false, so the server sends the text as text/plain.
Reply Reply::Fail(int status, const core::Error& err) { return Reply{status, FailureText(err), false}; }

std::vector<Route> BuildRoutes(const Services& services) {
  // Paths leave out the prefix. A path may have several rows, as "/volumes" does for DELETE and
  // GET; for equal pairs the first row would win.
  return {
      // volumes
      {"POST", "/volumes/create", "CLICreateVolume", VolumeCreateRoute(services)},
      {"DELETE", "/volumes", "CLIRemoveVolume", VolumeRemoveRoute(services)},
      {"GET", "/volumes/list", "CLIListVolume", VolumeListRoute(services)},
      {"GET", "/volumes", "CLIInspectVolume", VolumeInspectRoute(services)},
      {"POST", "/volumes/attach", "CLIAttachVolume", VolumeAttachRoute(services)},
      {"POST", "/volumes/detach", "CLIDetachVolume", VolumeDetachRoute(services)},
      {"POST", "/volumes/reset", "ResetVolume", VolumeResetRoute(services)},
      {"POST", "/volumes/action", "VolumeAction", VolumeActionRoute(services)},
      {"POST", "/volumes/update", "CLIUpdateVolume", VolumeUpdateRoute(services)},
      {"POST", "/volumes/mount", "MountVolume", VolumeMountRoute(services)},
      {"POST", "/volumes/umount", "UnmountVolume", VolumeUmountRoute(services)},
      // resource pools
      {"POST", "/resource/create", "ResourcePoolCreate", PoolCreateRoute(services)},
      {"POST", "/resource/delete", "ResourcePoolDelete", PoolDeleteRoute(services)},
      {"POST", "/resource/extend", "ResourcePoolExtend", PoolExtendRoute(services)},
      {"POST", "/resource/reduce", "ResourcePoolReduce", PoolReduceRoute(services)},
      {"GET", "/resource/list", "ResourcePoolList", PoolListRoute(services)},
      {"GET", "/resource/inspect", "ResourcePoolInspect", PoolInspectRoute(services)},
      // nodes
      {"GET", "/node/info", "NodeInfo", NodeInfoRoute(services)},
      {"GET", "/node/list", "ListNode", NodeListRoute(services)},
      {"POST", "/node/register", "RegisterNode", NodeRegisterRoute(services)},
      {"DELETE", "/node", "RemoveNode", NodeRemoveRoute(services)},
      {"POST", "/node/rename", "RenameNode", NodeRenameRoute(services)},
      {"POST", "/node/unregister", "UnregisterNode", NodeUnregisterRoute(services)},
      // maintenance and information
      {"POST", "/maintain/cleanup", "CleanUp", CleanUpRoute(services)},
      {"POST", "/maintain/healthcheck", "HealthCheck", HealthCheckRoute(services)},
      {"GET", "/maintain/listhostname", "ListHostName", ListHostNameRoute(services)},
      {"POST", "/maintain/restore", "Restore", RestoreRoute(services)},
      {"GET", "/info", "Info", InfoRoute(services)},
  };
}

Reply Router::Dispatch(std::string_view method, std::string_view target, const auth::Tenant& who,
                       const std::string& body) const {
  // Without a '?', find gives npos and the whole target is kept. Handlers never see the query.
  std::string_view path = target.substr(0, target.find('?'));
  // The prefix must end at a slash: with "/v1", "/v1/info" passes but "/v1x/info" and "/v1" do
  // not. The first test also keeps the second substr within range, as it would throw past the end.
  if (path.substr(0, prefix_.size()) != prefix_ || path.substr(prefix_.size(), 1) != "/") {
    return Reply{404, "404 page not found", false};
  }
  path.remove_prefix(prefix_.size());
  bool known = false;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    // Remembered so that PUT on "/volumes", which matches two rows by path but neither by method,
    // gives 405 and not 404.
    known = true;
    if (r.method == method) return r.handler(who, body);
  }
  if (known) return Reply{405, "method not allowed", false};
  return Reply{404, "404 page not found", false};
}

}  // namespace quarnd
