#include "cmd/quarnctl/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <vector>

#include "cmd/quarn/client/commands.h"
#include "cmd/quarnctl/cli/commands.h"
#include "cmd/quarnctl/utils/args.h"
#include "cmd/quarnctl/utils/notfound.h"
#include "cmd/quarnctl/utils/paths.h"
#include "coplugin/mirot/values.h"
#include "core/fmt.h"
#include "core/path.h"
#include "pkg/clustermanager/pool_driver_registry.h"
#include "pkg/datastore/lock.h"
#include "pkg/monitor/log.h"
#include "volume/init.h"

namespace quarnctl {

cmdline::App NewApp() {
  cmdline::App app;
  app.name = kAppName;
  app.version = kAppVersion;
  app.usage = kAppUsage;
  app.authors = {"quarn developers"};
  app.flags = {cmdline::Flag::Bool("debug, d", "Enable debug level log with client or not")};
  app.before = before;
  app.command_not_found = utils::CommandNotFound;
  app.commands = cli::Commands();
  return app;
}

core::Error before(cmdline::Context& ctx) {
  if (core::Error err = utils::PrepareCmd()) return err;
  return setupLog(ctx);
}

std::string processNameFromStat(const std::string& stat_path) {
  int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "defaultProcessName";
  std::string data;
  char buf[1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return "defaultProcessName";
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t open = data.find('(');
  if (open == std::string::npos) return "defaultProcessName";
  std::size_t close = data.find(')', open + 1);
  if (close == std::string::npos) return "defaultProcessName";
  return data.substr(open + 1, close - open - 1);
}

core::Error setupLog(cmdline::Context& ctx) {
  int pid = static_cast<int>(::getpid());
  int ppid = static_cast<int>(::getppid());
  std::string name = processNameFromStat(core::Sprintf("/proc/%d/stat", ppid));
  std::string dir = core::path::Dir(utils::GetLogpath());
  std::map<std::string, std::string> fields{
      {"pkg", "Quarn CLI"},
      {"pid", std::to_string(pid)},
      {"ppid", std::to_string(ppid)},
      {"pprocessName", name},
  };
  // Both forms log at debug level; the flag only sends the lines to standard output.
  if (ctx.GlobalBool("debug")) {
    (void)monitor::InitLogger(dir, "", monitor::kDebug, false, fields);
  } else {
    (void)monitor::InitLogger(dir, "quarnctl.log", monitor::kDebug, false, fields);
  }
  return core::Error();
}

void cleanup() { cmdline::Exit(1); }

void Main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Start-up, every package after the packages it uses.
  utils::Init();
  datastore::Init();       // the cluster store's lock table and its sweep run in every process
  clustermanager::Init();  // the pool-driver registry
  volume::Init();          // the volume driver registry
  // The block-device driver is not started here: the tool asks the daemon
  // for every volume operation and never looks a driver up, and the driver
  // would link the daemon's configuration and its YAML reader into the tool.
  mirot::Init();
  quarnd::client::Init();
  cli::Init();

  cmdline::SetFailureHandler([](const std::string&) { cleanup(); });
  try {
    std::vector<std::string> args(argv, argv + argc);
    cmdline::App app = NewApp();
    core::Error err = app.Run(args);
    if (err) {
      monitor::Errorf("Error when executing command:%v,err:%#v", args, err);
      cmdline::HandleExitCoder(core::Error::Exit(err.message(), err.exit_status() >= 0 ? err.exit_status() : 1));
    }
  } catch (...) {
    cleanup();
  }
  cmdline::Exit(0);
}

}  // namespace quarnctl
