/*
 * Carries a request to another node and its answer back through the shared store. The sender
 * replaces the node's message record, then polls the node's result record until it bears the same
 * UUID. A node has one record of each kind, so SendClusterMessage holds the node's lock around the
 * whole of Exchange; otherwise a second sender could overwrite a message still waiting for its
 * answer. One deadline, set before the lock is requested, serves both steps.
 */
#include "manager/cluster_message.h"

#include <uuid/uuid.h>

#include <thread>

#include "core/fmt.h"
#include "core/path.h"
#include "pkg/datastore/lock.h"
#include "pkg/monitor/log.h"

namespace manager {

namespace {

constexpr char kMessageRoot[] = "daemon/message";

std::string NewMessageID() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37] = {};
  uuid_unparse_lower(raw, text);
  return text;
}

ClusterMessageRecord RecordOf(const std::string& node, const std::string& type) {
  ClusterMessageRecord rec;
  rec.NodeName = node;
  rec.StoreType = type;
  return rec;
}

// Joins the key parts with "/", as in "daemon/message/n1/value" for a message to node n1.
std::string RelKey(const ClusterMessageRecord& rec) {
  std::string key;
  for (const auto& part : rec.Key()) key += (key.empty() ? "" : "/") + part;
  return key;
}

// Writes the message and waits for its answer until the deadline; the
// caller holds the lock.
core::Error Exchange(datastore::Datastore& store, const std::string& node, const std::string& msg_type,
                     const std::string& payload, const ForwardOptions& options,
                     std::chrono::steady_clock::time_point until) {
  ClusterMessageRecord msg = RecordOf(node, "message");
  // a node that never received a message has no record yet: it is created
  auto exists = store.Exist(RelKey(msg));
  if (!exists.ok()) return exists.err();
  if (*exists) {
    if (core::Error err = store.GetObject(RelKey(msg), msg)) return err;
  }
  // Set again because loading a record through SetValue can replace these fields with the stored
  // JSON's, and Key() is built from both.
  msg.NodeName = node;
  msg.StoreType = "message";
  // A fresh id for each send is what tells this message's answer from one left by an earlier
  // exchange.
  msg.UUID = NewMessageID();
  msg.StoreValue = core::json::Marshal(MsgContent{msg_type, payload});
  if (core::Error err = store.PutObjectAtomic(&msg)) return err;
  monitor::Infof("sent message %s (%s) to node %s", msg.UUID, msg_type, node);

  for (;;) {
    ClusterMessageRecord result = RecordOf(node, "result");
    // A failed read counts as no answer yet and is tried again until the deadline, as is a result
    // that bears another message's id.
    if (!store.GetObject(RelKey(result), result) && result.UUID == msg.UUID) {
      ResultContent content;
      // An answer with the right id but unreadable content ends the wait at once.
      if (core::Error err = core::json::Unmarshal(result.StoreValue, content)) {
        return core::Errorf("invalid answer of node %s to message %s: %s", node, msg.UUID, err.message());
      }
      if (content.Status == "success") return {};
      if (content.ErrMessage.empty()) return core::Errorf("node %s answered message %s with failure", node, msg.UUID);
      return core::Error::New(content.ErrMessage);
    }
    // Tested after the read, so the record is read at least once, and once more after the last
    // sleep. The wait can therefore overrun the deadline by about one poll_interval.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(options.poll_interval);
  }
  // The message record stays in the store, so this error does not prove that the node did nothing.
  return core::Error::New(core::Sprintf("no answer from node %s to message %s (%s) within %d ms", node, msg.UUID,
                                        msg_type, static_cast<int64_t>(options.answer_timeout.count())),
                          core::ErrorKind::kUnavailable);
}

}  // namespace

std::vector<std::string> ClusterMessageRecord::Key() const {
  if (StoreType == "message") return {kMessageRoot, NodeName, "value"};
  if (StoreType == "result") return {kMessageRoot, NodeName, "result"};
  // Any other StoreType has no key, and RelKey then gives an empty string.
  return {};
}

std::string ClusterMessageRecord::GoString() const { return core::Sprintf("%#v", this); }

core::Error SendClusterMessage(datastore::Datastore& store, const std::string& node, const std::string& msg_type,
                               const std::string& payload, const ForwardOptions& options) {
  // the wait for the message lock counts against the answer's time-out
  auto until = std::chrono::steady_clock::now() + options.answer_timeout;
  datastore::DataLock lock = datastore::NewDataLock(core::path::Join(kMessageRoot, node));
  if (core::Error err = store.KVLock(lock)) {
    return err.Wrap(core::Sprintf("cannot send message %s to node %s: ", msg_type, node));
  }
  core::Error err;
  // The lock came too late to leave time for an answer, so nothing is written; the lock is still
  // released below.
  if (std::chrono::steady_clock::now() >= until) {
    err =
        core::Error::New(core::Sprintf("cannot send message %s to node %s: its message lock was not free within %d ms",
                                       msg_type, node, static_cast<int64_t>(options.answer_timeout.count())),
                         core::ErrorKind::kUnavailable);
  } else {
    err = Exchange(store, node, msg_type, payload, options, until);
  }
  // A failed release is only logged, so that the caller still gets the outcome of the exchange
  // itself.
  if (core::Error unlock = store.KVUnlock(lock)) {
    monitor::Warningf("failed to release the message lock of node %s, err:%v", node, unlock);
  }
  return err;
}

}  // namespace manager
