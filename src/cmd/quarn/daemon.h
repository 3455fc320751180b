// The quarn daemon's life: start-up from its configuration, the service API
// on "quarn.sock" and the process id in "quarn.pid" of the data directory,
// and a graceful stop.
#pragma once

#include <memory>
#include <string>

#include "cmd/quarn/config.h"
#include "cmd/quarn/engine.h"
#include "cmd/quarn/router.h"
#include "cmd/quarn/server.h"
#include "core/error.h"

namespace quarnd {

class Daemon {
 public:
  explicit Daemon(Config config) : config_(std::move(config)) {}
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Creates the data directory, serves the API on its socket and the
  // volume-plugin protocol on the plugin socket, writes the pid file and
  // starts building the engine (its routes answer 503 until it is up).
  core::Error Start();
  // Stops serving, stops the engine and removes the socket and the pid file.
  void Stop();

  std::string SocketPath() const;
  std::string PidPath() const;
  // The container engine's volume-plugin socket.
  std::string PluginSocketPath() const;

 private:
  Config config_;
  std::unique_ptr<EngineStarter> engine_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Router> plugin_router_;
  std::unique_ptr<Server> plugin_server_;
  bool pid_written_ = false;
};

// The process: reads the command line ("--config <file>"), sets the process
// up (name "quarn", SIGPIPE ignored), runs the daemon until SIGTERM or SIGINT
// and returns the exit status.
int Main(int argc, char** argv);

}  // namespace quarnd
