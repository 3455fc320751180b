/*
 * Answers node requests from the engine's node list. Each handler first calls NodeListOf; without
 * a list it replies 503, except NodeInfoRoute, which falls back to the configured values. List
 * calls that fail get their status from StatusOf, and successful changes are logged before the
 * empty 200. ToNode gives records the form that clients receive.
 */
#include "cmd/quarn/node_routes.h"

#include "api/types/types.h"
#include "cmd/quarn/engine.h"
#include "cmd/quarn/engine_routes.h"
#include "pkg/monitor/log.h"

namespace quarnd {

namespace {

Reply Done() { return Reply{200, "", false}; }
Reply Failed(const core::Error& err) { return Reply::Fail(StatusOf(err), err); }

// The status comes from alive, not from the record. The initializer is positional, so its order
// must follow the fields of types::Node.
types::Node ToNode(const nodes::NodeRecord& rec, bool alive) {
  return types::Node{rec.NodeName, rec.AliasName, rec.Address, alive ? nodes::kStatusOnline : nodes::kStatusOffline,
                     rec.UUID};
}

}  // namespace

// Refuses in three cases: no engine source, an engine that is not ready, and an engine without a
// node list. The handlers here that refuse set 503 themselves, so they don't depend on the error's
// kind.
core::Result<nodes::NodeRegistryPtr> NodeListOf(const Services& services) {
  if (!services.engine) return core::Error::New("the storage engine is not part of this daemon");
  auto engine = services.engine();
  if (!engine.ok()) return engine.err().WithKind(core::ErrorKind::kUnavailable);
  if (!(*engine)->nodes) return core::Error::New("the node list is not kept", core::ErrorKind::kUnavailable);
  return (*engine)->nodes;
}

Handler NodeInfoRoute(const Services& services) {
  return [services](const auth::Tenant&, const std::string&) {
    auto list = NodeListOf(services);
    if (!list.ok()) {
      // Built from the configuration alone, so a client can learn the node's name and address
      // before the engine is up; it is shown as offline.
      nodes::NodeRecord rec(services.node_name);
      rec.AliasName = services.host_name;
      rec.Address = services.address;
      return Reply::Json(ToNode(rec, false));
    }
    // Having the list is what counts as online here; the store is not asked whether this node's
    // entry is alive.
    return Reply::Json(ToNode((*list)->Self(), true));
  };
}

Handler NodeListRoute(const Services& services) {
  return Typed<types::NodeListRequest>([services](const auth::Tenant&, const types::NodeListRequest& req) {
    auto list = NodeListOf(services);
    if (!list.ok()) return Reply::Fail(503, list.err());
    // The list type is passed on unchecked, so refusing an unknown one is left to List.
    auto entries = (*list)->List(req.ListType);
    if (!entries.ok()) return Failed(entries.err());
    types::ListNodeResponse answer;
    for (const auto& e : *entries) answer.Nodes.push_back(ToNode(e.record, e.alive));
    return Reply::Json(answer);
  });
}

Handler NodeRegisterRoute(const Services& services) {
  return Typed<types::RegisterNode>([services](const auth::Tenant&, const types::RegisterNode& req) {
    auto list = NodeListOf(services);
    if (!list.ok()) return Reply::Fail(503, list.err());
    if (core::Error err = (*list)->Register(req.Name, req.Address, req.Force)) return Failed(err);
    // Values taken from the request are clipped before they are logged, which bounds what a caller
    // can write to the log.
    monitor::Infof("node %s registered, address %s, force %v", core::Clip(req.Name), core::Clip(req.Address),
                   core::Clip(req.Force));
    return Done();
  });
}

Handler NodeUnregisterRoute(const Services& services) {
  // The body is ignored: this removes this daemon's own entry, and another node is taken out
  // through NodeRemoveRoute.
  return [services](const auth::Tenant&, const std::string&) {
    auto list = NodeListOf(services);
    if (!list.ok()) return Reply::Fail(503, list.err());
    if (core::Error err = (*list)->UnregisterSelf()) return Failed(err);
    monitor::Infof("node %s unregistered", services.node_name);
    return Done();
  };
}

Handler NodeRemoveRoute(const Services& services) {
  return Typed<types::NodeRemoveRequest>([services](const auth::Tenant&, const types::NodeRemoveRequest& req) {
    auto list = NodeListOf(services);
    if (!list.ok()) return Reply::Fail(503, list.err());
    if (core::Error err = (*list)->Remove(req.NodeName)) return Failed(err);
    monitor::Infof("node %s removed from the node list", core::Clip(req.NodeName));
    return Done();
  });
}

Handler NodeRenameRoute(const Services& services) {
  return Typed<types::NodeRenameRequest>([services](const auth::Tenant&, const types::NodeRenameRequest& req) {
    auto list = NodeListOf(services);
    if (!list.ok()) return Reply::Fail(503, list.err());
    // NodeName is the new host name, not the node to rename; the node is always this one, as the
    // log line shows.
    if (core::Error err = (*list)->Rename(req.NodeName)) return Failed(err);
    monitor::Infof("node %s now has the host name %s", services.node_name, core::Clip(req.NodeName));
    return Done();
  });
}

Handler ListHostNameRoute(const Services& services) {
  return [services](const auth::Tenant&, const std::string&) {
    auto list = NodeListOf(services);
    if (!list.ok()) return Reply::Fail(503, list.err());
    // Asks for all nodes, so offline ones are named too.
    auto entries = (*list)->List(nodes::kListAll);
    if (!entries.ok()) return Failed(entries.err());
    types::ListHostNameResponse answer;
    // The names returned are node names; the host name, kept in AliasName, is not included.
    for (const auto& e : *entries) answer.Hosts.push_back(e.record.NodeName);
    return Reply::Json(answer);
  };
}

}  // namespace quarnd
