#include "cmd/quarn/message_handlers.h"

#include <string>

#include "api/types/types.h"
#include "core/error.h"
#include "core/fmt.h"
#include "manager/manager.h"
#include "pkg/clustermanager/message/receiver.h"
#include "pkg/clustermanager/message/records.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "restore/restore.h"
#include "volume/manager.h"

namespace quarnd {

using message::ClusterMessageInterface;
using message::ClusterMessageManager;
using message::PoolReduceMsg;
using message::PoolSyncMsg;
using message::RestoreMsg;
using message::VolumeDelMsg;
using message::VolumeSyncMsg;

namespace {

// The checks every handler makes: its own type, its own payload kind and,
// with node_check, this node named by the payload. The payload, or the
// refusal.
template <class Msg>
core::Result<const Msg*> Accept(const char* own, const std::string& type, const ClusterMessageInterface& payload,
                                bool node_check) {
  if (type != own) {
    return core::Error::New(core::Sprintf("message dismatch, expect:%s, actual:%s", own, type),
                            core::ErrorKind::kInvalid);
  }
  const Msg* msg = dynamic_cast<const Msg*>(&payload);
  if (msg == nullptr) {
    return core::Error::New(core::Sprintf("invalid parameter of message %s", own), core::ErrorKind::kInvalid);
  }
  if (node_check) {
    std::string local = nodes::GetNodeName();
    if (msg->NodeName != local) {
      return core::Error::New(core::Sprintf("nodename dismatch, local=%s, actual=%s", local, msg->NodeName),
                              core::ErrorKind::kInvalid);
    }
  }
  return msg;
}

// The steps every handler takes before its work: Accept, then the
// receiver's management operations; the refusal of the first that fails, or
// what work does with the payload and the operations.
template <class Msg, class Work>
core::Error Run(const char* own, bool node_check, ClusterMessageManager& r, const std::string& type,
                const ClusterMessageInterface& payload, Work work) {
  auto msg = Accept<Msg>(own, type, payload, node_check);
  if (!msg.ok()) return msg.err();
  if (!r.Mgr()) return core::Error::New("the management operations are not available", core::ErrorKind::kUnavailable);
  return work(**msg, *r.Mgr());
}

// Each handler first checks that the type is its own, that the payload is of
// its own kind and (all but "POOL_REDUCE") that the payload names this
// node; then runs its work through the receiver's management operations or
// restore manager.
// "POOL_REDUCE": ResourcePoolReduce with the payload's pool, options and
// node (as "nodename").
core::Error processReduceMessage(ClusterMessageManager& r, const std::string& type,
                                 const ClusterMessageInterface& payload) {
  return Run<PoolReduceMsg>(message::kMsgPoolReduce, false, r, type, payload,
                            [](const PoolReduceMsg& msg, manager::Manager& mgr) {
                              types::ResourcePoolRequest req;
                              req.ResourcePoolName = msg.PoolName;
                              if (msg.Opts) req.Opts = *msg.Opts;
                              req.Opts["nodename"] = msg.NodeName;
                              return mgr.ResourcePoolReduce(std::move(req));
                            });
}

// "RESTORE": a restore run of this node.
core::Error processRestoreMessage(ClusterMessageManager& r, const std::string& type,
                                  const ClusterMessageInterface& payload) {
  return Run<RestoreMsg>(message::kMsgRestore, true, r, type, payload, [&r](const RestoreMsg&, manager::Manager& mgr) {
    if (!r.RestoreMgr()) {
      return core::Error::New("the restore manager is not available", core::ErrorKind::kUnavailable);
    }
    return r.RestoreMgr()->StartRestore(mgr);
  });
}

// "VOLUME_DELETE": RemoveVolumeInner of the payload's volume.
core::Error processVolumeDelMessage(ClusterMessageManager& r, const std::string& type,
                                    const ClusterMessageInterface& payload) {
  return Run<VolumeDelMsg>(message::kMsgVolumeDelete, true, r, type, payload,
                           [](const VolumeDelMsg& del, manager::Manager& mgr) {
                             return mgr.RemoveVolumeInner(del.Namespace, del.VolumeName, del.Force, del.Recursive, {});
                           });
}

// "VOLUME_SYNC": SyncVolumes of the volume manager (Force passed on).
core::Error processVolumeSyncMessage(ClusterMessageManager& r, const std::string& type,
                                     const ClusterMessageInterface& payload) {
  return Run<VolumeSyncMsg>(message::kMsgVolumeSync, true, r, type, payload,
                            [](const VolumeSyncMsg& msg, manager::Manager& mgr) {
                              return mgr.GetVolumeManager()->SyncVolumes("", "", msg.Force);
                            });
}

// "POOL_SYNC": SyncPools of the pool manager.
core::Error processPoolSyncMessage(ClusterMessageManager& r, const std::string& type,
                                   const ClusterMessageInterface& payload) {
  return Run<PoolSyncMsg>(message::kMsgPoolSync, true, r, type, payload,
                          [](const PoolSyncMsg&, manager::Manager& mgr) { return mgr.GetPoolManager()->SyncPools(); });
}

}  // namespace

void InstallMessageHandlers() {
  message::SetMessageHandler(message::kMsgPoolReduce, processReduceMessage);
  message::SetMessageHandler(message::kMsgRestore, processRestoreMessage);
  message::SetMessageHandler(message::kMsgVolumeDelete, processVolumeDelMessage);
  message::SetMessageHandler(message::kMsgVolumeSync, processVolumeSyncMessage);
  message::SetMessageHandler(message::kMsgPoolSync, processPoolSyncMessage);
}

}  // namespace quarnd
