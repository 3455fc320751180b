#include "pkg/datastore/etcdv3.h"

#include <unistd.h>

#include <algorithm>
#include <deque>

#include "core/fmt.h"
#include "pkg/monitor/log.h"
#include "util/exec.h"

namespace datastore {

namespace {

std::string Join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

bool HasPrefix(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Whether the elements joined by "/" begin with prefix, without joining them.
bool JoinedStartsWith(const std::vector<std::string>& elems, std::string_view prefix) {
  for (std::size_t i = 0; i < elems.size() && !prefix.empty(); ++i) {
    if (i > 0) {
      if (prefix[0] != '/') return false;
      prefix.remove_prefix(1);
    }
    std::string_view e = elems[i];
    std::size_t n = std::min(e.size(), prefix.size());
    if (e.substr(0, n) != prefix.substr(0, n)) return false;
    prefix.remove_prefix(n);
  }
  return prefix.empty();
}

// The end of the range of keys that begin with prefix.
std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  for (int i = static_cast<int>(end.size()) - 1; i >= 0; --i) {
    auto c = static_cast<unsigned char>(end[static_cast<std::size_t>(i)]);
    if (c < 0xff) {
      end[static_cast<std::size_t>(i)] = static_cast<char>(c + 1);
      end.resize(static_cast<std::size_t>(i) + 1);
      return end;
    }
  }
  return std::string(1, '\0');  // every key
}

// A call to etcd that failed: the store cannot be reached or cannot serve
// now, so the caller may try again later.
core::Error Unreachable(const core::Error& err) {
  return core::Errorf("[etcd]  %v", err).WithKind(core::ErrorKind::kUnavailable);
}

std::string Conflict(const std::string& full) {
  return core::Sprintf("conflict to update %s, object has already been changed", full);
}

// ---- the port probe's process-wide state ----
std::mutex g_ports_mu;
int g_conn_state = 2;
std::string g_remembered_ports;
std::string g_netstat = "/usr/bin/netstat";

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

void TaskGroup::Spawn(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

void TaskGroup::JoinAll() {
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard<std::mutex> g(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
}

// ---------------------------------------------------------------------------

core::Result<DatastorePtr> NewDatastore(const configs::DatastoreConfig* config, const std::string& name,
                                        int lock_timeout) {
  return NewDatastoreWithOptions(config, name, lock_timeout, StoreOptions{});
}

core::Result<DatastorePtr> NewDatastoreWithOptions(const configs::DatastoreConfig* config, const std::string& name,
                                                   int lock_timeout, const StoreOptions& options) {
  if (config == nullptr || name.empty() || config->Type.empty() || config->Endpoints.empty()) {
    return core::Error::New("data store has empty config");
  }
  SetDefaultLockTime(std::max(lock_timeout, 120));
  if (config->Type != "etcd" || (config->Version != "v3" && config->Version != "V3")) {
    return core::Error::New("creates a new instance of data store failed");
  }
  ClientSettings s;
  s.tls_enable = config->TLSEnable;
  s.cert_file = config->CertFile;
  s.ca_file = config->CAFile;
  s.key_file = config->KeyFile;
  s.server_name = config->ServerName;
  s.endpoints = config->Endpoints;
  auto client = CreateEtcdClient(s, options.dial_timeout);
  if (!client.ok()) return client.err();
  return DatastorePtr(std::make_shared<EtcdV3Storage>(*client, s, name, options));
}

EtcdV3Storage::EtcdV3Storage(std::shared_ptr<EtcdClient> client, ClientSettings settings, std::string name,
                             StoreOptions options)
    : client_(std::move(client)),
      ctx_(std::make_shared<CancelScope>()),
      rootchain_{"quarn", "1.0", std::move(name)},
      cmpAddr_(client_->Identity()),
      settings_(std::move(settings)),
      options_(options) {
  tasks_.Spawn([this] { HealthLoop(); });
}

EtcdV3Storage::~EtcdV3Storage() { Close(); }

std::string EtcdV3Storage::Identity() const {
  return core::Sprintf("0x%x", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
}

std::string EtcdV3Storage::Key(const std::vector<std::string>& elems) const { return FullKey(rootchain_[2], elems); }

EtcdV3Storage::Snapshot EtcdV3Storage::Snap() {
  std::lock_guard<std::mutex> g(clientLock_);
  return Snapshot{client_, ctx_};
}

std::string EtcdV3Storage::CurrentClientIdentity() {
  std::lock_guard<std::mutex> g(clientLock_);
  return cmpAddr_;
}

core::Error EtcdV3Storage::Fail(const Snapshot& s, const core::Error& err) {
  tryReCreateClient(s.client, err);
  return Unreachable(err);
}

core::Error EtcdV3Storage::RefuseUnwritable(const KVObject& obj, const std::string& value) const {
  if (!value.empty()) {
    // Refused here rather than by etcd, and read as the store's failures do.
    core::Error err = CheckRecordSize(Key(obj.Key()), value.size());
    return err ? core::Errorf("[etcd]  %v", err).WithKind(err.kind()) : err;
  }
  return core::Errorf("invalid KV Object : empty value for key %s", Key(obj.Key()));
}

// ---- client re-creation and health ----------------------------------------

void EtcdV3Storage::SwapClientLocked(std::shared_ptr<EtcdClient> nc, bool health) {
  auto old_client = client_;
  client_ = std::move(nc);
  cmpAddr_ = client_->Identity();
  auto nctx = std::make_shared<CancelScope>();
  ctx_->Cancel();
  ctx_ = nctx;
  if (auto err = old_client->Close()) {
    if (health) {
      monitor::Warningf("etcd: failed to close pre client %s in health check of store %s, err:%v",
                        old_client->Identity(), Identity(), err);
    } else {
      monitor::Warningf("etcd: failed to close pre client %s in recreate client of store %s, err:%v",
                        old_client->Identity(), Identity(), err);
    }
  }
  if (health) {
    monitor::Debugf("recreate etcd client %s success in health check of store %s", cmpAddr_, Identity());
  } else {
    monitor::Debugf("recreate etcd client success");
  }
}

void EtcdV3Storage::tryReCreateClient(const std::shared_ptr<EtcdClient>& failing, const core::Error& err) {
  if (!err.contains("code = 13")) return;
  std::lock_guard<std::mutex> g(clientLock_);
  if (closing_->Fired()) return;
  if (!failing || failing->Identity() != cmpAddr_) return;
  auto nc = CreateEtcdClient(settings_, options_.dial_timeout);
  if (!nc.ok()) {
    monitor::Errorf("recreate etcd client failed, err:%v", nc.err());
    return;
  }
  SwapClientLocked(*nc, false);
}

bool EtcdV3Storage::Ping() {
  auto s = Snap();
  etcdserverpb::RangeRequest req;
  req.set_key(Join(rootchain_, "/"));
  etcdserverpb::RangeResponse resp;
  return !s.client->Range(s.ctx.get(), options_.ping_timeout, req, &resp);
}

void EtcdV3Storage::HealthCycle() {
  if (Ping()) return;
  std::lock_guard<std::mutex> g(clientLock_);
  if (closing_->Fired()) return;
  auto nc = CreateEtcdClient(settings_, options_.dial_timeout);
  if (!nc.ok()) return;
  SwapClientLocked(*nc, true);
}

void EtcdV3Storage::HealthLoop() {
  while (!closing_->WaitFor(options_.health_interval)) HealthCycle();
}

core::Error EtcdV3Storage::Close() {
  std::call_once(close_once_, [this] {
    closing_->Fire();
    // The records bound to the store's leases go with the store: the leases
    // are revoked while the client still serves, rather than left to run
    // out (a revoke that takes longer than a lease's time to live is of no
    // use, so none waits longer).
    std::map<int64_t, int64_t> leases;
    {
      std::lock_guard<std::mutex> g(leases_mu_);
      leases.swap(leases_);
    }
    if (!leases.empty()) {
      auto s = Snap();
      for (const auto& [id, ttl] : leases) {
        RevokeLease(s, id, std::min<Duration>(options_.call_timeout, std::chrono::seconds(std::max<int64_t>(ttl, 1))));
      }
    }
    std::shared_ptr<EtcdClient> c;
    {
      std::lock_guard<std::mutex> g(clientLock_);
      ctx_->Cancel();
      c = client_;
    }
    c->Close();
    tasks_.JoinAll();
  });
  return {};
}

// ---- reads ----------------------------------------------------------------

core::Error EtcdV3Storage::GetObject(const std::string& key, KVObject& obj) {
  auto s = Snap();
  etcdserverpb::RangeRequest req;
  req.set_key(Key({key}));
  etcdserverpb::RangeResponse resp;
  if (auto err = s.client->Range(s.ctx.get(), options_.call_timeout, req, &resp)) return Fail(s, err);
  if (resp.kvs_size() == 0) return core::Errorf("key %s not found", key).WithKind(core::ErrorKind::kNotFound);
  const auto& kv = resp.kvs(0);
  if (auto err = obj.SetValue(kv.value())) return err;
  if (Join(obj.Key(), "/") != key) return core::Errorf("invalid datastore value for key %s", key);
  obj.SetIndex(static_cast<uint64_t>(kv.mod_revision()));
  return {};
}

core::Result<bool> EtcdV3Storage::Exist(const std::string& key) {
  auto s = Snap();
  etcdserverpb::RangeRequest req;
  req.set_key(Key({key}));
  etcdserverpb::RangeResponse resp;
  if (auto err = s.client->Range(s.ctx.get(), options_.call_timeout, req, &resp)) {
    return core::Result<bool>(false, Fail(s, err));
  }
  return resp.kvs_size() > 0;
}

core::Result<std::vector<KVObjectPtr>> EtcdV3Storage::List(const std::string& prefix, const KVObject& tmpl) {
  auto* ctor = dynamic_cast<const KVConstructor*>(&tmpl);
  if (ctor == nullptr) {
    return core::Error::New("error listing objects, object does not implement KVConstructor interface");
  }
  auto s = Snap();
  std::string full = Key({prefix});
  etcdserverpb::RangeRequest req;
  req.set_key(full);
  req.set_range_end(PrefixEnd(full));
  // The response's entries and their keys and values are parsed into one
  // arena, freed at once when the listing is done.
  google::protobuf::ArenaOptions arena_options;
  arena_options.start_block_size = 16 * 1024;
  arena_options.max_block_size = 256 * 1024;
  google::protobuf::Arena arena(arena_options);
  auto& resp = *google::protobuf::Arena::CreateMessage<etcdserverpb::RangeResponse>(&arena);
  if (auto err = s.client->Range(s.ctx.get(), options_.call_timeout, req, &resp)) return Fail(s, err);
  const std::string root = "/" + Join(rootchain_, "/") + "/";
  const std::string below = prefix + "/";
  std::vector<KVObjectPtr> out;
  out.reserve(static_cast<std::size_t>(resp.kvs_size()));
  std::string rel;
  for (const auto& kv : resp.kvs()) {
    std::string_view key = kv.key();
    if (key.starts_with(root)) key.remove_prefix(root.size());
    if (!key.starts_with(below)) continue;
    rel.assign(key);
    if (!tmpl.MatchKey(rel)) continue;
    KVObjectPtr obj = ctor->New();
    if (auto err = obj->SetValue(kv.value())) return err;
    if (!JoinedStartsWith(obj->Key(), prefix)) return core::Errorf("invalid datastore value for key %s", prefix);
    obj->SetIndex(static_cast<uint64_t>(kv.mod_revision()));
    out.push_back(std::move(obj));
  }
  return out;
}

core::Result<std::vector<std::string>> EtcdV3Storage::RangeKeys(const std::string& full) {
  auto s = Snap();
  etcdserverpb::RangeRequest req;
  req.set_key(full);
  req.set_range_end(PrefixEnd(full));
  req.set_keys_only(true);
  etcdserverpb::RangeResponse resp;
  if (auto err = s.client->Range(s.ctx.get(), options_.call_timeout, req, &resp)) return Fail(s, err);
  std::vector<std::string> keys;
  keys.reserve(resp.kvs_size());
  for (const auto& kv : resp.kvs()) keys.push_back(kv.key());
  return keys;
}

core::Result<std::vector<std::string>> EtcdV3Storage::ListKeysOnly(const std::string& prefix) {
  std::string full = Key({prefix});
  auto keys = RangeKeys(full);
  if (!keys.ok()) return keys.err();
  std::string strip = full + "/";
  std::vector<std::string> out;
  for (const std::string& key : *keys) {
    std::string rem = key;
    if (HasPrefix(rem, strip)) rem = rem.substr(strip.size());
    if (rem.empty()) continue;
    std::string first = rem.substr(0, rem.find('/'));
    if (std::find(out.begin(), out.end(), first) == out.end()) out.push_back(first);
  }
  return out;
}

core::Result<std::vector<std::string>> EtcdV3Storage::ListKey(const std::string& prefix) {
  std::string full = Key({prefix});
  auto keys = RangeKeys(full);
  if (!keys.ok()) return keys.err();
  std::string strip = full + "/";
  std::vector<std::string> out;
  for (const std::string& k : *keys) out.push_back(HasPrefix(k, strip) ? k.substr(strip.size()) : k);
  return out;
}

// ---- writes ---------------------------------------------------------------

core::Error EtcdV3Storage::PutObject(KVObject* obj) {
  if (obj == nullptr) return core::Error::New("invalid KV Object : nil");
  std::string value = obj->Value();
  if (auto err = RefuseUnwritable(*obj, value)) return err;
  auto s = Snap();
  std::string full = Key(obj->Key());
  etcdserverpb::RangeRequest rreq;
  rreq.set_key(full);
  etcdserverpb::RangeResponse rresp;
  if (auto err = s.client->Range(s.ctx.get(), options_.call_timeout, rreq, &rresp)) return Fail(s, err);
  uint64_t index = obj->Index();

  etcdserverpb::TxnRequest txn;
  auto* cmp = txn.add_compare();
  cmp->set_key(full);
  cmp->set_result(etcdserverpb::Compare::EQUAL);
  if (rresp.kvs_size() == 0) {
    if (index != 0) return core::Errorf("the specified key [%s] not found", full);
    cmp->set_target(etcdserverpb::Compare::CREATE);
    cmp->set_create_revision(0);
  } else {
    auto mod = static_cast<uint64_t>(rresp.kvs(0).mod_revision());
    if (index != mod) return core::Error::New(Conflict(full));
    cmp->set_target(etcdserverpb::Compare::MOD);
    cmp->set_mod_revision(static_cast<int64_t>(index));
  }
  auto* put = txn.add_success()->mutable_request_put();
  put->set_key(full);
  put->set_value(value);
  etcdserverpb::TxnResponse tresp;
  if (auto err = s.client->Txn(s.ctx.get(), options_.call_timeout, txn, &tresp)) return Fail(s, err);
  if (!tresp.succeeded()) return core::Error::New(Conflict(full));
  obj->SetIndex(static_cast<uint64_t>(tresp.header().revision()));
  return {};
}

core::Error EtcdV3Storage::addObjectAtomic(KVObject* obj) {
  if (obj == nullptr) return core::Error::New("invalid KV Object : nil");
  if (obj->Index() != 0) return core::Errorf("invalid KV Object, %s", obj->GoString());
  std::string value = obj->Value();
  if (auto err = RefuseUnwritable(*obj, value)) return err;
  auto s = Snap();
  std::string full = Key(obj->Key());
  etcdserverpb::RangeRequest rreq;
  rreq.set_key(full);
  etcdserverpb::RangeResponse rresp;
  if (auto err = s.client->Range(s.ctx.get(), options_.call_timeout, rreq, &rresp)) return Fail(s, err);
  if (rresp.kvs_size() > 0) return core::Errorf("Failed to create value , key %s already exists", full);
  etcdserverpb::TxnRequest txn;
  auto* cmp = txn.add_compare();
  cmp->set_key(full);
  cmp->set_result(etcdserverpb::Compare::EQUAL);
  cmp->set_target(etcdserverpb::Compare::CREATE);
  cmp->set_create_revision(0);
  auto* put = txn.add_success()->mutable_request_put();
  put->set_key(full);
  put->set_value(value);
  etcdserverpb::TxnResponse tresp;
  if (auto err = s.client->Txn(s.ctx.get(), options_.call_timeout, txn, &tresp)) return Fail(s, err);
  if (!tresp.succeeded()) return core::Errorf("Failed to create value, key %s already exists", full);
  obj->SetIndex(static_cast<uint64_t>(tresp.header().revision()));
  return {};
}

core::Error EtcdV3Storage::PutObjectDirect(KVObject* obj) {
  if (obj == nullptr) return core::Error::New("invalid KV Object : nil");
  std::string value = obj->Value();
  if (auto err = RefuseUnwritable(*obj, value)) return err;
  auto s = Snap();
  etcdserverpb::PutRequest req;
  req.set_key(Key(obj->Key()));
  req.set_value(value);
  etcdserverpb::PutResponse resp;
  if (auto err = s.client->Put(s.ctx.get(), options_.call_timeout, req, &resp)) return Fail(s, err);
  return {};
}

core::Error EtcdV3Storage::PutObjectWithLease(KVObject* obj, int64_t ttl_seconds) {
  if (obj == nullptr) return core::Error::New("invalid KV Object : nil");
  std::string value = obj->Value();
  if (auto err = RefuseUnwritable(*obj, value)) return err;
  auto s = Snap();
  etcdserverpb::LeaseGrantRequest greq;
  greq.set_ttl(ttl_seconds);
  etcdserverpb::LeaseGrantResponse gresp;
  if (auto err = s.client->LeaseGrant(s.ctx.get(), options_.call_timeout, greq, &gresp)) {
    return Unreachable(err);
  }
  etcdserverpb::PutRequest preq;
  preq.set_key(Key(obj->Key()));
  preq.set_value(value);
  preq.set_lease(gresp.id());
  etcdserverpb::PutResponse presp;
  if (auto err = s.client->Put(s.ctx.get(), options_.call_timeout, preq, &presp)) {
    return Unreachable(err);
  }
  if (s.ctx->Cancelled()) return Unreachable(core::Error::New("context canceled"));
  int64_t id = gresp.id();
  {
    std::lock_guard<std::mutex> g(leases_mu_);
    leases_[id] = ttl_seconds;
  }
  tasks_.Spawn([this, s, id] { KeepAliveTask(s, id); });
  return {};
}

bool EtcdV3Storage::ForgetLease(int64_t lease_id) {
  std::lock_guard<std::mutex> g(leases_mu_);
  return leases_.erase(lease_id) > 0;
}

void EtcdV3Storage::RevokeLease(const Snapshot& s, int64_t lease_id, Duration timeout) {
  etcdserverpb::LeaseRevokeRequest req;
  req.set_id(lease_id);
  etcdserverpb::LeaseRevokeResponse resp;
  if (auto err = s.client->LeaseRevoke(s.ctx.get(), timeout, req, &resp)) {
    monitor::Warningf("[etcd]  revoke lease %d err:%v", lease_id, err);
  }
}

// Keeps the lease alive on the client and context of s until the context
// ends or etcd answers that the lease is gone, then revokes it through the
// client of that moment, unless Close revoked it already. A broken stream is
// opened again, however long etcd is away: while etcd holds the lease, the
// record is not ours to drop.
void EtcdV3Storage::KeepAliveTask(Snapshot s, int64_t lease_id) {
  bool lost = false;
  while (!lost && !s.ctx->Cancelled() && !s.client->Closed()) {
    auto conn = s.client->Pick(s.ctx.get(), std::chrono::system_clock::now() + options_.call_timeout);
    if (!conn.ok()) continue;  // nothing ready in time, or the end: the loop condition tells
    {
      grpc::ClientContext cc;
      Attachment on_client(s.client->streams(), &cc);
      Attachment on_ctx(s.ctx.get(), &cc);
      if (!on_client.ok() || !on_ctx.ok()) break;
      auto stream = (*conn)->lease->LeaseKeepAlive(&cc);
      etcdserverpb::LeaseKeepAliveRequest req;
      req.set_id(lease_id);
      etcdserverpb::LeaseKeepAliveResponse resp;
      while (stream->Write(req) && stream->Read(&resp)) {
        if (resp.ttl() <= 0) {
          lost = true;
          break;
        }
        auto next = std::max<Duration>(std::chrono::seconds(resp.ttl()) / 3, std::chrono::milliseconds(500));
        if (s.ctx->WaitFor(next)) break;
      }
      cc.TryCancel();
      stream->Finish();
    }
    if (lost) break;
    // a stream that fails at once is not reopened in a busy loop
    s.ctx->WaitFor(options_.keepalive_retry_wait);
  }
  if (!ForgetLease(lease_id)) return;
  RevokeLease(Snap(), lease_id, options_.call_timeout);
}

// ---- deletes --------------------------------------------------------------

core::Error EtcdV3Storage::DeleteObject(const KVObject& obj) {
  auto s = Snap();
  std::string full = Key(obj.Key());
  etcdserverpb::TxnRequest txn;
  auto* cmp = txn.add_compare();
  cmp->set_key(full);
  cmp->set_result(etcdserverpb::Compare::EQUAL);
  cmp->set_target(etcdserverpb::Compare::MOD);
  cmp->set_mod_revision(static_cast<int64_t>(obj.Index()));
  txn.add_success()->mutable_request_delete_range()->set_key(full);
  etcdserverpb::TxnResponse tresp;
  if (auto err = s.client->Txn(s.ctx.get(), options_.call_timeout, txn, &tresp)) return Fail(s, err);
  if (!tresp.succeeded()) return core::Errorf("delete object %v error", obj.Key());
  return {};
}

core::Error EtcdV3Storage::DeleteRange(const std::string& key, const std::string& range_end) {
  auto s = Snap();
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(key);
  if (!range_end.empty()) req.set_range_end(range_end);
  etcdserverpb::DeleteRangeResponse resp;
  if (auto err = s.client->DeleteRange(s.ctx.get(), options_.call_timeout, req, &resp)) return Fail(s, err);
  return {};
}

core::Error EtcdV3Storage::DeleteTree(const KVObject& obj) {
  auto elems = obj.KeyPrefix();
  if (Join(elems, "").empty()) return core::Error::New("refuse to delete the tree of an empty key");
  std::string prefix = Key(elems) + "/";
  return DeleteRange(prefix, PrefixEnd(prefix));
}

core::Error EtcdV3Storage::DeleteKey(const std::string& key) {
  if (key.empty()) return core::Error::New("refuse to delete an empty key");
  std::string full = Key({key});
  return DeleteRange(full, PrefixEnd(full));
}

core::Error EtcdV3Storage::DeleteKeyExact(const std::string& key) {
  if (key.empty()) return core::Error::New("refuse to delete an empty key");
  return DeleteRange(Key({key}), "");
}

// ---- cluster locks --------------------------------------------------------

core::Error EtcdV3Storage::KVLockNew(DataLock& lock) {
  auto pl = getPathLockWithCreate(lock.LockKey());
  pl->Lock();
  if (auto err = addObjectAtomic(&lock)) {
    pl->Unlock();
    return err;
  }
  return {};
}

core::Error EtcdV3Storage::KVLock(DataLock& lock) {
  std::string lock_key = lock.LockKey();
  auto pl = getPathLockWithCreate(lock_key);
  pl->Lock();
  for (int waits = 0;; ++waits) {
    // a record of the older form names no holder: none is left over from
    // an earlier read
    lock.HolderNode.clear();
    lock.HolderProcess.clear();
    if (auto err = GetObject(lock_key, lock)) {
      pl->Unlock();
      return err;
    }
    if (lock.LockStatus != 1) break;
    if (lock.HeldByEndedProcessOfThisNode()) {
      monitor::Warningf("lock %s held by the ended process %s of this node, taken over", lock_key,
                        lock.HolderProcess);
      break;
    }
    if (waits >= options_.lock_max_waits) {
      lock.Lock();
      monitor::Warningf("lock %s timeout, lock by force", lock_key);
      if (auto err = PutObject(&lock)) {
        monitor::Errorf("put data failed after lock timeout.err:%+v", err);
        pl->Unlock();
        return err;
      }
      return {};
    }
    options_.lock_wait(options_.lock_retry_wait);
  }
  lock.Lock();
  if (auto err = PutObject(&lock)) {
    monitor::Errorf("put data failed after get lock.err:%+v", err);
    pl->Unlock();
    return err;
  }
  return {};
}

core::Error EtcdV3Storage::KVUnlock(DataLock& lock) {
  std::string lock_key = lock.LockKey();
  auto pl = getPathLock(lock_key);
  auto release = [&] {
    if (pl && pl->IsLocked()) pl->Unlock();
  };
  auto exists = Exist(lock_key);
  if (!exists.ok()) {
    release();
    return exists.err();
  }
  if (*exists) {
    lock.Unlock();
    auto err = PutObject(&lock);
    release();
    return err;
  }
  release();
  return {};
}

core::Error EtcdV3Storage::KVRemoveLock(DataLock& lock) { return DeleteObject(lock); }

// ---- port probe -----------------------------------------------------------

int StoreConnectionState() {
  std::lock_guard<std::mutex> g(g_ports_mu);
  return g_conn_state;
}

std::string RememberedClientPorts() {
  std::lock_guard<std::mutex> g(g_ports_mu);
  return g_remembered_ports;
}

void ResetClientPortsForTest() {
  std::lock_guard<std::mutex> g(g_ports_mu);
  g_conn_state = 2;
  g_remembered_ports.clear();
  g_netstat = "/usr/bin/netstat";
}

void SetNetstatPathForTest(const std::string& path) {
  std::lock_guard<std::mutex> g(g_ports_mu);
  g_netstat = path;
}

std::string EtcdV3Storage::getClientPorts() {
  auto s = Snap();
  if (s.client->Endpoints().empty()) return "";
  std::string netstat;
  {
    std::lock_guard<std::mutex> g(g_ports_mu);
    netstat = g_netstat;
  }
  auto out = util::OutputOf(netstat, {"-annop"});
  std::lock_guard<std::mutex> g(g_ports_mu);
  if (!out.ok()) {
    if (g_conn_state != 0) {
      g_conn_state = 0;
      monitor::Errorf("etcd abnormal, exec get client ports failed.cmd:%s.err:%v", netstat + " -annop", out.err());
    }
    return "";
  }
  std::string pid = std::to_string(::getpid());
  const std::string& endpoint = s.client->Endpoints()[0];
  std::vector<std::string> ports;
  std::size_t start = 0;
  const std::string& text = *out;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.find(pid) == std::string::npos || line.find(endpoint) == std::string::npos ||
        line.find("quarn") == std::string::npos || line.find("ESTABLISHED") == std::string::npos) {
      continue;
    }
    auto f = Fields(line);
    if (f.size() < 4) continue;
    const std::string& local = f[3];
    auto c1 = local.find(':');
    if (c1 == std::string::npos) continue;
    auto c2 = local.find(':', c1 + 1);
    ports.push_back(local.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1));
  }
  if (ports.empty()) {
    if (g_conn_state != 1) {
      g_conn_state = 1;
      monitor::Warningf("etcd abnormal, get etcd client ports failed,ports len:0");
    }
    return "";
  }
  if (g_conn_state != 2) monitor::Infof("etcd recovered.");
  g_conn_state = 2;
  std::sort(ports.begin(), ports.end());
  return Join(ports, ",");
}

bool EtcdV3Storage::checkClientReconnect() {
  {
    std::lock_guard<std::mutex> g(g_ports_mu);
    if (g_remembered_ports.empty()) {
      // remember the first result
    }
  }
  std::string remembered = RememberedClientPorts();
  if (remembered.empty()) {
    std::string now = getClientPorts();
    std::lock_guard<std::mutex> g(g_ports_mu);
    g_remembered_ports = now;
    return false;
  }
  std::string now = getClientPorts();
  if (now.empty() || now == remembered) return false;
  monitor::Infof("etcd client ports changed,old:%s, new:%s", remembered, now);
  std::lock_guard<std::mutex> g(g_ports_mu);
  g_remembered_ports = now;
  return true;
}

// ---- watch ----------------------------------------------------------------

core::Result<WatchChan> EtcdV3Storage::Watch(const KVObject& obj, StopSignal stop) {
  auto* ctor = dynamic_cast<const KVConstructor*>(&obj);
  if (ctor == nullptr) {
    return core::Errorf("watching object type %s: object does not implement KVConstructor interface",
                        obj.TypeName());
  }
  KVObjectPtr proto = ctor->New();
  auto s = Snap();
  std::string full = Key(obj.Key());
  etcdserverpb::RangeRequest req;
  req.set_key(full);
  etcdserverpb::RangeResponse resp;
  if (auto err = s.client->Range(s.ctx.get(), options_.call_timeout, req, &resp)) {
    return core::Errorf("[etcd]  client.Get error: %v", err).WithKind(core::ErrorKind::kUnavailable);
  }
  auto watch_ctx = std::make_shared<CancelScope>();
  auto cc = std::make_shared<grpc::ClientContext>();
  if (!watch_ctx->Attach(cc.get()) || !s.client->streams()->Attach(cc.get())) {
    watch_ctx->Cancel();
    return core::Error::New("[etcd]  create watch channel error", core::ErrorKind::kUnavailable);
  }
  auto detach = [&] {
    watch_ctx->Detach(cc.get());
    s.client->streams()->Detach(cc.get());
  };
  auto conn = s.client->Pick(s.ctx.get(), std::chrono::system_clock::now() + options_.call_timeout);
  if (!conn.ok()) {
    watch_ctx->Cancel();
    detach();
    return core::Error::New("[etcd]  create watch channel error", core::ErrorKind::kUnavailable);
  }
  std::shared_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>> stream(
      (*conn)->watch->Watch(cc.get()));
  etcdserverpb::WatchRequest wreq;
  wreq.mutable_create_request()->set_key(full);
  if (!stream || !stream->Write(wreq)) {
    watch_ctx->Cancel();
    cc->TryCancel();
    if (stream) stream->Finish();
    detach();
    return core::Error::New("[etcd]  create watch channel error", core::ErrorKind::kUnavailable);
  }
  monitor::Debugf("begin watch %s, current revision:%d", full, resp.header().revision() + 1);
  auto out = std::make_shared<Chan<KVObjectPtr>>();
  if (RememberedClientPorts().empty()) {
    std::string ports = getClientPorts();
    std::lock_guard<std::mutex> g(g_ports_mu);
    if (g_remembered_ports.empty()) g_remembered_ports = ports;
  }
  auto client = s.client;
  tasks_.Spawn([this, full, proto, cc, stream, watch_ctx, client, out, stop] {
    WatchTask(full, proto, cc, stream, watch_ctx, client, out, stop);
  });
  return out;
}

void EtcdV3Storage::WatchTask(
    std::string full_key, KVObjectPtr proto, std::shared_ptr<grpc::ClientContext> cc,
    std::shared_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>> stream,
    std::shared_ptr<CancelScope> watch_ctx, std::shared_ptr<EtcdClient> client, WatchChan out, StopSignal stop) {
  auto* ctor = dynamic_cast<const KVConstructor*>(proto.get());
  std::mutex mu;
  std::condition_variable cv;
  std::deque<etcdserverpb::WatchResponse> queue;
  bool stream_done = false;

  std::thread reader([&] {
    etcdserverpb::WatchResponse r;
    while (stream->Read(&r)) {
      std::lock_guard<std::mutex> g(mu);
      queue.push_back(std::move(r));
      r.Clear();
      cv.notify_all();
    }
    std::lock_guard<std::mutex> g(mu);
    stream_done = true;
    cv.notify_all();
  });
  auto wake = [&] {
    std::lock_guard<std::mutex> g(mu);
    cv.notify_all();
  };
  Subscription on_stop(stop, wake);
  Subscription on_close(closing_, wake);
  auto stopped = [&] { return stop && stop->Fired(); };

  for (bool running = true; running;) {
    auto deadline = std::chrono::steady_clock::now() + options_.watch_probe_interval;
    std::unique_lock<std::mutex> g(mu);
    cv.wait_until(g, deadline, [&] { return stopped() || !queue.empty() || stream_done; });
    if (stopped()) break;  // output left open
    if (!queue.empty()) {
      etcdserverpb::WatchResponse r = std::move(queue.front());
      queue.pop_front();
      g.unlock();
      if (r.compact_revision() != 0) {
        monitor::Warningf("[etcd]  watch chan error: %v",
                          core::Error::New("etcdserver: mvcc: required revision has been compacted"));
        out->Close();
        break;
      }
      if (r.canceled()) {
        if (!r.cancel_reason().empty()) {
          monitor::Warningf("[etcd]  watch chan error: %v", core::Error::New(r.cancel_reason()));
        } else {
          monitor::Warningf("[etcd]  kvwCh canceled, watch channel begin to close.");
        }
        out->Close();
        break;
      }
      if (r.created() && r.events_size() == 0) continue;  // the creation notice
      monitor::Debugf("receive watch event, CompactRevision:%d, revision: %d, RaftTerm:%d, EventsCount:%d",
                      r.compact_revision(), r.header().revision(), r.header().raft_term(), r.events_size());
      for (const auto& ev : r.events()) {
        if (ev.type() == mvccpb::Event::DELETE) {
          monitor::Warningf("watch key %s has been deleted", ev.kv().key());
          out->Close();
          running = false;
          break;
        }
        KVObjectPtr rec = ctor->New();
        if (auto err = rec->SetValue(ev.kv().value())) {
          monitor::Errorf("Could not set watch value = %s for key %s", ev.kv().value(), ev.kv().key());
          continue;
        }
        if (!out->Send(rec, {stop, closing_})) {
          if (!stopped()) out->Close();
          running = false;
          break;
        }
      }
      continue;
    }
    if (stream_done) {
      g.unlock();
      out->Close();
      monitor::Warningf("[etcd]  kvwCh watch channel begin to close.");
      break;
    }
    g.unlock();
    // the timer
    if (checkClientReconnect()) {
      monitor::Warningf("etcd maybe reconnected, close watch");
      out->Close();
      break;
    }
  }
  watch_ctx->Cancel();
  cc->TryCancel();
  reader.join();
  stream->Finish();
  watch_ctx->Detach(cc.get());
  client->streams()->Detach(cc.get());
  (void)full_key;
}

}  // namespace datastore
