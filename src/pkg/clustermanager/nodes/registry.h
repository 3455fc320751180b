// The node list kept in the cluster store: registering, listing, renaming and
// removing nodes, and this node's own entry with its liveness key, which a
// background loop keeps on a lease and puts back when it is lost. Called from
// the daemon's request threads and its one heartbeat thread; mu_ guards the
// self-entry fields only and is never held across a store call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "pkg/clustermanager/nodes/node_record.h"
#include "pkg/datastore/datastore.h"
#include "pkg/datastore/sync.h"

namespace nodes {

// The status of a listed node.
inline constexpr char kStatusOnline[] = "online";
inline constexpr char kStatusOffline[] = "offline";

// The list types of a node listing: every registered node, or the online ones.
inline constexpr char kListAll[] = "all";

struct RegistryOptions {
  // The lease of the liveness key, in seconds: a node whose daemon ends
  // without stopping counts as offline this long after.
  int64_t live_ttl_seconds = 10;
  // How often the heartbeat checks that the liveness key and the node record
  // are still there.
  std::chrono::milliseconds heartbeat_interval{3000};
};

// A listed node: its record and whether its liveness key exists.
struct NodeEntry {
  NodeRecord record;
  bool alive = false;
};

class NodeRegistry {
 public:
  // self: this node's record (name, host name, address); its id comes from
  // the stored record when there is one, else a new one is made.
  NodeRegistry(datastore::DatastorePtr store, NodeRecord self, RegistryOptions options = {});
  ~NodeRegistry() { Stop(); }
  NodeRegistry(const NodeRegistry&) = delete;
  NodeRegistry& operator=(const NodeRegistry&) = delete;

  // Registers this node and takes its liveness lease, then starts the
  // heartbeat.
  core::Error Start();
  // Ends the heartbeat. The store revokes the lease when it closes, so the
  // owner stops the registry first.
  void Stop();

  // This node's record as last written.
  NodeRecord Self() const;

  // Registers a node (kInvalid for a name that is not one plain key
  // element). An existing node is kept as it is unless force is set, which
  // replaces its address (kExists otherwise). This node's own name also puts
  // it back into the list after an Unregister.
  core::Error Register(const std::string& name, const std::string& address, bool force);
  // Takes this node out of the list until it registers again: its record and
  // its liveness key go, and the heartbeat leaves them out.
  core::Error UnregisterSelf();
  // Removes another node: its record, its liveness key and its message
  // records. A node that is online is refused (kConflict), also this one.
  core::Error Remove(const std::string& name);
  // Gives this node the host name alias (not empty; kExists when another
  // node has it).
  core::Error Rename(const std::string& alias);

  // One node; kNotFound when it is not registered.
  core::Result<NodeEntry> Get(const std::string& name);
  // The registered nodes in name order: every one for "all", the online
  // ones for an empty type; another type is refused (kInvalid).
  core::Result<std::vector<NodeEntry>> List(const std::string& list_type);
  // Whether this node's liveness key can be read now: the store answers.
  core::Result<bool> SelfAlive();

 private:
  // Puts this node's record and liveness key back where they are missing.
  core::Error Heartbeat();
  core::Result<bool> Alive(const std::string& name);
  core::Error PutAlive(const std::string& name);

  const datastore::DatastorePtr store_;
  const RegistryOptions options_;
  mutable std::mutex mu_;  // guards self_ and listed_
  NodeRecord self_;
  bool listed_ = true;  // false after UnregisterSelf
  datastore::StopSignal stop_;
  std::thread heartbeat_;
};

using NodeRegistryPtr = std::shared_ptr<NodeRegistry>;

// One node of the list in the store: kInvalid for a name that is not one
// plain key element, kNotFound ("node %s not exist") for a node that is not
// registered, kUnavailable when the store cannot tell.
core::Result<NodeEntry> LookupNode(datastore::Datastore& store, const std::string& name);

// Whether a daemon runs for the node now, that is its liveness key exists:
// LookupNode's errors, or kUnavailable ("node %s is offline: no daemon
// answers for it"). Work for the node is sent only after this check, so that
// an offline node is refused at once instead of after the answer's wait.
core::Error CheckOnline(datastore::Datastore& store, const std::string& name);

// Whether a daemon runs for the node now: its liveness key exists. False
// also for a node that is not registered (any more); the store's error when
// it cannot tell. A sender of a cluster message asks it while it waits for
// the node's answer.
core::Result<bool> IsOnline(datastore::Datastore& store, const std::string& name);

}  // namespace nodes
