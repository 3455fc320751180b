/*
 * Keeps one gRPC channel per etcd endpoint and sends each unary call over a channel that is ready.
 * CreateEtcdClient checks the settings, builds the channels and returns a client once one of them
 * has connected. The call wrappers all go through Unary, which ties the call to the client's, the
 * caller's and the gate's cancel scopes, gets a connection from Pick and turns the gRPC status
 * into an error. The index current_ remembers the endpoint last picked, and Close cancels
 * streams_, after which new calls are refused.
 */
#include "pkg/datastore/etcd_client.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "core/fmt.h"
#include "pkg/datastore/store_errors.h"
#include "util/tls.h"

namespace datastore {

namespace {

// Dead endpoints are tried again about every second, so that a member that
// comes back (or a restarted single server) is in use again within a second
// rather than after gRPC's default back-off of up to two minutes.
constexpr int kMaxReconnectBackoffMs = 1000;

// How long Pick waits for a change between looks at the channels, growing
// to the cap (which bounds how late it notices a cancelled context or Close).
constexpr auto kPickFirstSlice = std::chrono::milliseconds(2);
constexpr auto kPickMaxSlice = std::chrono::milliseconds(50);

const char kClosing[] = "rpc error: code = 1 desc = grpc: the client connection is closing";

// Pick's time-out error, "rpc error: code = 4 desc = context deadline exceeded". Unary recognises
// that time-out by comparing this text, so both have to use this function.
std::string DeadlineText() { return StatusText(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "")); }

}  // namespace

std::string EndpointTarget(const std::string& endpoint) {
  std::string ep = endpoint;
  auto pos = ep.find("://");
  if (pos != std::string::npos) ep = ep.substr(pos + 3);
  while (!ep.empty() && ep.back() == '/') ep.pop_back();
  return ep;
}

// The stubs are made from the member channel, since ch has already been moved from; channel must
// therefore be initialised before them.
EndpointConn::EndpointConn(std::string ep, std::shared_ptr<grpc::Channel> ch)
    : endpoint(std::move(ep)),
      channel(std::move(ch)),
      kv(etcdserverpb::KV::NewStub(channel)),
      lease(etcdserverpb::Lease::NewStub(channel)),
      watch(etcdserverpb::Watch::NewStub(channel)) {}

// A deadline always gets the fixed text, while a cancellation gets it only when gRPC supplied no
// text of its own, so a specific reason survives.
std::string StatusText(const grpc::Status& st) {
  int code = static_cast<int>(st.error_code());
  std::string desc = st.error_message();
  if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) desc = "context deadline exceeded";
  if (st.error_code() == grpc::StatusCode::CANCELLED && (desc.empty() || desc == "Cancelled"))
    desc = "context canceled";
  return core::Sprintf("rpc error: code = %d desc = %s", code, desc);
}

// Needs at least one connection: CurrentEndpoint and Unary index conns_ without a check.
// CreateEtcdClient refuses an empty endpoint list for this.
EtcdClient::EtcdClient(std::vector<std::unique_ptr<EndpointConn>> conns, std::vector<std::string> endpoints)
    : conns_(std::move(conns)), endpoints_(std::move(endpoints)) {}

EtcdClient::~EtcdClient() { Close(); }

// The object's address in hex: distinct among living clients, but it can come back once a client
// is destroyed.
std::string EtcdClient::Identity() const {
  return core::Sprintf("0x%x", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
}

// Runs again from the destructor after an explicit call. A caller waiting in Pick notices at its
// next look; the channels themselves stay until the client is destroyed.
core::Error EtcdClient::Close() {
  streams_.Cancel();
  return {};
}

std::string EtcdClient::CurrentEndpoint() const { return conns_[current_.load()]->endpoint; }

// A snapshot that does not wait. GetState has to stand left of the "||", or the first ready
// channel would keep the later ones from being asked.
bool EtcdClient::AnyReady(bool try_to_connect) {
  bool ready = false;
  // every channel is asked, so that each idle one starts connecting
  for (const auto& c : conns_) ready = c->channel->GetState(try_to_connect) == GRPC_CHANNEL_READY || ready;
  return ready;
}

// Returns a connection still owned by the client. The search starts at the endpoint in use, so
// calls stay there while it is ready and otherwise move to the next ready one in the circle.
core::Result<EndpointConn*> EtcdClient::Pick(CallScope scope, std::chrono::system_clock::time_point deadline) {
  const std::size_t n = conns_.size();
  std::vector<grpc_connectivity_state> states(n);
  Duration slice = kPickFirstSlice;
  for (;;) {
    if (streams_.Cancelled()) return core::Error::New(kClosing);
    if (scope.ctx != nullptr && scope.ctx->Cancelled()) return core::Error::New("context canceled");
    if (scope.gate != nullptr && scope.gate->Cancelled()) return core::Error::New(kGateClosed);
    // every channel is asked, so that idle ones start connecting
    const std::size_t first = current_.load();
    std::size_t ready = n;
    // With three endpoints and first = 1 the order is 1, 2, 0. A ready equal to n means none found
    // yet, so the first hit is kept while the loop goes on.
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = (first + k) % n;
      states[i] = conns_[i]->channel->GetState(true);
      if (states[i] == GRPC_CHANNEL_READY && ready == n) ready = i;
    }
    if (ready != n) {
      current_.store(ready);
      return conns_[ready].get();
    }
    auto now = std::chrono::system_clock::now();
    // Tested after the look at the channels, so even a deadline already past gets one look.
    if (now >= deadline) return core::Error::New(DeadlineText());
    WaitForChange(states, now + std::min<Duration>(slice, deadline - now));
    // The waits run 2, 4, 8, 16, 32 and then 50 ms.
    slice = std::min<Duration>(slice * 2, kPickMaxSlice);
  }
}

void EtcdClient::WaitForChange(const std::vector<grpc_connectivity_state>& states,
                               std::chrono::system_clock::time_point until) {
  // Watching the states is also what lets gRPC carry the connection attempts
  // forward. Every watch ends by a change or at until, and all of them are
  // collected before the queue goes.
  grpc::CompletionQueue cq;
  for (std::size_t i = 0; i < conns_.size(); ++i) {
    conns_[i]->channel->NotifyOnStateChange(states[i], until, &cq, reinterpret_cast<void*>(i));
  }
  void* tag = nullptr;
  bool ok = false;
  // Collects one event per watch, so a single change does not end the wait while other channels
  // stay as they were; until bounds it.
  for (std::size_t i = 0; i < conns_.size(); ++i) cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

// One deadline covers both the wait for a connection and the call. The request is sent at most
// once; after a failure such as a deadline, a write may still have taken effect in etcd.
template <class F>
core::Error EtcdClient::Unary(CallScope scope, Duration timeout, Duration ready_wait, F&& f) {
  grpc::ClientContext cc;
  const auto now = std::chrono::system_clock::now();
  const auto deadline = now + timeout;
  cc.set_deadline(deadline);
  // The attachments are declared after cc and so end before it, leaving no scope with a dangling
  // context.
  Attachment on_client(&streams_, &cc);
  if (!on_client.ok()) return core::Error::New(kClosing);
  Attachment on_ctx(scope.ctx, &cc);
  if (!on_ctx.ok()) return core::Error::New("context canceled");
  Attachment on_gate(scope.gate, &cc);
  if (!on_gate.ok()) return core::Error::New(kGateClosed);
  // With a timeout of 20 s and a ready_wait of 2 s, the call goes out after 2 s even on an unready
  // channel, with 18 s left. With equal values it is never sent unready.
  const bool may_send_unready = ready_wait < timeout;
  auto conn = Pick(scope, may_send_unready ? now + ready_wait : deadline);
  EndpointConn* c = nullptr;
  if (conn.ok()) {
    c = *conn;
  } else if (may_send_unready && conn.err().message() == DeadlineText()) {
    // gRPC by default fails a call at once on a channel whose connection attempt failed, so the
    // caller learns the connection error rather than a bare time-out.
    c = conns_[current_.load()].get();
  } else {
    return conn.err();
  }
  grpc::Status st = f(*c, &cc);
  if (st.ok()) return {};
  // The status does not tell who cancelled, so the scopes are asked in the same order as in Pick.
  if (st.error_code() == grpc::StatusCode::CANCELLED) {
    if (streams_.Cancelled()) return core::Error::New(kClosing);
    if (scope.ctx != nullptr && scope.ctx->Cancelled()) return core::Error::New("context canceled");
    if (scope.gate != nullptr && scope.gate->Cancelled()) return core::Error::New(kGateClosed);
  }
  return core::Error::New(StatusText(st));
}

core::Error EtcdClient::Range(CallScope scope, Duration timeout, const etcdserverpb::RangeRequest& req,
                              etcdserverpb::RangeResponse* resp) {
  return Unary(scope, timeout, timeout,
               [&](EndpointConn& c, grpc::ClientContext* cc) { return c.kv->Range(cc, req, resp); });
}
core::Error EtcdClient::ProbeRange(CancelScope* ctx, Duration timeout, Duration ready_wait,
                                   const etcdserverpb::RangeRequest& req, etcdserverpb::RangeResponse* resp) {
  return Unary(CallScope(ctx), timeout, ready_wait,
               [&](EndpointConn& c, grpc::ClientContext* cc) { return c.kv->Range(cc, req, resp); });
}
core::Error EtcdClient::Put(CallScope scope, Duration timeout, const etcdserverpb::PutRequest& req,
                            etcdserverpb::PutResponse* resp) {
  return Unary(scope, timeout, timeout,
               [&](EndpointConn& c, grpc::ClientContext* cc) { return c.kv->Put(cc, req, resp); });
}
core::Error EtcdClient::DeleteRange(CallScope scope, Duration timeout, const etcdserverpb::DeleteRangeRequest& req,
                                    etcdserverpb::DeleteRangeResponse* resp) {
  return Unary(scope, timeout, timeout,
               [&](EndpointConn& c, grpc::ClientContext* cc) { return c.kv->DeleteRange(cc, req, resp); });
}
// A comparison that does not hold is no error here; the caller has to read succeeded in the
// response.
core::Error EtcdClient::Txn(CallScope scope, Duration timeout, const etcdserverpb::TxnRequest& req,
                            etcdserverpb::TxnResponse* resp) {
  return Unary(scope, timeout, timeout,
               [&](EndpointConn& c, grpc::ClientContext* cc) { return c.kv->Txn(cc, req, resp); });
}
core::Error EtcdClient::LeaseGrant(CallScope scope, Duration timeout, const etcdserverpb::LeaseGrantRequest& req,
                                   etcdserverpb::LeaseGrantResponse* resp) {
  core::Error err = Unary(scope, timeout, timeout,
                          [&](EndpointConn& c, grpc::ClientContext* cc) { return c.lease->LeaseGrant(cc, req, resp); });
  // etcd can refuse a lease inside a response whose gRPC status is OK.
  if (!err && !resp->error().empty()) return core::Error::New(resp->error());
  return err;
}
core::Error EtcdClient::LeaseRevoke(CallScope scope, Duration timeout, const etcdserverpb::LeaseRevokeRequest& req,
                                    etcdserverpb::LeaseRevokeResponse* resp) {
  return Unary(scope, timeout, timeout,
               [&](EndpointConn& c, grpc::ClientContext* cc) { return c.lease->LeaseRevoke(cc, req, resp); });
}

core::Result<std::shared_ptr<EtcdClient>> CreateEtcdClient(const ClientSettings& s, Duration dial_timeout,
                                                           CancelScope* cancel) {
  if (s.endpoints.empty()) {
    return core::Error::New("[etcd]  etcdclient: no available endpoints", core::ErrorKind::kInvalid);
  }

  grpc::ChannelArguments args;
  // every client has connections of its own, so that a new client really
  // makes a new connection
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  // Lifts gRPC's default receive limit of 4 MB, which a large listing could exceed.
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (s.tls_enable) {
    if (s.cert_file.empty() || s.ca_file.empty() || s.key_file.empty()) {
      return core::Error::New(
          "[etcd]  tls is enabled but the ca file, cert file or key file is not configured, refusing to connect",
          core::ErrorKind::kInvalid);
    }
    // the configured key material cannot be used
    if (auto err = util::SetupTLSClientEnv(s.ca_file, s.cert_file, s.key_file)) return InvalidUnlessKinded(err);
    auto material = util::LoadCertAndCertPool(s.ca_file, s.cert_file, s.key_file);
    if (!material.ok()) return InvalidUnlessKinded(material.err());
    // an empty pool would make gRPC trust its built-in roots instead
    if (material->ca_certs.empty()) {
      return core::Errorf("[etcd]  no valid certificate in ca file %s, refusing to connect", s.ca_file)
          .WithKind(core::ErrorKind::kInvalid);
    }
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = material->ca_pem;
    opts.pem_cert_chain = material->cert_pem;
    opts.pem_private_key = material->key_pem;
    creds = grpc::SslCredentials(opts);
    // the servers' certificates must carry the configured name; without one,
    // each channel checks the host of its own endpoint
    if (!s.server_name.empty()) args.SetSslTargetNameOverride(s.server_name);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }

  std::vector<std::unique_ptr<EndpointConn>> conns;
  for (const auto& ep : s.endpoints) {
    // Creating a channel does not connect it; the GetState(true) in Pick starts that.
    conns.push_back(std::make_unique<EndpointConn>(ep, grpc::CreateCustomChannel(EndpointTarget(ep), creds, args)));
  }
  auto client = std::make_shared<EtcdClient>(std::move(conns), s.endpoints);
  // One ready endpoint is enough. On failure the client goes, and its channels with it.
  auto connected = client->Pick(cancel, std::chrono::system_clock::now() + dial_timeout);
  if (!connected.ok()) return core::Error::New("[etcd]  context deadline exceeded", core::ErrorKind::kUnavailable);
  return client;
}

}  // namespace datastore
