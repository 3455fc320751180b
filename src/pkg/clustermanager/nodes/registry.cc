/*
 * Keeps up to two keys per node in the cluster store: a lasting record, which makes the node
 * listed, and a leased liveness key, which makes it online. Start writes both for this node and
 * launches the heartbeat thread, which puts back whichever is missing until Stop. Lookups by name,
 * from the class and from the free functions, go through LookupNode, which joins the two keys into
 * a NodeEntry. Methods copy self_ under mu_ and work on the copy, then write changed fields back
 * once the store has accepted them.
 */
#include "pkg/clustermanager/nodes/registry.h"

#include <algorithm>

#include "core/fmt.h"
#include "core/strings.h"
#include "pkg/clustermanager/message/records.h"
#include "pkg/clustermanager/message/sender.h"
#include "pkg/monitor/log.h"

namespace nodes {

namespace {

// The name becomes an element of store keys, such as those Remove joins, so Start, Register,
// Remove and LookupNode check it before they build one.
core::Error CheckName(const std::string& name) { return message::CheckPlainName("node", name); }

core::Result<bool> Alive(datastore::Datastore& store, const std::string& name) {
  return store.Exist(RelKey(NodeAlive(name)));
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

NodeRegistry::NodeRegistry(datastore::DatastorePtr store, NodeRecord self, RegistryOptions options)
    : store_(std::move(store)), options_(options), self_(std::move(self)) {}

core::Error NodeRegistry::Start() {
  // Only a bad name ends Start early. A failed write is remembered and returned at the end, but
  // the heartbeat still starts and can put the missing keys back later, so after such an error the
  // thread is running and Stop is still needed.
  core::Error first;
  auto keep = [&first](core::Error err) {
    if (!first) first = std::move(err);
  };
  if (core::Error err = CheckName(Self().NodeName)) return err;
  auto stored = Get(Self().NodeName);
  {
    std::lock_guard<std::mutex> g(mu_);
    // The stored id wins over the one passed in, so a node keeps its id across restarts. When the
    // lookup fails for whatever reason, the given id is used, or a new one if that is empty.
    if (stored.ok() && !stored->record.UUID.empty()) self_.UUID = stored->record.UUID;
    if (self_.UUID.empty()) self_.UUID = message::NewMessageID();
  }
  NodeRecord self = Self();
  keep(store_->PutObjectDirect(&self));
  keep(PutAlive(self.NodeName));
  stop_ = datastore::NewStopSignal();
  // The thread holds its own copy of the stop signal. With the default options it looks every 3 s,
  // so a lost liveness key is noticed about 3 s later at most, plus the time the store calls take.
  heartbeat_ = std::thread([this, stop = stop_] {
    while (!stop->WaitFor(options_.heartbeat_interval)) {
      if (core::Error err = Heartbeat()) monitor::Warningf("node heartbeat failed, err:%v", err);
    }
  });
  return first;
}

void NodeRegistry::Stop() {
  // stop_ is null before Start, so Stop without Start does nothing, and a second Stop finds no
  // thread to join. The signal has to fire before the join, or the join would wait for a loop that
  // does not end.
  if (stop_) stop_->Fire();
  if (heartbeat_.joinable()) heartbeat_.join();
}

NodeRecord NodeRegistry::Self() const {
  std::lock_guard<std::mutex> g(mu_);
  return self_;
}

core::Error NodeRegistry::PutAlive(const std::string& name) {
  NodeAlive alive(name);
  alive.Since = NowNanos();
  return store_->PutObjectWithLease(&alive, options_.live_ttl_seconds);
}

core::Result<bool> NodeRegistry::Alive(const std::string& name) { return nodes::Alive(*store_, name); }

core::Error NodeRegistry::Heartbeat() {
  NodeRecord self;
  {
    std::lock_guard<std::mutex> g(mu_);
    // After UnregisterSelf the missing keys are intended, so a round that sees listed_ false must
    // not restore them.
    if (!listed_) return {};
    self = self_;
  }
  auto listed = store_->Exist(RelKey(self));
  // A store that cannot answer is not taken as a missing key: the round ends with the error and
  // the next one asks again.
  if (!listed.ok()) return listed.err();
  if (!*listed) {
    monitor::Warningf("the record of node %s was gone: registered again", self.NodeName);
    if (core::Error err = store_->PutObjectDirect(&self)) return err;
  }
  auto alive = Alive(self.NodeName);
  if (!alive.ok()) return alive.err();
  if (!*alive) {
    monitor::Warningf("the liveness lease of node %s was lost: taken again", self.NodeName);
    return PutAlive(self.NodeName);
  }
  return {};
}

core::Error NodeRegistry::Register(const std::string& name, const std::string& address, bool force) {
  if (core::Error err = CheckName(name)) return err;
  auto found = Get(name);
  // Only kNotFound may pass as "new node". Going on after another error could overwrite an
  // existing record with a fresh id.
  if (!found.ok() && found.err().kind() != core::ErrorKind::kNotFound) return found.err();
  const bool is_self = name == Self().NodeName;
  NodeRecord rec(name);
  if (found.ok()) {
    if (!force) {
      return core::Error::New(core::Sprintf("node %s is already registered", name), core::ErrorKind::kExists);
    }
    // A forced registration starts from the stored record, so the id and the host name survive and
    // only a non-empty address replaces the old one.
    rec = found->record;
    rec.DBIndex = 0;
    rec.DBExists = false;
  } else if (is_self) {
    rec = Self();
  } else {
    rec.AliasName = name;
    rec.UUID = message::NewMessageID();
  }
  if (!address.empty()) rec.Address = address;
  if (core::Error err = store_->PutObjectDirect(&rec)) return err;
  if (is_self) {
    {
      // Reached only after the record was written, so a failed Register leaves the address and
      // listed_ as they were.
      std::lock_guard<std::mutex> g(mu_);
      self_.Address = rec.Address;
      listed_ = true;
    }
    return PutAlive(name);
  }
  return {};
}

core::Error NodeRegistry::UnregisterSelf() {
  NodeRecord self;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Cleared before the keys are deleted, so a heartbeat round that begins afterwards leaves them
    // alone. It stays false when a delete fails, and the call can be repeated.
    listed_ = false;
    self = self_;
  }
  if (core::Error err = store_->DeleteKeyExact(RelKey(NodeAlive(self.NodeName)))) return err;
  return store_->DeleteKeyExact(RelKey(self));
}

core::Error NodeRegistry::Remove(const std::string& name) {
  if (core::Error err = CheckName(name)) return err;
  auto found = Get(name);
  if (!found.ok()) return found.err();
  if (found->alive) {
    return core::Error::New(core::Sprintf("node %s is online: stop its daemon before removing it", name),
                            core::ErrorKind::kConflict);
  }
  // the message records first: the node record goes last, so a failure
  // leaves the node listed and the removal can be repeated
  for (const char* part : {"value", "result", "lock"}) {
    // For a node n1 the loop deletes the keys value, result and lock under n1 below the message
    // root.
    std::string key = core::Join({message::kMessageRoot, name, part}, "/");
    if (core::Error err = store_->DeleteKeyExact(key)) return err;
  }
  if (core::Error err = store_->DeleteKeyExact(RelKey(NodeAlive(name)))) return err;
  return store_->DeleteKeyExact(RelKey(NodeRecord(name)));
}

core::Error NodeRegistry::Rename(const std::string& alias) {
  if (alias.empty()) return core::Error::New("host name must not be empty", core::ErrorKind::kInvalid);
  NodeRecord self = Self();
  auto all = List(kListAll);
  if (!all.ok()) return all.err();
  for (const auto& n : *all) {
    // This node's own entry is skipped, so renaming it to the name it already has is accepted.
    if (n.record.NodeName != self.NodeName && n.record.AliasName == alias) {
      return core::Error::New(core::Sprintf("host name %s belongs to node %s", alias, n.record.NodeName),
                              core::ErrorKind::kExists);
    }
  }
  self.AliasName = alias;
  self.DBIndex = 0;
  self.DBExists = false;
  if (core::Error err = store_->PutObjectDirect(&self)) return err;
  // The copy in memory changes only once the store has the new name. The write also lists an
  // unregistered node again, so listed_ is set; the liveness key is left to the next heartbeat
  // round.
  std::lock_guard<std::mutex> g(mu_);
  self_.AliasName = alias;
  listed_ = true;
  return {};
}

core::Result<NodeEntry> NodeRegistry::Get(const std::string& name) { return LookupNode(*store_, name); }

core::Result<std::vector<NodeEntry>> NodeRegistry::List(const std::string& list_type) {
  if (!list_type.empty() && list_type != kListAll) {
    return core::Error::New(core::Sprintf("unknown list type %q: use \"all\" or leave it empty", list_type),
                            core::ErrorKind::kInvalid);
  }
  auto records = store_->List(kNodeRoot, NodeRecord());
  if (!records.ok()) return records.err().WithKind(core::ErrorKind::kUnavailable);
  std::vector<NodeEntry> out;
  for (const auto& obj : *records) {
    const auto& rec = static_cast<const NodeRecord&>(*obj);
    auto alive = Alive(rec.NodeName);
    // One unreadable liveness key fails the whole listing, so that a store error does not show up
    // as an offline node.
    if (!alive.ok()) return alive.err().WithKind(core::ErrorKind::kUnavailable);
    if (list_type.empty() && !*alive) continue;
    out.push_back(NodeEntry{rec, *alive});
  }
  std::sort(out.begin(), out.end(),
            [](const NodeEntry& a, const NodeEntry& b) { return a.record.NodeName < b.record.NodeName; });
  return out;
}

core::Result<bool> NodeRegistry::SelfAlive() { return Alive(Self().NodeName); }

core::Result<NodeEntry> LookupNode(datastore::Datastore& store, const std::string& name) {
  if (core::Error err = CheckName(name)) return err;
  NodeRecord rec(name);
  auto exists = store.Exist(RelKey(rec));
  // kUnavailable means the store could not tell, unlike kNotFound below; Register and IsOnline
  // branch on that difference.
  if (!exists.ok()) return exists.err().WithKind(core::ErrorKind::kUnavailable);
  if (!*exists) return core::Error::New(core::Sprintf("node %s not exist", name), core::ErrorKind::kNotFound);
  if (core::Error err = store.GetObject(RelKey(rec), rec)) return err;
  auto alive = Alive(store, name);
  if (!alive.ok()) return alive.err().WithKind(core::ErrorKind::kUnavailable);
  return NodeEntry{std::move(rec), *alive};
}

core::Error CheckOnline(datastore::Datastore& store, const std::string& name) {
  auto entry = LookupNode(store, name);
  if (!entry.ok()) return entry.err();
  if (!entry->alive) return message::NodeOfflineError(name);
  return {};
}

core::Result<bool> IsOnline(datastore::Datastore& store, const std::string& name) {
  auto entry = LookupNode(store, name);
  if (entry.ok()) return entry->alive;
  // Only kNotFound turns into false; an invalid name or a store failure stays an error.
  if (entry.err().kind() == core::ErrorKind::kNotFound) return false;  // removed: no daemon answers for it
  return entry.err();
}

}  // namespace nodes
