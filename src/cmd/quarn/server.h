// The service API's HTTP server on the daemon's Unix socket. Worker threads
// serve a few event loops, each an epoll set of its own holding its share of
// the connections. One worker at a time leads a loop: it reads, parses, runs
// the handler and writes the answer itself, with no hand-over between
// threads on the way. A handler that runs past the hand-off time leaves its
// loop to a spare worker, so a slow handler (one waiting for a volume's lock
// or for the cluster store) does not hold up the other clients of its loop.
// When no spare stands by, one is added, up to a bound; an added worker that
// has stood by idle for a while ends. So the thread count grows with the
// handlers that wait at once, not with the clients. Every connection is
// registered one-shot, so one worker at a time serves it and its requests
// are served in order. A housekeeping thread ends connections past their
// deadline, retries accepting after a descriptor shortage, watches the
// handlers and, after large request bodies, gives freed memory back to the
// system.
//
// A request refused before it was read in full (too large, broken framing,
// no room for its body) is answered, and what its client still sends is
// then read and dropped for a bounded time and amount (as nginx's lingering
// close does), so that a client busy writing reads its answer rather than a
// reset.
//
// Request bodies share a budget of memory, charged as their bytes arrive:
// a body that is only announced holds nothing. A body whose next bytes find
// the budget taken stops being read and waits a short while for room
// (bodies begun first, then the oldest); then it is refused with 503.
//
// Locks, in this order: listen_mu_, Loop::mu, parked_mu_; spare_mu_ alone.
// A request takes none of them but its loop's (on connect and close) and,
// while bodies wait for budget, parked_mu_.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/quarn/router.h"
#include "core/error.h"
#include "pkg/httpwire/httpwire.h"

namespace quarnd {

// Removes a socket file at path that nobody answers on (left by a daemon that
// is gone); a socket that a live daemon answers on is an error.
core::Error ClearStaleSocket(const std::string& path);

struct ServerOptions {
  // Threads serving connections and running handlers, started with the
  // server and kept for its whole life.
  std::size_t workers = 16;
  // At most this many threads, and so handlers running at once: beyond
  // workers, a thread is added whenever a loop's handler runs past the
  // hand-off time and no spare stands by. An added thread that stands by
  // idle for spare_idle ends. Past the bound, a loop whose worker waits in
  // a handler waits with it.
  std::size_t max_workers = 256;
  std::chrono::milliseconds spare_idle{30000};
  // Event loops; 0: one per processor. At most half the workers (at least
  // one), so that the others stand by for loops whose worker is held up in
  // a handler.
  std::size_t loops = 0;
  // A handler running longer than this (up to twice this) hands its loop to
  // a spare worker.
  std::chrono::milliseconds handoff_after{2};
  // Connections open at once. Beyond it new connections wait in the
  // socket's listen queue (they are not refused) until one closes.
  std::size_t max_connections = 4096;
  // A new connection must deliver its request head within head_timeout; a
  // kept-alive connection may wait idle_timeout for its next request, whose
  // head then has head_timeout from its first byte. The body has
  // body_timeout from the end of the head; an answer that the client does
  // not take has write_timeout. A connection past its deadline is closed.
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds idle_timeout{90000};
  std::chrono::milliseconds body_timeout{60000};
  std::chrono::milliseconds write_timeout{60000};
  // How often deadlines are checked.
  std::chrono::milliseconds sweep_interval{250};
  // Head: 431 beyond it. Body: 413 beyond it; the largest request (a volume
  // update carrying a setup's 1 MiB env text, escaped up to three times
  // over) stays below it.
  httpwire::Limits limits;
  // Body bytes held by all connections at once, charged as they arrive.
  // A body whose next bytes do not fit is read no further and waits up to
  // budget_wait (within its body deadline) for others to give budget back;
  // then it is answered 503. A body announced larger than the whole budget
  // is answered 413 at once.
  std::size_t body_budget = 256u << 20;
  std::chrono::milliseconds budget_wait{1000};
  // A request refused before it was read in full (head or body too large,
  // broken framing) is answered, and then what its client still sends is
  // read and dropped, so that a client still writing its request gets to
  // read the answer instead of a reset. The connection ends when the client
  // closes, sends nothing for linger_idle, linger_time has passed since the
  // answer, or linger_bytes have been dropped; it holds no worker meanwhile.
  // The bytes cover a body refused just past the body limit.
  std::chrono::milliseconds linger_time{10000};
  std::chrono::milliseconds linger_idle{2000};
  std::size_t linger_bytes = 32u << 20;
  // Freed memory goes back to the system once request bodies of this many
  // bytes in all (counting bodies of kLargeBody and more) have been served
  // since the last time and the bodies held come to less than kLargeBody:
  // the allocator keeps what a burst of large requests freed otherwise (the
  // records decoded from them take many times their size). 0: never.
  std::size_t trim_after = 16u << 20;
  // After accept fails for lack of descriptors or memory, the next try
  // waits this long, doubled on each further failure up to the maximum; a
  // connection that closes meanwhile brings the next try forward.
  std::chrono::milliseconds accept_backoff_min{10};
  std::chrono::milliseconds accept_backoff_max{1000};
};

class Server {
 public:
  explicit Server(const Router& router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket at path, reachable by its owner only (mode 0600), and
  // starts serving. A socket file left by a daemon that is gone is
  // replaced; one that a live daemon answers on is an error.
  core::Error Start(const std::string& path);
  // Stops accepting, closes idle connections, lets the requests in progress
  // finish and their answers go out, then removes the socket file.
  void Stop();

  // A request body of this size or more counts towards trim_after.
  static constexpr std::size_t kLargeBody = 64u << 10;

 private:
  struct Connection;
  struct Loop;
  enum class Step { kMore, kServe, kStop };

  // ---- worker threads ----
  // added: a thread beyond the workers, which ends once idle for spare_idle.
  void Work(Loop* first, bool added);
  // Serves l until the server stops (false) or a spare took l over during
  // a slow handler of this worker (true).
  bool Lead(Loop* l);
  // A loop left by its worker, for a spare; null once the server stops or
  // when the calling thread is to end (it stood by idle, and more threads
  // than the workers run). fresh: the first call of an added thread.
  Loop* TakeOrphan(bool fresh);
  // Adds a thread when the loops left by their workers outnumber the
  // threads standing by for them, below max_workers.
  void AddSpareLocked();
  // Joins the added threads that have ended (the housekeeping thread, at
  // each sweep).
  void JoinEnded();
  void OnListener(Loop* l);
  void Drive(Connection* c);
  // One read without waiting, EINTR read again: the bytes read; 0 when none
  // are there yet; -1 when the client closed or the socket failed.
  ssize_t ReadSome(Connection* c, std::string& buf);
  Step Consume(Connection* c, std::string_view data);
  // Serve and Write give true when the connection, kept alive, waits for
  // its next request and the caller still owns it.
  bool Serve(Connection* c);
  void Fail(Connection* c, int status, const std::string& text);
  bool Write(Connection* c);
  // After the answer to a refused request: drops what the client still sends.
  void Linger(Connection* c);
  void Discard(Connection* c);
  void Arm(Connection* c, unsigned events);
  void Close(Connection* c);
  // What charging the bytes of data to c's body came to.
  enum class Charge { kDone, kParked, kEnded };
  // Charges the body bytes that data may add to c's request to the budget
  // before the parser takes them. Without room, c waits in the parked list
  // with data kept unread (kParked); kEnded: its deadline had passed and the
  // sweeper has shut it down, the caller closes it.
  Charge ChargeBody(Connection* c, std::string_view data);
  // The budget c still needs to take n more bytes into its body.
  static std::size_t BodyNeed(const Connection* c, std::size_t n);
  // Resumes the parked connections that fit now (bodies begun first, the
  // others oldest first): served by the calling worker (here) or handed to
  // their loops (the sweeper).
  void Unpark(bool here);

  // ---- housekeeping thread ----
  void Sweep();
  void Expire(std::chrono::steady_clock::time_point now);
  // Gives freed memory back to the system after large bodies (trim_after).
  void Trim();
  // Hands loops whose handler ran through a whole hand-off time to a spare;
  // true while any handler runs or has run since the last look.
  bool Watch();
  void WakeWatcher();

  // ---- accepting (listen_mu_ held) ----
  // Adds the listener to every loop or removes it, as the state below says.
  void UpdateListenerLocked();
  void BackOffLocked(int err);
  // After a shortage: accepts every waiting client, which the caller arms
  // once listen_mu_ is released; the shortage ends when none is left.
  std::vector<Connection*> RetryAcceptLocked();
  void PauseAtCap();
  // Gives back a slot taken for an accept that brought no connection.
  void DropSlot();

  bool Reserve(std::size_t n);
  void Release(std::size_t n);

  // The loop the calling worker leads, if any, and whether a spare took it
  // over while this worker ran a handler.
  static thread_local Loop* led_;
  static thread_local bool lost_;

  const Router& router_;
  const ServerOptions options_;
  std::string path_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd, readable once the workers are to end
  std::vector<std::unique_ptr<Loop>> loops_;
  std::thread sweeper_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  std::atomic<std::size_t> live_{0};  // connections open; a slot is taken before accept

  std::mutex spare_mu_;  // guards the fields below up to parked_mu_
  std::condition_variable spare_cv_;
  std::deque<Loop*> orphans_;  // loops without a worker, oldest first
  bool spares_stop_ = false;
  std::vector<std::thread> workers_;    // every worker thread, joined by Stop or once ended
  std::vector<std::thread::id> ended_;  // added threads that have ended, not joined yet
  std::size_t threads_ = 0;             // worker threads running
  std::size_t standing_by_ = 0;         // of them, waiting in TakeOrphan
  std::size_t starting_ = 0;            // added, not waiting in TakeOrphan yet
  bool spawn_failed_ = false;           // logged once until a thread is added again

  std::mutex parked_mu_;            // guards parked_, Connection::parked and a parked connection's deadline
  std::deque<Connection*> parked_;  // waiting for body budget, oldest first
  std::atomic<std::size_t> parked_count_{0};

  std::mutex listen_mu_;               // guards the fields below
  std::condition_variable listen_cv_;  // the sweeper's wake-ups; the last close while stopping
  std::atomic<bool> paused_{false};    // the listener is out of the loops: a close looks at why
  bool listening_ = false;             // the listener is in every loop's set
  bool at_cap_ = false;
  bool backing_off_ = false;  // accept failed for lack of resources: the listener waits for retry_at_
  bool shortage_ = false;     // from that failure until the listen queue is empty again
  bool listener_closed_ = false;
  bool sweeper_stop_ = false;
  std::atomic<bool> watching_{false};  // the sweeper looks at the handlers at every hand-off time
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::milliseconds backoff_{0};
  unsigned long failed_accepts_ = 0;
  std::size_t next_loop_ = 0;  // the loop of the next connection accepted after a shortage

  std::atomic<std::size_t> body_bytes_{0};
  std::atomic<std::size_t> large_bytes_{0};  // bodies of kLargeBody and more served since the last trim
};

}  // namespace quarnd
