#include "cmd/quarn/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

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

// The header lines of an answer, by the type of its body and whether the connection ends after it.
const httpwire::Headers& AnswerHeaders(bool json, bool close) {
  static const httpwire::Headers kHeaders[4] = {
      {{"Content-Type", "text/plain; charset=utf-8"}},
      {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}},
      {{"Content-Type", "application/json"}},
      {{"Content-Type", "application/json"}, {"Connection", "close"}},
  };
  return kHeaders[(json ? 2 : 0) + (close ? 1 : 0)];
}

// An answer that ends its connection: the status line's text and what was wrong.
std::string ErrorAnswer(int status, const std::string& text) {
  std::string body = std::to_string(status) + " " + httpwire::StatusText(status);
  if (!text.empty()) body += ": " + text;
  return httpwire::FormatResponse(status, AnswerHeaders(false, true), body);
}

}  // namespace

// One client connection, in the epoll set of one loop for its whole life
// (the loop that accepted it, or then the one with the fewest). Whoever took it from the epoll set (a worker woken for
// it), from the parked list, or from accept owns it until it is armed again,
// parked or closed. Only deadline and phase are read by others.
struct Server::Connection {
  Connection(int f, Loop* l, const httpwire::Limits& limits) : fd(f), loop(l), parser(limits) {}

  // kLingering: refused and answered, dropping what the client still sends.
  enum class Phase { kReading, kHandling, kWriting, kLingering };

  const int fd;
  Loop* const loop;
  Connection* prev = nullptr;  // in loop->conns (loop->mu)
  Connection* next = nullptr;
  std::atomic<Phase> phase{Phase::kReading};
  std::atomic<std::int64_t> deadline{0};  // steady-clock nanoseconds; 0: none
  bool registered = false;                // in the epoll set
  bool idle = false;                      // kept alive, waiting for the first byte of the next request
  bool parked = false;                    // waiting for body budget (parked_mu_)
  std::int64_t body_end = 0;              // the body's deadline, kept while it waits for budget
  httpwire::RequestParser parser;
  std::string inbuf;         // bytes read past the request in hand, not parsed yet
  std::size_t reserved = 0;  // body budget held
  std::string out;           // the answer being written
  std::size_t out_pos = 0;
  bool close_after = false;
  bool refused = false;         // answered before its request was read in full
  std::int64_t linger_end = 0;  // steady-clock nanoseconds
  std::size_t dropped = 0;      // bytes read and dropped while lingering
};

// An event loop: an epoll set with the listener, the stop signal and its
// connections. One worker at a time leads it (Lead); the
// sweeper takes it from a worker held up in a handler (state kInHandler to
// kOrphaned) and a spare worker takes it over, with the events not served yet.
struct Server::Loop {
  enum State : int { kLed, kInHandler, kOrphaned };
  static constexpr int kBatch = 32;

  int ep = -1;
  std::atomic<int> state{kLed};
  std::atomic<std::uint64_t> handlers{0};  // handlers begun by its workers
  // The sweeper's last look.
  std::uint64_t seen_handlers = 0;
  bool seen_in_handler = false;
  // Ready events taken from the set and not served yet: its worker's alone.
  epoll_event events[kBatch];
  int count = 0;
  int next = 0;
  std::mutex mu;  // guards conns
  Connection* conns = nullptr;
  std::atomic<std::size_t> size{0};  // connections in conns, read without mu

  void Link(Connection* c) {
    std::lock_guard<std::mutex> g(mu);
    c->next = conns;
    if (conns != nullptr) conns->prev = c;
    conns = c;
    size.fetch_add(1, std::memory_order_relaxed);
  }
  void Unlink(Connection* c) {
    std::lock_guard<std::mutex> g(mu);
    if (c->prev != nullptr) c->prev->next = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    if (conns == c) conns = c->next;
    size.fetch_sub(1, std::memory_order_relaxed);
  }
};

thread_local Server::Loop* Server::led_ = nullptr;
thread_local bool Server::lost_ = false;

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
    for (auto& l : loops_) {
      if (l->ep >= 0) ::close(l->ep);
    }
    loops_.clear();
    if (stop_fd_ >= 0) ::close(stop_fd_);
    stop_fd_ = -1;
    ::close(*fd);
    ::unlink(path.c_str());
    return err;
  };
  if (::chmod(path.c_str(), 0600) != 0) return undo(core::Error::Sys("chmod", path, errno));
  if (::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK) != 0) {
    return undo(core::Error::Sys("fcntl", path, errno));
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return undo(core::Error::Sys("eventfd", "", errno));
  std::size_t workers = std::max<std::size_t>(options_.workers, 1);
  std::size_t loops = options_.loops > 0 ? options_.loops : std::max(1u, std::thread::hardware_concurrency());
  loops = std::clamp<std::size_t>(loops, 1, std::max<std::size_t>(workers / 2, 1));
  for (std::size_t i = 0; i < loops; ++i) {
    auto l = std::make_unique<Loop>();
    l->ep = ::epoll_create1(EPOLL_CLOEXEC);
    loops_.push_back(std::move(l));
    if (loops_.back()->ep < 0) return undo(core::Error::Sys("epoll_create", "", errno));
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: once written, every loop sees it
    ev.data.ptr = &stop_fd_;
    if (::epoll_ctl(loops_.back()->ep, EPOLL_CTL_ADD, stop_fd_, &ev) != 0) {
      return undo(core::Error::Sys("epoll_ctl", "", errno));
    }
  }
  listen_fd_ = *fd;
  {
    std::lock_guard<std::mutex> g(listen_mu_);
    UpdateListenerLocked();
    if (!listening_) {
      listen_fd_ = -1;
      return undo(core::Error::New("watching the service socket failed"));
    }
  }
  path_ = path;
  started_ = true;
  {
    std::lock_guard<std::mutex> g(spare_mu_);
    for (std::size_t i = 0; i < workers; ++i) {
      Loop* first = i < loops_.size() ? loops_[i].get() : nullptr;
      workers_.emplace_back([this, first] { Work(first, false); });
    }
    threads_ = workers;
  }
  sweeper_ = std::thread([this] { Sweep(); });
  return core::Error();
}

void Server::Stop() {
  if (!started_ || stopping_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> g(listen_mu_);
    listener_closed_ = true;
    UpdateListenerLocked();
  }
  // Connections waiting for a request see its end; those in a handler finish
  // and close after their answer.
  for (auto& l : loops_) {
    std::lock_guard<std::mutex> g(l->mu);
    for (Connection* c = l->conns; c != nullptr; c = c->next) {
      Connection::Phase phase = c->phase.load();
      if (phase == Connection::Phase::kReading || phase == Connection::Phase::kLingering) {
        ::shutdown(c->fd, SHUT_RD);
      }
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
    listen_cv_.wait(g, [this] { return live_.load() == 0; });
    sweeper_stop_ = true;
  }
  listen_cv_.notify_all();
  std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // No thread is added from here on: every one there is gets joined.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(spare_mu_);
    spares_stop_ = true;
    threads.swap(workers_);
    ended_.clear();
  }
  spare_cv_.notify_all();
  for (auto& t : threads) t.join();
  sweeper_.join();
  ::close(listen_fd_);
  for (auto& l : loops_) ::close(l->ep);
  loops_.clear();
  ::close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
  ::unlink(path_.c_str());
}

// ---- workers ---------------------------------------------------------------------------

void Server::Work(Loop* first, bool added) {
  Loop* l = first;
  bool fresh = added;
  for (;;) {
    if (l == nullptr) {
      l = TakeOrphan(fresh);
      fresh = false;
    }
    if (l == nullptr || !Lead(l)) return;
    l = nullptr;
  }
}

Server::Loop* Server::TakeOrphan(bool fresh) {
  std::unique_lock<std::mutex> g(spare_mu_);
  if (fresh) --starting_;
  ++standing_by_;
  const std::size_t kept = std::max<std::size_t>(options_.workers, 1);
  for (;;) {
    if (spares_stop_) break;
    if (!orphans_.empty()) {
      --standing_by_;
      Loop* l = orphans_.front();
      orphans_.pop_front();
      l->state.store(Loop::kLed);
      return l;
    }
    if (threads_ <= kept) {
      spare_cv_.wait(g);
      continue;
    }
    // More threads than the workers run: one idle for spare_idle ends.
    if (spare_cv_.wait_for(g, options_.spare_idle) == std::cv_status::timeout && orphans_.empty() && !spares_stop_ &&
        threads_ > kept) {
      --threads_;
      ended_.push_back(std::this_thread::get_id());
      break;
    }
  }
  --standing_by_;
  return nullptr;
}

void Server::JoinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> g(spare_mu_);
    for (std::thread::id id : ended_) {
      auto it = std::find_if(workers_.begin(), workers_.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (it == workers_.end()) continue;
      ended.push_back(std::move(*it));
      workers_.erase(it);
    }
    ended_.clear();
  }
  for (auto& t : ended) t.join();
}

void Server::AddSpareLocked() {
  if (spares_stop_ || orphans_.size() <= standing_by_ + starting_) return;
  if (threads_ >= std::max(options_.max_workers, options_.workers)) return;
  try {
    workers_.emplace_back([this] { Work(nullptr, true); });
  } catch (const std::system_error& e) {
    if (!spawn_failed_) {
      monitor::Errorf("adding a worker failed (%d running): %s", threads_, std::string(e.what()));
    }
    spawn_failed_ = true;
    return;
  }
  spawn_failed_ = false;
  ++threads_;
  ++starting_;
}

bool Server::Lead(Loop* l) {
  led_ = l;
  for (;;) {
    if (l->next == l->count) {
      l->next = l->count = 0;
      int n = ::epoll_wait(l->ep, l->events, Loop::kBatch, -1);
      if (n < 0) {
        if (errno != EINTR) {
          monitor::Errorf("waiting for the service socket failed: %v", core::Error::Sys("epoll_wait", "", errno));
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      l->count = n;
      continue;
    }
    void* tag = l->events[l->next++].data.ptr;
    if (tag == &stop_fd_) {
      led_ = nullptr;
      return false;
    }
    if (tag == &listen_fd_) {
      OnListener(l);
    } else {
      auto* c = static_cast<Connection*>(tag);
      Connection::Phase phase = c->phase.load();
      if (phase == Connection::Phase::kLingering) {
        Discard(c);
      } else if (phase != Connection::Phase::kWriting || Write(c)) {
        Drive(c);
      }
    }
    if (parked_count_.load() > 0) Unpark(true);
    if (lost_) {
      // A spare serves the loop now; this worker becomes a spare.
      lost_ = false;
      return true;
    }
  }
}

void Server::UpdateListenerLocked() {
  bool want = !listener_closed_ && !at_cap_ && !backing_off_;
  if (want != listening_) {
    bool done = true;
    for (auto& l : loops_) {
      int rc;
      if (want) {
        // Level-triggered and exclusive: a waiting connection wakes one idle
        // loop, and stays ready until it is accepted.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.ptr = &listen_fd_;
        rc = ::epoll_ctl(l->ep, EPOLL_CTL_ADD, listen_fd_, &ev);
      } else {
        rc = ::epoll_ctl(l->ep, EPOLL_CTL_DEL, listen_fd_, nullptr);
      }
      if (rc != 0 && errno != EEXIST && errno != ENOENT) {
        monitor::Errorf("watching the service socket failed: %v", core::Error::Sys("epoll_ctl", "", errno));
        done = false;
      }
    }
    // Not in every loop yet: the next close tries again.
    if (done || !want) listening_ = want;
  }
  paused_ = !listening_;
}

void Server::BackOffLocked(int err) {
  ++failed_accepts_;
  if (!shortage_) {
    // Logged once per shortage: it lasts until every waiting client got in.
    shortage_ = true;
    backoff_ = options_.accept_backoff_min;
    monitor::Errorf("accept failed: %v; serving the %d open connections and trying again",
                    core::Error::Sys("accept", "", err), live_.load());
  } else {
    backoff_ = std::min(backoff_ * 2, options_.accept_backoff_max);
  }
  backing_off_ = true;
  retry_at_ = Clock::now() + backoff_;
  UpdateListenerLocked();
  listen_cv_.notify_all();
}

void Server::PauseAtCap() {
  std::lock_guard<std::mutex> g(listen_mu_);
  at_cap_ = true;
  UpdateListenerLocked();  // sets paused_ before live_ is read again below
  // A close that came before paused_ was set did not look at the cap.
  if (live_.load() < options_.max_connections) {
    at_cap_ = false;
    UpdateListenerLocked();
  }
}

void Server::OnListener(Loop* l) {
  for (;;) {
    // A slot first: beyond the cap, new connections wait in the listen queue.
    if (live_.fetch_add(1) >= options_.max_connections) {
      DropSlot();
      PauseAtCap();
      return;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      DropSlot();
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return;  // another loop took it
      // Out of descriptors or memory: serve the open connections and try
      // again later (RetryAcceptLocked).
      std::lock_guard<std::mutex> g(listen_mu_);
      if (!listener_closed_) BackOffLocked(e);
      return;
    }
    if (stopping_.load()) {
      ::close(fd);
      DropSlot();
      return;
    }
    // A loop holding more connections than another passes the new one to
    // the one with the fewest: kept-alive clients would otherwise crowd the
    // loops that happened to be awake when they came. Only to a loop that a
    // worker leads: one whose worker is held up in a handler may find no
    // spare to take it over, and the new client would wait for that handler
    // while other workers stand idle.
    Loop* home = l;
    std::size_t fewest = l->size.load(std::memory_order_relaxed);
    for (auto& o : loops_) {
      if (o->state.load() != Loop::kLed) continue;
      std::size_t n = o->size.load(std::memory_order_relaxed);
      if (n < fewest) {
        fewest = n;
        home = o.get();
      }
    }
    auto* c = new Connection(fd, home, options_.limits);
    c->deadline = NsAfter(options_.head_timeout);
    home->Link(c);
    if (home != l) {
      Arm(c, EPOLLIN);
      return;
    }
    // One per wake-up, so that other loops accept the next ones. The
    // request is usually there already: read before waiting for it.
    Drive(c);
    return;
  }
}

std::vector<Server::Connection*> Server::RetryAcceptLocked() {
  // Every waiting client, until the queue is empty: only then is the
  // shortage over. The loops take turns with them.
  std::vector<Connection*> got;
  for (;;) {
    if (live_.fetch_add(1) >= options_.max_connections) {
      live_.fetch_sub(1);
      at_cap_ = true;
      backing_off_ = false;
      break;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      live_.fetch_sub(1);
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        monitor::Infof("accepting connections again after %d failed accepts", failed_accepts_);
        shortage_ = false;
        failed_accepts_ = 0;
        backing_off_ = false;
      } else {
        BackOffLocked(e);
      }
      break;
    }
    Loop* l = loops_[next_loop_++ % loops_.size()].get();  // in turn
    auto* c = new Connection(fd, l, options_.limits);
    c->deadline = NsAfter(options_.head_timeout);
    l->Link(c);
    got.push_back(c);
  }
  UpdateListenerLocked();
  return got;
}

void Server::DropSlot() {
  if (live_.fetch_sub(1) == 1 && stopping_.load()) {
    std::lock_guard<std::mutex> g(listen_mu_);
    listen_cv_.notify_all();
  }
}

void Server::Arm(Connection* c, unsigned events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.ptr = c;
  // Once armed, another worker may own the connection at once: nothing of it is touched after.
  int op = c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  c->registered = true;
  if (::epoll_ctl(c->loop->ep, op, c->fd, &ev) != 0) {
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
    ssize_t n = ReadSome(c, buf);
    if (n == 0) {
      Arm(c, EPOLLIN);
      return;
    }
    if (n < 0) {
      // The client closed (a request cut short is dropped), the socket
      // failed, or the deadline passed and the sweeper shut it down.
      Close(c);
      return;
    }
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
  }
}

ssize_t Server::ReadSome(Connection* c, std::string& buf) {
  for (;;) {
    ssize_t n = ::recv(c->fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
}

Server::Step Server::Consume(Connection* c, std::string_view data) {
  httpwire::RequestParser& p = c->parser;
  for (;;) {
    // The body's bytes are charged before the parser takes them.
    if (p.head_done() && !data.empty()) {
      Charge charged = ChargeBody(c, data);
      if (charged == Charge::kParked) return Step::kStop;
      if (charged == Charge::kEnded) {
        Close(c);
        return Step::kStop;
      }
    }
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
    if (!had_head && p.head_done()) {
      c->body_end = NsAfter(options_.body_timeout);
      c->deadline = c->body_end;
    }
    // It could never be held whole.
    if (p.body_announced() > options_.body_budget) {
      Fail(c, 413, "http: request body too large");
      return Step::kStop;
    }
    if (data.empty()) return Step::kMore;
  }
}

std::size_t Server::BodyNeed(const Connection* c, std::size_t n) {
  const httpwire::RequestParser& p = c->parser;
  // Of the bytes at hand, the body takes at most what it still lacks.
  std::size_t upto = std::min(p.body_announced(), p.body_received() + n);
  return upto > c->reserved ? upto - c->reserved : 0;
}

Server::Charge Server::ChargeBody(Connection* c, std::string_view data) {
  std::size_t need = BodyNeed(c, data.size());
  if (need == 0) return Charge::kDone;
  // Nobody waiting and room in the budget: no lock on the way of a request.
  if (parked_count_.load() == 0 && Reserve(need)) {
    c->reserved += need;
    return Charge::kDone;
  }
  std::lock_guard<std::mutex> g(parked_mu_);
  // A body begun takes what room there is: its end gives budget back. One
  // not begun waits its turn behind those that wait.
  if ((parked_.empty() || c->reserved > 0) && Reserve(need)) {
    c->reserved += need;
    return Charge::kDone;
  }
  // The sweeper looks at an expired connection's deadline under this lock too.
  std::int64_t d = c->deadline.load();
  if (d == 0) return Charge::kEnded;
  // Read no more of this body until others have given budget back: whoever
  // does resumes it (Unpark), and the sweeper refuses it once it has waited
  // budget_wait.
  c->parked = true;
  c->inbuf.append(data);
  parked_.push_back(c);
  parked_count_ = parked_.size();
  c->deadline = std::min(d, NsAfter(options_.budget_wait));
  return Charge::kParked;
}

void Server::Unpark(bool here) {
  for (;;) {
    Connection* c = nullptr;
    if (body_bytes_.load() >= options_.body_budget) return;  // no room for any
    {
      std::lock_guard<std::mutex> g(parked_mu_);
      // Bodies begun go on as soon as they fit; those not begun go on in
      // the order they came, none before an older one that does not fit.
      bool turn_taken = false;
      auto it = parked_.begin();
      for (; it != parked_.end(); ++it) {
        Connection* p = *it;
        bool begun = p->reserved > 0;
        if (!begun && turn_taken) continue;
        std::size_t need = BodyNeed(p, p->inbuf.size());
        if (need == 0 || Reserve(need)) {
          p->reserved += need;
          c = p;
          break;
        }
        if (!begun) turn_taken = true;
      }
      if (c == nullptr) return;
      c->parked = false;
      parked_.erase(it);
      parked_count_ = parked_.size();
      c->deadline = c->body_end;
    }
    if (here) {
      Drive(c);
    } else {
      // Writable at once: its loop's next worker drives it, bytes kept first.
      Arm(c, EPOLLIN | EPOLLOUT);
    }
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
  if (monitor::Enabled(monitor::kDebug)) {
    monitor::Debugf("request %s %s", core::Clip(req.method), core::Clip(req.target));
  }
  // While the handler runs, the sweeper may hand this worker's loop to a spare.
  Loop* led = led_;
  if (led != nullptr) {
    led->handlers.store(led->handlers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    led->state.store(Loop::kInHandler);
    if (!watching_.load()) WakeWatcher();
  }
  Reply reply;
  try {
    reply = router_.Dispatch(req.method, req.target, who, req.body);
  } catch (const std::exception& e) {
    monitor::Errorf("handler of %s %s failed: %s", core::Clip(req.method), core::Clip(req.target),
                    std::string(e.what()));
    reply = Reply{500, "internal error", false};
  }
  if (led != nullptr) {
    int in_handler = Loop::kInHandler;
    if (!led->state.compare_exchange_strong(in_handler, Loop::kLed)) {
      // Taken over: this worker finishes with this connection, then stands by.
      led_ = nullptr;
      lost_ = true;
    }
  }
  bool close = req.close || stopping_.load();
  c->out.clear();
  httpwire::AppendResponse(c->out, reply.status, AnswerHeaders(reply.json, close), reply.body);
  c->out_pos = 0;
  c->close_after = close;
  // The body is done with: its budget goes back before the answer is written.
  if (req.body.size() >= kLargeBody) large_bytes_.fetch_add(req.body.size(), std::memory_order_relaxed);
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
  c->refused = true;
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
    if (c->refused) {
      Linger(c);
    } else {
      Close(c);
    }
    return false;
  }
  c->phase = Connection::Phase::kReading;
  c->idle = true;
  c->deadline = NsAfter(options_.idle_timeout);
  return true;
}

void Server::Linger(Connection* c) {
  // The answer is complete: the client reads its end right after it.
  ::shutdown(c->fd, SHUT_WR);
  c->phase = Connection::Phase::kLingering;
  // Nothing of the refused request is needed any more.
  c->parser = httpwire::RequestParser(options_.limits);
  std::string().swap(c->inbuf);
  std::string().swap(c->out);
  Release(c->reserved);
  c->reserved = 0;
  // Seen by Stop, which shuts the reading side of a lingering connection.
  if (stopping_.load()) {
    Close(c);
    return;
  }
  c->dropped = 0;
  c->linger_end = NsAfter(options_.linger_time);
  c->deadline = std::min(NsAfter(options_.linger_idle), c->linger_end);
  Discard(c);
}

void Server::Discard(Connection* c) {
  std::string& buf = ReadBuffer();
  for (int reads = 0; reads < kReadsPerEvent; ++reads) {
    ssize_t n = ReadSome(c, buf);
    if (n == 0) {
      Arm(c, EPOLLIN);
      return;
    }
    if (n < 0) {
      // The client closed or the socket failed: a closed socket stays
      // readable, so arming it again would only spin.
      Close(c);
      return;
    }
    c->dropped += static_cast<std::size_t>(n);
    if (c->dropped >= options_.linger_bytes) break;
    // The deadline is the sweeper's too: it moves only while it has not passed.
    std::int64_t d = c->deadline.load();
    if (d != 0) c->deadline.compare_exchange_strong(d, std::min(NsAfter(options_.linger_idle), c->linger_end));
  }
  if (c->dropped < options_.linger_bytes && c->deadline.load() != 0 && !stopping_.load()) {
    Arm(c, EPOLLIN);  // more to drop: other connections first
    return;
  }
  Close(c);
}

void Server::Close(Connection* c) {
  c->loop->Unlink(c);
  Release(c->reserved);
  // Its owner closes a connection only while it is not armed (one-shot), so
  // no event can name it any more, even if a child holds a copy of the
  // descriptor between fork and exec: closing leaves the epoll set too.
  ::close(c->fd);
  delete c;
  std::size_t left = live_.fetch_sub(1) - 1;
  // The listener is paused (at the cap, after a shortage) or the server
  // stops: either sets its flag before it looks at live_ again.
  if (!paused_.load() && !stopping_.load()) return;
  std::vector<Connection*> got;
  {
    std::lock_guard<std::mutex> g(listen_mu_);
    if (stopping_.load()) {
      if (left == 0) listen_cv_.notify_all();
      return;
    }
    // Room under the cap again, or a descriptor free after a shortage: accept now.
    if (at_cap_ && left < options_.max_connections) at_cap_ = false;
    if (shortage_ && !at_cap_) {
      got = RetryAcceptLocked();
    } else {
      UpdateListenerLocked();
    }
  }
  for (Connection* n : got) Arm(n, EPOLLIN);
}

// ---- housekeeping -------------------------------------------------------------------------

void Server::Sweep() {
  std::unique_lock<std::mutex> g(listen_mu_);
  Clock::time_point next_expire = Clock::now() + options_.sweep_interval;
  Clock::time_point next_watch = Clock::now();
  while (!sweeper_stop_) {
    Clock::time_point wake = next_expire;
    if (backing_off_ && retry_at_ < wake) wake = retry_at_;
    if (watching_.load() && next_watch < wake) wake = next_watch;
    listen_cv_.wait_until(g, wake);
    if (sweeper_stop_) break;
    Clock::time_point now = Clock::now();
    std::vector<Connection*> got;
    if (backing_off_ && now >= retry_at_ && !listener_closed_) got = RetryAcceptLocked();
    bool watch = watching_.load() && now >= next_watch;
    bool expire = now >= next_expire;
    if (!watch && !expire && got.empty()) continue;
    g.unlock();
    for (Connection* c : got) Arm(c, EPOLLIN);
    if (watch) {
      next_watch = now + options_.handoff_after;
      if (!Watch()) {
        // Idle: the next handler wakes the sweeper. A handler that began
        // before watching_ went down is seen by the second look.
        watching_ = false;
        if (Watch()) watching_ = true;
      }
    }
    if (expire) {
      Expire(now);
      Trim();
      JoinEnded();
      next_expire = now + options_.sweep_interval;
    }
    g.lock();
  }
}

bool Server::Watch() {
  bool busy = false;
  for (auto& l : loops_) {
    // The state first: a handler marks it after counting itself, so the
    // count read after it is that handler's or a later one's.
    int state = l->state.load();
    std::uint64_t handlers = l->handlers.load();
    bool in_handler = state == Loop::kInHandler;
    if (in_handler && l->seen_in_handler && handlers == l->seen_handlers) {
      // The same handler as at the last look: it has run a whole hand-off time.
      int expected = Loop::kInHandler;
      if (l->state.compare_exchange_strong(expected, Loop::kOrphaned)) {
        {
          std::lock_guard<std::mutex> g(spare_mu_);
          orphans_.push_back(l.get());
          AddSpareLocked();
        }
        spare_cv_.notify_one();
        in_handler = false;
      }
    }
    busy = busy || in_handler || handlers != l->seen_handlers;
    l->seen_in_handler = in_handler;
    l->seen_handlers = handlers;
  }
  return busy;
}

void Server::WakeWatcher() {
  if (watching_.exchange(true)) return;
  std::lock_guard<std::mutex> g(listen_mu_);
  listen_cv_.notify_all();
}

void Server::Expire(Clock::time_point now) {
  std::int64_t now_ns = ToNs(now);
  std::vector<Connection*> doomed;
  std::vector<Connection*> refused;  // waited their while for body budget
  for (auto& l : loops_) {
    std::lock_guard<std::mutex> g(l->mu);
    for (Connection* c = l->conns; c != nullptr; c = c->next) {
      std::int64_t d = c->deadline.load();
      if (d == 0 || d > now_ns) continue;
      {
        // A worker parks a connection under this lock, after a look at its deadline.
        std::lock_guard<std::mutex> p(parked_mu_);
        if (c->parked) {
          // Nobody reads a parked connection: the sweeper takes it over.
          c->parked = false;
          parked_.erase(std::find(parked_.begin(), parked_.end(), c));
          parked_count_ = parked_.size();
          c->deadline = 0;
          (c->body_end <= now_ns ? doomed : refused).push_back(c);
          continue;
        }
        if (!c->deadline.compare_exchange_strong(d, 0)) continue;
      }
      // Its owner, or the worker that the shutdown wakes, closes it.
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  for (Connection* c : doomed) Close(c);
  for (Connection* c : refused) {
    Fail(c, 503, "the request bodies being read take the whole body budget, try again");
  }
  // Budget given back without an event in a loop: the sweeper resumes those that fit.
  if (parked_count_.load() > 0) Unpark(false);
}

void Server::Trim() {
  if (options_.trim_after == 0 || large_bytes_.load(std::memory_order_relaxed) < options_.trim_after) return;
  // Not in the middle of a burst, whose next requests would take the memory again.
  if (body_bytes_.load() >= kLargeBody) return;
  large_bytes_.store(0, std::memory_order_relaxed);
  ::malloc_trim(0);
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
