#include "pkg/clustermanager/message/receiver.h"

#include <map>

#include "core/fmt.h"
#include "core/time.h"
#include "pkg/clustermanager/message/store.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/monitor/log.h"
#include "pkg/status/status.h"

namespace message {

namespace {

std::mutex g_handlers_mu;  // guards g_handlers
std::map<std::string, MsgProcessFunc> g_handlers;

core::Error NoStore() { return core::Error::New("faild to connect etcd server", core::ErrorKind::kUnavailable); }

// Waits for the node's restore (options.node_ready), at most limit, ending
// early on stop; whether the restore is done.
bool WaitReady(const ReceiverOptions& options, const datastore::StopSignal& stop, datastore::Duration limit) {
  if (!options.node_ready) return true;
  auto until = std::chrono::steady_clock::now() + limit;
  // a stop ends the wait at once
  while (!stop->Fired()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    auto slice = std::min<datastore::Duration>(std::chrono::milliseconds(100),
                                               std::chrono::duration_cast<datastore::Duration>(until - now));
    if (options.node_ready->WaitFor(slice)) return true;
  }
  return options.node_ready->Fired();
}

core::Error NotRestored(const std::string& type) {
  return core::Errorf("message type %s refused: this node is not restored yet", type)
      .WithKind(core::ErrorKind::kUnavailable);
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The receiver task of one node: the set-up, then the message record as read
// when its watch begins (the backlog: a message written while no receiver
// watched) and every change after that read, one at a time, until stop
// fires. Runs on its own thread.
class ReceiverTask {
 public:
  ReceiverTask(std::string node, datastore::DatastorePtr store, datastore::StopSignal stop, DispatchFunc dispatch,
               ReceiverOptions options)
      : node_(std::move(node)),
        store_(std::move(store)),
        stop_(std::move(stop)),
        dispatch_(std::move(dispatch)),
        options_(std::move(options)) {}

  void Run() {
    ClusterMessageStore watched(node_, kStoreTypeMessage);
    while (!stop_->Fired()) {
      if (core::Error err = ensureDatastoreExist(node_)) {
        monitor::Warningf("failed to recreate watch key:%s", watched.RelKey());
        if (stop_->WaitFor(options_.retry_interval)) return;
        continue;
      }
      datastore::KVObjectPtr current;
      auto watch = store_->WatchFromRead(watched, stop_, current);
      if (!watch.ok()) {
        if (stop_->WaitFor(options_.retry_interval)) return;
        continue;
      }
      datastore::WatchChan ch = *watch;
      // a fired stop ends the watch leaving its output open: close it here so
      // that the wait below ends too
      datastore::Subscription on_stop(stop_, [ch] { ch->Close(); });
      if (current) Handle(current, true);
      for (;;) {
        if (stop_->Fired()) return;
        std::optional<datastore::KVObjectPtr> changed = ch->Recv();
        if (stop_->Fired()) return;
        if (!changed) break;  // the watch ended: set up and watch again at once
        Handle(*changed, false);
      }
    }
  }

 private:
  // Runs one message record; backlog: read when the watch began, so it may
  // have been written long before, or answered already.
  void Handle(const datastore::KVObjectPtr& obj, bool backlog) {
    auto* changed = dynamic_cast<ClusterMessageStore*>(obj.get());
    if (changed == nullptr) return;
    ClusterMessageStore rec = *changed;
    if (rec.StoreType != kStoreTypeMessage) {
      monitor::Warningf("invalid store type, expected:%s, actual:%s", kStoreTypeMessage, rec.StoreType);
      return;
    }
    if (!rec.UUID.empty() && rec.UUID == last_id_) return;  // read again when a new watch began
    if (rec.StoreValue.empty() && !rec.UUID.empty()) {
      monitor::Infof("message %s was withdrawn by its sender: not run", rec.UUID);
      return;
    }
    if (backlog && (rec.StoreValue.empty() || !Unanswered(rec.UUID))) return;
    MsgContent content;
    if (core::Error err = core::json::Unmarshal(rec.StoreValue, content)) {
      monitor::Errorf("parse message content(%s) error, %v", rec.StoreValue, err);
      return;
    }
    monitor::Infof("receive message to process, type=%s, value=%s", content.MsgType, content.MsgValue);
    auto payload = getValueByMsgType(content.MsgType, content.MsgValue);
    if (!payload.ok()) {
      monitor::Errorf("process message type=%s,value=%s on node %s error, %v", content.MsgType, content.MsgValue, node_,
                      payload.err());
      return;
    }
    last_id_ = rec.UUID;
    core::Error outcome = Refusal(rec.UUID, content, backlog);
    if (outcome) {
      monitor::Warningf("%v", outcome);
    } else {
      outcome = dispatch_(content.MsgType, **payload);
    }
    if (!IsPlainNodeName(rec.NodeName)) {
      // the record was read from this node's key: answer there, never under a
      // key that the name would move elsewhere in the store
      monitor::Warningf("message %s names the node %q, answering it under node %s", rec.UUID, rec.NodeName, node_);
      rec.NodeName = node_;
    }
    if (core::Error err = writeMessageResult(rec, outcome)) {
      monitor::Errorf("write result for message(%s), error: %v", rec.StoreValue, err);
      return;
    }
    monitor::Debugf("write result message success.");
  }

  // Whether a message of the backlog is still to be answered: the result
  // record answers another id. A store that cannot tell counts as answered:
  // a message is never run twice.
  bool Unanswered(const std::string& id) {
    ClusterMessageStore result(node_, kStoreTypeResult);
    if (core::Error err = loadMessage(result)) {
      monitor::Warningf("cannot tell whether message %s of node %s was answered, not run: %v", id, node_, err);
      return false;
    }
    return result.UUID != id;
  }

  // Why the message is answered without being run: its sender no longer
  // waits for it. A message of the backlog without a deadline (an older
  // sender's) cannot tell whether its sender still waits. A message with a
  // deadline waits for this node's restore up to its deadline (and at most
  // ready_wait): the deadline counts when the message would run.
  core::Error Refusal(const std::string& id, const MsgContent& content, bool backlog) {
    if (content.Deadline == 0) {
      if (!backlog) return {};
      return core::Error::New(core::Sprintf("message %s (%s) was written before the receiver of node %s began and "
                                            "names no deadline: not run",
                                            id, content.MsgType, node_),
                              core::ErrorKind::kUnavailable);
    }
    auto left = std::chrono::nanoseconds(std::max<int64_t>(content.Deadline - NowNanos(), 0));
    bool ready = WaitReady(options_, stop_,
                           std::min(options_.ready_wait, std::chrono::duration_cast<datastore::Duration>(left)));
    if (NowNanos() > content.Deadline) {
      auto deadline = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(content.Deadline)));
      return core::Error::New(core::Sprintf("message %s (%s) not run: its sender stopped waiting for the answer at %s",
                                            id, content.MsgType, core::FormatRFC3339Nano(deadline, true)),
                              core::ErrorKind::kUnavailable);
    }
    if (!ready) return NotRestored(content.MsgType);
    return Withdrawn(id, content);
  }

  // Whether the sender withdrew the message while it waited for this node's
  // restore (its clock may run ahead of this node's): the record names
  // another id or holds no content. A store that cannot tell counts as
  // withdrawn: a message its sender gave up on is never run.
  core::Error Withdrawn(const std::string& id, const MsgContent& content) {
    ClusterMessageStore now(node_, kStoreTypeMessage);
    core::Error err = loadMessage(now);
    if (!err && now.UUID == id && !now.StoreValue.empty()) return {};
    return core::Error::New(core::Sprintf("message %s (%s) not run: its sender withdrew it%s", id, content.MsgType,
                                          err ? core::Sprintf(" or the store cannot tell (%v)", err) : ""),
                            core::ErrorKind::kUnavailable);
  }

  const std::string node_;
  const datastore::DatastorePtr store_;
  const datastore::StopSignal stop_;
  const DispatchFunc dispatch_;
  const ReceiverOptions options_;
  std::string last_id_;  // the id of the message handled last
};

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

bool ClusterMessageManager::WaitNodeReady() const { return WaitReady(options_, stopCh_, options_.ready_wait); }

core::Error ClusterMessageManager::messageDispatch(const std::string& type, const ClusterMessageInterface& payload) {
  core::Error err;
  if (!WaitNodeReady()) {
    err = NotRestored(type);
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
  auto task =
      std::make_shared<ReceiverTask>(nodes::GetNodeName(), store, std::move(stop), std::move(dispatch), options);
  return std::thread([task] { task->Run(); });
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
