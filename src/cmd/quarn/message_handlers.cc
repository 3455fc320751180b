#include "cmd/quarn/message_handlers.h"

#include "api/types/types.h"
#include "core/fmt.h"
#include "manager/manager.h"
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

core::Result<manager::Manager*> Mgr(ClusterMessageManager& r) {
  if (!r.Mgr()) return core::Error::New("the management operations are not available", core::ErrorKind::kUnavailable);
  return r.Mgr().get();
}

}  // namespace

void InstallMessageHandlers() {
  message::SetMessageHandler(message::kMsgPoolReduce, processReduceMessage);
  message::SetMessageHandler(message::kMsgRestore, processRestoreMessage);
  message::SetMessageHandler(message::kMsgVolumeDelete, processVolumeDelMessage);
  message::SetMessageHandler(message::kMsgVolumeSync, processVolumeSyncMessage);
  message::SetMessageHandler(message::kMsgPoolSync, processPoolSyncMessage);
}

core::Error processReduceMessage(ClusterMessageManager& r, const std::string& type,
                                 const ClusterMessageInterface& payload) {
  auto msg = Accept<PoolReduceMsg>(message::kMsgPoolReduce, type, payload, false);
  if (!msg.ok()) return msg.err();
  auto mgr = Mgr(r);
  if (!mgr.ok()) return mgr.err();
  types::ResourcePoolRequest req;
  req.ResourcePoolName = (*msg)->PoolName;
  if ((*msg)->Opts) req.Opts = *(*msg)->Opts;
  req.Opts["nodename"] = (*msg)->NodeName;
  return (*mgr)->ResourcePoolReduce(std::move(req));
}

core::Error processRestoreMessage(ClusterMessageManager& r, const std::string& type,
                                  const ClusterMessageInterface& payload) {
  auto msg = Accept<RestoreMsg>(message::kMsgRestore, type, payload, true);
  if (!msg.ok()) return msg.err();
  auto mgr = Mgr(r);
  if (!mgr.ok()) return mgr.err();
  if (!r.RestoreMgr()) return core::Error::New("the restore manager is not available", core::ErrorKind::kUnavailable);
  return r.RestoreMgr()->StartRestore(**mgr);
}

core::Error processVolumeDelMessage(ClusterMessageManager& r, const std::string& type,
                                    const ClusterMessageInterface& payload) {
  auto msg = Accept<VolumeDelMsg>(message::kMsgVolumeDelete, type, payload, true);
  if (!msg.ok()) return msg.err();
  auto mgr = Mgr(r);
  if (!mgr.ok()) return mgr.err();
  const VolumeDelMsg& del = **msg;
  return (*mgr)->RemoveVolumeInner(del.Namespace, del.VolumeName, del.Force, del.Recursive, {});
}

core::Error processVolumeSyncMessage(ClusterMessageManager& r, const std::string& type,
                                     const ClusterMessageInterface& payload) {
  auto msg = Accept<VolumeSyncMsg>(message::kMsgVolumeSync, type, payload, true);
  if (!msg.ok()) return msg.err();
  auto mgr = Mgr(r);
  if (!mgr.ok()) return mgr.err();
  return (*mgr)->GetVolumeManager()->SyncVolumes("", "", (*msg)->Force);
}

core::Error processPoolSyncMessage(ClusterMessageManager& r, const std::string& type,
                                   const ClusterMessageInterface& payload) {
  auto msg = Accept<PoolSyncMsg>(message::kMsgPoolSync, type, payload, true);
  if (!msg.ok()) return msg.err();
  auto mgr = Mgr(r);
  if (!mgr.ok()) return mgr.err();
  return (*mgr)->GetPoolManager()->SyncPools();
}

}  // namespace quarnd
