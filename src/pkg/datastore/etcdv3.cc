// The store's key/value calls over the current client, and the swap of that
// client for a new one.
#include "pkg/datastore/etcdv3.h"

#include <algorithm>

#include "core/fmt.h"
#include "core/strings.h"
#include "pkg/datastore/store_errors.h"
#include "pkg/monitor/log.h"

namespace datastore {

namespace {

// compare clamps the count to the length of s, so a string shorter than p just compares unequal
// and nothing throws.
bool HasPrefix(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Whether the elements joined by "/" begin with prefix, without joining them.
bool JoinedStartsWith(const std::vector<std::string>& elems, std::string_view prefix) {
  // Each round takes off the part of prefix that the element has matched. For {"a", "bc"} and
  // "a/b", "a" goes first, then "/", then "b" matches the start of "bc", and the emptied prefix
  // ends the loop.
  for (std::size_t i = 0; i < elems.size() && !prefix.empty(); ++i) {
    if (i > 0) {
      // An element boundary has to meet a slash in prefix, so {"ab", "c"} does not begin with
      // "abc".
      if (prefix[0] != '/') return false;
      prefix.remove_prefix(1);
    }
    std::string_view e = elems[i];
    std::size_t n = std::min(e.size(), prefix.size());
    if (e.substr(0, n) != prefix.substr(0, n)) return false;
    prefix.remove_prefix(n);
  }
  // Text left over means the elements ran out first, as with {"a"} against "a/". An empty prefix
  // matches any elements, even none.
  return prefix.empty();
}

// The end of the range of keys that begin with prefix.
std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  // The last byte that can still be raised is raised by one and whatever follows it is cut off:
  // "ab" gives "ac", and "a" followed by 0xff gives "b".
  for (int i = static_cast<int>(end.size()) - 1; i >= 0; --i) {
    // The cast matters where char is signed: 0xff would read as -1, pass the test below and wrap
    // to zero.
    auto c = static_cast<unsigned char>(end[static_cast<std::size_t>(i)]);
    if (c < 0xff) {
      end[static_cast<std::size_t>(i)] = static_cast<char>(c + 1);
      end.resize(static_cast<std::size_t>(i) + 1);
      return end;
    }
  }
  // Reached when prefix is empty or holds only 0xff bytes. etcd reads a range end of one zero byte
  // as no upper bound, so the range runs from the start key to the last key.
  return std::string(1, '\0');  // every key
}

// A revision-checked write that found the record changed since the copy was
// read.
core::Error Conflict(const std::string& full) {
  return core::Error::New(core::Sprintf("conflict to update %s, object has already been changed", full),
                          core::ErrorKind::kConflict);
}

}  // namespace

core::Result<DatastorePtr> NewDatastore(const configs::DatastoreConfig* config, const std::string& name,
                                        int lock_timeout) {
  return NewDatastoreWithOptions(config, name, lock_timeout, StoreOptions{});
}

core::Result<DatastorePtr> NewDatastoreWithOptions(const configs::DatastoreConfig* config, const std::string& name,
                                                   int lock_timeout, const StoreOptions& options) {
  // The null test has to come first, since the other tests read through config.
  if (config == nullptr || name.empty() || config->Type.empty() || config->Endpoints.empty()) {
    return core::Error::New("data store has empty config", core::ErrorKind::kInvalid);
  }
  // Values below 120 are raised to it: 30 becomes 120, while 300 stays. This runs before the type
  // and version are checked, so it takes effect even when the creation then fails.
  SetDefaultLockTime(std::max(lock_timeout, 120));
  if (config->Type != "etcd" || (config->Version != "v3" && config->Version != "V3")) {
    return core::Error::New("creates a new instance of data store failed", core::ErrorKind::kInvalid);
  }
  ClientSettings s;
  s.tls_enable = config->TLSEnable;
  s.cert_file = config->CertFile;
  s.ca_file = config->CAFile;
  s.key_file = config->KeyFile;
  s.server_name = config->ServerName;
  s.endpoints = config->Endpoints;
  // Blocks until an endpoint is connected or dial_timeout has passed, so a store is handed out
  // only after a successful dial. The settings go along to the store, which dials with them again
  // when it replaces its client.
  auto client = CreateEtcdClient(s, options.dial_timeout);
  if (!client.ok()) return client.err();
  return DatastorePtr(std::make_shared<EtcdV3Storage>(*client, s, name, options));
}

// The argument client is moved from here, so the identity is read through client_, which therefore
// has to be declared before cmpAddr_.
EtcdV3Storage::EtcdV3Storage(std::shared_ptr<EtcdClient> client, ClientSettings settings, std::string name,
                             StoreOptions options)
    : client_(std::move(client)),
      ctx_(std::make_shared<CancelScope>()),
      rootchain_{"quarn", "1.0", std::move(name)},
      cmpAddr_(client_->Identity()),
      settings_(std::move(settings)),
      options_(options) {
  // Started in the body, once the members above are set, because the loop runs on this object at
  // once. Close joins it before the object goes.
  tasks_.Spawn([this] { HealthLoop(); });
}

EtcdV3Storage::~EtcdV3Storage() { Close(); }

std::string EtcdV3Storage::Identity() const {
  return core::Sprintf("0x%x", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
}

std::string EtcdV3Storage::Key(const std::vector<std::string>& elems) const { return FullKey(rootchain_[2], elems); }

// Client and context are copied under one lock so that they belong together. The shared pointers
// keep both alive for a call that is still running when the client is swapped.
EtcdV3Storage::Snapshot EtcdV3Storage::Snap() {
  std::lock_guard<std::mutex> g(clientLock_);
  return Snapshot{client_, ctx_};
}

std::string EtcdV3Storage::CurrentClientIdentity() {
  std::lock_guard<std::mutex> g(clientLock_);
  return cmpAddr_;
}

// Entry point of the calls below. While the store is marked down they are refused at once with the
// health check's cause, without waiting for a time-out.
core::Result<EtcdV3Storage::Snapshot> EtcdV3Storage::SnapForCall() {
  std::shared_ptr<CancelScope> gate;
  {
    std::lock_guard<std::mutex> g(health_mu_);
    if (!health_.up) return Unreachable(health_.cause);
    // Taken under the same lock as the test of health_.up, so the gate is the one that goes with
    // the state just seen. The lock is released before Snap takes clientLock_, so the two are not
    // nested here.
    gate = gate_;
  }
  Snapshot s = Snap();
  s.gate = std::move(gate);
  return s;
}

// Turns a failed call into the store's error. A closed gate means the health check ended the call,
// so its cause is reported and the client is kept; otherwise the client may be replaced. The
// failed call is not retried either way.
core::Error EtcdV3Storage::Fail(const Snapshot& s, const core::Error& err) {
  if (s.gate && s.gate->Cancelled()) return Unreachable(DownCause());
  tryReCreateClient(s.client, err);
  return Unreachable(err);
}

// Returns no error when the value may be written. An empty value is refused, as is one that
// CheckRecordSize rejects, whose kind is carried over to the rewritten error.
core::Error EtcdV3Storage::RefuseUnwritable(const KVObject& obj, const std::string& value) const {
  if (!value.empty()) {
    // Refused here rather than by etcd, and read as the store's failures do.
    core::Error err = CheckRecordSize(Key(obj.Key()), value.size());
    return err ? core::Errorf("[etcd]  %v", err).WithKind(err.kind()) : err;
  }
  return core::Errorf("invalid KV Object : empty value for key %s", Key(obj.Key())).WithKind(core::ErrorKind::kInvalid);
}

// ---- client re-creation ---------------------------------------------------

void EtcdV3Storage::SwapClientLocked(std::shared_ptr<EtcdClient> nc, bool health) {
  // The caller holds clientLock_. This reference keeps the old client alive until it has been
  // closed and logged below.
  auto old_client = client_;
  client_ = std::move(nc);
  // Has to change together with client_, since tryReCreateClient compares against it to tell
  // whether a failing client is still the current one.
  cmpAddr_ = client_->Identity();
  auto nctx = std::make_shared<CancelScope>();
  // Ends the calls that took their snapshot before the swap; later snapshots get the new context.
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
  // 13 is gRPC's INTERNAL status. Other failures, such as a missed deadline or an unavailable
  // endpoint, leave the client in place.
  if (!err.contains("code = 13")) return;
  std::lock_guard<std::mutex> g(clientLock_);
  // Close fires closing_ before it takes clientLock_. Either the flag is seen here and no client
  // is made, or Close waits for the lock and then closes the client swapped in below.
  if (closing_->Fired()) return;
  // Of several calls failing on one client only the first replaces it. If two fail on 0xa and the
  // first swaps in 0xb, the second finds 0xa different from 0xb and leaves. The caller's reference
  // to the failing client keeps its address from being reused meanwhile.
  if (!failing || failing->Identity() != cmpAddr_) return;
  // Dials with clientLock_ held, so Snap, and with it new calls, can wait here for up to
  // dial_timeout. On failure the old client stays in use.
  auto nc = CreateEtcdClient(settings_, options_.dial_timeout);
  if (!nc.ok()) {
    monitor::Errorf("recreate etcd client failed, err:%v", nc.err());
    return;
  }
  SwapClientLocked(*nc, false);
}

core::Error EtcdV3Storage::Close() {
  // Later calls, the destructor's included, do nothing, and a concurrent one waits until the first
  // has finished.
  std::call_once(close_once_, [this] {
    closing_->Fire();
    // The records bound to the store's leases go with the store: the leases
    // are revoked while the client still serves, rather than left to run
    // out (a revoke that takes longer than a lease's time to live is of no
    // use, so none waits longer).
    std::map<int64_t, int64_t> leases;
    {
      std::lock_guard<std::mutex> g(leases_mu_);
      // Moves the records out so that the revokes below, which go over the network, run without
      // leases_mu_ held.
      leases.swap(leases_);
    }
    for (const auto& [id, ttl] : leases) {
      // With a call time-out of 5 s, a lease of 3 s gets 3 s and one of 60 s gets 5 s; a time to
      // live of zero or less counts as 1 s. A failed revoke does not stop the closing.
      RevokeLease(id, std::min<Duration>(options_.call_timeout, std::chrono::seconds(std::max<int64_t>(ttl, 1))));
    }
    std::shared_ptr<EtcdClient> c;
    {
      std::lock_guard<std::mutex> g(clientLock_);
      // Cancelled under the lock so that it is the context of the very client picked up on the
      // next line, not one a swap is replacing.
      ctx_->Cancel();
      c = client_;
    }
    c->Close();
    // Joined last: cancelling the context and closing the client first ends calls that a task
    // might still be waiting on.
    tasks_.JoinAll();
  });
  return {};
}

// ---- reads ----------------------------------------------------------------

core::Error EtcdV3Storage::GetObject(const std::string& key, KVObject& obj) {
  auto snap = SnapForCall();
  if (!snap.ok()) return snap.err();
  const Snapshot& s = *snap;
  etcdserverpb::RangeRequest req;
  req.set_key(Key({key}));
  etcdserverpb::RangeResponse resp;
  if (auto err = s.client->Range(s.scope(), options_.call_timeout, req, &resp)) return Fail(s, err);
  if (resp.kvs_size() == 0) return core::Errorf("key %s not found", key).WithKind(core::ErrorKind::kNotFound);
  const auto& kv = resp.kvs(0);
  if (auto err = obj.SetValue(kv.value())) return InvalidUnlessKinded(err);
  // The record names its own key, which has to agree with the one asked for. obj has been filled
  // by then, so after this error its contents are not to be used.
  if (core::Join(obj.Key(), "/") != key) {
    return core::Errorf("invalid datastore value for key %s", key).WithKind(core::ErrorKind::kInvalid);
  }
  // The modification revision becomes the object's index, which PutObject and DeleteObject later
  // compare to detect a change made in between.
  obj.SetIndex(static_cast<uint64_t>(kv.mod_revision()));
  return {};
}

core::Result<bool> EtcdV3Storage::Exist(const std::string& key) {
  auto snap = SnapForCall();
  if (!snap.ok()) return core::Result<bool>(false, snap.err());
  const Snapshot& s = *snap;
  etcdserverpb::RangeRequest req;
  req.set_key(Key({key}));
  etcdserverpb::RangeResponse resp;
  if (auto err = s.client->Range(s.scope(), options_.call_timeout, req, &resp)) {
    return core::Result<bool>(false, Fail(s, err));
  }
  return resp.kvs_size() > 0;
}

core::Result<std::vector<KVObjectPtr>> EtcdV3Storage::List(const std::string& prefix, const KVObject& tmpl) {
  // Checked before any call is sent: the template supplies both the key filter and, through this
  // interface, the new objects.
  auto* ctor = dynamic_cast<const KVConstructor*>(&tmpl);
  if (ctor == nullptr) {
    return core::Error::New("error listing objects, object does not implement KVConstructor interface",
                            core::ErrorKind::kInvalid);
  }
  auto snap = SnapForCall();
  if (!snap.ok()) return snap.err();
  const Snapshot& s = *snap;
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
  // The arena owns the response, so it is not deleted by hand, and nothing may refer to it after
  // this method returns.
  auto& resp = *google::protobuf::Arena::CreateMessage<etcdserverpb::RangeResponse>(&arena);
  if (auto err = s.client->Range(s.scope(), options_.call_timeout, req, &resp)) return Fail(s, err);
  const std::string root = "/" + core::Join(rootchain_, "/") + "/";
  const std::string below = prefix + "/";
  std::vector<KVObjectPtr> out;
  out.reserve(static_cast<std::size_t>(resp.kvs_size()));
  std::string rel;
  for (const auto& kv : resp.kvs()) {
    std::string_view key = kv.key();
    if (key.starts_with(root)) key.remove_prefix(root.size());
    // The range covers every key that starts with the text of full. For prefix "a" this keeps
    // "a/x" and drops "ab/x" as well as "a" itself.
    if (!key.starts_with(below)) continue;
    rel.assign(key);
    if (!tmpl.MatchKey(rel)) continue;
    KVObjectPtr obj = ctor->New();
    // One record that cannot be read fails the whole listing; no partial result is returned.
    if (auto err = obj->SetValue(kv.value())) return InvalidUnlessKinded(err);
    if (!JoinedStartsWith(obj->Key(), prefix)) {
      return core::Errorf("invalid datastore value for key %s", prefix).WithKind(core::ErrorKind::kInvalid);
    }
    obj->SetIndex(static_cast<uint64_t>(kv.mod_revision()));
    out.push_back(std::move(obj));
  }
  return out;
}

// Expects a full key and returns full keys; ListKeysOnly and ListKey strip them. The range goes by
// text, so siblings that merely begin with full are included.
core::Result<std::vector<std::string>> EtcdV3Storage::RangeKeys(const std::string& full) {
  auto snap = SnapForCall();
  if (!snap.ok()) return snap.err();
  const Snapshot& s = *snap;
  etcdserverpb::RangeRequest req;
  req.set_key(full);
  req.set_range_end(PrefixEnd(full));
  req.set_keys_only(true);
  etcdserverpb::RangeResponse resp;
  if (auto err = s.client->Range(s.scope(), options_.call_timeout, req, &resp)) return Fail(s, err);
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
    // Keeps the first path element below prefix, once each and in the order of first sight: "x/1",
    // "x/2" and "y" give "x" and "y".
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
  // Unlike ListKeysOnly this keeps the whole path below prefix. A key that is not below it, such
  // as full itself, comes back unstripped.
  for (const std::string& k : *keys) out.push_back(HasPrefix(k, strip) ? k.substr(strip.size()) : k);
  return out;
}

// ---- writes ---------------------------------------------------------------

core::Error EtcdV3Storage::PutObject(KVObject* obj) {
  if (obj == nullptr) return NilObject();
  std::string value = obj->Value();
  if (auto err = RefuseUnwritable(*obj, value)) return err;
  auto snap = SnapForCall();
  if (!snap.ok()) return snap.err();
  const Snapshot& s = *snap;
  std::string full = Key(obj->Key());
  etcdserverpb::RangeRequest rreq;
  rreq.set_key(full);
  etcdserverpb::RangeResponse rresp;
  // This read picks the condition of the transaction and tells a missing record from a changed
  // one; the transaction then checks the condition again at the moment of writing.
  if (auto err = s.client->Range(s.scope(), options_.call_timeout, rreq, &rresp)) return Fail(s, err);
  uint64_t index = obj->Index();

  etcdserverpb::TxnRequest txn;
  auto* cmp = txn.add_compare();
  cmp->set_key(full);
  cmp->set_result(etcdserverpb::Compare::EQUAL);
  if (rresp.kvs_size() == 0) {
    // A non-zero index means the copy was read from a record that has since gone, so it is not
    // created anew.
    if (index != 0) {
      return core::Errorf("the specified key [%s] not found", full).WithKind(core::ErrorKind::kNotFound);
    }
    cmp->set_target(etcdserverpb::Compare::CREATE);
    // A create revision of 0 stands for a key that does not exist, so the write fails if another
    // writer creates it after the read above.
    cmp->set_create_revision(0);
  } else {
    auto mod = static_cast<uint64_t>(rresp.kvs(0).mod_revision());
    // A new object with index 0 ends here too when the key exists, since revisions of stored keys
    // start above 0.
    if (index != mod) return Conflict(full);
    cmp->set_target(etcdserverpb::Compare::MOD);
    cmp->set_mod_revision(static_cast<int64_t>(index));
  }
  auto* put = txn.add_success()->mutable_request_put();
  put->set_key(full);
  put->set_value(value);
  etcdserverpb::TxnResponse tresp;
  if (auto err = s.client->Txn(s.scope(), options_.call_timeout, txn, &tresp)) return Fail(s, err);
  if (!tresp.succeeded()) return Conflict(full);
  // The revision of the transaction is the new modification revision of the key, so the same
  // object can be put again without being read first.
  obj->SetIndex(static_cast<uint64_t>(tresp.header().revision()));
  return {};
}

core::Error EtcdV3Storage::addObjectAtomic(KVObject* obj) {
  if (obj == nullptr) return NilObject();
  // A non-zero index marks an object that came from the store or was already written to it, which
  // cannot be added as new.
  if (obj->Index() != 0) {
    return core::Errorf("invalid KV Object, %s", obj->GoString()).WithKind(core::ErrorKind::kInvalid);
  }
  std::string value = obj->Value();
  if (auto err = RefuseUnwritable(*obj, value)) return err;
  auto snap = SnapForCall();
  if (!snap.ok()) return snap.err();
  const Snapshot& s = *snap;
  std::string full = Key(obj->Key());
  etcdserverpb::RangeRequest rreq;
  rreq.set_key(full);
  etcdserverpb::RangeResponse rresp;
  if (auto err = s.client->Range(s.scope(), options_.call_timeout, rreq, &rresp)) return Fail(s, err);
  // Answers the common case without a transaction. Two adders may both pass this test; the compare
  // below then lets only one of them write.
  if (rresp.kvs_size() > 0) {
    return core::Errorf("Failed to create value , key %s already exists", full).WithKind(core::ErrorKind::kExists);
  }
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
  if (auto err = s.client->Txn(s.scope(), options_.call_timeout, txn, &tresp)) return Fail(s, err);
  if (!tresp.succeeded()) {
    return core::Errorf("Failed to create value, key %s already exists", full).WithKind(core::ErrorKind::kExists);
  }
  obj->SetIndex(static_cast<uint64_t>(tresp.header().revision()));
  return {};
}

// Writes without comparing revisions, so the last writer wins. The object's index is not updated,
// and a later PutObject of the same copy reports a conflict until it is read again.
core::Error EtcdV3Storage::PutObjectDirect(KVObject* obj) {
  if (obj == nullptr) return NilObject();
  std::string value = obj->Value();
  if (auto err = RefuseUnwritable(*obj, value)) return err;
  auto snap = SnapForCall();
  if (!snap.ok()) return snap.err();
  const Snapshot& s = *snap;
  etcdserverpb::PutRequest req;
  req.set_key(Key(obj->Key()));
  req.set_value(value);
  etcdserverpb::PutResponse resp;
  if (auto err = s.client->Put(s.scope(), options_.call_timeout, req, &resp)) return Fail(s, err);
  return {};
}

// ---- deletes --------------------------------------------------------------

core::Error EtcdV3Storage::DeleteObject(const KVObject& obj) {
  auto snap = SnapForCall();
  if (!snap.ok()) return snap.err();
  const Snapshot& s = *snap;
  std::string full = Key(obj.Key());
  etcdserverpb::TxnRequest txn;
  auto* cmp = txn.add_compare();
  cmp->set_key(full);
  cmp->set_result(etcdserverpb::Compare::EQUAL);
  cmp->set_target(etcdserverpb::Compare::MOD);
  // Deletes only the revision the caller has seen: with index 7 and a record now at 9 nothing is
  // deleted and a conflict is returned. No read is needed beforehand.
  cmp->set_mod_revision(static_cast<int64_t>(obj.Index()));
  txn.add_success()->mutable_request_delete_range()->set_key(full);
  etcdserverpb::TxnResponse tresp;
  if (auto err = s.client->Txn(s.scope(), options_.call_timeout, txn, &tresp)) return Fail(s, err);
  // the record changed (or went) since the copy was read
  if (!tresp.succeeded()) {
    return core::Errorf("delete object %v error", obj.Key()).WithKind(core::ErrorKind::kConflict);
  }
  return {};
}

// Takes full keys, unlike the deletes below that call it. With an empty range_end only key itself
// is deleted. Finding nothing to delete is not an error.
core::Error EtcdV3Storage::DeleteRange(const std::string& key, const std::string& range_end) {
  auto snap = SnapForCall();
  if (!snap.ok()) return snap.err();
  const Snapshot& s = *snap;
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(key);
  if (!range_end.empty()) req.set_range_end(range_end);
  etcdserverpb::DeleteRangeResponse resp;
  if (auto err = s.client->DeleteRange(s.scope(), options_.call_timeout, req, &resp)) return Fail(s, err);
  return {};
}

core::Error EtcdV3Storage::DeleteTree(const KVObject& obj) {
  auto elems = obj.KeyPrefix();
  // Joined without a separator, so a list of empty elements is refused as well; such a prefix
  // would otherwise not be limited to one object's tree.
  if (core::Join(elems, "").empty())
    return core::Error::New("refuse to delete the tree of an empty key", core::ErrorKind::kInvalid);
  // The trailing slash keeps siblings out: for a prefix ending in "a/" the range ends at "a0", as
  // "0" follows "/" in ASCII, so "ab" stays. A record stored at the prefix itself stays too.
  std::string prefix = Key(elems) + "/";
  return DeleteRange(prefix, PrefixEnd(prefix));
}

core::Error EtcdV3Storage::DeleteKey(const std::string& key) {
  if (key.empty()) return core::Error::New("refuse to delete an empty key", core::ErrorKind::kInvalid);
  std::string full = Key({key});
  // No slash is added here, so the delete goes by text: "a" removes "a", "a/x" and also "ab".
  // DeleteKeyExact removes just the one key.
  return DeleteRange(full, PrefixEnd(full));
}

core::Error EtcdV3Storage::DeleteKeyExact(const std::string& key) {
  if (key.empty()) return core::Error::New("refuse to delete an empty key", core::ErrorKind::kInvalid);
  return DeleteRange(Key({key}), "");
}

}  // namespace datastore
