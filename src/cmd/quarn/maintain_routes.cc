/*
 * Serves restore, cleanup, health and status requests. Restore and status reach the engine through
 * EngineOf, cleanup takes the manager source, and health uses NodeListOf. Restore sends a cluster
 * message to the named node, whereas cleanup works on this daemon's own manager. Health and status
 * still give a normal answer about this node when the engine is missing; the other requests are
 * then refused with 503.
 */
#include "cmd/quarn/maintain_routes.h"

#include <unistd.h>

#include "api/types/types.h"
#include "cmd/quarn/cleanup.h"
#include "cmd/quarn/engine.h"
#include "cmd/quarn/engine_routes.h"
#include "cmd/quarn/node_routes.h"
#include "core/fmt.h"
#include "pkg/clustermanager/message/records.h"
#include "pkg/clustermanager/message/sender.h"
#include "pkg/clustermanager/nodes/registry.h"
#include "pkg/monitor/log.h"

namespace quarnd {

namespace {

Reply Failed(const core::Error& err) { return Reply::Fail(StatusOf(err), err); }

core::Result<std::shared_ptr<Engine>> EngineOf(const Services& services) {
  if (!services.engine) return core::Error::New("the storage engine is not part of this daemon");
  auto engine = services.engine();
  // The kind is overwritten so that StatusOf would map this error to 503, whatever made the engine
  // unavailable.
  if (!engine.ok()) return engine.err().WithKind(core::ErrorKind::kUnavailable);
  return engine;
}

}  // namespace

Handler RestoreRoute(const Services& services) {
  return Typed<types::RestoreRequest>([services](const auth::Tenant&, const types::RestoreRequest& req) {
    const std::string& node = req.NodeName;
    if (node.empty()) return Reply::Fail(400, core::Error::New("node name must not be empty"));
    auto engine = EngineOf(services);
    if (!engine.ok()) return Reply::Fail(503, engine.err());
    // A reference into the engine: the local engine result holds the shared pointer and must stay
    // alive until the send has returned.
    datastore::Datastore& store = *(*engine)->store;
    // Checked before sending, so a node that is not online is refused at once instead of after the
    // answer time-out.
    if (core::Error err = nodes::CheckOnline(store, node)) return Failed(err);
    message::RestoreMsg payload;
    payload.NodeName = node;
    message::SendOptions options;
    options.answer_timeout = services.restore_timeout;
    // Captures store and node by reference, so the callback must not be kept beyond this handler's
    // run.
    options.node_online = [&store, &node] { return nodes::IsOnline(store, node); };
    monitor::Infof("restore of node %s requested", core::Clip(node));
    core::Error err = message::SendClusterMessage(store, node, message::kMsgRestore, payload.String(), options);
    if (err) {
      monitor::Errorf("restore of node %s failed, err:%v", core::Clip(node), core::Clip(err));
      return Failed(err);
    }
    monitor::Infof("restore of node %s done", core::Clip(node));
    return Reply{200, "", false};
  });
}

Handler CleanUpRoute(const Services& services) {
  return Typed<types::CleanUpRequest>([services](const auth::Tenant&, const types::CleanUpRequest& req) {
    if (req.NodeName.empty()) return Reply::Fail(400, core::Error::New("node name must not be empty"));
    // The cleanup runs on the local manager, so another name cannot be honoured: a request for "b"
    // that reaches node "a" gets 400 and nothing is cleared.
    if (req.NodeName != services.node_name) {
      return Reply::Fail(400,
                         core::Errorf("cleanup clears only this node (%s), not %s", services.node_name, req.NodeName));
    }
    // Both branches must have one type, hence the error wrapped in a Result; an unset source and a
    // failed one then share the check below.
    auto mgr =
        services.manager
            ? services.manager()
            : core::Result<manager::ManagerPtr>(core::Error::New("the storage engine is not part of this daemon"));
    if (!mgr.ok()) return Reply::Fail(503, mgr.err());
    monitor::Infof("cleanup of node %s, force %v", core::Clip(req.NodeName), req.Force);
    if (core::Error err = CleanUpNode(**mgr, req.Force)) return Failed(err);
    return Reply::Json(types::CleanUpResponse{true});
  });
}

Handler HealthCheckRoute(const Services& services) {
  return Typed<types::HealthCheckRequest>([services](const auth::Tenant&, const types::HealthCheckRequest& req) {
    types::HealthCheckResponse answer;
    // Not checked yet, because a missing list means different things below: for this node it is an
    // answer, for another node a 503.
    auto list = NodeListOf(services);
    // An empty name means this node. Status becomes 1 only if the list is there and SelfAlive
    // succeeds; otherwise it keeps its initial value, still with a 200.
    if (req.NodeName.empty() || req.NodeName == services.node_name) {
      if (list.ok() && (*list)->SelfAlive().ok()) answer.Status = 1;
      return Reply::Json(answer);
    }
    if (!list.ok()) return Reply::Fail(503, list.err());
    auto entry = (*list)->Get(req.NodeName);
    if (!entry.ok()) return Failed(entry.err());
    answer.Status = entry->alive ? 1 : 0;
    return Reply::Json(answer);
  });
}

Handler InfoRoute(const Services& services) {
  return [services](const auth::Tenant&, const std::string&) {
    DaemonInfo info;
    info.Version = kVersion;
    info.Pid = ::getpid();
    info.NodeName = services.node_name;
    info.AliasName = services.host_name;
    // These values stay in the answer when EngineOf fails; the reason then goes into EngineError
    // and the request still succeeds.
    info.Store = "unknown";
    info.Engine = "starting";
    auto engine = EngineOf(services);
    if (!engine.ok()) {
      info.EngineError = engine.err().message();
    } else {
      // Having an engine is not enough for "up": until restored has fired, the answer is
      // "restoring".
      info.Engine = (*engine)->restored->Fired() ? "up" : "restoring";
      info.AliasName = (*engine)->nodes->Self().AliasName;
      // the store's health as its health check found it: the answer does
      // not wait for a store that does not answer
      datastore::StoreHealth health = (*engine)->store->Health();
      info.Store = health.up ? "reachable" : "unreachable";
      if (!health.up) info.StoreError = core::Errorf("[etcd]  %v", health.cause).message();
    }
    return Reply::Json(info);
  };
}

}  // namespace quarnd
