// The store's health loop: a probe at every interval, and a new client when
// the probe fails on a client that has a connection. Between two cycles the loop looks at the client's
// connections and runs the next cycle at once when they tell of a change (no
// connection ready while the store counts as up, one ready again while it
// counts as down), so that an outage is found within a few seconds and the
// calls do not wait for their deadline one after the other meanwhile.
#include "core/strings.h"
#include "pkg/datastore/etcdv3.h"
#include "pkg/datastore/store_errors.h"
#include "pkg/monitor/log.h"

namespace datastore {

core::Error EtcdV3Storage::ProbeOn(EtcdClient& client, CancelScope* ctx) {
  etcdserverpb::RangeRequest req;
  req.set_key(core::Join(rootchain_, "/"));
  etcdserverpb::RangeResponse resp;
  return client.ProbeRange(ctx, options_.ping_timeout, options_.probe_ready_wait, req, &resp);
}

core::Error EtcdV3Storage::Probe() {
  auto s = Snap();
  return ProbeOn(*s.client, s.ctx.get());
}

bool EtcdV3Storage::Ping() { return !Probe(); }

StoreHealth EtcdV3Storage::Health() {
  std::lock_guard<std::mutex> g(health_mu_);
  return health_;
}

core::Error EtcdV3Storage::DownCause() {
  std::lock_guard<std::mutex> g(health_mu_);
  return last_cause_;
}

void EtcdV3Storage::SetHealth(bool up, const core::Error& cause) {
  std::shared_ptr<CancelScope> closed;
  {
    std::lock_guard<std::mutex> g(health_mu_);
    if (!up) last_cause_ = cause;
    if (up == health_.up) {
      if (!up) health_.cause = cause;  // the latest cause
      return;
    }
    health_.up = up;
    if (up) {
      health_.cause = core::Error();
      ++health_.recoveries;
      gate_ = std::make_shared<CancelScope>();
    } else {
      health_.cause = cause;
      closed = gate_;
    }
  }
  if (closed) {
    monitor::Warningf("etcd does not answer store %s, its calls fail at once until it does, err:%v", Identity(), cause);
    closed->Cancel();  // the calls that wait for a connection end now
  } else {
    monitor::Infof("etcd answers store %s again", Identity());
  }
}

void EtcdV3Storage::HealthCycle() {
  core::Error err = Probe();
  if (closing_->Fired()) return;
  if (!err) {
    SetHealth(true, {});
    return;
  }
  SetHealth(false, err);
  // A client none of whose connections is ready reconnects by itself (every
  // second) once etcd answers; a new one would not connect sooner, and the
  // swap would end the lease keep-alives (revoking their leases) and the
  // watches on this one. A client that has a connection and still fails is
  // replaced.
  if (auto s = Snap(); !s.client->Closed() && !s.client->AnyReady(false)) return;
  std::lock_guard<std::mutex> g(clientLock_);
  if (closing_->Fired()) return;
  auto nc = CreateEtcdClient(settings_, options_.dial_timeout);
  if (!nc.ok()) return;
  // The new client has a connection; the store is up again once etcd also
  // serves on it. The health state moves with the swap, so that a caller
  // that finds the new client finds the state that goes with it.
  core::Error serves = ProbeOn(**nc, nullptr);
  SwapClientLocked(*nc, true);
  SetHealth(!serves, serves);
}

bool EtcdV3Storage::WaitForHealthCycle() {
  const auto until = std::chrono::steady_clock::now() + options_.health_interval;
  // While down, idle connections are asked to connect, so that etcd is found
  // back as soon as it answers; only a connection that becomes ready counts
  // (one that stays ready while etcd does not serve waits for the interval).
  bool was_ready = Snap().client->AnyReady(!Health().up);
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return closing_->Fired();
    if (closing_->WaitFor(std::min<Duration>(left, options_.health_watch_interval))) return true;
    const bool up = Health().up;
    const bool ready = Snap().client->AnyReady(!up);
    if (up ? !ready : ready && !was_ready) return false;
    was_ready = ready;
  }
}

void EtcdV3Storage::HealthLoop() {
  while (!WaitForHealthCycle()) HealthCycle();
}

}  // namespace datastore
