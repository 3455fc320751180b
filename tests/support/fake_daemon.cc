/*
 * Serves HTTP replies chosen by the test on a Unix socket, with one thread accepting and one more
 * per connection. A worker reads a whole request, asks Next for the reply, records the request,
 * wakes WaitRequests and then acts on the reply's kind. mu_ guards the script, the responder, the
 * recorded requests, the worker list and the stopped flag, which the test's thread shares with the
 * workers.
 */
#include "support/fake_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

bool WriteAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a client that hung up into an error; otherwise SIGPIPE would
    // end the test process. A short send resumes at off.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The Content-Length of a request head, or 0.
std::size_t ContentLength(const std::string& head) {
  std::string lower = Lower(head);
  // The leading line break ties the match to the start of a header line, so X-Content-Length does
  // not count.
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  at += std::strlen("\r\ncontent-length:");
  while (at < lower.size() && lower[at] == ' ') ++at;
  std::size_t n = 0;
  while (at < lower.size() && lower[at] >= '0' && lower[at] <= '9')
    n = n * 10 + static_cast<std::size_t>(lower[at++] - '0');
  return n;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// Binds without listening, so the socket file exists but connections to it are refused. The caller
// owns the descriptor; -1 means failure.
int StaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating NUL, which the zeroed struct supplies since memcpy
  // copies only the characters.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

FakeDaemon::FakeDaemon(std::string socket_path) : path_(std::move(socket_path)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  ::unlink(path_.c_str());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(errno));
  }
  // Started last, when the socket is already listening, so a client may connect as soon as the
  // constructor returns.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeDaemon::~FakeDaemon() { Stop(); }

void FakeDaemon::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // The byte is never read, so the pipe stays readable and this one write wakes the acceptor and
  // all workers.
  char c = 'x';
  (void)!::write(stop_pipe_[1], &c, 1);
  // With the acceptor gone, no worker can be added after the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The threads are moved out and joined without the lock, because a worker finishing its
    // request still takes mu_.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  ::unlink(path_.c_str());
  // Ends a WaitRequests that is still waiting; it sees stopped_ and returns whether enough
  // requests came.
  cv_.notify_all();
}

void FakeDaemon::Push(Reply r) {
  std::lock_guard<std::mutex> g(mu_);
  script_.push_back(std::move(r));
}

void FakeDaemon::SetDefault(Reply r) {
  std::lock_guard<std::mutex> g(mu_);
  default_ = std::move(r);
}

std::vector<std::string> FakeDaemon::Requests() {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

bool FakeDaemon::WaitRequests(std::size_t n, int seconds) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::seconds(seconds), [&] { return requests_.size() >= n || stopped_; }) &&
         requests_.size() >= n;
}

void FakeDaemon::SetResponder(std::function<Reply(const std::string&)> fn) {
  std::lock_guard<std::mutex> g(mu_);
  responder_ = std::move(fn);
}

FakeDaemon::Reply FakeDaemon::Next(const std::string& request) {
  std::unique_lock<std::mutex> g(mu_);
  // Scripted replies go first, in the order pushed, then the responder, then the default.
  if (script_.empty()) {
    if (responder_) {
      // Copied so that it runs without the lock: it may block, or call Push or Requests on this
      // object, without a deadlock.
      auto fn = responder_;
      g.unlock();
      return fn(request);
    }
    return default_;
  }
  Reply r = std::move(script_.front());
  script_.pop_front();
  return r;
}

void FakeDaemon::AcceptLoop() {
  for (;;) {
    struct pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN)) return;
    if (p[0].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
}

void FakeDaemon::Serve(int fd) {
  std::string buf;
  // Waits for data or the stop byte. False means stop, hang-up or error, and the callers then
  // close the connection.
  auto read_more = [&]() -> bool {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & POLLIN)) return false;
      break;
    }
    char tmp[4096];
    ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
    if (got <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(got));
    return true;
  };
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) {
        ::close(fd);
        return;
      }
    }
    std::string head = buf.substr(0, end + 4);
    // A head of 80 bytes with Content-Length 20 needs 100 bytes in buf.
    std::size_t need = head.size() + ContentLength(head);
    while (buf.size() < need) {
      if (!read_more()) {
        ::close(fd);
        return;
      }
    }
    std::string request = buf.substr(0, need);
    // Bytes beyond this request stay in buf as the beginning of the next one.
    buf.erase(0, need);
    Reply r = Next(request);
    {
      // Recorded before the reply goes out, so a client holding its answer can rely on Requests()
      // containing the request. A responder runs earlier and does not see it there yet.
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(request);
    }
    cv_.notify_all();
    // Only a fully written kAnswer keeps the connection open for another request.
    switch (r.kind) {
      case Reply::Kind::kAnswer: {
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
                          "\r\n\r\n" + r.body;
        if (!WriteAll(fd, out)) {
          ::close(fd);
          return;
        }
        break;
      }
      // The body goes out as it is, without status line or headers, which allows malformed or
      // cut-off answers.
      case Reply::Kind::kRaw:
        WriteAll(fd, r.body);
        ::close(fd);
        return;
      // Holds the connection open in silence until Stop, so the client runs into its own timeout.
      case Reply::Kind::kNever: {
        struct pollfd p = {stop_pipe_[0], POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(fd);
        return;
      }
      case Reply::Kind::kClose:
        ::close(fd);
        return;
    }
  }
}

}  // namespace testsupport
