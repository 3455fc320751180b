// The store's health loop: a ping at every interval, and a new client when
// the ping fails.
#include "core/strings.h"
#include "pkg/datastore/etcdv3.h"

namespace datastore {

bool EtcdV3Storage::Ping() {
  auto s = Snap();
  etcdserverpb::RangeRequest req;
  req.set_key(core::Join(rootchain_, "/"));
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

}  // namespace datastore
