#include "pkg/datastore/etcd_client.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdint>

#include "core/fmt.h"
#include "util/tls.h"

namespace datastore {

namespace {

// "http://host:port/" -> "host:port".
std::string StripScheme(std::string ep) {
  auto pos = ep.find("://");
  if (pos != std::string::npos) ep = ep.substr(pos + 3);
  while (!ep.empty() && ep.back() == '/') ep.pop_back();
  return ep;
}

std::string HostOf(const std::string& hostport) {
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    return end == std::string::npos ? hostport : hostport.substr(1, end - 1);
  }
  auto colon = hostport.rfind(':');
  return colon == std::string::npos ? hostport : hostport.substr(0, colon);
}

bool IsIPv4Literal(const std::string& host) {
  in_addr a;
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

}  // namespace

std::string StatusText(const grpc::Status& st) {
  int code = static_cast<int>(st.error_code());
  std::string desc = st.error_message();
  if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) desc = "context deadline exceeded";
  if (st.error_code() == grpc::StatusCode::CANCELLED && (desc.empty() || desc == "Cancelled")) desc = "context canceled";
  return core::Sprintf("rpc error: code = %d desc = %s", code, desc);
}

EtcdClient::EtcdClient(std::shared_ptr<grpc::Channel> channel, std::vector<std::string> endpoints)
    : channel_(std::move(channel)),
      endpoints_(std::move(endpoints)),
      kv_(etcdserverpb::KV::NewStub(channel_)),
      lease_(etcdserverpb::Lease::NewStub(channel_)),
      watch_(etcdserverpb::Watch::NewStub(channel_)) {}

EtcdClient::~EtcdClient() { Close(); }

std::string EtcdClient::Identity() const {
  return core::Sprintf("0x%x", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
}

core::Error EtcdClient::Close() {
  streams_.Cancel();
  return {};
}

template <class F>
core::Error EtcdClient::Unary(CancelScope* ctx, Duration timeout, F&& f) {
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + timeout);
  cc.set_wait_for_ready(true);
  Attachment on_client(&streams_, &cc);
  if (!on_client.ok()) return core::Error::New("rpc error: code = 1 desc = grpc: the client connection is closing");
  Attachment on_ctx(ctx, &cc);
  if (!on_ctx.ok()) return core::Error::New("context canceled");
  grpc::Status st = f(&cc);
  if (st.ok()) return {};
  if (st.error_code() == grpc::StatusCode::CANCELLED) {
    if (streams_.Cancelled()) {
      return core::Error::New("rpc error: code = 1 desc = grpc: the client connection is closing");
    }
    if (ctx != nullptr && ctx->Cancelled()) return core::Error::New("context canceled");
  }
  return core::Error::New(StatusText(st));
}

core::Error EtcdClient::Range(CancelScope* ctx, Duration timeout, const etcdserverpb::RangeRequest& req,
                              etcdserverpb::RangeResponse* resp) {
  return Unary(ctx, timeout, [&](grpc::ClientContext* cc) { return kv_->Range(cc, req, resp); });
}
core::Error EtcdClient::Put(CancelScope* ctx, Duration timeout, const etcdserverpb::PutRequest& req,
                            etcdserverpb::PutResponse* resp) {
  return Unary(ctx, timeout, [&](grpc::ClientContext* cc) { return kv_->Put(cc, req, resp); });
}
core::Error EtcdClient::DeleteRange(CancelScope* ctx, Duration timeout, const etcdserverpb::DeleteRangeRequest& req,
                                    etcdserverpb::DeleteRangeResponse* resp) {
  return Unary(ctx, timeout, [&](grpc::ClientContext* cc) { return kv_->DeleteRange(cc, req, resp); });
}
core::Error EtcdClient::Txn(CancelScope* ctx, Duration timeout, const etcdserverpb::TxnRequest& req,
                            etcdserverpb::TxnResponse* resp) {
  return Unary(ctx, timeout, [&](grpc::ClientContext* cc) { return kv_->Txn(cc, req, resp); });
}
core::Error EtcdClient::LeaseGrant(CancelScope* ctx, Duration timeout, const etcdserverpb::LeaseGrantRequest& req,
                                   etcdserverpb::LeaseGrantResponse* resp) {
  core::Error err = Unary(ctx, timeout, [&](grpc::ClientContext* cc) { return lease_->LeaseGrant(cc, req, resp); });
  if (!err && !resp->error().empty()) return core::Error::New(resp->error());
  return err;
}
core::Error EtcdClient::LeaseRevoke(CancelScope* ctx, Duration timeout, const etcdserverpb::LeaseRevokeRequest& req,
                                    etcdserverpb::LeaseRevokeResponse* resp) {
  return Unary(ctx, timeout, [&](grpc::ClientContext* cc) { return lease_->LeaseRevoke(cc, req, resp); });
}

core::Result<std::shared_ptr<EtcdClient>> CreateEtcdClient(const ClientSettings& s, Duration dial_timeout) {
  std::vector<std::string> targets;
  for (const auto& ep : s.endpoints) targets.push_back(StripScheme(ep));
  if (targets.empty()) return core::Error::New("[etcd]  etcdclient: no available endpoints");

  grpc::ChannelArguments args;
  // every client has connections of its own, so that a new client really
  // makes a new connection
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);

  std::string target;
  bool all_ipv4 = true;
  for (const auto& t : targets) all_ipv4 = all_ipv4 && IsIPv4Literal(HostOf(t));
  if (targets.size() > 1 && all_ipv4) {
    target = "ipv4:";
    for (std::size_t i = 0; i < targets.size(); ++i) target += (i ? "," : "") + targets[i];
  } else {
    target = targets[0];
  }

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (s.tls_enable) {
    if (s.cert_file.empty() || s.ca_file.empty() || s.key_file.empty()) {
      return core::Error::New(
          "[etcd]  tls is enabled but the ca file, cert file or key file is not configured, refusing to connect");
    }
    if (auto err = util::SetupTLSClientEnv(s.ca_file, s.cert_file, s.key_file)) return err;
    auto material = util::LoadCertAndCertPool(s.ca_file, s.cert_file, s.key_file);
    if (!material.ok()) return material.err();
    // an empty pool would make gRPC trust its built-in roots instead
    if (material->ca_certs.empty()) {
      return core::Errorf("[etcd]  no valid certificate in ca file %s, refusing to connect", s.ca_file);
    }
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = material->ca_pem;
    opts.pem_cert_chain = material->cert_pem;
    opts.pem_private_key = material->key_pem;
    creds = grpc::SslCredentials(opts);
    // the servers' certificates must carry the configured name, otherwise
    // the host of the endpoint
    if (!s.server_name.empty()) {
      args.SetSslTargetNameOverride(s.server_name);
    } else if (target.rfind("ipv4:", 0) == 0) {
      args.SetSslTargetNameOverride(HostOf(targets[0]));
    }
  } else {
    creds = grpc::InsecureChannelCredentials();
  }

  auto channel = grpc::CreateCustomChannel(target, creds, args);
  auto deadline = std::chrono::system_clock::now() + dial_timeout;
  if (!channel->WaitForConnected(deadline)) return core::Error::New("[etcd]  context deadline exceeded");
  return std::make_shared<EtcdClient>(channel, s.endpoints);
}

}  // namespace datastore
