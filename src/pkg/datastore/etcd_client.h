// The etcd v3 client of the cluster store, made from endpoints with optional
// TLS: one gRPC channel per endpoint (each verified against its own host when
// no server name is configured), and calls sent on a channel that is ready,
// the one in use kept while it stays ready.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "pkg/datastore/etcdserverpb/rpc.grpc.pb.h"
#include "pkg/datastore/sync.h"

namespace datastore {

// A cancellable context for gRPC calls: calls attach their ClientContext while
// they run, and Cancel cancels every attached call and refuses new ones.
class CancelScope {
 public:
  // Cancels; false when it was cancelled already.
  bool Cancel() {
    std::lock_guard<std::mutex> g(mu_);
    if (cancelled_) return false;
    cancelled_ = true;
    for (auto* c : calls_) c->TryCancel();
    cv_.notify_all();
    return true;
  }
  bool Cancelled() const {
    std::lock_guard<std::mutex> g(mu_);
    return cancelled_;
  }
  // Waits at most d; true when the scope is cancelled.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, d, [&] { return cancelled_; });
  }
  bool Attach(grpc::ClientContext* c) {
    std::lock_guard<std::mutex> g(mu_);
    if (cancelled_) return false;
    calls_.insert(c);
    return true;
  }
  void Detach(grpc::ClientContext* c) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.erase(c);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::set<grpc::ClientContext*> calls_;
};

// Attaches a call to a scope for the life of the guard.
class Attachment {
 public:
  Attachment(CancelScope* scope, grpc::ClientContext* c) : scope_(scope), c_(c) {
    ok_ = scope_ == nullptr || scope_->Attach(c_);
  }
  ~Attachment() {
    if (scope_ && ok_) scope_->Detach(c_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  bool ok() const { return ok_; }

 private:
  CancelScope* scope_;
  grpc::ClientContext* c_;
  bool ok_ = false;
};

// What a call runs under: the store's context (cancelled when the store
// replaces its client or closes) and the store's gate (closed when the
// store's health check finds etcd down, so that the calls still waiting for a
// connection end at once). Either may be null.
struct CallScope {
  CallScope(CancelScope* context = nullptr, CancelScope* health_gate = nullptr) : ctx(context), gate(health_gate) {}
  CancelScope* ctx;
  CancelScope* gate;
};

// The text of a call that the store's gate ended; the store answers such a
// call with the cause its health check found.
inline constexpr char kGateClosed[] = "rpc error: code = 14 desc = the store's health check finds etcd down";

// Settings a client is made from; kept by the store for re-creating it.
struct ClientSettings {
  bool tls_enable = false;
  std::string cert_file;
  std::string ca_file;
  std::string key_file;
  std::string server_name;
  std::vector<std::string> endpoints;
};

// The text of a failed gRPC call: "rpc error: code = <number> desc = <message>".
// A missed deadline reads "context deadline exceeded", a cancelled context
// "context canceled".
std::string StatusText(const grpc::Status& st);

// One endpoint of a client: its channel and the stubs on it.
struct EndpointConn {
  EndpointConn(std::string endpoint, std::shared_ptr<grpc::Channel> channel);
  std::string endpoint;  // as configured
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch;
};

// The gRPC target of an endpoint: "host:port" for "host:port",
// "http://host:port" and "https://host:port/" (host names, IPv4 and
// bracketed IPv6 literals alike).
std::string EndpointTarget(const std::string& endpoint);

// Shared by every task of the store; Pick, the calls and Close may run on
// any thread at once. The connections are fixed at construction; only the
// index of the one in use changes (atomically).
class EtcdClient {
 public:
  // conns: one per endpoint, in the order of the endpoints.
  EtcdClient(std::vector<std::unique_ptr<EndpointConn>> conns, std::vector<std::string> endpoints);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // The client's identity: its address as "0x" and lower-case hex digits.
  std::string Identity() const;
  const std::vector<std::string>& Endpoints() const { return endpoints_; }

  // A connection that is ready: the one in use, else the first ready one
  // after it in the order of the endpoints (wrapping round); waits for one
  // until deadline. Errors: the
  // deadline ("rpc error: code = 4 desc = context deadline exceeded"), ctx
  // cancelled ("context canceled"), the gate closed (kGateClosed), the
  // client closed.
  core::Result<EndpointConn*> Pick(CallScope scope, std::chrono::system_clock::time_point deadline);
  // The endpoint of the connection in use.
  std::string CurrentEndpoint() const;
  // Whether a connection is ready now; with try_to_connect, connections
  // that are idle start connecting.
  bool AnyReady(bool try_to_connect);

  // Ends every call and stream still running on the client (watches and
  // keep-alives included) and refuses new ones.
  core::Error Close();
  bool Closed() const { return streams_.Cancelled(); }

  // Unary calls under scope with the given time-out.
  core::Error Range(CallScope scope, Duration timeout, const etcdserverpb::RangeRequest& req,
                    etcdserverpb::RangeResponse* resp);
  core::Error Put(CallScope scope, Duration timeout, const etcdserverpb::PutRequest& req,
                  etcdserverpb::PutResponse* resp);
  core::Error DeleteRange(CallScope scope, Duration timeout, const etcdserverpb::DeleteRangeRequest& req,
                          etcdserverpb::DeleteRangeResponse* resp);
  core::Error Txn(CallScope scope, Duration timeout, const etcdserverpb::TxnRequest& req,
                  etcdserverpb::TxnResponse* resp);
  core::Error LeaseGrant(CallScope scope, Duration timeout, const etcdserverpb::LeaseGrantRequest& req,
                         etcdserverpb::LeaseGrantResponse* resp);
  core::Error LeaseRevoke(CallScope scope, Duration timeout, const etcdserverpb::LeaseRevokeRequest& req,
                          etcdserverpb::LeaseRevokeResponse* resp);
  // The read of the store's health probe, under ctx with the time-out. It
  // waits at most ready_wait for a ready connection; with none by then it
  // is sent on the connection in use without waiting for it to be ready, so
  // that an endpoint that refuses connections fails it at once, with gRPC's
  // reason, rather than at the end of the time-out.
  core::Error ProbeRange(CancelScope* ctx, Duration timeout, Duration ready_wait, const etcdserverpb::RangeRequest& req,
                         etcdserverpb::RangeResponse* resp);

  // Streams run on a connection from Pick; the caller owns cc, which stays
  // attached to the client's stream scope (so that Close ends the stream)
  // until the guard goes.
  CancelScope* streams() { return &streams_; }

  // Bare calls on the connection in use, for measuring the store's own cost.
  grpc::Status RawRange(grpc::ClientContext* cc, const etcdserverpb::RangeRequest& req,
                        etcdserverpb::RangeResponse* resp) {
    return conns_[current_.load()]->kv->Range(cc, req, resp);
  }
  grpc::Status RawTxn(grpc::ClientContext* cc, const etcdserverpb::TxnRequest& req, etcdserverpb::TxnResponse* resp) {
    return conns_[current_.load()]->kv->Txn(cc, req, resp);
  }

 private:
  // A unary call: waits up to ready_wait (at most the time-out) for a
  // ready connection, then, when it waited less than the time-out and found
  // none, sends the call on the connection in use all the same.
  template <class F>
  core::Error Unary(CallScope scope, Duration timeout, Duration ready_wait, F&& f);
  // Waits until any channel leaves the state it had, at most until until.
  void WaitForChange(const std::vector<grpc_connectivity_state>& states, std::chrono::system_clock::time_point until);

  std::vector<std::unique_ptr<EndpointConn>> conns_;
  std::vector<std::string> endpoints_;
  std::atomic<std::size_t> current_{0};
  CancelScope streams_;
};

// Makes a client: TLS when enabled (then all three files must be named, the
// key chain decrypts the key and the CA file must hold at least one
// certificate), a blocking dial that returns once any endpoint is connected
// and gives up after dial_timeout, or when cancel (may be null) is
// cancelled. The TLS files are read anew by every call. Errors read
// "[etcd]  <cause>"; those of the TLS set-up come unchanged.
core::Result<std::shared_ptr<EtcdClient>> CreateEtcdClient(const ClientSettings& s, Duration dial_timeout,
                                                           CancelScope* cancel = nullptr);

}  // namespace datastore
