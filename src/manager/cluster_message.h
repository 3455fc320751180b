// Sending one cluster message to another node and waiting for its answer:
// the message record at daemon/message/<node>/value and the result record at
// daemon/message/<node>/result, with the JSON forms the node's receiver reads
// and writes. Used by the pool requests to forward a reduce; callable from
// any thread. Senders to one node exclude each other through the node's
// message lock (daemon/message/<node>/lock) for the whole exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "pkg/datastore/datastore.h"

namespace manager {

// A message or result record of a node.
class ClusterMessageRecord : public datastore::KVObject {
 public:
  std::string NodeName;
  std::string UUID;
  std::string StoreType;   // "message" or "result"
  std::string StoreValue;  // the JSON text of the content
  uint64_t DBIndex = 0;
  bool DBExists = false;

  QUARN_RECORD(ClusterMessageRecord, "message.ClusterMessageStore", QUARN_FIELD(NodeName, "nodename"),
               QUARN_FIELD(UUID, "id"), QUARN_FIELD(StoreType, "storetype"), QUARN_FIELD(StoreValue, "value"),
               QUARN_FIELD(DBIndex, "DBIndex"), QUARN_FIELD(DBExists, "DBExists"));

  uint64_t Index() const override { return DBIndex; }
  std::vector<std::string> Key() const override;
  std::vector<std::string> KeyPrefix() const override { return {"daemon/message", NodeName}; }
  bool MatchKey(const std::string&) const override { return false; }
  void SetIndex(uint64_t index) override {
    DBIndex = index;
    DBExists = true;
  }
  core::Error SetValue(const std::string& value) override { return core::json::Unmarshal(value, *this); }
  std::string Value() const override { return core::json::Marshal(*this); }
  std::string TypeName() const override { return "*message.ClusterMessageStore"; }
  std::string GoString() const override;
};

// The content of a message record.
struct MsgContent {
  std::string MsgType;
  std::string MsgValue;  // the payload's JSON text
  QUARN_RECORD(MsgContent, "message.MsgContent", QUARN_FIELD(MsgType, "MsgType"), QUARN_FIELD(MsgValue, "MsgValue"));
};

// The content of a result record.
struct ResultContent {
  std::string Status;  // "success" or "failed"
  std::string ErrMessage;
  QUARN_RECORD(ResultContent, "message.ResultContent", QUARN_FIELD(Status, "Status"),
               QUARN_FIELD(ErrMessage, "ErrMessage"));
};

// The payload of "POOL_REDUCE".
struct PoolReduceMsg {
  std::string PoolName;
  std::string NodeName;
  std::map<std::string, std::string> Opts;
  QUARN_RECORD(PoolReduceMsg, "message.PoolReduceMsg", QUARN_FIELD(PoolName, "PoolName"),
               QUARN_FIELD(NodeName, "NodeName"), QUARN_FIELD(Opts, "Opts"));
};

// How a sender waits for the answer.
struct ForwardOptions {
  // The whole wait for the answer, kept below the tool's 180-second time-out.
  std::chrono::milliseconds answer_timeout{150000};
  // How often the result record is read.
  std::chrono::milliseconds poll_interval{200};
};

// Takes the node's message lock, writes a message of the type with the
// payload (JSON text) and waits for the result record that answers it. A
// "failed" answer gives its error text unchanged; no answer within the time-out
// gives a kUnavailable error. The lock is released on every path.
core::Error SendClusterMessage(datastore::Datastore& store, const std::string& node, const std::string& msg_type,
                               const std::string& payload, const ForwardOptions& options);

}  // namespace manager
