// The service API's HTTP server on the daemon's Unix socket. A fixed number
// of worker threads wait on one epoll set: the worker that a ready socket
// wakes accepts, reads and parses the request, runs its handler and writes
// the answer; every connection is registered one-shot, so one worker at a
// time serves it and its requests are served in order. A housekeeping thread
// ends connections past their deadline and retries accepting after a
// descriptor shortage. The thread count does not grow with the clients.
//
// Locks, in this order: conns_mu_, parked_mu_; listen_mu_ alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cmd/quarn/router.h"
#include "core/error.h"
#include "pkg/httpwire/httpwire.h"

namespace quarnd {

// Removes a socket file at path that nobody answers on (left by a daemon that
// is gone); a socket that a live daemon answers on is an error.
core::Error ClearStaleSocket(const std::string& path);

struct ServerOptions {
  // Threads serving connections and running handlers.
  std::size_t workers = 16;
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
  // Body bytes held by all connections at once; a request whose announced
  // body does not fit waits, unread, within its body deadline.
  std::size_t body_budget = 256u << 20;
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

 private:
  struct Connection;
  enum class Step { kMore, kServe, kStop };

  // ---- worker threads ----
  void Work();
  void OnListener();
  void Drive(Connection* c);
  Step Consume(Connection* c, std::string_view data);
  // Serve and Write give true when the connection, kept alive, waits for
  // its next request and the caller still owns it.
  bool Serve(Connection* c);
  void Fail(Connection* c, int status, const std::string& text);
  bool Write(Connection* c);
  void Arm(Connection* c, unsigned events);
  void Close(Connection* c);
  void Unpark();

  // ---- housekeeping thread ----
  void Sweep();
  void Expire(std::chrono::steady_clock::time_point now);

  // listen_mu_ held.
  void ArmListenerLocked();
  void BackOffLocked(int err);

  bool Reserve(std::size_t n);
  void Release(std::size_t n);

  const Router& router_;
  const ServerOptions options_;
  std::string path_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int stop_fd_ = -1;  // eventfd, readable once the workers are to end
  std::vector<std::thread> workers_;
  std::thread sweeper_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;

  std::mutex conns_mu_;  // guards conns_
  std::unordered_set<Connection*> conns_;

  std::mutex parked_mu_;  // guards parked_ and Connection::parked
  std::deque<Connection*> parked_;  // waiting for body budget, oldest first
  std::atomic<std::size_t> parked_count_{0};

  std::mutex listen_mu_;  // guards the fields below
  std::condition_variable listen_cv_;  // the sweeper's wake-ups; the last close while stopping
  std::size_t live_ = 0;
  bool at_cap_ = false;
  bool backing_off_ = false;  // accept failed for lack of resources: the listener waits for retry_at_
  bool shortage_ = false;     // from that failure until the listen queue is empty again
  bool listener_closed_ = false;
  bool sweeper_stop_ = false;
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::milliseconds backoff_{0};
  unsigned long failed_accepts_ = 0;

  std::atomic<std::size_t> body_bytes_{0};
};

}  // namespace quarnd
