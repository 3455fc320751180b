#include "cmd/quarn/router.h"

#include "api/types/types.h"
#include "cmd/quarn/engine_routes.h"
#include "core/fmt.h"

namespace quarnd {

Reply Reply::Fail(int status, const core::Error& err) {
  std::string text = err.message();
  if (text.empty()) text = "unknown error";  // a failure answer never has an empty body
  return Reply{status, std::move(text), false};
}

namespace {

// The answer of a route whose handler has not landed in this daemon yet.
template <class Req>
Handler NotServed(const std::string& name) {
  return Typed<Req>([name](const auth::Tenant&, const Req&) {
    return Reply::Fail(501, core::Errorf("%s is not served by this daemon yet", name));
  });
}

Handler NotServedNoRecord(const std::string& name) {
  return [name](const auth::Tenant&, const std::string&) {
    return Reply::Fail(501, core::Errorf("%s is not served by this daemon yet", name));
  };
}

}  // namespace

std::vector<Route> BuildRoutes(const Services& services) {
  using namespace types;
  Handler node_info = [services](const auth::Tenant&, const std::string&) {
    Node node;
    node.NodeName = services.node_name;
    node.NodeAliasName = services.host_name;
    return Reply::Json(node);
  };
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
      {"GET", "/node/info", "NodeInfo", node_info},
      {"GET", "/node/list", "ListNode", NotServed<NodeListRequest>("ListNode")},
      {"POST", "/node/register", "RegisterNode", NotServed<RegisterNode>("RegisterNode")},
      {"DELETE", "/node", "RemoveNode", NotServed<NodeRemoveRequest>("RemoveNode")},
      {"POST", "/node/rename", "RenameNode", NotServed<NodeRenameRequest>("RenameNode")},
      {"POST", "/node/unregister", "UnregisterNode", NotServedNoRecord("UnregisterNode")},
      // maintenance and information
      {"POST", "/maintain/cleanup", "CleanUp", NotServed<CleanUpRequest>("CleanUp")},
      {"POST", "/maintain/healthcheck", "HealthCheck", NotServed<HealthCheckRequest>("HealthCheck")},
      {"GET", "/maintain/listhostname", "ListHostName", NotServedNoRecord("ListHostName")},
      {"POST", "/maintain/restore", "Restore", NotServed<RestoreRequest>("Restore")},
      {"GET", "/info", "Info", NotServedNoRecord("Info")},
  };
}

Reply Router::Dispatch(std::string_view method, std::string_view target, const auth::Tenant& who,
                       const std::string& body) const {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.substr(0, prefix_.size()) != prefix_ || path.substr(prefix_.size(), 1) != "/") {
    return Reply{404, "404 page not found", false};
  }
  path.remove_prefix(prefix_.size());
  bool known = false;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    known = true;
    if (r.method == method) return r.handler(who, body);
  }
  if (known) return Reply{405, "method not allowed", false};
  return Reply{404, "404 page not found", false};
}

}  // namespace quarnd
