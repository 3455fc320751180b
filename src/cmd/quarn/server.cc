#include "cmd/quarn/server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fmt.h"
#include "pkg/httpwire/request_parser.h"
#include "pkg/monitor/log.h"

namespace quarnd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64u << 10;
// Reads per wake-up, so one busy client cannot hold a worker.
constexpr int kReadsPerEvent = 4;

std::int64_t ToNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
std::int64_t NsAfter(std::chrono::milliseconds d) { return ToNs(Clock::now() + d); }

std::string& ReadBuffer() {
  thread_local std::string buf(kReadChunk, '\0');
  return buf;
}

// An answer that ends its connection: the status line's text and what was wrong.
std::string ErrorAnswer(int status, const std::string& text) {
  std::string body = std::to_string(status) + " " + httpwire::StatusText(status);
  if (!text.empty()) body += ": " + text;
  httpwire::Headers h = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}};
  return httpwire::FormatResponse(status, h, body);
}

}  // namespace

// One client connection. Whoever took it from the epoll set (a worker woken
// for it), from the parked list, or from accept owns it until it is armed
// again, parked or closed. Only deadline and phase are read by others.
struct Server::Connection {
  Connection(int f, const httpwire::Limits& limits) : fd(f), parser(limits) {}

  enum class Phase { kReading, kHandling, kWriting };

  const int fd;
  std::atomic<Phase> phase{Phase::kReading};
  std::atomic<std::int64_t> deadline{0};  // steady-clock nanoseconds; 0: none
  bool registered = false;  // in the epoll set
  bool idle = false;        // kept alive, waiting for the first byte of the next request
  bool parked = false;      // waiting for body budget (parked_mu_)
  httpwire::RequestParser parser;
  std::string inbuf;  // bytes read past the request in hand, not parsed yet
  std::size_t reserved = 0;  // body budget held
  std::string out;           // the answer being written
  std::size_t out_pos = 0;
  bool close_after = false;
};

core::Error ClearStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Error();
    return core::Error::Sys("lstat", path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return core::Errorf("%s exists and is not a socket", path);
  auto probe = httpwire::DialUnix(path, std::chrono::seconds(1));
  if (probe.ok()) return core::Errorf("a daemon already serves on %s", path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::Error::Sys("remove", path, errno);
  monitor::Infof("removed the stale socket %s", path);
  return core::Error();
}

Server::Server(const Router& router, ServerOptions options) : router_(router), options_(options) {}

Server::~Server() { Stop(); }

core::Error Server::Start(const std::string& path) {
  if (core::Error err = ClearStaleSocket(path)) return err;
  // Only the owner may reach the socket: every caller is trusted with the
  // namespace it names. The mask covers the moment of creation, chmod the rest.
  mode_t old = ::umask(0177);
  auto fd = httpwire::ListenUnix(path, SOMAXCONN);
  ::umask(old);
  if (!fd.ok()) return fd.err();
  auto undo = [&](core::Error err) {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    epoll_fd_ = stop_fd_ = -1;
    ::close(*fd);
    ::unlink(path.c_str());
    return err;
  };
  if (::chmod(path.c_str(), 0600) != 0) return undo(core::Error::Sys("chmod", path, errno));
  if (::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK) != 0) {
    return undo(core::Error::Sys("fcntl", path, errno));
  }
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return undo(core::Error::Sys("epoll_create", "", errno));
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return undo(core::Error::Sys("eventfd", "", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: once written, every worker sees it
  ev.data.ptr = &stop_fd_;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &ev) != 0) return undo(core::Error::Sys("epoll_ctl", "", errno));
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &listen_fd_;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, *fd, &ev) != 0) return undo(core::Error::Sys("epoll_ctl", "", errno));
  listen_fd_ = *fd;
  path_ = path;
  started_ = true;
  std::size_t n = std::max<std::size_t>(options_.workers, 1);
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
  sweeper_ = std::thread([this] { Sweep(); });
  return core::Error();
}

void Server::Stop() {
  if (!started_ || stopping_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> g(listen_mu_);
    listener_closed_ = true;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  }
  // Connections waiting for a request see its end; those in a handler finish
  // and close after their answer.
  {
    std::lock_guard<std::mutex> g(conns_mu_);
    for (Connection* c : conns_) {
      if (c->phase.load() == Connection::Phase::kReading) ::shutdown(c->fd, SHUT_RD);
    }
  }
  std::deque<Connection*> parked;
  {
    std::lock_guard<std::mutex> g(parked_mu_);
    parked.swap(parked_);
    parked_count_ = 0;
    for (Connection* c : parked) c->parked = false;
  }
  for (Connection* c : parked) Close(c);
  {
    std::unique_lock<std::mutex> g(listen_mu_);
    listen_cv_.wait(g, [this] { return live_ == 0; });
    sweeper_stop_ = true;
  }
  listen_cv_.notify_all();
  std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  for (auto& t : workers_) t.join();
  workers_.clear();
  sweeper_.join();
  ::close(listen_fd_);
  ::close(epoll_fd_);
  ::close(stop_fd_);
  listen_fd_ = epoll_fd_ = stop_fd_ = -1;
  ::unlink(path_.c_str());
}

// ---- workers ---------------------------------------------------------------------------

void Server::Work() {
  epoll_event ev{};
  for (;;) {
    // One event at a time: a slow handler must not hold back other ready sockets.
    int n = ::epoll_wait(epoll_fd_, &ev, 1, -1);
    if (n < 0) {
      if (errno != EINTR) {
        monitor::Errorf("waiting for the service socket failed: %v", core::Error::Sys("epoll_wait", "", errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    if (n == 0) continue;
    void* tag = ev.data.ptr;
    if (tag == &stop_fd_) return;
    if (tag == &listen_fd_) {
      OnListener();
    } else {
      auto* c = static_cast<Connection*>(tag);
      if (c->phase.load() != Connection::Phase::kWriting || Write(c)) Drive(c);
    }
    if (parked_count_.load() > 0) Unpark();
  }
}

void Server::ArmListenerLocked() {
  if (listener_closed_) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &listen_fd_;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev) != 0) {
    monitor::Errorf("watching the service socket failed: %v", core::Error::Sys("epoll_ctl", "", errno));
  }
}

void Server::BackOffLocked(int err) {
  ++failed_accepts_;
  if (!shortage_) {
    // Logged once per shortage: it lasts until every waiting client got in.
    shortage_ = true;
    backoff_ = options_.accept_backoff_min;
    monitor::Errorf("accept failed: %v; serving the %d open connections and trying again",
                    core::Error::Sys("accept", "", err), live_);
  } else {
    backoff_ = std::min(backoff_ * 2, options_.accept_backoff_max);
  }
  backing_off_ = true;
  retry_at_ = Clock::now() + backoff_;
  listen_cv_.notify_all();
}

void Server::OnListener() {
  std::vector<Connection*> got;
  {
    std::lock_guard<std::mutex> g(listen_mu_);
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        if (e == EINTR || e == ECONNABORTED) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          if (shortage_) {
            monitor::Infof("accepting connections again after %d failed accepts", failed_accepts_);
            shortage_ = false;
            failed_accepts_ = 0;
          }
          ArmListenerLocked();
        } else {
          // Out of descriptors or memory: serve the open connections and try
          // again later; the sweeper or a closing connection arms the listener.
          BackOffLocked(e);
        }
        break;
      }
      if (listener_closed_) {
        ::close(fd);
        break;
      }
      backing_off_ = false;
      ++live_;
      got.push_back(new Connection(fd, options_.limits));
      // Beyond the cap, new connections wait in the listen queue.
      if (live_ >= options_.max_connections) {
        at_cap_ = true;
        break;
      }
      // One connection per wake-up, so that other workers accept the next
      // ones; after a shortage, every waiting client until the queue is empty.
      if (!shortage_) {
        ArmListenerLocked();
        break;
      }
    }
  }
  if (got.empty()) return;
  {
    std::lock_guard<std::mutex> g(conns_mu_);
    for (Connection* c : got) {
      c->deadline = NsAfter(options_.head_timeout);
      conns_.insert(c);
    }
  }
  for (std::size_t i = 1; i < got.size(); ++i) Arm(got[i], EPOLLIN);
  // The request is usually there already: read before waiting for it.
  Drive(got[0]);
}

void Server::Arm(Connection* c, unsigned events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.ptr = c;
  // Once armed, another worker may own the connection at once: nothing of it is touched after.
  int op = c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  c->registered = true;
  if (::epoll_ctl(epoll_fd_, op, c->fd, &ev) != 0) {
    c->registered = op == EPOLL_CTL_MOD;
    monitor::Errorf("watching a connection failed: %v", core::Error::Sys("epoll_ctl", "", errno));
    Close(c);
  }
}

void Server::Drive(Connection* c) {
  std::string& buf = ReadBuffer();
  int reads = 0;
  for (;;) {
    // Bytes already read (a pipelined request, a parked body) come first.
    if (!c->inbuf.empty()) {
      std::string pending = std::move(c->inbuf);
      c->inbuf.clear();
      Step s = Consume(c, pending);
      if (s == Step::kStop) return;
      if (s == Step::kServe) {
        if (!Serve(c)) return;
        continue;
      }
    }
    if (stopping_.load() && !c->parser.started()) {
      Close(c);
      return;
    }
    if (reads++ == kReadsPerEvent) {
      Arm(c, EPOLLIN);
      return;
    }
    ssize_t n = ::recv(c->fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      Step s = Consume(c, std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (s == Step::kStop) return;
      if (s == Step::kServe) {
        if (!Serve(c)) return;
        // The client most likely waits for this answer before sending more.
        if (c->inbuf.empty()) {
          Arm(c, EPOLLIN);
          return;
        }
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Arm(c, EPOLLIN);
      return;
    }
    // The client closed (a request cut short is dropped), the socket failed,
    // or the deadline passed and the sweeper shut the socket down.
    Close(c);
    return;
  }
}

Server::Step Server::Consume(Connection* c, std::string_view data) {
  httpwire::RequestParser& p = c->parser;
  for (;;) {
    bool had_head = p.head_done();
    std::size_t used = p.Feed(data);
    data.remove_prefix(used);
    if (c->idle && p.started()) {
      // The next request of a kept-alive connection has begun.
      c->idle = false;
      c->deadline = NsAfter(options_.head_timeout);
    }
    switch (p.status()) {
      case httpwire::RequestParser::Status::kFailed:
        Fail(c, p.error_status(), p.error().message());
        return Step::kStop;
      case httpwire::RequestParser::Status::kDone:
        c->inbuf.append(data);
        return Step::kServe;
      case httpwire::RequestParser::Status::kMore:
        break;
    }
    if (!had_head && p.head_done()) c->deadline = NsAfter(options_.body_timeout);
    std::size_t need = p.body_announced();
    if (need > c->reserved) {
      if (need > options_.body_budget) {
        Fail(c, 413, "http: request body too large");
        return Step::kStop;
      }
      std::lock_guard<std::mutex> g(parked_mu_);
      if (!parked_.empty() || !Reserve(need - c->reserved)) {
        // Read no more of this body until others have finished; whoever
        // frees budget (or the sweeper, at the deadline) takes it from here.
        c->parked = true;
        c->inbuf.append(data);
        parked_.push_back(c);
        parked_count_ = parked_.size();
        return Step::kStop;
      }
      c->reserved = need;
    }
    if (data.empty()) return Step::kMore;
  }
}

void Server::Unpark() {
  for (;;) {
    Connection* c = nullptr;
    {
      std::lock_guard<std::mutex> g(parked_mu_);
      if (parked_.empty()) return;
      c = parked_.front();
      std::size_t need = c->parser.body_announced() - c->reserved;
      if (!Reserve(need)) return;  // oldest first
      c->reserved += need;
      c->parked = false;
      parked_.pop_front();
      parked_count_ = parked_.size();
    }
    Drive(c);
  }
}

bool Server::Serve(Connection* c) {
  c->deadline = 0;  // a handler takes as long as it takes
  c->phase = Connection::Phase::kHandling;
  httpwire::Request req = c->parser.Take();
  // The caller is who its headers say: the socket admits its owner only.
  const std::string* ns = httpwire::FindHeader(req.headers, "X-Namespace-Id");
  const std::string* token = httpwire::FindHeader(req.headers, "Authorization");
  auth::Tenant who(ns ? *ns : std::string(), token ? *token : std::string());
  if (monitor::Enabled(monitor::kDebug)) monitor::Debugf("request %s %s", req.method, req.target);
  Reply reply;
  try {
    reply = router_.Dispatch(req.method, req.target, who, req.body);
  } catch (const std::exception& e) {
    monitor::Errorf("handler of %s %s failed: %s", req.method, req.target, std::string(e.what()));
    reply = Reply{500, "internal error", false};
  }
  bool close = req.close || stopping_.load();
  httpwire::Headers h = {{"Content-Type", reply.json ? "application/json" : "text/plain; charset=utf-8"}};
  if (close) h.push_back({"Connection", "close"});
  c->out = httpwire::FormatResponse(reply.status, h, reply.body);
  c->out_pos = 0;
  c->close_after = close;
  // The body is done with: its budget goes back before the answer is written.
  req = httpwire::Request{};
  Release(c->reserved);
  c->reserved = 0;
  c->phase = Connection::Phase::kWriting;
  c->deadline = NsAfter(options_.write_timeout);
  return Write(c);
}

void Server::Fail(Connection* c, int status, const std::string& text) {
  c->out = ErrorAnswer(status, text);
  c->out_pos = 0;
  c->close_after = true;
  c->phase = Connection::Phase::kWriting;
  c->deadline = NsAfter(options_.write_timeout);
  Write(c);
}

bool Server::Write(Connection* c) {
  while (c->out_pos < c->out.size()) {
    ssize_t n = ::send(c->fd, c->out.data() + c->out_pos, c->out.size() - c->out_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->out_pos += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Arm(c, EPOLLOUT);
      return false;
    }
    Close(c);
    return false;
  }
  if (c->out.capacity() > kReadChunk) {
    std::string().swap(c->out);
  } else {
    c->out.clear();
  }
  c->out_pos = 0;
  if (c->close_after || stopping_.load()) {
    Close(c);
    return false;
  }
  c->phase = Connection::Phase::kReading;
  c->idle = true;
  c->deadline = NsAfter(options_.idle_timeout);
  return true;
}

void Server::Close(Connection* c) {
  {
    std::lock_guard<std::mutex> g(conns_mu_);
    conns_.erase(c);
  }
  Release(c->reserved);
  // Its owner closes a connection only while it is not armed (one-shot), so
  // no event can name it any more, even if a child holds a copy of the
  // descriptor between fork and exec: closing leaves the epoll set too.
  ::close(c->fd);
  delete c;
  std::lock_guard<std::mutex> g(listen_mu_);
  --live_;
  if (stopping_.load()) {
    if (live_ == 0) listen_cv_.notify_all();
    return;
  }
  bool paused = at_cap_ || backing_off_;
  if (at_cap_ && live_ < options_.max_connections) at_cap_ = false;
  // Room under the cap again, or a descriptor free after a shortage: accept now.
  if (paused && !at_cap_) ArmListenerLocked();
}

// ---- housekeeping -------------------------------------------------------------------------

void Server::Sweep() {
  std::unique_lock<std::mutex> g(listen_mu_);
  while (!sweeper_stop_) {
    Clock::time_point next = Clock::now() + options_.sweep_interval;
    if (backing_off_ && retry_at_ < next) next = retry_at_;
    listen_cv_.wait_until(g, next);
    if (sweeper_stop_) break;
    Clock::time_point now = Clock::now();
    if (backing_off_ && now >= retry_at_) {
      ArmListenerLocked();  // the worker it wakes backs off further if accept still fails
      retry_at_ = now + backoff_;
    }
    g.unlock();
    Expire(now);
    g.lock();
  }
}

void Server::Expire(Clock::time_point now) {
  std::int64_t now_ns = ToNs(now);
  std::vector<Connection*> doomed;
  {
    std::lock_guard<std::mutex> g(conns_mu_);
    for (Connection* c : conns_) {
      std::int64_t d = c->deadline.load();
      if (d == 0 || d > now_ns || !c->deadline.compare_exchange_strong(d, 0)) continue;
      {
        std::lock_guard<std::mutex> p(parked_mu_);
        if (c->parked) {
          // Nobody reads a parked connection: the sweeper takes it over.
          c->parked = false;
          parked_.erase(std::find(parked_.begin(), parked_.end(), c));
          parked_count_ = parked_.size();
          doomed.push_back(c);
          continue;
        }
      }
      // Its owner, or the worker that the shutdown wakes, closes it.
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  for (Connection* c : doomed) Close(c);
}

// ---- body budget ----------------------------------------------------------------------------

bool Server::Reserve(std::size_t n) {
  std::size_t have = body_bytes_.load();
  do {
    if (have + n > options_.body_budget) return false;
  } while (!body_bytes_.compare_exchange_weak(have, have + n));
  return true;
}

void Server::Release(std::size_t n) {
  if (n > 0) body_bytes_.fetch_sub(n);
}

}  // namespace quarnd
