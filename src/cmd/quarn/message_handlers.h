// The handlers of the five cluster-message types and their installation into
// the message package's handler table. Each runs on the receiver's task.
//
// They live with the daemon, which builds the engine, rather than in the
// message package or in src/manager: they run the management operations
// (src/manager), the node restore (src/restore, itself built over
// src/manager) and the volume manager (src/volume), so only a layer above
// all three can hold them without an arrow pointing back up. The message
// package keeps the receiver and the table; whoever wires an engine installs
// the handlers that reach it.
#pragma once

#include <string>

#include "core/error.h"
#include "pkg/clustermanager/message/receiver.h"
#include "pkg/clustermanager/message/records.h"

namespace quarnd {

// Fills the message package's handler table with the handlers below. The
// daemon calls it once at start (InitPackages), before any receiver starts;
// so does a test that builds an engine with the real handlers.
void InstallMessageHandlers();

// Each handler first checks that the type is its own, that the payload is of
// its own kind and (all but "POOL_REDUCE") that the payload names this
// node; then runs its work through the receiver's management operations or
// restore manager.
// "POOL_REDUCE": ResourcePoolReduce with the payload's pool, options and
// node (as "nodename").
core::Error processReduceMessage(message::ClusterMessageManager& r, const std::string& type,
                                 const message::ClusterMessageInterface& payload);
// "RESTORE": a restore run of this node.
core::Error processRestoreMessage(message::ClusterMessageManager& r, const std::string& type,
                                  const message::ClusterMessageInterface& payload);
// "VOLUME_DELETE": RemoveVolumeInner of the payload's volume.
core::Error processVolumeDelMessage(message::ClusterMessageManager& r, const std::string& type,
                                    const message::ClusterMessageInterface& payload);
// "VOLUME_SYNC": SyncVolumes of the volume manager (Force passed on).
core::Error processVolumeSyncMessage(message::ClusterMessageManager& r, const std::string& type,
                                     const message::ClusterMessageInterface& payload);
// "POOL_SYNC": SyncPools of the pool manager.
core::Error processPoolSyncMessage(message::ClusterMessageManager& r, const std::string& type,
                                   const message::ClusterMessageInterface& payload);

}  // namespace quarnd
