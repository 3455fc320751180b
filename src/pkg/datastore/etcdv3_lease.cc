// Records bound to a lease: the lease is granted with the write, kept alive
// by a task of the store, and revoked when the keep-alive ends or the store
// closes.
#include <algorithm>

#include "pkg/datastore/etcdv3.h"
#include "pkg/datastore/store_errors.h"
#include "pkg/monitor/log.h"

namespace datastore {

core::Error EtcdV3Storage::PutObjectWithLease(KVObject* obj, int64_t ttl_seconds) {
  if (obj == nullptr) return NilObject();
  std::string value = obj->Value();
  if (auto err = RefuseUnwritable(*obj, value)) return err;
  auto snap = SnapForCall();
  if (!snap.ok()) return snap.err();
  const Snapshot& s = *snap;
  etcdserverpb::LeaseGrantRequest greq;
  greq.set_ttl(ttl_seconds);
  etcdserverpb::LeaseGrantResponse gresp;
  if (auto err = s.client->LeaseGrant(s.scope(), options_.call_timeout, greq, &gresp)) {
    return Unreachable(s.gate->Cancelled() ? DownCause() : err);
  }
  etcdserverpb::PutRequest preq;
  preq.set_key(Key(obj->Key()));
  preq.set_value(value);
  preq.set_lease(gresp.id());
  etcdserverpb::PutResponse presp;
  if (auto err = s.client->Put(s.scope(), options_.call_timeout, preq, &presp)) {
    return Unreachable(s.gate->Cancelled() ? DownCause() : err);
  }
  if (s.ctx->Cancelled()) return Unreachable(core::Error::New("context canceled"));
  int64_t id = gresp.id();
  {
    std::lock_guard<std::mutex> g(leases_mu_);
    leases_[id] = ttl_seconds;
  }
  // the keep-alive does not go through the gate: it outlives outages
  tasks_.Spawn([this, keep = Snapshot{s.client, s.ctx, nullptr}, id] { KeepAliveTask(keep, id); });
  return {};
}

bool EtcdV3Storage::ForgetLease(int64_t lease_id) {
  std::lock_guard<std::mutex> g(leases_mu_);
  return leases_.erase(lease_id) > 0;
}

void EtcdV3Storage::RevokeLease(int64_t lease_id, Duration timeout) {
  // while etcd is down the revoke is not sent: the lease runs out there
  auto snap = SnapForCall();
  core::Error err = snap.ok() ? core::Error() : DownCause();
  if (snap.ok()) {
    const Snapshot& s = *snap;
    etcdserverpb::LeaseRevokeRequest req;
    req.set_id(lease_id);
    etcdserverpb::LeaseRevokeResponse resp;
    err = s.client->LeaseRevoke(s.scope(), timeout, req, &resp);
    if (err && s.gate->Cancelled()) err = DownCause();
  }
  if (err) monitor::Warningf("[etcd]  revoke lease %d err:%v", lease_id, err);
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
  RevokeLease(lease_id, options_.call_timeout);
}

}  // namespace datastore
