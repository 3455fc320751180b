// The handlers of the five message types and the package start that puts
// them into the handler table. Each runs on the receiver's task.
#pragma once

#include <string>

#include "core/error.h"
#include "pkg/clustermanager/message/receiver.h"
#include "pkg/clustermanager/message/records.h"

namespace message {

// The package start: fills the handler table. The process start-up calls it
// once, before any receiver starts.
void Init();

// Each handler first checks that the type is its own, that the payload is of
// its own kind and (all but "POOL_REDUCE") that the payload names this
// node; then runs its work through the receiver's management operations or
// restore manager.
// "POOL_REDUCE": ResourcePoolReduce with the payload's pool, options and
// node (as "nodename").
core::Error processReduceMessage(ClusterMessageManager& r, const std::string& type,
                                 const ClusterMessageInterface& payload);
// "RESTORE": a restore run of this node.
core::Error processRestoreMessage(ClusterMessageManager& r, const std::string& type,
                                  const ClusterMessageInterface& payload);
// "VOLUME_DELETE": RemoveVolumeInner of the payload's volume.
core::Error processVolumeDelMessage(ClusterMessageManager& r, const std::string& type,
                                    const ClusterMessageInterface& payload);
// "VOLUME_SYNC": SyncVolumes of the volume manager (Force passed on).
core::Error processVolumeSyncMessage(ClusterMessageManager& r, const std::string& type,
                                     const ClusterMessageInterface& payload);
// "POOL_SYNC": SyncPools of the pool manager.
core::Error processPoolSyncMessage(ClusterMessageManager& r, const std::string& type,
                                   const ClusterMessageInterface& payload);

}  // namespace message
