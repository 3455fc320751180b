// The records of the cluster messages addressed to a node: the message and
// result records kept at daemon/message/<node>/value and .../result, their
// contents, and the five message payloads. Plain records without locks; each
// copy is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "pkg/datastore/datastore.h"

namespace message {

// The store types of a ClusterMessageStore.
inline constexpr char kStoreTypeMessage[] = "message";
inline constexpr char kStoreTypeResult[] = "result";

// The message types.
inline constexpr char kMsgPoolReduce[] = "POOL_REDUCE";
inline constexpr char kMsgRestore[] = "RESTORE";
inline constexpr char kMsgVolumeSync[] = "VOLUME_SYNC";
inline constexpr char kMsgPoolSync[] = "POOL_SYNC";
inline constexpr char kMsgVolumeDelete[] = "VOLUME_DELETE";

// The outcomes written into a result.
inline constexpr char kResultSuccess[] = "success";
inline constexpr char kResultFailed[] = "failed";

// The root of every message key, relative to the cluster key root.
inline constexpr char kMessageRoot[] = "daemon/message";

// A message or result record of one node. StoreValue holds the JSON text of
// a MsgContent (message) or of a ResultContent (result). A message record
// with an id and an empty StoreValue is a message that its sender withdrew
// when it stopped waiting; the empty record that the set-up writes has no id.
class ClusterMessageStore : public datastore::KVObject, public datastore::KVConstructor {
 public:
  ClusterMessageStore() = default;
  ClusterMessageStore(std::string node, std::string store_type)
      : NodeName(std::move(node)), StoreType(std::move(store_type)) {}

  std::string NodeName;
  std::string UUID;
  std::string StoreType;   // "message" or "result"
  std::string StoreValue;  // the content's JSON text
  uint64_t DBIndex = 0;
  bool DBExists = false;

  QUARN_RECORD(ClusterMessageStore, "message.ClusterMessageStore", QUARN_FIELD(NodeName, "nodename"),
               QUARN_FIELD(UUID, "id"), QUARN_FIELD(StoreType, "storetype"), QUARN_FIELD(StoreValue, "value"),
               QUARN_FIELD(DBIndex, "DBIndex"), QUARN_FIELD(DBExists, "DBExists"));

  uint64_t Index() const override { return DBIndex; }
  // daemon/message, the node, then "value" (message) or "result" (result);
  // nothing for any other type.
  std::vector<std::string> Key() const override;
  std::vector<std::string> KeyPrefix() const override { return {kMessageRoot, NodeName}; }
  // Never listed: the records are read by key and through the watch only.
  bool MatchKey(const std::string&) const override { return false; }
  void SetIndex(uint64_t index) override {
    DBIndex = index;
    DBExists = true;
  }
  core::Error SetValue(const std::string& value) override { return core::json::Unmarshal(value, *this); }
  std::string Value() const override { return core::json::Marshal(*this); }
  std::string TypeName() const override { return "*message.ClusterMessageStore"; }
  std::string GoString() const override;
  datastore::KVObjectPtr New() const override { return std::make_shared<ClusterMessageStore>(); }

  // Nothing to copy: succeeds.
  core::Error CopyTo(datastore::KVObject&) const { return {}; }
  bool Exists() const { return DBExists; }
  // The record's key as one text (path join of its elements); "" for a type
  // other than "message" and "result".
  std::string RelKey() const;
};

// The content of a message record. A sender that waits for the answer
// names in Deadline the moment it stops waiting, in nanoseconds since
// 1970-01-01 UTC; a receiver runs no message after that. 0 (left out of the
// record) names none: the record of an older sender.
struct MsgContent {
  std::string MsgType;
  std::string MsgValue;  // the payload's JSON text
  int64_t Deadline = 0;
  QUARN_RECORD(MsgContent, "message.MsgContent", QUARN_FIELD(MsgType, "MsgType"), QUARN_FIELD(MsgValue, "MsgValue"),
               QUARN_FIELD(Deadline, "Deadline", core::json::kOmitEmpty));
};

// The content of a result record.
struct ResultContent {
  std::string Status;  // "success" or "failed"
  std::string ErrMessage;
  QUARN_RECORD(ResultContent, "message.ResultContent", QUARN_FIELD(Status, "Status"),
               QUARN_FIELD(ErrMessage, "ErrMessage"));
};

// The payload of one message type.
class ClusterMessageInterface {
 public:
  virtual ~ClusterMessageInterface() = default;
  // Decodes the payload's JSON text.
  virtual core::Error SetValue(const std::string& value) = 0;
  // The payload's JSON text; "" when it cannot be encoded.
  virtual std::string String() const = 0;
};

using ClusterMessagePtr = std::shared_ptr<ClusterMessageInterface>;

// Each payload decodes and encodes itself with the JSON rules of the records.
template <class Self>
class PayloadBase : public ClusterMessageInterface {
 public:
  core::Error SetValue(const std::string& value) override {
    return core::json::Unmarshal(value, static_cast<Self&>(*this));
  }
  std::string String() const override { return core::json::Marshal(static_cast<const Self&>(*this)); }
};

// "POOL_REDUCE": reduce a pool; Opts are the pool options (absent: none given).
class PoolReduceMsg : public PayloadBase<PoolReduceMsg> {
 public:
  std::string PoolName;
  std::string NodeName;
  std::optional<std::map<std::string, std::string>> Opts;
  QUARN_RECORD(PoolReduceMsg, "message.PoolReduceMsg", QUARN_FIELD(PoolName, "PoolName"),
               QUARN_FIELD(NodeName, "NodeName"), QUARN_FIELD(Opts, "Opts"));
};

// "RESTORE": rebuild the node's pools and volumes from LVM.
class RestoreMsg : public PayloadBase<RestoreMsg> {
 public:
  std::string NodeName;
  QUARN_RECORD(RestoreMsg, "message.RestoreMsg", QUARN_FIELD(NodeName, "NodeName"));
};

// "VOLUME_SYNC": push the node's volume records to the store.
class VolumeSyncMsg : public PayloadBase<VolumeSyncMsg> {
 public:
  std::string NodeName;
  std::string Namespace;
  std::string VolumeName;
  bool Force = false;
  QUARN_RECORD(VolumeSyncMsg, "message.VolumeSyncMsg", QUARN_FIELD(NodeName, "NodeName"),
               QUARN_FIELD(Namespace, "Namespace"), QUARN_FIELD(VolumeName, "VolumeName"), QUARN_FIELD(Force, "Force"));
};

// "VOLUME_DELETE": delete a volume of the node.
class VolumeDelMsg : public PayloadBase<VolumeDelMsg> {
 public:
  std::string NodeName;
  std::string Namespace;
  std::string VolumeName;
  bool Force = false;
  bool Recursive = false;
  QUARN_RECORD(VolumeDelMsg, "message.VolumeDelMsg", QUARN_FIELD(NodeName, "NodeName"),
               QUARN_FIELD(Namespace, "Namespace"), QUARN_FIELD(VolumeName, "VolumeName"), QUARN_FIELD(Force, "Force"),
               QUARN_FIELD(Recursive, "Recursive"));
};

// "POOL_SYNC": push the node's pool records to the store.
class PoolSyncMsg : public PayloadBase<PoolSyncMsg> {
 public:
  std::string NodeName;
  QUARN_RECORD(PoolSyncMsg, "message.PoolSyncMsg", QUARN_FIELD(NodeName, "NodeName"));
};

// The longest node name, in bytes: that of a DNS host name, which a node's
// name is unless its configuration names it otherwise.
inline constexpr std::size_t kMaxNodeNameBytes = 253;

// Whether a node name can stand as one element of a message key: not empty,
// no "/", not "." or "..", no control character (U+0000 to U+001F, U+007F),
// valid UTF-8 and at most kMaxNodeNameBytes long. Other names would make the
// keys of one node alias another part of the store, or stand in its keys
// other than in its records (JSON) and its host name.
bool IsPlainNodeName(const std::string& node);

// Refuses, with kind kInvalid, a name of a request that IsPlainNodeName
// refuses: "<what> name must not be empty", or "invalid <what> name %q".
// what names the kind of name ("node", "pool").
core::Error CheckPlainName(std::string_view what, const std::string& name);

}  // namespace message
