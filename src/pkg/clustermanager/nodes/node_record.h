// The stored records of the node list: a node's record at node/<name>/value
// and its liveness key at node/<name>/alive, which the node's daemon keeps on
// a lease while it runs. Plain records; each copy is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "pkg/datastore/datastore.h"

namespace nodes {

// The root of the node keys, relative to the cluster key root.
inline constexpr char kNodeRoot[] = "node";

// A registered node: its name (the key element), the host name users give
// to the tool, its address and its id.
class NodeRecord : public datastore::KVObject, public datastore::KVConstructor {
 public:
  NodeRecord() = default;
  explicit NodeRecord(std::string name) : NodeName(std::move(name)) {}

  std::string NodeName;
  std::string AliasName;
  std::string Address;
  std::string UUID;
  uint64_t DBIndex = 0;
  bool DBExists = false;

  QUARN_RECORD(NodeRecord, "nodes.NodeRecord", QUARN_FIELD(NodeName, "nodeName"), QUARN_FIELD(AliasName, "aliasName"),
               QUARN_FIELD(Address, "address"), QUARN_FIELD(UUID, "uuid"));

  uint64_t Index() const override { return DBIndex; }
  std::vector<std::string> Key() const override { return {kNodeRoot, NodeName, "value"}; }
  std::vector<std::string> KeyPrefix() const override { return {kNodeRoot, NodeName}; }
  // node/<name>/value, exactly three elements.
  bool MatchKey(const std::string& key) const override;
  void SetIndex(uint64_t index) override {
    DBIndex = index;
    DBExists = true;
  }
  core::Error SetValue(const std::string& value) override { return core::json::Unmarshal(value, *this); }
  std::string Value() const override { return core::json::Marshal(*this); }
  std::string TypeName() const override { return "*nodes.NodeRecord"; }
  std::string GoString() const override;
  datastore::KVObjectPtr New() const override { return std::make_shared<NodeRecord>(); }
};

// The liveness key of a node; its value names the node and the moment the
// lease was taken (nanoseconds since 1970-01-01 UTC).
class NodeAlive : public datastore::KVObject {
 public:
  NodeAlive() = default;
  explicit NodeAlive(std::string name) : NodeName(std::move(name)) {}

  std::string NodeName;
  int64_t Since = 0;
  uint64_t DBIndex = 0;

  QUARN_RECORD(NodeAlive, "nodes.NodeAlive", QUARN_FIELD(NodeName, "nodeName"), QUARN_FIELD(Since, "since"));

  uint64_t Index() const override { return DBIndex; }
  std::vector<std::string> Key() const override { return {kNodeRoot, NodeName, "alive"}; }
  std::vector<std::string> KeyPrefix() const override { return {kNodeRoot, NodeName}; }
  bool MatchKey(const std::string&) const override { return false; }
  void SetIndex(uint64_t index) override { DBIndex = index; }
  core::Error SetValue(const std::string& value) override { return core::json::Unmarshal(value, *this); }
  std::string Value() const override { return core::json::Marshal(*this); }
  std::string TypeName() const override { return "*nodes.NodeAlive"; }
  std::string GoString() const override;
};

// The record's key as one text: the elements joined with "/".
std::string RelKey(const datastore::KVObject& obj);

}  // namespace nodes
