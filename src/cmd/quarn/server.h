// The service API's HTTP server on the daemon's Unix socket. One event-loop
// thread accepts connections and reads requests (with deadlines and size
// limits); a fixed pool of workers runs the handlers and writes the answers;
// requests of one connection are served in order. The thread count does not
// grow with the number of clients.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cmd/quarn/router.h"
#include "cmd/quarn/worker_pool.h"
#include "core/error.h"
#include "pkg/httpwire/httpwire.h"

namespace quarnd {

// Removes a socket file at path that nobody answers on (left by a daemon that
// is gone); a socket that a live daemon answers on is an error.
core::Error ClearStaleSocket(const std::string& path);

struct ServerOptions {
  // Threads running handlers.
  std::size_t workers = 16;
  // Connections open at once. Beyond it new connections wait in the
  // socket's listen queue (they are not refused) until one closes.
  std::size_t max_connections = 4096;
  // A new connection must deliver its request head within head_timeout; a
  // kept-alive connection may wait idle_timeout for its next request, whose
  // head then has head_timeout from its first byte. The body has
  // body_timeout from the end of the head; an answer that the client does
  // not take has write_timeout.
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds idle_timeout{90000};
  std::chrono::milliseconds body_timeout{60000};
  std::chrono::milliseconds write_timeout{60000};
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
  using Clock = std::chrono::steady_clock;
  using Timers = std::multimap<Clock::time_point, Connection*>;

  // ---- event-loop thread only ----
  void Loop();
  void AcceptReady();
  void BackOffAccept(int err);
  void SetAccepting(bool on);
  void OnReadable(Connection* c);
  // Feeds bytes to the connection's parser; false when the connection was
  // handed on (to a worker, to writing, to closing) or parked.
  bool Consume(Connection* c, std::string_view data);
  void OnWritable(Connection* c);
  void TakeReturns();
  void Resume(Connection* c);
  void Unpark();
  void Fail(Connection* c, int status, const std::string& text);
  void StartWriting(Connection* c);
  void Arm(Connection* c, unsigned events);
  void SetDeadline(Connection* c, Clock::time_point when);
  void ClearDeadline(Connection* c);
  void Expire(Clock::time_point now);
  void Close(Connection* c);
  int NextWaitMs(Clock::time_point now) const;

  // ---- worker threads ----
  void Handle(Connection* c);
  void Return(Connection* c);

  bool Reserve(std::size_t n);
  void Release(std::size_t n);

  const Router& router_;
  const ServerOptions options_;
  std::string path_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: returned connections, stop
  std::thread loop_;
  std::unique_ptr<WorkerPool> pool_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;

  // Loop-owned state.
  std::unordered_map<Connection*, std::unique_ptr<Connection>> conns_;
  std::vector<std::unique_ptr<Connection>> closed_;  // freed after each round of events
  std::vector<Connection*> parked_;                  // waiting for body budget, oldest first
  Timers timers_;
  bool accepting_ = false;
  bool backing_off_ = false;
  Clock::time_point accept_retry_{};
  std::chrono::milliseconds backoff_{0};
  unsigned long failed_accepts_ = 0;
  std::string read_buf_;

  std::mutex return_mu_;  // guards returns_
  std::vector<Connection*> returns_;
  std::atomic<std::size_t> body_bytes_{0};
};

}  // namespace quarnd
