// The node routes of the service API, served by the daemon from the node list
// in the cluster store (this node's entry kept by the engine): this node's
// record, the listing, registration, removal and renaming. Called on the
// server's worker threads; without the engine they answer 503 with the
// reason, except "/node/info", which answers from the configuration.
#pragma once

#include "cmd/quarn/router.h"
#include "pkg/clustermanager/nodes/registry.h"

namespace quarnd {

// This node: name, host name, address, "online" once the engine is up (else
// "offline"), and its id in the node list.
Handler NodeInfoRoute(const Services& services);
// The nodes of the list type ("all", or empty for the online ones).
Handler NodeListRoute(const Services& services);
// A node into the list; "force" replaces the address of a registered one.
Handler NodeRegisterRoute(const Services& services);
// This node out of the list until it registers again.
Handler NodeUnregisterRoute(const Services& services);
// An offline node out of the list, with its message records.
Handler NodeRemoveRoute(const Services& services);
// This node's host name: the name given (the machine's current host name).
Handler NodeRenameRoute(const Services& services);
// The names of every registered node.
Handler ListHostNameRoute(const Services& services);

// The node list of the engine, or a 503 answer.
core::Result<nodes::NodeRegistryPtr> NodeListOf(const Services& services);

}  // namespace quarnd
