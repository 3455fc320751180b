#include "pkg/clustermanager/message/receiver.h"

#include <map>

#include "core/fmt.h"
#include "pkg/clustermanager/message/store.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/monitor/log.h"
#include "pkg/status/status.h"

namespace message {

namespace {

std::mutex g_handlers_mu;  // guards g_handlers
std::map<std::string, MsgProcessFunc> g_handlers;

core::Error NoStore() { return core::Error::New("faild to connect etcd server", core::ErrorKind::kUnavailable); }

// Runs one changed record of the watched message key.
void HandleRecord(const std::string& node, const datastore::KVObjectPtr& obj, const DispatchFunc& dispatch) {
  auto* changed = dynamic_cast<ClusterMessageStore*>(obj.get());
  if (changed == nullptr) return;
  ClusterMessageStore rec = *changed;
  if (rec.StoreType != kStoreTypeMessage) {
    monitor::Warningf("invalid store type, expected:%s, actual:%s", kStoreTypeMessage, rec.StoreType);
    return;
  }
  MsgContent content;
  if (core::Error err = core::json::Unmarshal(rec.StoreValue, content)) {
    monitor::Errorf("parse message content(%s) error, %v", rec.StoreValue, err);
    return;
  }
  monitor::Infof("receive message to process, type=%s, value=%s", content.MsgType, content.MsgValue);
  auto payload = getValueByMsgType(content.MsgType, content.MsgValue);
  if (!payload.ok()) {
    monitor::Errorf("process message type=%s,value=%s on node %s error, %v", content.MsgType, content.MsgValue, node,
                    payload.err());
    return;
  }
  core::Error outcome = dispatch(content.MsgType, **payload);
  if (!IsPlainNodeName(rec.NodeName)) {
    // the record was read from this node's key: answer there, never under a
    // key that the name would move elsewhere in the store
    monitor::Warningf("message %s names the node %q, answering it under node %s", rec.UUID, rec.NodeName, node);
    rec.NodeName = node;
  }
  if (core::Error err = writeMessageResult(rec, outcome)) {
    monitor::Errorf("write result for message(%s), error: %v", rec.StoreValue, err);
    return;
  }
  monitor::Debugf("write result message success.");
}

// The receiver task: set-up, watch, and the messages of each watch in turn,
// until stop fires.
void ReceiverLoop(const std::string& node, const ClusterMessageStore& watched, const datastore::DatastorePtr& store,
                  const datastore::StopSignal& stop, const DispatchFunc& dispatch, const ReceiverOptions& options) {
  while (!stop->Fired()) {
    if (core::Error err = ensureDatastoreExist(node)) {
      monitor::Warningf("failed to recreate watch key:%s", watched.RelKey());
      if (stop->WaitFor(options.retry_interval)) return;
      continue;
    }
    auto watch = store->Watch(watched, stop);
    if (!watch.ok()) {
      if (stop->WaitFor(options.retry_interval)) return;
      continue;
    }
    datastore::WatchChan ch = *watch;
    // a fired stop ends the watch leaving its output open: close it here so
    // that the wait below ends too
    datastore::Subscription on_stop(stop, [ch] { ch->Close(); });
    for (;;) {
      std::optional<datastore::KVObjectPtr> changed = ch->Recv();
      if (stop->Fired()) return;
      if (!changed) break;  // the watch ended: set up and watch again at once
      HandleRecord(node, *changed, dispatch);
    }
  }
}

}  // namespace

void SetMessageHandler(const std::string& type, MsgProcessFunc handler) {
  std::lock_guard<std::mutex> g(g_handlers_mu);
  g_handlers[type] = std::move(handler);
}

std::optional<MsgProcessFunc> GetMessageHandler(const std::string& type) {
  std::lock_guard<std::mutex> g(g_handlers_mu);
  auto it = g_handlers.find(type);
  if (it == g_handlers.end()) return std::nullopt;
  return it->second;
}

void ResetHandlersForTest() {
  std::lock_guard<std::mutex> g(g_handlers_mu);
  g_handlers.clear();
}

ClusterMessageManager::ClusterMessageManager(manager::ManagerPtr mgr, restore::ManagerPtr restore_mgr,
                                             ReceiverOptions options)
    : mgr_(std::move(mgr)), restoreMgr_(std::move(restore_mgr)), options_(options) {}

ClusterMessageManager::~ClusterMessageManager() {
  Stop();
  std::lock_guard<std::mutex> g(task_mu_);
  if (task_.joinable()) {
    if (task_.get_id() == std::this_thread::get_id()) {
      task_.detach();
    } else {
      task_.join();
    }
  }
}

core::Error ClusterMessageManager::Start() {
  std::lock_guard<std::mutex> g(task_mu_);
  if (task_.joinable()) return core::Error::New("the message receiver is started already", core::ErrorKind::kExists);
  if (core::Error err = ensureDatastoreExist(nodes::GetNodeName())) return err;
  auto task =
      RegisterMessageWatch([this](const std::string& type,
                                  const ClusterMessageInterface& payload) { return messageDispatch(type, payload); },
                           stopCh_, options_);
  if (!task.ok()) return task.err();
  task_ = std::move(*task);
  return {};
}

core::Error ClusterMessageManager::Stop() {
  stopCh_->Fire();
  return {};
}

bool ClusterMessageManager::Available(const std::string& type) const {
  if (type == kMsgRestore || type == kMsgVolumeSync || type == kMsgPoolSync) return true;
  return status::CurrentStatus() == status::kAvailable;
}

bool ClusterMessageManager::WaitNodeReady() const {
  if (!options_.node_ready) return true;
  auto until = std::chrono::steady_clock::now() + options_.ready_wait;
  // a stop ends the wait at once
  while (!stopCh_->Fired()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    auto slice = std::min<datastore::Duration>(std::chrono::milliseconds(100),
                                               std::chrono::duration_cast<datastore::Duration>(until - now));
    if (options_.node_ready->WaitFor(slice)) return true;
  }
  return options_.node_ready->Fired();
}

core::Error ClusterMessageManager::messageDispatch(const std::string& type, const ClusterMessageInterface& payload) {
  core::Error err;
  if (!WaitNodeReady()) {
    err = core::Errorf("message type %s refused: this node is not restored yet", type)
              .WithKind(core::ErrorKind::kUnavailable);
  } else if (!Available(type)) {
    err =
        core::Errorf("recived message type %s ,but service unavailable", type).WithKind(core::ErrorKind::kUnavailable);
  } else if (auto handler = GetMessageHandler(type)) {
    return (*handler)(*this, type, payload);
  } else {
    err = core::Errorf("message type %s not support.", type).WithKind(core::ErrorKind::kInvalid);
  }
  monitor::Errorf("%s", err);
  return err;
}

core::Result<std::thread> RegisterMessageWatch(DispatchFunc dispatch, datastore::StopSignal stop,
                                               const ReceiverOptions& options) {
  datastore::DatastorePtr store = getDataStore();
  if (!store) return NoStore();
  std::string node = nodes::GetNodeName();
  ClusterMessageStore watched(node, kStoreTypeMessage);
  return std::thread([node, watched, store, stop = std::move(stop), dispatch = std::move(dispatch), options] {
    ReceiverLoop(node, watched, store, stop, dispatch, options);
  });
}

core::Result<ClusterMessagePtr> getValueByMsgType(const std::string& type, const std::string& text) {
  ClusterMessagePtr payload;
  if (type == kMsgPoolReduce) {
    payload = std::make_shared<PoolReduceMsg>();
  } else if (type == kMsgRestore) {
    payload = std::make_shared<RestoreMsg>();
  } else if (type == kMsgVolumeSync) {
    payload = std::make_shared<VolumeSyncMsg>();
  } else if (type == kMsgPoolSync) {
    payload = std::make_shared<PoolSyncMsg>();
  } else if (type == kMsgVolumeDelete) {
    payload = std::make_shared<VolumeDelMsg>();
  } else {
    return core::Errorf("message type %s not support", type).WithKind(core::ErrorKind::kInvalid);
  }
  if (core::Error err = payload->SetValue(text)) return err;
  return payload;
}

core::Error ensureDatastoreExist(const std::string& node) {
  if (!getDataStore()) return NoStore();
  ClusterMessageStore msg(node, kStoreTypeMessage);
  ClusterMessageStore result(node, kStoreTypeResult);
  if (core::Error err = ensureLockExist(msg)) return err;
  if (core::Error err = ensureValueExist(msg)) return err;
  return ensureValueExist(result);
}

core::Error writeMessageResult(const ClusterMessageStore& msg, const core::Error& outcome) {
  datastore::DatastorePtr store = getDataStore();
  if (!store) return NoStore();
  if (core::Error err = ensureDatastoreExist(msg.NodeName)) return err;
  ClusterMessageStore result(msg.NodeName, kStoreTypeResult);
  if (core::Error err = loadMessage(result)) return err;
  result.UUID = msg.UUID;
  ResultContent content;
  if (outcome) {
    content.Status = kResultFailed;
    content.ErrMessage = outcome.message();
  } else {
    content.Status = kResultSuccess;
  }
  result.StoreValue = core::json::Marshal(content);
  monitor::Debugf("Writing result message, UUID:%s, StoreType:%s, StoreValue:%s", result.UUID, kStoreTypeResult,
                  result.StoreValue);
  return store->PutObjectAtomic(&result);
}

}  // namespace message
