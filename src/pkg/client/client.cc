#include "pkg/client/client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "core/fmt.h"
#include "core/json.h"
#include "pkg/monitor/log.h"

namespace client {

namespace {

// Go's escaping of a URL host: '/' and other characters outside the host
// alphabet become %XX.
std::string EscapeHost(std::string_view host) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : host) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "GET" -> "Get", as the HTTP layer names the operation in its errors.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

// Set once a dial of this process waited its whole socket_wait without the
// daemon answering; cleared by a dial that gets through.
std::atomic<bool> daemon_absent{false};

// How often a dial is tried again while the daemon's socket is missing or refuses.
constexpr std::chrono::milliseconds kSocketRetry{50};

// Opens a connection to the daemon's socket. A daemon that restarts leaves
// its socket file refusing (killed) or missing (stopped) until the new one
// listens: within the transport's socket_wait such a dial is tried again.
// Other failures, and a connect that times out, end the wait at once.
core::Result<std::shared_ptr<httpwire::Conn>> DialDaemon(const std::string& sock, const Transport& t) {
  const auto end = std::chrono::steady_clock::now() + t.socket_wait;
  bool wait = t.socket_wait.count() > 0 && !daemon_absent.load();
  for (;;) {
    auto conn = httpwire::DialUnix(sock, t.connect_timeout);
    if (conn.ok()) {
      daemon_absent.store(false);
      return conn;
    }
    int e = conn.err().sys_errno();
    if (!wait || (e != ECONNREFUSED && e != ENOENT)) return conn;
    if (std::chrono::steady_clock::now() >= end) {
      daemon_absent.store(true);
      return conn;
    }
    std::this_thread::sleep_for(kSocketRetry);
  }
}

struct Answer {
  BodyPtr body;
  int status = -1;
  core::Error err;
};

class quarnClient final : public QuarnClient {
 public:
  quarnClient(std::shared_ptr<const Transport> transport, std::string addr, std::string scheme, HeaderMap header)
      : transport_(std::move(transport)),
        addr_(std::move(addr)),
        scheme_(std::move(scheme)),
        header_(std::move(header)) {}

  core::Result<std::string> AttachVolume(const types::VolumeAttachRequest& req) override {
    return Text("POST", "/volumes/attach", &req);
  }
  core::Result<types::CleanUpResponse> CleanUp(const types::CleanUpRequest& req) override {
    return Json<types::CleanUpResponse>("POST", "/maintain/cleanup", &req);
  }
  core::Error CreateResourcePool(const types::ResourcePoolRequest& req) override {
    return None("POST", "/resource/create", &req);
  }
  core::Error CreateVolume(const types::VolumeCreateRequest& req) override {
    return None("POST", "/volumes/create", &req);
  }
  core::Error DeleteResourcePool(const types::ResourcePoolRequest& req) override {
    return None("POST", "/resource/delete", &req);
  }
  core::Error DeleteVolume(const types::VolumeDeleteRequest& req) override { return None("DELETE", "/volumes", &req); }
  core::Error DetachVolume(const types::VolumeDetachRequest& req) override {
    return None("POST", "/volumes/detach", &req);
  }
  core::Error ExtendResourcePool(const types::ResourcePoolRequest& req) override {
    return None("POST", "/resource/extend", &req);
  }
  core::Error ExtendVolume(const types::VolumeActionRequest& req) override {
    return None("POST", "/volumes/action", &req);
  }
  core::Result<types::HealthCheckResponse> HealthCheck(const types::HealthCheckRequest& req) override {
    return Json<types::HealthCheckResponse>("POST", "/maintain/healthcheck", &req);
  }
  core::Result<BodyPtr> Info() override {
    auto r = sendRequest<NoRecord>("GET", "/info", nullptr);
    if (!r.ok()) return r.err();
    return *r;
  }
  core::Result<types::ResourcePoolInspectResponse> InspectResourcePool(
      const types::ResourcePoolInspectRequest& req) override {
    return Json<types::ResourcePoolInspectResponse>("GET", "/resource/inspect", &req);
  }
  core::Result<types::VolumeResponse> InspectVolume(const types::VolumeInspectRequest& req) override {
    return Json<types::VolumeResponse>("GET", "/volumes", &req);
  }
  core::Result<types::ListHostNameResponse> ListHostName() override {
    return Json<types::ListHostNameResponse, NoRecord>("GET", "/maintain/listhostname", nullptr);
  }
  core::Result<types::ListNodeResponse> ListNode(const types::NodeListRequest& req) override {
    return Json<types::ListNodeResponse>("GET", "/node/list", &req);
  }
  core::Result<types::ResourcePoolListResponse> ListResourcePool(const types::ResourcePoolListRequest& req) override {
    return Json<types::ResourcePoolListResponse>("GET", "/resource/list", &req);
  }
  core::Result<types::ListVolumeResponse> ListVolume(const types::VolumeListRequest& req) override {
    return Json<types::ListVolumeResponse>("GET", "/volumes/list", &req);
  }
  core::Result<std::string> MountVolume(const types::VolumeMountRequest& req) override {
    return Text("POST", "/volumes/mount", &req);
  }
  core::Result<types::Node> NodeInfo() override { return Json<types::Node, NoRecord>("GET", "/node/info", nullptr); }
  core::Error ReduceResourcePool(const types::ResourcePoolRequest& req) override {
    return None("POST", "/resource/reduce", &req);
  }
  core::Error RegisterNode(const types::RegisterNode& req) override { return None("POST", "/node/register", &req); }
  core::Error RemoveNode(const types::NodeRemoveRequest& req) override { return None("DELETE", "/node", &req); }
  core::Error RenameNode(const types::NodeRenameRequest& req) override { return None("POST", "/node/rename", &req); }
  core::Error ResetVolume(const types::VolumeResetRequest& req) override {
    return None("POST", "/volumes/reset", &req);
  }
  core::Error Restore(const types::RestoreRequest& req) override { return None("POST", "/maintain/restore", &req); }
  core::Error UmountVolume(const types::VolumeUmountRequest& req) override {
    return None("POST", "/volumes/umount", &req);
  }
  core::Error UnregisterNode() override { return None<NoRecord>("POST", "/node/unregister", nullptr); }
  core::Error UpdateVolume(const types::VolumeUpdateRequest& req) override {
    return None("POST", "/volumes/update", &req);
  }

 private:
  // Stands for "no request record": the body is "null".
  struct NoRecord {};

  template <class R>
  core::Error None(std::string_view method, std::string_view path, const R* req) {
    auto r = sendRequest(method, path, req);
    if (!r.ok()) return r.err();
    (*r)->Close();
    return core::Error();
  }

  template <class Resp, class R>
  core::Result<Resp> Json(std::string_view method, std::string_view path, const R* req) {
    auto r = sendRequest(method, path, req);
    if (!r.ok()) return r.err();
    BodyPtr body = *r;
    auto data = body->ReadAll();
    body->Close();
    if (!data.ok()) return data.err();
    Resp out{};
    if (core::Error err = core::json::Decode(*data, out)) return err;
    return out;
  }

  template <class R>
  core::Result<std::string> Text(std::string_view method, std::string_view path, const R* req) {
    auto r = sendRequest(method, path, req);
    if (!r.ok()) return r.err();
    BodyPtr body = *r;
    auto data = body->ReadAll();
    body->Close();
    if (!data.ok()) return data.err();
    // The answer is a JSON string: its content lies between the first and the last byte.
    if (data->size() < 2) return std::string();
    return data->substr(1, data->size() - 2);
  }

  // Sends one request through call; logs and returns a failure unchanged.
  template <class R>
  core::Result<BodyPtr> sendRequest(std::string_view method, std::string_view path, const R* req) {
    std::string data = encodeData(req);
    Answer a = call(method, path, data, header_);
    if (a.err) {
      if constexpr (std::is_same_v<R, NoRecord>) {
        monitor::Errorf("sendRequest error: method(%s), request(%s), data(%+v), err(%+v)", method, path, nullptr,
                        core::Clip(a.err));
      } else {
        monitor::Errorf("sendRequest error: method(%s), request(%s), data(%+v), err(%+v)", method, path,
                        core::Clip(req), core::Clip(a.err));
      }
      return a.err;
    }
    return a.body;
  }

  // The record's JSON text; "null" for no record. Our records always encode.
  template <class R>
  static std::string encodeData(const R* req) {
    if constexpr (std::is_same_v<R, NoRecord>) {
      return "null";
    } else {
      return req == nullptr ? std::string("null") : core::json::Marshal(*req);
    }
  }

  Answer call(std::string_view method, std::string_view path, const std::string& body, const HeaderMap& header) {
    return clientRequest(method, path, body, header);
  }

  Answer clientRequest(std::string_view method, std::string_view path, const std::string& body,
                       const HeaderMap& header);

  std::shared_ptr<const Transport> transport_;
  std::string addr_;
  std::string scheme_;
  HeaderMap header_;
};

Answer quarnClient::clientRequest(std::string_view method, std::string_view path, const std::string& body,
                                  const HeaderMap& header) {
  Answer out;
  std::string target = core::Sprintf("/v1%s", path);
  std::string url = scheme_ + "://" + EscapeHost(addr_) + target;
  // The inner error's own kind is not kept: a socket that is missing
  // (ENOENT) means the daemon is down, not that the thing asked for is gone.
  auto fail = [&](const core::Error& inner, core::ErrorKind kind) {
    out.err = core::Error::New(core::Sprintf("%s %q: %s", OpName(method), url, inner.message()), kind);
    out.status = -1;
    return out;
  };
  // Before an answer's head has come, the daemon is not there to serve.
  auto unreachable = [&](const core::Error& inner) { return fail(inner, core::ErrorKind::kUnavailable); };

  // The host of the URL is the socket path, which carries no host name, so
  // the Host line stays empty. Extra headers follow in key order.
  httpwire::Headers lines;
  lines.push_back({"Host", ""});
  lines.push_back({"User-Agent", "Quarn-Client/1"});
  lines.push_back({"Content-Length", std::to_string(body.size())});
  std::vector<httpwire::Header> extra;
  for (const auto& [k, v] : header) {
    std::string key = httpwire::CanonicalKey(k);
    // The transport writes these itself.
    if (key == "User-Agent" || key == "Host" || key == "Content-Length" || key == "Transfer-Encoding" ||
        key == "Trailer") {
      continue;
    }
    extra.push_back({key, v});
  }
  std::stable_sort(extra.begin(), extra.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  lines.insert(lines.end(), extra.begin(), extra.end());
  if (!transport_->disable_compression) lines.push_back({"Accept-Encoding", "gzip"});

  // A header line ends at a line break: a value holding one would add lines
  // of its own (another identity, say). Refused before anything is sent; the
  // value itself is not repeated, it may be a secret.
  for (const auto& h : lines) {
    if (!httpwire::ValidHeaderKey(h.key)) {
      return fail(core::Errorf("invalid header field name %q", h.key), core::ErrorKind::kInvalid);
    }
    if (!httpwire::ValidHeaderValue(h.value)) {
      return fail(
          core::Errorf("invalid header field value for %q: it holds a line break or another control character", h.key),
          core::ErrorKind::kInvalid);
    }
  }

  std::string sock = transport_->socket_path ? transport_->socket_path() : addr_;
  auto conn = DialDaemon(sock, *transport_);
  if (!conn.ok()) return unreachable(conn.err());
  std::shared_ptr<httpwire::Conn> c = *conn;

  if (core::Error err = c->WriteAll(httpwire::FormatRequest(method, target, lines, body), httpwire::Forever())) {
    return unreachable(err);
  }
  httpwire::Deadline deadline = transport_->response_header_timeout.count() > 0
                                    ? httpwire::After(transport_->response_header_timeout)
                                    : httpwire::Forever();
  auto head_text = c->ReadHead(deadline, 1 << 20);
  if (!head_text.ok()) {
    if (httpwire::IsTimeout(head_text.err())) {
      return unreachable(core::Error::New("net/http: timeout awaiting response headers"));
    }
    return unreachable(head_text.err());
  }
  // A malformed answer says nothing about what was asked.
  auto head = httpwire::ParseResponseHead(*head_text);
  if (!head.ok()) return fail(head.err(), core::ErrorKind::kUnknown);
  auto made = httpwire::MakeBody(c, *head, method);
  if (!made.ok()) return fail(made.err(), core::ErrorKind::kUnknown);
  BodyPtr answer(std::move(*made));
  out.status = head->status;

  if (head->status >= 200 && head->status <= 399) {
    out.body = answer;
    return out;
  }
  auto text = answer->ReadAll();
  answer->Close();
  if (!text.ok()) {
    out.err = text.err();
    return out;
  }
  core::ErrorKind kind = KindOfStatus(head->status);
  if (!text->empty()) {
    out.err = core::Error::New(core::Sprintf("error response from server, %s", *text), kind);
  } else {
    out.err = core::Error::New("incompatable version", kind);
  }
  return out;
}

}  // namespace

core::ErrorKind KindOfStatus(int status) {
  switch (status) {
    case 404:
      return core::ErrorKind::kNotFound;
    case 409:
      return core::ErrorKind::kConflict;
    case 503:
      return core::ErrorKind::kUnavailable;
    default:
      break;
  }
  return status >= 400 && status <= 499 ? core::ErrorKind::kInvalid : core::ErrorKind::kUnknown;
}

std::shared_ptr<QuarnClient> NewQuarnClient(std::string addr, std::optional<HeaderMap> header,
                                            std::shared_ptr<const Transport> transport) {
  HeaderMap h = header ? std::move(*header) : HeaderMap{};
  h["Context-Type"] = "application/json";
  return std::make_shared<quarnClient>(std::move(transport), std::move(addr), "http", std::move(h));
}

}  // namespace client
