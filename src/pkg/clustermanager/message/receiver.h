// The receiver of the cluster messages addressed to this node: a task that
// watches the node's message record, decodes each new message, checks that
// the service may run it now, runs the handler of its type and writes the
// outcome into the node's result record. The watch begins with a read of the
// record, so that a message written while no receiver watched (the daemon
// restarting) is answered too, as long as its sender still waits for it: a
// message whose deadline has passed, or that its sender withdrew, is never
// run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "pkg/clustermanager/message/records.h"
#include "pkg/datastore/datastore.h"
#include "pkg/datastore/sync.h"

// The receiver hands the engine's management operations and restore manager
// to the handlers and never calls them itself: their names are all it needs,
// so the package neither includes nor links the layers above it.
namespace manager {
class Manager;
using ManagerPtr = std::shared_ptr<Manager>;
}  // namespace manager

namespace restore {
class Manager;
using ManagerPtr = std::shared_ptr<Manager>;
}  // namespace restore

namespace message {

class ClusterMessageManager;

// The handler of one message type: the receiver, the message type and the
// decoded payload; its error is the message's outcome.
using MsgProcessFunc =
    std::function<core::Error(ClusterMessageManager&, const std::string&, const ClusterMessageInterface&)>;
// Runs one decoded message and gives its outcome.
using DispatchFunc = std::function<core::Error(const std::string&, const ClusterMessageInterface&)>;

// Timings of the receiver; tests shorten them.
struct ReceiverOptions {
  // The pause before the set-up or the watch is tried again.
  datastore::Duration retry_interval = std::chrono::seconds(30);
  // Fired once this node's own restore at start has run (none: nothing to
  // wait for). Until then a message waits for it, at most ready_wait, and is
  // refused after that: a sync would take the memory of a node that is not
  // restored yet for the truth and delete the node's records.
  datastore::StopSignal node_ready;
  datastore::Duration ready_wait = std::chrono::seconds(150);
};

// The process-wide handler table, filled once at start by whoever builds the
// engine (the daemon's InstallMessageHandlers) and read by every receiver;
// guarded by a mutex of its own.
void SetMessageHandler(const std::string& type, MsgProcessFunc handler);
std::optional<MsgProcessFunc> GetMessageHandler(const std::string& type);
// For tests: empties the table.
void ResetHandlersForTest();

// One receiver per node, built by the host with the management operations
// and the restore manager. Start runs one receiver task, which handles the
// messages strictly one after another; Stop may be called from any thread
// and ends the task at its next wait (a running handler finishes first and
// writes its result). The destructor stops the task and waits for it.
class ClusterMessageManager {
 public:
  ClusterMessageManager(manager::ManagerPtr mgr, restore::ManagerPtr restore_mgr, ReceiverOptions options = {});
  ~ClusterMessageManager();
  ClusterMessageManager(const ClusterMessageManager&) = delete;
  ClusterMessageManager& operator=(const ClusterMessageManager&) = delete;

  // Creates this node's records when absent, then starts the receiver task.
  core::Error Start();
  // Ends the receiver task; always succeeds, a second call does nothing.
  core::Error Stop();
  // Whether a message of the type may run now: "RESTORE", "VOLUME_SYNC" and
  // "POOL_SYNC" always, the others only while the service is available.
  bool Available(const std::string& type) const;
  // The availability check and the handler of the type, once this node is
  // restored (ReceiverOptions::node_ready).
  core::Error messageDispatch(const std::string& type, const ClusterMessageInterface& payload);

  const manager::ManagerPtr& Mgr() const { return mgr_; }
  const restore::ManagerPtr& RestoreMgr() const { return restoreMgr_; }

 private:
  // Waits for node_ready (ending early on Stop); whether it fired.
  bool WaitNodeReady() const;

  const manager::ManagerPtr mgr_;
  const restore::ManagerPtr restoreMgr_;
  const datastore::StopSignal stopCh_ = datastore::NewStopSignal();
  const ReceiverOptions options_;
  std::mutex task_mu_;  // guards task_
  std::thread task_;
};

// Starts the receiver task for this node (its name taken once here), which
// runs until stop fires; the caller joins the thread. Each time its watch
// begins, the task first takes the message record as the watch's read found
// it: a message there that the result record does not answer yet is run
// when it names a deadline (an older sender's message, which names none, is
// answered "failed" without being run). A message whose deadline has passed
// when it would run is answered "failed" without being run; a withdrawn one
// (an id without content) is only logged. No message is run twice.
core::Result<std::thread> RegisterMessageWatch(DispatchFunc dispatch, datastore::StopSignal stop,
                                               const ReceiverOptions& options = {});
// A new payload of the type filled from its JSON text; "message type %s not
// support" for a type outside the five.
core::Result<ClusterMessagePtr> getValueByMsgType(const std::string& type, const std::string& text);
// Creates the node's lock, message and result records when absent.
core::Error ensureDatastoreExist(const std::string& node);
// Writes the outcome of the message into the result record of the message's
// node, with a revision check against the result record as read here.
core::Error writeMessageResult(const ClusterMessageStore& msg, const core::Error& outcome);

}  // namespace message
