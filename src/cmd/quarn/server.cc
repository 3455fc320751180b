#include "cmd/quarn/server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/fmt.h"
#include "pkg/httpwire/request_parser.h"
#include "pkg/monitor/log.h"

namespace quarnd {

namespace {

constexpr std::size_t kReadChunk = 64u << 10;
// Reads per readiness event, so one busy client cannot hold the loop.
constexpr int kReadsPerEvent = 4;
// Accepts per readiness event of the listener.
constexpr int kAcceptsPerEvent = 64;

// An answer that ends its connection: the status line's text and what was wrong.
std::string ErrorAnswer(int status, const std::string& text) {
  std::string body = std::to_string(status) + " " + httpwire::StatusText(status);
  if (!text.empty()) body += ": " + text;
  httpwire::Headers h = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}};
  return httpwire::FormatResponse(status, h, body);
}

}  // namespace

// One client connection. The event loop owns it while it is read or written;
// a worker owns it from the hand-over of a complete request until Return.
struct Server::Connection {
  Connection(int f, const httpwire::Limits& limits) : fd(f), parser(limits) {}

  enum class Phase { kReading, kHandling, kWriting };

  int fd;
  Phase phase = Phase::kReading;
  bool registered = false;  // known to the epoll set
  bool idle = false;        // kept alive, waiting for the first byte of the next request
  bool parked = false;      // waiting for body budget
  httpwire::RequestParser parser;
  std::string inbuf;  // bytes read past the request in hand, not parsed yet
  bool timed = false;
  Timers::iterator timer;

  // Handed over with the request; the worker fills the answer.
  httpwire::Request request;
  std::size_t reserved = 0;  // body budget held
  std::string out;           // answer bytes still to send
  std::size_t out_pos = 0;
  bool close_after = false;
  bool broken = false;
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
    if (wake_fd_ >= 0) ::close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
    ::close(*fd);
    ::unlink(path.c_str());
    return err;
  };
  if (::chmod(path.c_str(), 0600) != 0) return undo(core::Error::Sys("chmod", path, errno));
  if (::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK) != 0) return undo(core::Error::Sys("fcntl", path, errno));
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return undo(core::Error::Sys("epoll_create", "", errno));
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return undo(core::Error::Sys("eventfd", "", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wake_fd_;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) return undo(core::Error::Sys("epoll_ctl", "", errno));
  listen_fd_ = *fd;
  path_ = path;
  read_buf_.resize(kReadChunk);
  SetAccepting(true);
  pool_ = std::make_unique<WorkerPool>(options_.workers);
  started_ = true;
  loop_ = std::thread([this] { Loop(); });
  return core::Error();
}

Server::Server(const Router& router, ServerOptions options) : router_(router), options_(options) {}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (!started_ || stopping_.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (loop_.joinable()) loop_.join();
  pool_->Stop();
  ::close(listen_fd_);
  ::close(epoll_fd_);
  ::close(wake_fd_);
  listen_fd_ = epoll_fd_ = wake_fd_ = -1;
  ::unlink(path_.c_str());
}

// ---- the event loop -------------------------------------------------------------

void Server::Loop() {
  std::vector<epoll_event> events(256);
  bool draining = false;
  for (;;) {
    if (stopping_.load() && !draining) {
      // Stop: no new connections; those waiting for a request end now.
      draining = true;
      SetAccepting(false);
      backing_off_ = false;
      std::vector<Connection*> reading;
      for (auto& [c, owned] : conns_) {
        if (c->phase == Connection::Phase::kReading) reading.push_back(c);
      }
      for (Connection* c : reading) Close(c);
      closed_.clear();
    }
    if (draining && conns_.empty()) return;
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), NextWaitMs(Clock::now()));
    if (n < 0) {
      if (errno != EINTR) {
        monitor::Errorf("waiting for the service socket failed: %v", core::Error::Sys("epoll_wait", "", errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listen_fd_) {
        AcceptReady();
      } else if (tag == &wake_fd_) {
        TakeReturns();
      } else {
        auto* c = static_cast<Connection*>(tag);
        if (c->phase == Connection::Phase::kReading) {
          OnReadable(c);
        } else if (c->phase == Connection::Phase::kWriting) {
          OnWritable(c);
        }
      }
    }
    Clock::time_point now = Clock::now();
    Expire(now);
    if (backing_off_ && !stopping_.load() && now >= accept_retry_) AcceptReady();
    closed_.clear();
  }
}

int Server::NextWaitMs(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  if (!timers_.empty()) next = timers_.begin()->first;
  if (backing_off_ && accept_retry_ < next) next = accept_retry_;
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

void Server::SetAccepting(bool on) {
  if (on == accepting_) return;
  if (on) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &listen_fd_;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) {
      monitor::Errorf("watching the service socket failed: %v", core::Error::Sys("epoll_ctl", "", errno));
      return;
    }
  } else {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  }
  accepting_ = on;
}

void Server::AcceptReady() {
  if (stopping_.load()) return;
  for (int i = 0; i < kAcceptsPerEvent; ++i) {
    if (conns_.size() >= options_.max_connections) break;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      // Out of descriptors or memory (or refused otherwise): serve the open
      // connections and try again later; a closing connection brings the try forward.
      BackOffAccept(e);
      return;
    }
    if (backing_off_) {
      monitor::Infof("accepting connections again after %d failed accepts", failed_accepts_);
      backing_off_ = false;
      failed_accepts_ = 0;
      backoff_ = std::chrono::milliseconds(0);
    }
    auto owned = std::make_unique<Connection>(fd, options_.limits);
    Connection* c = owned.get();
    conns_.emplace(c, std::move(owned));
    SetDeadline(c, Clock::now() + options_.head_timeout);
    // The request is usually there already: read before waiting for it.
    OnReadable(c);
  }
  // Beyond the cap, new connections wait in the listen queue.
  SetAccepting(!backing_off_ && conns_.size() < options_.max_connections);
}

void Server::BackOffAccept(int err) {
  ++failed_accepts_;
  if (!backing_off_) {
    backing_off_ = true;
    backoff_ = options_.accept_backoff_min;
    monitor::Errorf("accept failed: %v; serving the %d open connections and trying again",
                    core::Error::Sys("accept", "", err), conns_.size());
  } else {
    backoff_ = std::min(backoff_ * 2, options_.accept_backoff_max);
  }
  accept_retry_ = Clock::now() + backoff_;
  SetAccepting(false);
}

void Server::Arm(Connection* c, unsigned events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.ptr = c;
  int op = c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll_fd_, op, c->fd, &ev) != 0) {
    monitor::Errorf("watching a connection failed: %v", core::Error::Sys("epoll_ctl", "", errno));
    Close(c);
    return;
  }
  c->registered = true;
}

void Server::OnReadable(Connection* c) {
  for (int round = 0; round < kReadsPerEvent; ++round) {
    ssize_t n = ::recv(c->fd, read_buf_.data(), read_buf_.size(), MSG_DONTWAIT);
    if (n > 0) {
      if (!Consume(c, std::string_view(read_buf_.data(), static_cast<std::size_t>(n)))) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Arm(c, EPOLLIN);
      return;
    }
    // The client closed (a request cut short is dropped) or the socket failed.
    Close(c);
    return;
  }
  Arm(c, EPOLLIN);
}

bool Server::Consume(Connection* c, std::string_view data) {
  httpwire::RequestParser& p = c->parser;
  for (;;) {
    bool had_head = p.head_done();
    std::size_t used = p.Feed(data);
    data.remove_prefix(used);
    if (c->idle && p.started()) {
      // The next request of a kept-alive connection has begun.
      c->idle = false;
      SetDeadline(c, Clock::now() + options_.head_timeout);
    }
    switch (p.status()) {
      case httpwire::RequestParser::Status::kFailed:
        Fail(c, p.error_status(), p.error().message());
        return false;
      case httpwire::RequestParser::Status::kDone:
        c->inbuf.append(data);
        ClearDeadline(c);
        c->request = p.Take();
        c->phase = Connection::Phase::kHandling;
        pool_->Submit([this, c] { Handle(c); });
        return false;
      case httpwire::RequestParser::Status::kMore:
        break;
    }
    if (!had_head && p.head_done()) SetDeadline(c, Clock::now() + options_.body_timeout);
    std::size_t need = p.body_announced();
    if (need > c->reserved) {
      if (need > options_.body_budget) {
        Fail(c, 413, "http: request body too large");
        return false;
      }
      if (!parked_.empty() || !Reserve(need - c->reserved)) {
        // Read no more of this body until others have finished.
        c->parked = true;
        c->inbuf.append(data);
        parked_.push_back(c);
        return false;
      }
      c->reserved = need;
    }
    if (data.empty()) return true;
  }
}

void Server::Unpark() {
  while (!parked_.empty()) {
    Connection* c = parked_.front();
    std::size_t need = c->parser.body_announced() - c->reserved;
    if (!Reserve(need)) return;  // oldest first
    c->reserved += need;
    c->parked = false;
    parked_.erase(parked_.begin());
    std::string pending = std::move(c->inbuf);
    c->inbuf.clear();
    if (Consume(c, pending)) Arm(c, EPOLLIN);
  }
}

void Server::TakeReturns() {
  std::uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof count);
  std::vector<Connection*> got;
  {
    std::lock_guard<std::mutex> g(return_mu_);
    got.swap(returns_);
  }
  for (Connection* c : got) {
    if (c->broken) {
      Close(c);
    } else if (c->out_pos < c->out.size()) {
      StartWriting(c);
    } else if (c->close_after || stopping_.load()) {
      Close(c);
    } else {
      Resume(c);
    }
  }
  Unpark();
}

void Server::Resume(Connection* c) {
  c->phase = Connection::Phase::kReading;
  c->out.clear();
  c->out_pos = 0;
  if (!c->inbuf.empty()) {
    // The client sent its next request already.
    std::string pending = std::move(c->inbuf);
    c->inbuf.clear();
    SetDeadline(c, Clock::now() + options_.head_timeout);
    if (Consume(c, pending)) Arm(c, EPOLLIN);
    return;
  }
  c->idle = true;
  SetDeadline(c, Clock::now() + options_.idle_timeout);
  Arm(c, EPOLLIN);
}

void Server::Fail(Connection* c, int status, const std::string& text) {
  if (c->parked) {
    parked_.erase(std::find(parked_.begin(), parked_.end(), c));
    c->parked = false;
  }
  c->out = ErrorAnswer(status, text);
  c->out_pos = 0;
  c->close_after = true;
  StartWriting(c);
}

void Server::StartWriting(Connection* c) {
  c->phase = Connection::Phase::kWriting;
  SetDeadline(c, Clock::now() + options_.write_timeout);
  OnWritable(c);
}

void Server::OnWritable(Connection* c) {
  while (c->out_pos < c->out.size()) {
    ssize_t n = ::send(c->fd, c->out.data() + c->out_pos, c->out.size() - c->out_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c->out_pos += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Arm(c, EPOLLOUT);
      return;
    }
    Close(c);
    return;
  }
  if (c->close_after || stopping_.load()) {
    Close(c);
  } else {
    Resume(c);
  }
}

void Server::SetDeadline(Connection* c, Clock::time_point when) {
  if (c->timed) timers_.erase(c->timer);
  c->timer = timers_.emplace(when, c);
  c->timed = true;
}

void Server::ClearDeadline(Connection* c) {
  if (!c->timed) return;
  timers_.erase(c->timer);
  c->timed = false;
}

void Server::Expire(Clock::time_point now) {
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Connection* c = timers_.begin()->second;
    ClearDeadline(c);
    if (c->phase == Connection::Phase::kWriting) {
      Close(c);  // the client does not take its answer
    } else if (c->parked) {
      Fail(c, 503, "too many request bodies in progress; try again");
    } else if (c->parser.head_done()) {
      Fail(c, 408, "request body not received in time");
    } else if (c->parser.started()) {
      Fail(c, 408, "request head not received in time");
    } else {
      Close(c);  // nothing asked
    }
  }
}

void Server::Close(Connection* c) {
  ClearDeadline(c);
  if (c->parked) {
    parked_.erase(std::find(parked_.begin(), parked_.end(), c));
    c->parked = false;
  }
  Release(c->reserved);
  c->reserved = 0;
  // The descriptor may live on in a child between fork and exec: leave the epoll set first.
  if (c->registered) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
  ::close(c->fd);
  c->fd = -1;
  auto it = conns_.find(c);
  closed_.push_back(std::move(it->second));
  conns_.erase(it);
  if (stopping_.load()) return;
  if (backing_off_) {
    accept_retry_ = Clock::now();  // a descriptor is free now
  } else if (!accepting_ && conns_.size() < options_.max_connections) {
    SetAccepting(true);
  }
}

// ---- body budget -------------------------------------------------------------------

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

// ---- workers -------------------------------------------------------------------------

void Server::Handle(Connection* c) {
  httpwire::Request& req = c->request;
  // The caller is who its headers say: the socket admits its owner only.
  const std::string* ns = httpwire::FindHeader(req.headers, "X-Namespace-Id");
  const std::string* token = httpwire::FindHeader(req.headers, "Authorization");
  auth::Tenant who(ns ? *ns : std::string(), token ? *token : std::string());
  monitor::Debugf("request %s %s", req.method, req.target);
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
  std::string out = httpwire::FormatResponse(reply.status, h, reply.body);
  // The body is done with: its budget goes back before the answer is written.
  req = httpwire::Request{};
  Release(c->reserved);
  c->reserved = 0;
  std::size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(c->fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    c->broken = true;
    break;
  }
  // What the socket did not take at once, the loop writes.
  if (!c->broken && sent < out.size()) {
    c->out = std::move(out);
    c->out_pos = sent;
  }
  c->close_after = close;
  Return(c);
}

void Server::Return(Connection* c) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(return_mu_);
    wake = returns_.empty();
    returns_.push_back(c);
  }
  if (wake) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

}  // namespace quarnd
