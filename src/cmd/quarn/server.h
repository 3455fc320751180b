// The service API's HTTP server on the daemon's Unix socket: a thread per
// connection, requests of one connection served in order.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/quarn/router.h"
#include "core/error.h"
#include "pkg/httpwire/httpwire.h"

namespace quarnd {

// Removes a socket file at path that nobody answers on (left by a daemon that
// is gone); a socket that a live daemon answers on is an error.
core::Error ClearStaleSocket(const std::string& path);

class Server {
 public:
  explicit Server(const Router& router) : router_(router) {}
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket at path, reachable by its owner only (mode 0600), and
  // starts accepting. A socket file left by a daemon that is gone is
  // replaced; one that a live daemon answers on is an error.
  core::Error Start(const std::string& path);
  // Stops accepting, lets the requests in progress finish, closes every
  // connection and removes the socket file.
  void Stop();

 private:
  struct Live {
    std::shared_ptr<httpwire::Conn> conn;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void Serve(Live* live);
  void Reap(bool all);

  const Router& router_;
  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::unique_ptr<Live>> live_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
};

}  // namespace quarnd
