// The store over an etcd v3 client.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/datastore/datastore.h"
#include "pkg/datastore/etcd_client.h"
#include "pkg/datastore/lock.h"
#include "pkg/datastore/port_probe.h"
#include "pkg/datastore/task_group.h"

namespace datastore {

// The store over one etcd client at a time: a client that fails with an
// internal error, or a ping that fails in the health loop, is swapped for a
// new one. Calls come from any thread; each works on a Snapshot of the client
// and its context taken under clientLock_. The store's own tasks (health
// loop, lease keep-alives, watches) run in tasks_ and end with Close.
// While the health loop finds etcd down, every call but its own probe fails
// at once with the probe's cause (kUnavailable) instead of waiting for its
// deadline; lease keep-alives and running watches go on. leases_mu_ is never
// held together with clientLock_; health_mu_ is taken after clientLock_ or
// alone.
class EtcdV3Storage : public Datastore {
 public:
  EtcdV3Storage(std::shared_ptr<EtcdClient> client, ClientSettings settings, std::string name, StoreOptions options);
  ~EtcdV3Storage() override;

  core::Error DeleteKey(const std::string& key) override;
  core::Error DeleteKeyExact(const std::string& key) override;
  core::Error DeleteTree(const KVObject& obj) override;
  core::Result<bool> Exist(const std::string& key) override;
  core::Error GetObject(const std::string& key, KVObject& obj) override;
  core::Error KVLock(DataLock& lock) override;
  core::Error KVLockNew(DataLock& lock) override;
  core::Error KVRemoveLock(DataLock& lock) override;
  core::Error KVUnlock(DataLock& lock) override;
  core::Result<std::vector<KVObjectPtr>> List(const std::string& prefix, const KVObject& tmpl) override;
  core::Result<std::vector<std::string>> ListKeysOnly(const std::string& prefix) override;
  core::Result<std::vector<std::string>> ListKey(const std::string& prefix) override;
  core::Error PutObjectAtomic(KVObject* obj) override { return PutObject(obj); }
  core::Error PutObjectDirect(KVObject* obj) override;
  core::Error PutObjectWithLease(KVObject* obj, int64_t ttl_seconds) override;
  core::Result<WatchChan> Watch(const KVObject& obj, StopSignal stop) override;
  core::Result<WatchChan> WatchFromRead(const KVObject& obj, StopSignal stop, KVObjectPtr& current) override;
  core::Error Close() override;
  StoreHealth Health() override;

  // The full key of the elements below the store's root.
  std::string Key(const std::vector<std::string>& elems) const;
  // The conditional write behind PutObjectAtomic.
  core::Error PutObject(KVObject* obj);
  // The conditional delete behind KVRemoveLock.
  core::Error DeleteObject(const KVObject& obj);
  core::Error DeleteObjectAtomic(const KVObject& obj) { return DeleteObject(obj); }
  // The create-only write behind KVLockNew.
  core::Error addObjectAtomic(KVObject* obj);
  std::string Scope() const { return "global"; }
  bool Active() const { return true; }
  void RestartWatch() {}

  // Client handling.
  struct Snapshot {
    std::shared_ptr<EtcdClient> client;
    std::shared_ptr<CancelScope> ctx;
    // The health gate of the moment (null for the health probe's own calls).
    std::shared_ptr<CancelScope> gate;
    CallScope scope() const { return CallScope(ctx.get(), gate.get()); }
  };
  Snapshot Snap();
  // The snapshot of a call, with the health gate; the store's down error
  // while the health check finds etcd down (nothing is sent then).
  core::Result<Snapshot> SnapForCall();
  // Replaces the client when err tells of an internal error (code 13) of
  // the current client.
  void tryReCreateClient(const std::shared_ptr<EtcdClient>& failing, const core::Error& err);
  bool Ping();
  // The health probe: a read of the store's root key (see ProbeRange)
  // through the current client.
  core::Error Probe();
  // One health cycle: a probe and, when it fails, a new client; the health
  // state follows the outcome.
  void HealthCycle();
  std::string getClientPorts();
  bool checkClientReconnect();
  std::string CurrentClientIdentity();

 private:
  // Deletes the full key, or the range [key, range_end) when range_end is not empty.
  core::Error DeleteRange(const std::string& key, const std::string& range_end);
  // The full keys below the full prefix (a keys-only range read).
  core::Result<std::vector<std::string>> RangeKeys(const std::string& full);
  // The error of a failed call on s: the health check's cause when the
  // gate ended it, else "[etcd]  %v" after the re-creation check.
  core::Error Fail(const Snapshot& s, const core::Error& err);
  // The cause of the latest outage the health check found.
  core::Error DownCause();
  // The probe's read through client under ctx (may be null).
  core::Error ProbeOn(EtcdClient& client, CancelScope* ctx);
  // Moves the health state; going down closes the gate (ending the calls
  // that wait on it), coming up opens a new one.
  void SetHealth(bool up, const core::Error& cause);
  // Waits for the next health cycle: the health interval, or less when a
  // look at the connections (every health_watch_interval) disagrees with the
  // health state: none ready while up, or one ready again while down. True
  // when the store closes.
  bool WaitForHealthCycle();
  // Refuses a value that cannot be written: empty (an encoding failure), or
  // too large for the store (CheckRecordSize, behind "[etcd]  ").
  core::Error RefuseUnwritable(const KVObject& obj, const std::string& value) const;
  // Swaps in a new client; clientLock_ held. which names the caller in logs.
  void SwapClientLocked(std::shared_ptr<EtcdClient> nc, bool health);
  void HealthLoop();
  // Notes whether a connection of client is ready now; answers for how
  // long none of client's has been (zero for a client not seen before).
  Duration NoteReadiness(const std::shared_ptr<EtcdClient>& client, bool ready);
  // The health check's replacement of s's client, none of whose
  // connections has been ready for a while: a client made anew from the
  // settings (reading the TLS files again) takes its place once it
  // connects, unless s's client connects again too (an ordinary restart of
  // etcd) or was replaced meanwhile.
  void ReplaceUnreadyClient(const Snapshot& s);
  // Probes nc, swaps it in and sets the health state by the probe;
  // clientLock_ held.
  void SwapInHealthClientLocked(std::shared_ptr<EtcdClient> nc);
  void KeepAliveTask(Snapshot s, int64_t lease_id);
  // Takes the lease out of leases_; false when it was not there (Close
  // revoked it already).
  bool ForgetLease(int64_t lease_id);
  // Revokes the lease through the client of the moment, logging a failure.
  void RevokeLease(int64_t lease_id, Duration timeout);
  // Watch and WatchFromRead: with current, the read's record goes there and
  // the watch starts right after the read's revision.
  core::Result<WatchChan> OpenWatch(const KVObject& obj, StopSignal stop, KVObjectPtr* current);
  void WatchTask(
      std::string full_key, KVObjectPtr proto, std::shared_ptr<grpc::ClientContext> cc,
      std::shared_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>> stream,
      std::shared_ptr<CancelScope> watch_ctx, std::shared_ptr<EtcdClient> client, WatchChan out, StopSignal stop);
  // Remembers the ports of a first probe, unless some are remembered.
  void RememberClientPortsOnce();
  std::string Identity() const;

  std::shared_ptr<EtcdClient> client_;
  std::shared_ptr<CancelScope> ctx_;
  const std::string scope_ = "global";
  std::vector<std::string> rootchain_;
  std::mutex clientLock_;
  std::string cmpAddr_;
  ClientSettings settings_;
  StoreOptions options_;
  std::shared_ptr<Signal> closing_ = std::make_shared<Signal>();
  std::once_flag close_once_;
  std::mutex leases_mu_;
  // The leases kept alive by a task and not revoked yet: id -> time to live
  // in seconds. Guarded by leases_mu_.
  std::map<int64_t, int64_t> leases_;
  // guards health_, gate_, last_cause_, readiness_client_ and last_ready_
  std::mutex health_mu_;
  StoreHealth health_;
  // Open (not cancelled) while the store counts as up; every call attaches
  // to the gate of its start.
  std::shared_ptr<CancelScope> gate_ = std::make_shared<CancelScope>();
  // The cause of the latest outage, kept after it ends for the calls it
  // ended.
  core::Error last_cause_;
  // The client whose connections the health loop looked at last, and when
  // one of them was last found ready (or the client first looked at).
  std::weak_ptr<EtcdClient> readiness_client_;
  std::chrono::steady_clock::time_point last_ready_;
  TaskGroup tasks_;
};

}  // namespace datastore
