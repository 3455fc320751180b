// The store's health loop: a probe at every interval, and a new client when
// the probe fails on a client that has a connection, or on one none of whose
// connections has been ready for several intervals. Between two cycles the loop looks at the client's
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

namespace {

// How many health intervals a client may go without a ready connection
// before the health check tries a new one.
constexpr int kUnreadyCycles = 3;

}  // namespace

Duration EtcdV3Storage::NoteReadiness(const std::shared_ptr<EtcdClient>& client, bool ready) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> g(health_mu_);
  if (ready || readiness_client_.lock() != client) {
    readiness_client_ = client;
    last_ready_ = now;
  }
  return now - last_ready_;
}

void EtcdV3Storage::SwapInHealthClientLocked(std::shared_ptr<EtcdClient> nc) {
  // The new client has a connection; the store is up again once etcd also
  // serves on it. The health state moves with the swap, so that a caller
  // that finds the new client finds the state that goes with it.
  core::Error serves = ProbeOn(*nc, nullptr);
  SwapClientLocked(std::move(nc), true);
  SetHealth(!serves, serves);
}

void EtcdV3Storage::ReplaceUnreadyClient(const Snapshot& s) {
  // Made without clientLock_: while etcd is away the dial takes its whole
  // time-out, and the calls must not wait for it. It ends with the
  // client's context (the store closes, or the client was replaced).
  auto nc = CreateEtcdClient(settings_, options_.dial_timeout, s.ctx.get());
  if (!nc.ok()) return;
  // etcd is back. After an ordinary restart the old client connects again
  // within its back-off too, and is kept with its keep-alives and watches.
  if (s.client->Pick(s.ctx.get(), std::chrono::system_clock::now() + options_.probe_ready_wait).ok()) {
    if (!Probe()) SetHealth(true, {});
    return;
  }
  std::lock_guard<std::mutex> g(clientLock_);
  if (closing_->Fired() || client_ != s.client) return;
  SwapInHealthClientLocked(std::move(*nc));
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
  // watches on this one. Unless none has been ready for several intervals:
  // its connections may never be again (etcd serves with certificates of
  // another CA, whose files now lie at the configured paths), so a client
  // made from the files as they are now is tried. A client that has a
  // connection and still fails is replaced.
  if (auto s = Snap(); !s.client->Closed() && !s.client->AnyReady(false)) {
    if (NoteReadiness(s.client, false) >= kUnreadyCycles * options_.health_interval) ReplaceUnreadyClient(s);
    return;
  }
  std::lock_guard<std::mutex> g(clientLock_);
  if (closing_->Fired()) return;
  auto nc = CreateEtcdClient(settings_, options_.dial_timeout);
  if (!nc.ok()) return;
  SwapInHealthClientLocked(std::move(*nc));
}

bool EtcdV3Storage::WaitForHealthCycle() {
  const auto until = std::chrono::steady_clock::now() + options_.health_interval;
  // While down, idle connections are asked to connect, so that etcd is found
  // back as soon as it answers; only a connection that becomes ready counts
  // (one that stays ready while etcd does not serve waits for the interval).
  // The looks also tell how long the client has gone without a ready
  // connection.
  auto look = [this](bool try_to_connect) {
    auto client = Snap().client;
    const bool ready = client->AnyReady(try_to_connect);
    NoteReadiness(client, ready);
    return ready;
  };
  bool was_ready = look(!Health().up);
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return closing_->Fired();
    if (closing_->WaitFor(std::min<Duration>(left, options_.health_watch_interval))) return true;
    const bool up = Health().up;
    const bool ready = look(!up);
    if (up ? !ready : ready && !was_ready) return false;
    was_ready = ready;
  }
}

void EtcdV3Storage::HealthLoop() {
  while (!WaitForHealthCycle()) HealthCycle();
}

}  // namespace datastore
