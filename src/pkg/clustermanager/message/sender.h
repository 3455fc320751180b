// Sending one cluster message to a node and waiting for its answer: the
// message record at daemon/message/<node>/value, the answer in the node's
// result record. Senders to one node exclude each other through the node's
// message lock (daemon/message/<node>/lock), held for the exchange; an
// exchange ends as soon as the node is seen offline, so the lock is never
// held for a node that cannot answer. Callable from any thread; the exchange
// blocks the caller until the answer comes, the node goes offline or the
// time-out passes.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/error.h"
#include "pkg/datastore/datastore.h"

namespace message {

// How a sender waits for the answer.
struct SendOptions {
  // The whole wait for the answer, the wait for the node's message lock
  // included; kept below the tool's 180-second time-out.
  std::chrono::milliseconds answer_timeout{150000};
  // The longest pause between two reads of the result record; a change of
  // the record, seen through a watch, ends the pause sooner.
  std::chrono::milliseconds poll_interval{200};
  // Whether a daemon runs for the node now (none: not asked). Asked once
  // the node's message lock is held and then every node_check_interval
  // while the answer is awaited: false ends the exchange with
  // NodeOfflineError. An error (the store cannot tell) ends it only before
  // the message is written; while waiting, the next check asks again.
  std::function<core::Result<bool>()> node_online;
  std::chrono::milliseconds node_check_interval{1000};
};

// A new random id: a lower-case UUID text.
std::string NewMessageID();

// "node %s is offline: no daemon answers for it", kind kUnavailable.
core::Error NodeOfflineError(const std::string& node);

// Takes the node's message lock, writes a message of the type with the
// payload (its JSON text) under a new id, naming the end of the wait as its
// deadline, and waits for the result that answers that id. A "failed" answer
// gives its error text unchanged. No answer within the time-out (a lock won
// only after it sends nothing), or a node seen offline (options.node_online),
// gives a kUnavailable error, and the message is withdrawn so that the node
// never runs it later; a node whose receiver never made its records gives a
// kUnavailable error; a node name that is not one plain key element is
// refused (kInvalid). The lock is released on every path.
core::Error SendClusterMessage(datastore::Datastore& store, const std::string& node, const std::string& msg_type,
                               const std::string& payload, const SendOptions& options = {});

}  // namespace message
