#include "pkg/clustermanager/message/sender.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "core/fmt.h"
#include "core/path.h"
#include "pkg/clustermanager/message/records.h"
#include "pkg/datastore/lock.h"
#include "pkg/monitor/log.h"

namespace message {

std::string NewMessageID() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37] = {};
  uuid_unparse_lower(raw, text);
  return text;
}

core::Error NodeOfflineError(const std::string& node) {
  return core::Error::New(core::Sprintf("node %s is offline: no daemon answers for it", node),
                          core::ErrorKind::kUnavailable);
}

namespace {

using Clock = std::chrono::steady_clock;

// The wall-clock moment of a point of the steady clock, in nanoseconds since
// 1970-01-01 UTC: what another node compares with its own clock.
int64_t WallNanos(Clock::time_point at) {
  auto wall = std::chrono::system_clock::now() +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(at - Clock::now());
  return std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
}

// Takes back the message that msg holds as this sender wrote it: the record
// keeps its id and loses its content, so a receiver that reads it later runs
// nothing. The write is revision-checked against the sender's own, so it
// never replaces a record written since.
void Withdraw(datastore::Datastore& store, ClusterMessageStore msg) {
  msg.StoreValue.clear();
  if (core::Error err = store.PutObjectAtomic(&msg)) {
    monitor::Warningf("failed to withdraw message %s to node %s, err:%v", msg.UUID, msg.NodeName, err);
    return;
  }
  monitor::Infof("message %s to node %s withdrawn", msg.UUID, msg.NodeName);
}

// The node's answer to the message id when the result record holds it.
std::optional<core::Error> ReadAnswer(datastore::Datastore& store, const std::string& node, const std::string& id) {
  ClusterMessageStore result(node, kStoreTypeResult);
  if (store.GetObject(result.RelKey(), result) || result.UUID != id) return std::nullopt;
  ResultContent content;
  if (core::Error err = core::json::Unmarshal(result.StoreValue, content)) {
    return core::Errorf("invalid answer of node %s to message %s: %s", node, id, err.message());
  }
  if (content.Status == kResultSuccess) return core::Error();
  if (content.ErrMessage.empty()) return core::Errorf("node %s answered message %s with failure", node, id);
  return core::Error::New(content.ErrMessage);
}

// Writes the message and waits for its answer; the caller holds the lock.
core::Error Exchange(datastore::Datastore& store, const std::string& node, const std::string& msg_type,
                     const std::string& payload, const SendOptions& options, Clock::time_point until) {
  ClusterMessageStore msg(node, kStoreTypeMessage);
  // a node whose receiver never ran has no record yet: it is created
  auto exists = store.Exist(msg.RelKey());
  if (!exists.ok()) return exists.err();
  if (*exists) {
    if (core::Error err = store.GetObject(msg.RelKey(), msg)) return err;
  }
  msg.UUID = NewMessageID();
  msg.StoreValue = core::json::Marshal(MsgContent{msg_type, payload, WallNanos(until)});
  // The result record is watched from before the message is written, so an
  // answer wakes the wait at once; the record is read again at least every
  // poll interval in any case (a watch that cannot be had, or that missed
  // the change, costs no more than that).
  ClusterMessageStore watched(node, kStoreTypeResult);
  datastore::StopSignal end_watch = datastore::NewStopSignal();
  struct EndWatch {
    datastore::StopSignal& s;
    ~EndWatch() { s->Fire(); }
  } end_watch_on_return{end_watch};
  auto watch = store.Watch(watched, end_watch);
  datastore::WatchChan changes = watch.ok() ? *watch : nullptr;
  if (core::Error err = store.PutObjectAtomic(&msg)) return err;
  monitor::Infof("sent message %s (%s) to node %s", msg.UUID, msg_type, node);

  auto next_check = Clock::now() + options.node_check_interval;
  for (;;) {
    if (auto answer = ReadAnswer(store, node, msg.UUID)) return *answer;
    auto now = Clock::now();
    if (now >= until) break;
    if (options.node_online && now >= next_check) {
      next_check = now + options.node_check_interval;
      auto online = options.node_online();
      if (!online.ok()) {
        monitor::Debugf("cannot tell whether node %s is online, err:%v", node, online.err());
      } else if (!*online) {
        // an answer written just before the node went is still its answer
        if (auto answer = ReadAnswer(store, node, msg.UUID)) return *answer;
        monitor::Warningf("node %s went offline before it answered message %s (%s)", node, msg.UUID, msg_type);
        Withdraw(store, msg);
        return NodeOfflineError(node);
      }
    }
    auto pause = std::min<Clock::duration>(options.poll_interval, until - now);
    if (options.node_online) pause = std::min<Clock::duration>(pause, std::max<Clock::duration>(next_check - now, {}));
    if (changes && !changes->Closed()) {
      (void)changes->RecvFor(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  Withdraw(store, msg);
  return core::Error::New(core::Sprintf("no answer from node %s to message %s (%s) within %d ms", node, msg.UUID,
                                        msg_type, static_cast<int64_t>(options.answer_timeout.count())),
                          core::ErrorKind::kUnavailable);
}

}  // namespace

core::Error SendClusterMessage(datastore::Datastore& store, const std::string& node, const std::string& msg_type,
                               const std::string& payload, const SendOptions& options) {
  if (!IsPlainNodeName(node)) {
    return core::Errorf("cannot send message %s: invalid node name %q", msg_type, node)
        .WithKind(core::ErrorKind::kInvalid);
  }
  datastore::DataLock lock = datastore::NewDataLock(core::path::Join(kMessageRoot, node));
  // a node's receiver makes the node's records when it starts: without them
  // nobody would answer
  auto receives = store.Exist(lock.LockKey());
  if (!receives.ok()) return receives.err().Wrap(core::Sprintf("cannot send message %s to node %s: ", msg_type, node));
  if (!*receives) {
    return core::Error::New(
        core::Sprintf("cannot send message %s to node %s: the node has no message records", msg_type, node),
        core::ErrorKind::kUnavailable);
  }
  // the wait for the message lock counts against the answer's time-out: a
  // lock won too late sends nothing
  auto until = std::chrono::steady_clock::now() + options.answer_timeout;
  if (core::Error err = store.KVLock(lock)) {
    return err.Wrap(core::Sprintf("cannot send message %s to node %s: ", msg_type, node));
  }
  core::Error err;
  if (std::chrono::steady_clock::now() >= until) {
    err =
        core::Error::New(core::Sprintf("cannot send message %s to node %s: its message lock was not free within %d ms",
                                       msg_type, node, static_cast<int64_t>(options.answer_timeout.count())),
                         core::ErrorKind::kUnavailable);
  } else if (auto online = options.node_online ? options.node_online() : core::Result<bool>(true); !online.ok()) {
    err = online.err().Wrap(core::Sprintf("cannot send message %s to node %s: ", msg_type, node));
  } else if (!*online) {
    // the node went while this sender waited for the lock
    err = NodeOfflineError(node);
  } else {
    err = Exchange(store, node, msg_type, payload, options, until);
  }
  if (core::Error unlock = store.KVUnlock(lock)) {
    monitor::Warningf("failed to release the message lock of node %s, err:%v", node, unlock);
  }
  return err;
}

}  // namespace message
