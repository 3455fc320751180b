// "cleanup": after the operator's confirmation, ask the daemon to clear
// everything the service manages on this node.
#include <unistd.h>

#include <cstdio>

#include "cmd/quarnctl/cli/commands.h"
#include "cmd/quarnctl/cli/results.h"
#include "cmd/quarnctl/utils/node.h"
#include "cmd/quarnctl/utils/output.h"
#include "core/fmt.h"
#include "pkg/monitor/log.h"

namespace cli {

namespace {
constexpr int64_t kDefaultCleanupTimeout = 360;
}  // namespace

bool confirmManually() {
  (void)utils::WriteStdout(
      "Note: All data managed by quarn will be forcibly cleared!\nDo you want to clear this node?(Y/N)");
  // One line, read byte by byte so that nothing after it is consumed.
  std::string line;
  bool complete = false;
  while (true) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += c;
    if (c == '\n') {
      complete = true;
      break;
    }
  }
  if (!complete) return false;
  if (!line.empty() && line[0] == 'Y') return true;
  (void)utils::WriteStdout("cleanup canceled.\n");
  return false;
}

core::Error DoCleanUp(cmdline::Context& ctx) {
  if (!confirmManually()) {
    monitor::Infof("cleanup is called but be canceled finally.");
    return core::Error();
  }
  bool retain = ctx.Bool("retain");
  int64_t timeout = ctx.Int("timeout");
  if (timeout < 0) {
    auto e = core::Errorf("param timeout(%v) error: can not be smaller than zero", timeout);
    monitor::Errorf("%v", e);
    return e;
  }
  if (timeout == 0) timeout = kDefaultCleanupTimeout;
  monitor::Debugf("OPT:do cleanup is called.retain: %v, timeout: %v, ppid: %d", retain, timeout,
                  static_cast<int>(::getppid()));

  CleanUpResponse res;
  res.Status = kStatusFailed;
  auto cli = utils::NewQuarnClient("mirot", static_cast<int>(timeout));
  core::Error err = [&]() -> core::Error {
    auto node = utils::GetHostname();
    if (!node.ok()) return node.err();
    types::CleanUpRequest req;
    req.NodeName = *node;
    req.Force = !retain;
    auto answer = cli->CleanUp(req);
    bool result = answer.ok() && answer->Result;
    if (answer.ok() && result) {
      res.Status = kStatusSuccess;
      monitor::Debugf("success to clean up daemon, ppid: %d", static_cast<int>(::getppid()));
      return core::Error();
    }
    auto e = core::Errorf("clean up daemon data failed. ret:%v, err: %+v", result, answer.err());
    monitor::Errorf("%v", e);
    return e;
  }();
  core::Error out;
  if (err) {
    res.ErrorMsg = err.message();
    out = core::Error::Exit("", 1);
  }
  monitor::Infof("result: %s", res.ErrorMsg);
  (void)utils::CliOutput(res);
  return out;
}

}  // namespace cli
