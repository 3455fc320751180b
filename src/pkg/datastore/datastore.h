// The cluster store: records kept as JSON values in etcd under one key root
// per store name, with revision-checked writes, cluster locks and watches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "configs/config.h"
#include "core/error.h"
#include "pkg/datastore/sync.h"

namespace datastore {

class DataLock;

// A stored record.
class KVObject {
 public:
  virtual ~KVObject() = default;
  // The key's modification revision as this copy last read or wrote it; 0
  // for a copy never read from nor written to the store.
  virtual uint64_t Index() const = 0;
  // The elements of the record's relative key.
  virtual std::vector<std::string> Key() const = 0;
  // The elements of the subtree that belongs to the record.
  virtual std::vector<std::string> KeyPrefix() const = 0;
  // Whether a key found by a prefix listing holds a record of this kind.
  virtual bool MatchKey(const std::string& key) const = 0;
  // Sets the index and marks the copy as existing in the store.
  virtual void SetIndex(uint64_t index) = 0;
  // Decodes a stored value (JSON) into the record.
  virtual core::Error SetValue(const std::string& value) = 0;
  // Encodes the record as JSON; empty when encoding fails.
  virtual std::string Value() const = 0;
  // The record's type name as "%T" prints it, e.g. "*datastore.DataLock".
  virtual std::string TypeName() const = 0;
  // The record as "%#v" prints it: its type name and every member.
  virtual std::string GoString() const = 0;
};

using KVObjectPtr = std::shared_ptr<KVObject>;

// A record kind that can make empty records of itself.
class KVConstructor {
 public:
  virtual ~KVConstructor() = default;
  virtual KVObjectPtr New() const = 0;
};

using WatchChan = std::shared_ptr<Chan<KVObjectPtr>>;

// The health of a store as its health check last found it.
struct StoreHealth {
  bool up = true;
  // Why etcd counts as down (empty while up).
  core::Error cause;
  // How often the store has found etcd answering again after an outage.
  uint64_t recoveries = 0;
};

// The store contract. Every error carries a kind, given where the store
// makes it: a call to etcd that fails gives kUnavailable ("[etcd]  ..."); a
// record that GetObject does not find, or that a revision-checked write finds
// gone, kNotFound ("key %s not found"); a create-only write that finds the
// key, kExists; a revision-checked write or delete whose copy is stale,
// kConflict; a request the store refuses, or a stored value that is no
// record of the kind asked for, kInvalid.
class Datastore {
 public:
  virtual ~Datastore() = default;
  // Deletes every key that begins with the full key as text.
  virtual core::Error DeleteKey(const std::string& key) = 0;
  // Deletes exactly the one key (nothing below it, no longer names).
  virtual core::Error DeleteKeyExact(const std::string& key) = 0;
  // Deletes the subtree below the record's key prefix.
  virtual core::Error DeleteTree(const KVObject& obj) = 0;
  virtual core::Result<bool> Exist(const std::string& key) = 0;
  virtual core::Error GetObject(const std::string& key, KVObject& obj) = 0;
  virtual core::Error KVLock(DataLock& lock) = 0;
  virtual core::Error KVLockNew(DataLock& lock) = 0;
  virtual core::Error KVRemoveLock(DataLock& lock) = 0;
  virtual core::Error KVUnlock(DataLock& lock) = 0;
  // Keys only: the distinct next elements below the prefix. Otherwise the
  // records below the prefix, made with the template's constructor.
  virtual core::Result<std::vector<KVObjectPtr>> List(const std::string& prefix, const KVObject& tmpl) = 0;
  virtual core::Result<std::vector<std::string>> ListKeysOnly(const std::string& prefix) = 0;
  virtual core::Result<std::vector<std::string>> ListKey(const std::string& prefix) = 0;
  virtual core::Error PutObjectAtomic(KVObject* obj) = 0;
  virtual core::Error PutObjectDirect(KVObject* obj) = 0;
  virtual core::Error PutObjectWithLease(KVObject* obj, int64_t ttl_seconds) = 0;
  // Watches the record's key. The output closes when the watch ends by
  // itself; a fired stop signal ends it leaving the output open.
  virtual core::Result<WatchChan> Watch(const KVObject& obj, StopSignal stop) = 0;
  // Watch, also giving what the watch's read of the key found: current is
  // the record at that read (null when the key is absent), and the output
  // reports every change made after the read, so that nothing written
  // between the read and the start of the watch is missed.
  virtual core::Result<WatchChan> WatchFromRead(const KVObject& obj, StopSignal stop, KVObjectPtr& current) = 0;
  // Ends the store: revokes the leases it keeps alive (their records go at
  // once), cancels its context, closes its client (with every stream on it)
  // and ends its tasks.
  virtual core::Error Close() = 0;
  // The store's health as its health check last found it, read without a
  // call to etcd; a store without a health check is always up.
  virtual StoreHealth Health() { return {}; }
};

using DatastorePtr = std::shared_ptr<Datastore>;

// etcd refuses a request larger than its request limit (--max-request-bytes,
// 1.5 MiB unless set otherwise); the limit covers the whole request.
inline constexpr std::size_t kMaxRequestBytes = 1536u << 10;
// What a write of a record carries besides its value and its full key at
// most: etcd's request header and the framing of the messages.
inline constexpr std::size_t kRequestOverhead = 512;

// The full key of a record's relative key elements in the store named name:
// "/quarn/1.0/<name>/" followed by the elements joined by "/".
std::string FullKey(const std::string& name, const std::vector<std::string>& elems);

// Refuses (kind kInvalid) a record that the store cannot take in one write:
// its full key (counted twice: a revision-checked write names it in its
// comparison and in its put), its value of value_size bytes, the overhead,
// and room bytes kept for what the record is to hold later.
core::Error CheckRecordSize(const std::string& full_key, std::size_t value_size, std::size_t room = 0);

// Timings of a store; tests shorten them.
struct StoreOptions {
  Duration call_timeout = std::chrono::seconds(60);
  Duration dial_timeout = std::chrono::seconds(20);
  Duration health_interval = std::chrono::seconds(10);
  Duration ping_timeout = std::chrono::seconds(20);
  // How often the health loop looks at the client's connections between
  // two cycles (a look sends nothing).
  Duration health_watch_interval = std::chrono::milliseconds(500);
  // How long the health probe waits for a ready connection before it reads
  // on one that is not: longer than the client's reconnect back-off, so
  // that a restart of etcd does not count as an outage.
  Duration probe_ready_wait = std::chrono::seconds(2);
  Duration watch_probe_interval = std::chrono::seconds(30);
  // Pause before a broken lease keep-alive stream is opened again.
  Duration keepalive_retry_wait = std::chrono::milliseconds(500);
  Duration lock_retry_wait = std::chrono::seconds(1);
  int lock_max_waits = 120;
  // How KVLock waits lock_retry_wait between reads of a held lock; tests
  // count the waits or act during one.
  std::function<void(Duration)> lock_wait = [](Duration d) { std::this_thread::sleep_for(d); };
};

// Makes a store from the configuration (null: none given), the store name
// and the lock time-out in seconds.
core::Result<DatastorePtr> NewDatastore(const configs::DatastoreConfig* config, const std::string& name,
                                        int lock_timeout);
core::Result<DatastorePtr> NewDatastoreWithOptions(const configs::DatastoreConfig* config, const std::string& name,
                                                   int lock_timeout, const StoreOptions& options);

}  // namespace datastore
