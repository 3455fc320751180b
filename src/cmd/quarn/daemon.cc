#include "cmd/quarn/daemon.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "cmd/quarn/client/commands.h"
#include "cmd/quarn/engine.h"
#include "cmd/quarn/maintain_routes.h"
#include "cmd/quarn/plugin_routes.h"
#include "core/fmt.h"
#include "core/path.h"
#include "pkg/datastore/lock.h"
#include "pkg/monitor/log.h"
#include "pkg/status/status.h"
#include "util/host.h"

namespace quarnd {

namespace {

core::Error WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return core::Error::Sys("open", tmp, errno);
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return core::Error::Sys("write", tmp, e);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return core::Error::Sys("rename", path, e);
  }
  return core::Error();
}

// Reads the process id held in the pid file, or 0.
long ReadPid(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[64] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  return std::strtol(buf, nullptr, 10);
}

}  // namespace

std::string Daemon::SocketPath() const { return core::path::Join(config_.DataDir, "quarn.sock"); }
std::string Daemon::PidPath() const { return core::path::Join(config_.DataDir, "quarn.pid"); }
std::string Daemon::PluginSocketPath() const {
  if (!config_.PluginSocket.empty()) return config_.PluginSocket;
  return core::path::Join(config_.DataDir, "quarn-plugin.sock");
}

core::Error Daemon::Start() {
  if (core::Error err = core::path::MkdirAll(config_.DataDir, 0755)) return err;
  Services services;
  services.host_name = util::Hostname();
  services.node_name = config_.NodeName.empty() ? services.host_name : config_.NodeName;
  InitPackages();
  services.address = config_.Address;
  services.restore_timeout = std::chrono::seconds(config_.Timing.RestoreTimeout);
  PublishServiceRecords(config_, services.node_name);
  // the cluster locks this daemon takes name it: the next daemon of this
  // node takes over at once what this one leaves locked when it is killed
  datastore::SetLockHolderNode(services.node_name);
  ConfigureAlarms(config_);
  EngineOptions engine_options = EngineOptionsOf(config_);
  engine_ = std::make_unique<EngineStarter>(config_, engine_options);
  // Volume, pool and plugin requests wait for the engine and for the node's
  // own restore: an answer before it would read as "no such volume". The
  // service API's callers (the tool retries) are answered at once while the
  // cluster store does not answer; a container engine takes any failed
  // answer of its plugin for "no such volume" and is held through it.
  const auto wait = engine_options.ready_wait;
  services.manager = [engine = engine_.get(), wait] { return engine->Ready(wait, false); };
  ManagerSource plugin_manager = [engine = engine_.get(), wait] { return engine->Ready(wait, true); };
  services.engine = [engine = engine_.get()] { return engine->CurrentEngine(); };
  router_ = std::make_unique<Router>(BuildRoutes(services));
  plugin_router_ = std::make_unique<Router>(BuildPluginRoutes({plugin_manager, config_.PluginNamespace}), "");
  // The pid file is in place before the socket answers; a live daemon keeps both of its own.
  if (core::Error err = ClearStaleSocket(SocketPath())) return err;
  if (core::Error err = WriteFileAtomic(PidPath(), std::to_string(::getpid()) + "\n", 0644)) return err;
  pid_written_ = true;
  // a container engine sends few requests at once: two workers are kept, and
  // more are added only while its requests wait (for a volume's lock, for the engine)
  ServerOptions plugin_options;
  plugin_options.workers = 2;
  plugin_server_ = std::make_unique<Server>(*plugin_router_, plugin_options);
  core::Error plugin_err = core::path::MkdirAll(core::path::Dir(PluginSocketPath()), 0755);
  if (!plugin_err) plugin_err = plugin_server_->Start(PluginSocketPath());
  if (core::Error err = plugin_err) {
    plugin_server_.reset();
    Stop();
    return err;
  }
  engine_->Start();
  // The service socket answers last: once it does, the start-up is done.
  server_ = std::make_unique<Server>(*router_);
  if (core::Error err = server_->Start(SocketPath())) {
    server_.reset();
    Stop();
    return err;
  }
  monitor::Infof("quarn serves node %s on %s, volume plugin on %s", services.node_name, SocketPath(),
                 PluginSocketPath());
  return core::Error();
}

void Daemon::Stop() {
  // requests that wait for the engine end now; the servers wait for every
  // request in progress
  if (engine_) engine_->EndWaits();
  if (server_) {
    server_->Stop();
    server_.reset();
  }
  if (plugin_server_) {
    plugin_server_->Stop();
    plugin_server_.reset();
  }
  // no longer available: the receiver refuses what needs the service
  if (auto status = status::GetQuarnStatus()) status->SetStatus(0);
  if (engine_) engine_->Stop();
  if (pid_written_) {
    // Only our own pid file goes.
    if (ReadPid(PidPath()) == static_cast<long>(::getpid())) ::unlink(PidPath().c_str());
    pid_written_ = false;
  }
}

namespace {

void Usage(FILE* out) {
  std::fputs(
      "usage: quarn [--config <file>]                 run the daemon\n"
      "       quarn [--config <file>] <command> ...   run a client command against the daemon\n"
      "                                               (info, restore, pool, volume; see \"quarn help\")\n",
      out);
}

// The daemon's client commands, talking to the daemon of this configuration.
int RunClientCommand(const Config& config, const std::vector<std::string>& args) {
  client::Init();
  client::SetSocketPath(core::path::Join(config.DataDir, "quarn.sock"));
  cmdline::App app;
  app.name = "quarn";
  app.usage = "client commands of the quarn daemon";
  app.version = kVersion;
  app.commands = {
      client::InfoCommand(),
      client::RestoreCommand(),
      cmdline::Command{"pool", "resource pool commands", {}, nullptr, nullptr, client::PoolCommands()},
      cmdline::Command{"volume", "volume commands", {}, nullptr, nullptr, client::VolumeCommands()},
  };
  core::Error err = app.Run(args);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

// The process name the tool looks for: "quarn", also in the command line.
void SetProcessName(int argc, char** argv) {
  ::prctl(PR_SET_NAME, "quarn", 0, 0, 0);
  if (argc < 1 || argv[0] == nullptr) return;
  std::size_t room = std::strlen(argv[0]);
  if (room >= 5) {
    std::memset(argv[0], 0, room);
    std::memcpy(argv[0], "quarn", 5);
  }
}

// Room for the server's connections and the engine's files: the soft
// descriptor limit goes up toward the hard one (processes started later
// inherit it, so it is not raised further than needed).
void RaiseDescriptorLimit() {
  const rlim_t want = static_cast<rlim_t>(ServerOptions{}.max_connections) + 1024;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= want) return;
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    monitor::Warnf("raising the descriptor limit failed: %v", core::Error::Sys("setrlimit", "", errno));
  }
}

// Fixed allocator thresholds. Left to itself, glibc raises its mmap
// threshold to the size of the largest block freed (up to 32 MiB) and its
// trim threshold to twice that, so that after a few large request bodies
// every worker's arena keeps tens of MB free for good. Fixed, large blocks
// (bodies, answers) are mapped and unmapped on their own, an arena keeps at
// most 1 MiB free at its top, and the server's trim after large bodies
// (ServerOptions::trim_after) gives back what lies free below it.
void TuneAllocator() {
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

}  // namespace

int Main(int argc, char** argv) {
  std::string config_path;
  std::vector<std::string> command;  // a client command and its arguments
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--config" || a == "-c") && i + 1 < argc) {
      config_path = argv[++i];
    } else if (a.rfind("--config=", 0) == 0) {
      config_path = std::string(a.substr(9));
    } else if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (!a.empty() && a[0] != '-') {
      command.assign(argv + i, argv + argc);
      break;
    } else {
      std::fprintf(stderr, "quarn: unknown argument %s\n", argv[i]);
      Usage(stderr);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (!command.empty()) {
    auto config = LoadConfig(config_path);
    if (!config.ok()) {
      std::fprintf(stderr, "quarn: %s\n", config.err().message().c_str());
      return 1;
    }
    command.insert(command.begin(), "quarn");
    return RunClientCommand(*config, command);
  }
  SetProcessName(argc, argv);
  TuneAllocator();
  // SIGTERM and SIGINT are taken by sigwait below, in this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto config = LoadConfig(config_path);
  if (!config.ok()) {
    std::fprintf(stderr, "quarn: %s\n", config.err().message().c_str());
    return 1;
  }
  std::map<std::string, std::string> fields = {{"pkg", "Quarn Daemon"}, {"pid", std::to_string(::getpid())}};
  // Without a log directory the lines go to standard output.
  if (core::Error err =
          monitor::InitLogger(config->LogDir.empty() ? "." : config->LogDir, config->LogDir.empty() ? "" : "quarn.log",
                              config->LogLevel, false, fields)) {
    std::fprintf(stderr, "quarn: %s\n", err.message().c_str());
    return 1;
  }
  RaiseDescriptorLimit();
  Daemon d(std::move(*config));
  if (core::Error err = d.Start()) {
    monitor::Errorf("quarn failed to start: %v", err);
    std::fprintf(stderr, "quarn: %s\n", err.message().c_str());
    return 1;
  }
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  monitor::Infof("quarn stops on signal %d", sig);
  d.Stop();
  return 0;
}

}  // namespace quarnd
