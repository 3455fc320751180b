// A small HTTP/1.1 server for tests, plain or TLS, on 127.0.0.1 with a free
// port. It serves one connection at a time on its own thread, records every
// request and answers with what the test's handler returns.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsrv {

// A header sent twice in the same spelling keeps its last value, because Serve assigns into the
// map. client_cn stays empty over plain HTTP and when the client presented no certificate.
struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // keys as sent
  std::string body;
  std::string client_cn;  // common name of the client certificate, if any
};

// What the handler returns: raw response bytes, or kHang to keep the
// connection open without answering until the client goes away.
inline const std::string kHang = "\x01hang";

// The constructor prepares the socket, the stop pipe and the TLS context before it starts the
// thread, which then reads them without a lock. Only requests_ (under mu_) and connections_
// (atomic) change while both threads run. The handler runs on the server's thread, so whatever it
// captures must outlive the server.
class Server {
 public:
  struct Options {
    bool tls = false;
    std::string cert_file;
    std::string key_file;
    std::string ca_file;  // with require_client_cert: the CA of client certificates
    bool require_client_cert = false;
    bool close_after_handshake = false;  // drop every connection unread
  };
  using Handler = std::function<std::string(const Request&)>;

  Server(Options opts, Handler handler) : opts_(std::move(opts)), handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port. getsockname reads the choice back below; port_
    // stays 0 if bind or listen failed.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_fd_, 16) == 0) {
      socklen_t len = sizeof addr;
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
    if (opts_.tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, opts_.cert_file.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, opts_.key_file.c_str(), SSL_FILETYPE_PEM);
      if (opts_.require_client_cert) {
        SSL_CTX_load_verify_locations(ctx_, opts_.ca_file.c_str(), nullptr);
        // SSL_VERIFY_PEER alone would accept a client that sends no certificate; the second flag
        // makes the handshake fail in that case.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      }
    }
    thread_ = std::thread([this] { Loop(); });
  }

  ~Server() {
    char c = 'x';
    // Nothing reads this byte, so the pipe stays readable: it ends a hanging answer through
    // Stopping and then also the poll in Loop.
    if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], &c, 1);
    // The join comes before the frees and closes below, because the thread may still be using the
    // context and the descriptors.
    if (thread_.joinable()) thread_.join();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ::close(listen_fd_);
    if (stop_pipe_[0] >= 0) ::close(stop_pipe_[0]);
    if (stop_pipe_[1] >= 0) ::close(stop_pipe_[1]);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return std::string(opts_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  // Counts accepted connections, including those whose handshake fails or that send no complete
  // request, so it can exceed the size of requests().
  int connections() const { return connections_; }

  // The reason phrase is the word "Status" for every code, as in "404 Status". Each extra header
  // must bring its own CRLF, since the blank line follows directly.
  static std::string Response(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "\r\n" + body;
  }

 private:
  // Waits up to ms for the stop byte or for activity on fd, but reports only the stop byte; the
  // caller has to look at fd itself.
  bool Stopping(int fd, int ms) {
    pollfd p[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    ::poll(p, 2, ms);
    return (p[0].revents & POLLIN) != 0;
  }

  void Loop() {
    for (;;) {
      pollfd p[2] = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents & POLLIN) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      // Connections share one thread, so a silent client would block the later ones without this
      // limit of five seconds on each receive and send.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      Serve(fd);
      ::close(fd);
    }
  }

  void Serve(int fd) {
    SSL* ssl = nullptr;
    Request req;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return;
      }
      // Freed without SSL_shutdown, so the client gets no close_notify before Loop closes the
      // socket.
      if (opts_.close_after_handshake) {
        SSL_free(ssl);
        return;
      }
      X509* peer = SSL_get1_peer_certificate(ssl);
      if (peer != nullptr) {
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        req.client_cn = cn;
        X509_free(peer);
      }
    }
    // SSL_read and recv both give zero or less on end, error and time-out, so the loops below need
    // a single check.
    auto recv_some = [&](char* buf, int n) -> int {
      if (ssl != nullptr) return SSL_read(ssl, buf, n);
      return static_cast<int>(::recv(fd, buf, static_cast<size_t>(n), 0));
    };
    std::string data;
    char buf[16384];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      int n = recv_some(buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    if (head_end != std::string::npos) {
      std::string head = data.substr(0, head_end);
      std::size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      req.method = first.substr(0, first.find(' '));
      // In "POST /alarm?x=1 HTTP/1.1" the spaces are at 4 and 15, so the target is the 15 - 4 - 1
      // = 10 characters from position 5.
      req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      std::size_t length = 0;
      while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          req.headers[line.substr(0, colon)] = value;
          // Only this exact spelling sets the length; without it the body is whatever arrived
          // together with the head.
          if (line.substr(0, colon) == "Content-Length") length = std::stoul(value);
        }
        pos = end + 2;
      }
      req.body = data.substr(head_end + 4);
      while (req.body.size() < length) {
        int n = recv_some(buf, sizeof buf);
        if (n <= 0) break;
        req.body.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the handler runs, so a client that has its answer can already find the
        // request in requests().
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(req);
      }
      std::string answer = handler_(req);
      if (answer == kHang) {
        // Until the client closes or the server stops.
        while (!Stopping(fd, 100)) {
          char probe;
          // Zero means that the client closed its side. With no data pending the call returns -1
          // and the wait goes on; MSG_PEEK leaves any data unread.
          if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
        }
      } else if (ssl != nullptr) {
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      } else {
        (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ERR_clear_error();
  }

  Options opts_;
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::atomic<int> connections_{0};
};

}  // namespace testsrv
