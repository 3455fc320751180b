// Sending one cluster message to a node and waiting for its answer: the
// message record at daemon/message/<node>/value, the answer in the node's
// result record. Senders to one node exclude each other through the node's
// message lock (daemon/message/<node>/lock), held for the whole exchange.
// Callable from any thread; the exchange blocks the caller until the answer
// comes or the time-out passes.
#pragma once

#include <chrono>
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
};

// A new random id: a lower-case UUID text.
std::string NewMessageID();

// Takes the node's message lock, writes a message of the type with the
// payload (its JSON text) under a new id and waits for the result that
// answers that id. A "failed" answer gives its error text unchanged; no
// answer within the time-out (a lock won only after it sends nothing), or a
// node whose receiver never made its records, gives a kUnavailable error; a
// node name that is not one plain key element is refused (kInvalid). The lock
// is released on every path.
core::Error SendClusterMessage(datastore::Datastore& store, const std::string& node, const std::string& msg_type,
                               const std::string& payload, const SendOptions& options = {});

}  // namespace message
