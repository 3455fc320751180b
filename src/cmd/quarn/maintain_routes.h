// The maintenance and information routes of the service API, served by the
// daemon: a node's restore through a "RESTORE" message to that node, the
// cleanup of this node, a health answer and the daemon's status. Called on
// the server's worker threads.
#pragma once

#include "cmd/quarn/router.h"

namespace quarnd {

// Sends "RESTORE" to the named registered, online node (this one included)
// and answers with its outcome; no answer within the restore time-out ends
// with a 503 naming the node.
Handler RestoreRoute(const Services& services);
// Clears this node (the request must name it): CleanUpNode, answered with
// {"result":true}, or the error naming what is left.
Handler CleanUpRoute(const Services& services);
// {"status":1} when this daemon's engine is up and the cluster store
// answers, else {"status":0}; for another registered node 1 while it is
// online.
Handler HealthCheckRoute(const Services& services);
// The daemon's status (DaemonInfo).
Handler InfoRoute(const Services& services);

// The answer of "/info".
struct DaemonInfo {
  std::string Name = "quarn";
  std::string Version;
  int64_t Pid = 0;
  std::string NodeName;
  std::string AliasName;
  std::string Engine;       // "up" or "starting"
  std::string EngineError;  // why the engine is not up
  std::string Store;        // "reachable", "unreachable", or "unknown" without the engine
  std::string StoreError;   // why the store is unreachable
  QUARN_RECORD(DaemonInfo, "quarnd.DaemonInfo", QUARN_FIELD(Name, "name"), QUARN_FIELD(Version, "version"),
               QUARN_FIELD(Pid, "pid"), QUARN_FIELD(NodeName, "nodeName"), QUARN_FIELD(AliasName, "aliasName"),
               QUARN_FIELD(Engine, "engine"), QUARN_FIELD(EngineError, "engineError", core::json::kOmitEmpty),
               QUARN_FIELD(Store, "store"), QUARN_FIELD(StoreError, "storeError", core::json::kOmitEmpty));
};

// The daemon's version.
inline constexpr char kVersion[] = "1.0.0";

}  // namespace quarnd
