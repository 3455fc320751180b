// SendHTTPRequest: one HTTP/1.1 request over a new connection, plain or TLS,
// under one deadline for connecting, sending and reading the answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "core/fmt.h"
#include "core/strings.h"
#include "util/tls.h"

namespace util {

namespace {

using Clock = std::chrono::steady_clock;

// These two texts also serve as markers: ReadBodyInto compares error messages with them to
// recognise a time-out, so a changed wording must stay shared by both sides.
const char kTimeoutHeaders[] = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
const char kTimeoutBody[] = "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// The parts of a request URL as ParseUrl splits them. host is what gets resolved and, by default,
// verified; host_header keeps brackets and port as they were written, because it goes into the
// Host line.
struct Url {
  std::string scheme;
  std::string host;  // without brackets and port
  std::string port;
  std::string target;  // path and query
  std::string host_header;
};

bool IsCtl(unsigned char c) { return c < 0x20 || c == 0x7f; }

core::Result<Url> ParseUrl(const std::string& raw) {
  auto fail = [&](const std::string& why) { return core::Errorf("parse %q: %s", raw, why); };
  for (unsigned char c : raw) {
    if (IsCtl(c)) return fail("net/url: invalid control character in URL");
  }
  Url u;
  std::string rest = raw;
  auto hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  std::size_t i = 0;
  // Stops at the first character that cannot belong to a scheme. Only when that character is a
  // colon can the text before it be one.
  while (i < rest.size() &&
         (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
    ++i;
  }
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return fail("missing protocol scheme");
    if (std::isalpha(static_cast<unsigned char>(rest[0]))) {
      u.scheme = rest.substr(0, i);
      for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rest = rest.substr(i + 1);
    }
  }
  if (u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.compare(0, 2, "//") == 0) {
    rest = rest.substr(2);
    auto end = rest.find_first_of("/?");
    std::string authority = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end);
    // User information in front of the last '@' is dropped; it reaches neither the host nor the
    // Host header.
    auto at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    std::string host = authority;
    std::string port;
    // An IPv6 address contains colons itself, so a bracketed host is split at the bracket and only
    // the text after it is searched for a port.
    if (!host.empty() && host[0] == '[') {
      auto close = host.find(']');
      if (close == std::string::npos) return fail("missing ']' in host");
      std::string after = host.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return fail(core::Sprintf("invalid port %q after host", after));
        port = after.substr(1);
      }
      host = host.substr(1, close - 1);
    } else {
      auto colon = host.rfind(':');
      if (colon != std::string::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
      }
    }
    // An empty port, as in "host:", passes this loop and later gets the default of the scheme.
    for (char c : port) {
      if (c < '0' || c > '9') return fail(core::Sprintf("invalid port %q after host", ":" + port));
    }
    u.host = host;
    u.port = port;
    u.host_header = authority;
  }
  u.target = rest.empty() ? "/" : rest;
  if (u.target[0] == '?') u.target = "/" + u.target;
  return u;
}

// Decides which bytes may appear in a method or header name; blanks, control characters,
// separators and bytes from 0x7f upwards are refused.
bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr; }

// Go's urlErrorOp: the method with only its first letter in upper case.
std::string OpName(const std::string& method) {
  std::string op = method;
  // Starts at 1, so the first letter keeps its case: "POST" gives "Post", while "get" stays "get".
  for (std::size_t i = 1; i < op.size(); ++i)
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// Expects an IPv6 address without brackets, the form in which ParseUrl stores it. StartTLS and
// VerifyErrorText both rely on this test, so the check made and the error text agree on the kind
// of name.
bool IsIP(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// OpenSSL writes to the socket with write(2): a peer that went away would
// raise SIGPIPE. The signal is blocked around TLS calls and a SIGPIPE raised
// meanwhile is taken back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Remembers a SIGPIPE that was already waiting before this guard. It belongs to someone else,
    // and the destructor must not consume it.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      // The signal has to be taken while it is still blocked. If the old mask came back first, the
      // pending SIGPIPE would be delivered and, by default, end the process. The zero time-out
      // keeps the call from waiting.
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero {
          0, 0
        };
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  // A copy would restore the saved mask a second time, at the wrong moment.
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

// ---- the connection ---------------------------------------------------------

struct HTTPResponse::Conn {
  // Owned by this object from the moment Dial stores it; -1 means there is nothing to close.
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // An absolute point in time, so each wait, from the connect to the last byte of the body, draws
  // on the same budget. Unset means waiting without a bound.
  std::optional<Clock::time_point> deadline;
  // Set by Wait and not reset. Callers of SslCall look at it before the error code, because a
  // time-out has no SSL code of its own.
  bool timed_out = false;
  std::string buffer;  // read but not yet used
  // Start of the unused part of buffer; pos stays at or below buffer.size(), and the two are equal
  // when nothing is left.
  std::size_t pos = 0;
  X509* failed_leaf = nullptr;  // the server certificate whose check failed

  // Releases whatever was set up, so a request that fails halfway needs no clean-up of its own.
  // The descriptor is closed here because SSL_set_fd does not make SSL_free close it.
  ~Conn() {
    if (failed_leaf != nullptr) X509_free(failed_leaf);
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  // Waits until fd is ready for events; false after the deadline.
  bool Wait(short events) {
    for (;;) {
      int ms = -1;
      if (deadline) {
        // The cast cuts off fractions of a millisecond, so less than one whole millisecond left
        // already counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          timed_out = true;
          return false;
        }
        // Adding 1 makes up for the truncation: with 1.7 ms left, left is 1 and poll waits 2 ms
        // instead of waking early. The cap of 60000 keeps the value within int; after it the loop
        // computes the rest again.
        ms = static_cast<int>(std::min<long long>(left + 1, 60000));
      }
      struct pollfd p {
        fd, events, 0
      };
      int rc = ::poll(&p, 1, ms);
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return true;  // the next call reports the error
    }
  }

  // Tries the resolved addresses in order and keeps the first that connects, leaving it in fd. If
  // none does, the error of the last attempt is returned.
  core::Error Dial(const Url& u, const std::string& port) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int rc = ::getaddrinfo(u.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return core::Errorf("dial tcp: lookup %s: %s", u.host, gai_strerror(rc));
    core::Error last;
    // Used for error texts only; an IPv6 host gets its brackets back, as in "[::1]:443".
    std::string addr = (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + ":" + port;
    for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
      int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (s < 0) {
        last = core::Errorf("dial tcp %s: socket: %s", addr, core::ErrnoText(errno));
        continue;
      }
      fd = s;
      int err = 0;
      if (::connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
          // The deadline covers all addresses together, so a time-out ends the search instead of
          // moving on to the next one. fd stays set and is closed by the destructor.
          if (!Wait(POLLOUT)) {
            ::freeaddrinfo(res);
            return core::Error::New(kTimeoutHeaders);
          }
          // Writability only says that the connect has finished. Whether it succeeded is read from
          // SO_ERROR, which overwrites EINPROGRESS in err and gives 0 on success.
          socklen_t len = sizeof err;
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
      if (err == 0) {
        ::freeaddrinfo(res);
        return core::Error();
      }
      last = core::Errorf("dial tcp %s: connect: %s", addr, core::ErrnoText(err));
      ::close(s);
      // Reset together with the close, otherwise the destructor would close the same number again.
      fd = -1;
    }
    ::freeaddrinfo(res);
    return last ? last : core::Errorf("dial tcp %s: no address", addr);
  }

  // Runs one SSL call until it completes; returns its result (> 0) or the
  // SSL error code.
  template <class F>
  int SslCall(F call, int* ssl_error) {
    // Stays in force across every retry and wait below, so the signal mask is changed and restored
    // once per call.
    SigpipeGuard guard;
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work
      // would falsify the verdict on this call.
      ERR_clear_error();
      int rc = call();
      if (rc > 0) return rc;
      int e = SSL_get_error(ssl, rc);
      // The direction to wait for follows the error code, not the operation: a TLS write may first
      // need to read, and the reverse. Afterwards the same call is repeated.
      if (e == SSL_ERROR_WANT_READ) {
        if (!Wait(POLLIN)) break;
        continue;
      }
      if (e == SSL_ERROR_WANT_WRITE) {
        if (!Wait(POLLOUT)) break;
        continue;
      }
      *ssl_error = e;
      return rc;
    }
    *ssl_error = SSL_ERROR_SYSCALL;
    // Reached only when Wait gave up, which means timed_out is set.
    return -1;
  }

  core::Error WriteAll(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      if (ssl != nullptr) {
        int err = 0;
        // off moves only after a success, so a repeated SSL_write gets the same data and length,
        // as OpenSSL expects of a retry.
        int n = SslCall([&] { return SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off)); }, &err);
        if (timed_out) return core::Error::New(kTimeoutHeaders);
        if (n <= 0) return core::Errorf("write: %s", SslErrorText(err));
        off += static_cast<std::size_t>(n);
        continue;
      }
      // MSG_NOSIGNAL does for plain sockets what SigpipeGuard does for TLS. send may accept only
      // part of the data; the loop continues from off.
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          if (!Wait(POLLOUT)) return core::Error::New(kTimeoutHeaders);
          continue;
        }
        return core::Errorf("write tcp: %s", core::ErrnoText(errno));
      }
      off += static_cast<std::size_t>(n);
    }
    return core::Error();
  }

  // Reads more bytes into the buffer; 0 at the end of the stream.
  core::Result<std::size_t> Fill(const char* timeout_text) {
    // Drops the used bytes before reading, so the buffer does not grow with the whole body.
    // Positions in buffer taken before a call to Fill are therefore invalid after it.
    if (pos > 0) {
      buffer.erase(0, pos);
      pos = 0;
    }
    char chunk[16384];
    for (;;) {
      if (ssl != nullptr) {
        int err = 0;
        int n = SslCall([&] { return SSL_read(ssl, chunk, sizeof chunk); }, &err);
        if (timed_out) return core::Error::New(timeout_text);
        if (n > 0) {
          buffer.append(chunk, static_cast<std::size_t>(n));
          return static_cast<std::size_t>(n);
        }
        // The peer closed the TLS stream in an orderly way, which counts as the end just like recv
        // returning 0.
        if (err == SSL_ERROR_ZERO_RETURN) return std::size_t(0);
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return std::size_t(0);
        return core::Errorf("read: %s", SslErrorText(err));
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      if (n == 0) return std::size_t(0);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!Wait(POLLIN)) return core::Error::New(timeout_text);
        continue;
      }
      return core::Errorf("read tcp: %s", core::ErrnoText(errno));
    }
  }

  // The next line without its CRLF (or LF).
  core::Result<std::string> ReadLine() {
    for (;;) {
      auto nl = buffer.find('\n', pos);
      if (nl != std::string::npos) {
        std::string line = buffer.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Checked only while no line end is in the buffer: more than 1048576 unused bytes without
      // one stop the reading, so an endless line cannot fill the memory.
      if (buffer.size() - pos > 1 << 20) return core::Error::New("net/http: header line too long");
      auto n = Fill(kTimeoutHeaders);
      if (!n.ok()) return n.err();
      // Nothing pending means the peer closed between lines ("EOF"); pending bytes mean it stopped
      // within one ("unexpected EOF").
      if (*n == 0) return core::Error::New(buffer.size() == pos ? "EOF" : "unexpected EOF");
    }
  }

  // Prefers the newest entry of OpenSSL's error queue and empties the queue. err is used only when
  // the queue has no readable reason, so callers without an SSL code pass 0.
  static std::string SslErrorText(int err) {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code != 0) {
      const char* reason = ERR_reason_error_string(code);
      if (reason != nullptr) return reason;
    }
    if (err == SSL_ERROR_SYSCALL) return errno != 0 ? core::ErrnoText(errno) : "unexpected EOF";
    return core::Sprintf("ssl error %d", err);
  }
};

namespace {

// The text of a failed certificate verification.
std::string VerifyErrorText(SSL* ssl, const std::string& name) {
  long result = SSL_get_verify_result(ssl);
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      // StartTLS stored the Conn as app data, and KeepFailedLeaf put the refused certificate into
      // it. Without a certificate both name lists stay empty.
      auto* conn = static_cast<HTTPResponse::Conn*>(SSL_get_app_data(ssl));
      X509* peer = conn != nullptr ? conn->failed_leaf : nullptr;
      std::vector<std::string> dns;
      std::vector<std::string> ips;
      // The decoded list is a separate allocation. Its names are copied into strings before it is
      // freed below.
      auto* sans = peer != nullptr
                       ? static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr))
                       : nullptr;
      for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
        if (gn->type == GEN_DNS) {
          dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                           static_cast<std::size_t>(ASN1_STRING_length(gn->d.dNSName)));
        } else if (gn->type == GEN_IPADD) {
          char text[INET6_ADDRSTRLEN] = "";
          int len = ASN1_STRING_length(gn->d.iPAddress);
          const unsigned char* data = ASN1_STRING_get0_data(gn->d.iPAddress);
          // The length tells the address family: 4 bytes are IPv4, 16 bytes are IPv6.
          if (len == 4) inet_ntop(AF_INET, data, text, sizeof text);
          if (len == 16) inet_ntop(AF_INET6, data, text, sizeof text);
          ips.emplace_back(text);
        }
      }
      if (sans != nullptr) GENERAL_NAMES_free(sans);
      // Lists only names of the kind that was checked: an address is compared with the
      // certificate's IP entries, a host name with its DNS entries.
      if (IsIP(name)) {
        if (ips.empty()) {
          return core::Sprintf("x509: cannot validate certificate for %s because it doesn't contain any IP SANs", name);
        }
        return core::Sprintf("x509: certificate is valid for %s, not %s", core::Join(ips, ", "), name);
      }
      if (dns.empty()) return "x509: certificate relies on legacy Common Name field, use SANs instead";
      return core::Sprintf("x509: certificate is valid for %s, not %s", core::Join(dns, ", "), name);
    }
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(result);
  }
}

// Keeps the server certificate whose check failed, for the error text.
int KeepFailedLeaf(int ok, X509_STORE_CTX* store) {
  // Depth 0 is the server's own certificate; failures further up the chain are not kept, since
  // only the name mismatch text needs the certificate.
  if (ok == 0 && X509_STORE_CTX_get_error_depth(store) == 0) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* conn = ssl != nullptr ? static_cast<HTTPResponse::Conn*>(SSL_get_app_data(ssl)) : nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    // The store lends its certificate only for the duration of the callback, so a reference is
    // taken, which the Conn destructor gives back. The first failure wins.
    if (conn != nullptr && conn->failed_leaf == nullptr && cert != nullptr && X509_up_ref(cert) == 1) {
      conn->failed_leaf = cert;
    }
  }
  // Passes the verdict on unchanged: returning 1 after a failure would make OpenSSL accept the
  // certificate.
  return ok;
}

// Sets up TLS on the connected socket and runs the handshake.
core::Error StartTLS(HTTPResponse::Conn& c, const CertAndPool* files, const std::string& name) {
  c.ctx = SSL_CTX_new(TLS_client_method());
  if (c.ctx == nullptr) return core::Error::New("tls: cannot create context");
  // Settings on the context have to come before SSL_new, which copies them into the connection.
  SSL_CTX_set_min_proto_version(c.ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(c.ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(c.ctx, SSL_VERIFY_PEER, KeepFailedLeaf);
  if (files != nullptr) {
    X509_STORE* store = SSL_CTX_get_cert_store(c.ctx);
    // With files given, their CA certificates are the only trust anchors; the system's default
    // locations are loaded only in the other branch.
    for (const auto& ca : files->ca_certs) X509_STORE_add_cert(store, ca.get());
    if (SSL_CTX_use_certificate(c.ctx, files->cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(c.ctx, files->key.get()) != 1) {
      return core::Errorf("tls: %s", HTTPResponse::Conn::SslErrorText(0));
    }
    for (const auto& extra : files->cert_chain) SSL_CTX_add1_chain_cert(c.ctx, extra.get());
  } else {
    SSL_CTX_set_default_verify_paths(c.ctx);
  }
  ERR_clear_error();
  c.ssl = SSL_new(c.ctx);
  if (c.ssl == nullptr) return core::Error::New("tls: cannot create connection");
  SSL_set_fd(c.ssl, c.fd);
  // Must precede SSL_connect, because KeepFailedLeaf fetches the Conn during the handshake. The
  // plain pointer also requires that the Conn does not move, hence its place on the heap.
  SSL_set_app_data(c.ssl, &c);
  // Addresses are matched against the certificate's IP entries and are not sent as server name
  // indication, which is defined for host names only.
  if (IsIP(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(c.ssl, name.c_str());
    SSL_set1_host(c.ssl, name.c_str());
  }
  int err = 0;
  int rc = c.SslCall([&] { return SSL_connect(c.ssl); }, &err);
  // Tested before everything else, since an expired wait comes back from SslCall as an ordinary
  // system-call error.
  if (c.timed_out) return core::Error::New(kTimeoutHeaders);
  if (rc == 1) return core::Error();
  // The handshake error would only say that verification failed; the verify result names the
  // cause.
  if (SSL_get_verify_result(c.ssl) != X509_V_OK) {
    ERR_clear_error();
    return core::Errorf("tls: failed to verify certificate: %s", VerifyErrorText(c.ssl, name));
  }
  return core::Errorf("tls: %s", HTTPResponse::Conn::SslErrorText(err));
}

}  // namespace

// ---- the response -----------------------------------------------------------

HTTPResponse::HTTPResponse() = default;
// Placed after the definition of Conn, so destroying conn_ sees the complete type and runs its
// clean-up.
HTTPResponse::~HTTPResponse() = default;

std::string HTTPResponse::GetHeader(const std::string& key) const {
  // Names were stored in canonical form on arrival, so the key gets the same treatment:
  // "content-type" finds "Content-Type". Of repeated headers the first value is returned.
  auto it = Header.find(CanonicalHeaderKey(key));
  return it == Header.end() || it->second.empty() ? std::string() : it->second.front();
}

// Drops the connection together with buffered bytes that were not read yet.
void HTTPResponse::Close() { conn_.reset(); }

core::Result<std::string> HTTPResponse::ReadBody() {
  std::string body;
  // A failure discards the part already received; callers who want to keep it use ReadBodyInto.
  if (core::Error err = ReadBodyInto(body)) return err;
  return body;
}

core::Error HTTPResponse::ReadBodyInto(std::string& body) {
  // Comes before the connection check, so a body that was read completely can be asked for again
  // after Close and adds nothing.
  if (done_) return core::Error();
  if (!conn_) return core::Error::New("http: read on closed response body");
  Conn& c = *conn_;
  auto wrap = [&](const core::Error& err) {
    done_ = true;
    if (err.message() == kTimeoutBody) return core::Errorf("%s: %v", op_, err);
    return err;
  };
  // n bytes of the body; what arrives is kept even when the rest does not
  auto take = [&](std::size_t n) {
    while (n > 0) {
      if (c.pos == c.buffer.size()) {
        auto got = c.Fill(kTimeoutBody);
        if (!got.ok()) return got.err();
        if (*got == 0) return core::Error::New("unexpected EOF");
      }
      // Takes no more than asked for, because bytes beyond n belong to the next chunk line. With n
      // = 10 and 4 bytes buffered it copies 4, refills, then copies up to 6 more.
      std::size_t k = std::min(n, c.buffer.size() - c.pos);
      body.append(c.buffer, c.pos, k);
      c.pos += k;
      n -= k;
    }
    return core::Error();
  };
  if (chunked_) {
    for (;;) {
      // ReadLine reports its time-outs with the header text; at this point the body is being read,
      // so the text is exchanged.
      auto line = c.ReadLine();
      if (!line.ok())
        return wrap(line.err().message() == kTimeoutHeaders ? core::Error::New(kTimeoutBody) : line.err());
      // Chunk extensions after ';' are ignored and the size is hexadecimal: "1a;x=y" gives "1a",
      // which is 26 bytes.
      std::string size_text = line->substr(0, line->find(';'));
      std::size_t size = 0;
      try {
        size = std::stoul(size_text, nullptr, 16);
      } catch (...) {
        return wrap(core::Error::New("invalid byte in chunk length"));
      }
      if (size == 0) break;
      if (core::Error err = take(size)) return wrap(err);
      // The line end that follows the chunk data is not part of the body and must be consumed
      // before the next size line.
      auto crlf = c.ReadLine();
      if (!crlf.ok()) return wrap(crlf.err());
    }
    done_ = true;
    return core::Error();
  }
  if (remaining_ >= 0) {
    if (core::Error err = take(static_cast<std::size_t>(remaining_))) return wrap(err);
    done_ = true;
    return core::Error();
  }
  // With neither chunks nor a known length, the body ends where the server closes the connection.
  // The bytes that arrived together with the headers are taken from the buffer first.
  for (;;) {
    body.append(c.buffer, c.pos, std::string::npos);
    c.pos = c.buffer.size();
    auto got = c.Fill(kTimeoutBody);
    if (!got.ok()) return wrap(got.err());
    if (*got == 0) break;
  }
  done_ = true;
  return core::Error();
}

// Capitalises the first letter and each letter after a hyphen and lowers the rest: "x-request-ID"
// becomes "X-Request-Id". A key with a character that is no token character is returned as it
// came.
std::string CanonicalHeaderKey(const std::string& key) {
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return key;
  }
  std::string out = key;
  bool upper = true;
  for (char& ch : out) {
    ch = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch)))
               : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    upper = ch == '-';
  }
  return out;
}

core::Result<std::shared_ptr<HTTPResponse>> SendHTTPRequest(const std::string& method, const std::string& url,
                                                            const std::string& ca_file, const std::string& cert_file,
                                                            const std::string& key_file, const std::string& server_name,
                                                            const std::map<std::string, std::string>& headers,
                                                            const std::string& body, int timeout_seconds) {
  auto parsed = ParseUrl(url);
  if (!parsed.ok()) return parsed.err();
  const Url& u = *parsed;

  std::optional<CertAndPool> files;
  std::string verify_name = u.host;
  bool tls = u.scheme == "https";
  if (tls) {
    auto loaded = LoadCertAndCertPool(ca_file, cert_file, key_file);
    // server_name replaces the URL's host for verification only when the files load. Otherwise
    // files stays empty, and StartTLS uses the default trust store with the host of the URL.
    if (loaded.ok()) {
      files = std::move(loaded.value());
      if (!server_name.empty()) verify_name = server_name;
    }
  }

  std::string m = method.empty() ? "GET" : method;
  for (unsigned char c : m) {
    if (!IsTokenChar(c)) return core::Errorf("net/http: invalid method %q", method);
  }
  const std::string op = core::Sprintf("%s %q", OpName(m), url);
  auto fail = [&](const core::Error& err) { return core::Errorf("%s: %v", op, err); };
  if (u.scheme != "http" && u.scheme != "https") {
    return fail(core::Errorf("unsupported protocol scheme %q", u.scheme));
  }
  if (u.host.empty()) return fail(core::Error::New("http: no Host in request URL"));

  // The response owns the connection from the start, so each early return below closes it by
  // releasing resp.
  auto resp = std::make_shared<HTTPResponse>();
  resp->op_ = op;
  resp->conn_ = std::make_unique<HTTPResponse::Conn>();
  HTTPResponse::Conn& c = *resp->conn_;
  if (timeout_seconds > 0) c.deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  std::string port = !u.port.empty() ? u.port : (tls ? "443" : "80");
  if (core::Error err = c.Dial(u, port)) return fail(err);
  if (tls) {
    if (core::Error err = StartTLS(c, files ? &*files : nullptr, verify_name)) return fail(err);
  }

  std::string request = m + " " + u.target + " HTTP/1.1\r\nHost: " + u.host_header + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    std::string key = CanonicalHeaderKey(k);
    // Both lines are written by this function itself; a caller's version would duplicate them.
    if (key == "Host" || key == "Connection") continue;
    if (key == "Content-Length") has_length = true;
    std::string value = v;
    // A line break inside a value would end the header early, so it becomes a blank.
    for (char& ch : value) {
      if (ch == '\r' || ch == '\n') ch = ' ';
    }
    request += key + ": " + value + "\r\n";
  }
  // An empty POST or PUT still announces "Content-Length: 0", whereas a GET or HEAD without a body
  // sends no length. A length supplied by the caller is kept.
  if (!has_length && (!body.empty() || (m != "GET" && m != "HEAD"))) {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // Asks the server to close after its answer, on which a body without a stated length depends.
  request += "Connection: close\r\n\r\n";
  request += body;
  if (core::Error err = c.WriteAll(request)) return fail(err);

  // Status line and headers; informational answers are skipped.
  for (;;) {
    auto status = c.ReadLine();
    if (!status.ok()) return fail(status.err());
    const std::string& line = *status;
    auto sp = line.find(' ');
    if (sp == std::string::npos || line.compare(0, 5, "HTTP/") != 0) {
      return fail(core::Errorf("malformed HTTP response %q", line));
    }
    // "HTTP/1.1 200 OK" splits at the first blank into Proto "HTTP/1.1" and Status "200 OK"; the
    // code is the part of Status up to its next blank.
    resp->Proto = line.substr(0, sp);
    resp->Status = line.substr(sp + 1);
    std::string code = resp->Status.substr(0, resp->Status.find(' '));
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), ::isdigit)) {
      return fail(core::Errorf("malformed HTTP status code %q", code));
    }
    resp->StatusCode = std::stoi(code);
    // Headers of a skipped informational answer must not mix with those of the final one.
    resp->Header.clear();
    for (;;) {
      auto h = c.ReadLine();
      if (!h.ok()) return fail(h.err());
      if (h->empty()) break;
      auto colon = h->find(':');
      if (colon == std::string::npos) return fail(core::Errorf("malformed MIME header line: %s", *h));
      std::string value = h->substr(colon + 1);
      value = core::Trim(value, " \t");
      resp->Header[CanonicalHeaderKey(h->substr(0, colon))].push_back(value);
    }
    // 101 ends the exchange of HTTP messages, so no further status line would follow and it is
    // treated as the final answer.
    if (resp->StatusCode >= 100 && resp->StatusCode < 200 && resp->StatusCode != 101) continue;
    break;
  }
  std::string te = resp->GetHeader("Transfer-Encoding");
  for (char& ch : te) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The order of these cases matters: such answers have no body even if their headers state a
  // length, and chunked encoding takes precedence over Content-Length.
  if (m == "HEAD" || resp->StatusCode == 204 || resp->StatusCode == 304) {
    resp->remaining_ = 0;
  } else if (te == "chunked") {
    resp->chunked_ = true;
  } else if (!resp->GetHeader("Content-Length").empty()) {
    std::string cl = resp->GetHeader("Content-Length");
    // Eighteen digits fit into a signed 64-bit number, so stoll below cannot overflow.
    if (!std::all_of(cl.begin(), cl.end(), ::isdigit) || cl.size() > 18) {
      return fail(core::Errorf("bad Content-Length %q", cl));
    }
    resp->remaining_ = std::stoll(cl);
  }
  // Only the headers have been consumed; the body is still on the connection and is read on
  // demand, under the same deadline.
  return resp;
}

}  // namespace util
