// "node remove" and "node rename".
#include "cmd/quarnctl/utils/node.h"

#include <unistd.h>

#include <climits>

#include "cmd/quarnctl/cli/commands.h"
#include "cmd/quarnctl/cli/results.h"
#include "cmd/quarnctl/utils/filelock.h"
#include "cmd/quarnctl/utils/output.h"
#include "cmd/quarnctl/utils/paths.h"
#include "core/fmt.h"
#include "core/path.h"
#include "pkg/monitor/log.h"
#include "util/host.h"

namespace cli {

namespace {

// Logged with each operation, so a log line can be tied to the process that started the tool.
int ppid() { return static_cast<int>(::getppid()); }

// Prints the record and turns an error into exit status 1.
core::Error finishNodeCommand(statusResult& res, const core::Error& err) {
  // The callers set the status to success beforehand, so without an error the record is printed as
  // it came.
  core::Error out;
  if (err) {
    res.Status = kStatusFailed;
    res.ErrorMsg = err.message();
    out = core::Error::Exit("", 1);
  }
  (void)utils::CliOutput(res);
  return out;
}

}  // namespace

// The work runs in a lambda so that each early return ends in finishNodeCommand, which prints the
// record once.
core::Error DoNodeRemove(cmdline::Context& ctx) {
  NodeRemoveResponse res;
  res.Status = kStatusSuccess;
  std::string host = ctx.String("hostName");
  core::Error err = [&]() -> core::Error {
    if (host.empty()) return core::Error::New("parameter hostName must be specified");
    monitor::Debugf("OPT:REMOVE, hostname: %s, ppid: %d", host, ppid());
    auto cli = utils::NewQuarnClient("mirot", 180);
    // The name the operator typed may differ from the one the node is registered under; the
    // request carries the registered one, and the log lines show both.
    auto node = utils::GetActualNodeName(host, true);
    if (!node.ok()) return node.err();
    // An empty name without an error means that no such node is recorded. There is nothing to
    // remove, so the command reports success and can be repeated without harm.
    if (node->empty()) {
      monitor::Infof("hostName(%v) is not exist in ETCD, do not execute node remove.", host);
      return core::Error();
    }
    types::NodeRemoveRequest req;
    req.NodeName = *node;
    if (core::Error e = cli->RemoveNode(req)) {
      monitor::Errorf("failed to remove node: %s, actualNodeName: %s, err: %v, ppid: %d", host, *node, e, ppid());
      return e;
    }
    monitor::Debugf("success to remove node: %s, actualNodeName: %s, ppid: %d", host, *node, ppid());
    return core::Error();
  }();
  return finishNodeCommand(res, err);
}

// The two argument checks come before the lock, so a refused call never waits for a rename in
// progress or touches the lock file.
core::Error DoNodeRename(cmdline::Context& ctx) {
  NodeRenameResponse res;
  res.Status = kStatusSuccess;
  std::string host = ctx.String("hostName");
  core::Error err = [&]() -> core::Error {
    if (host.empty()) return core::Error::New("parameter pre-hostname must be specified");
    monitor::Debugf("OPT:RENAME, hostname: %s, ppid: %d", host, ppid());
    std::string real = util::Hostname();
    // A machine can be renamed only from itself and only to the name it has now. On a machine
    // called node-b, "--hostName node-a" is refused here, so the request below carries the current
    // host name.
    if (host != real) {
      auto e = core::Errorf("hostName(%s) is not the same as realhostname(%s)", host, real);
      monitor::Errorf("%v", e);
      return e;
    }
    // Renames of one machine must never overlap: without the lock there is no rename.
    utils::FileLock lock(core::path::Join(utils::GetWorkDir(), "node.lock"));
    // Held across the whole call to the daemon, not just while the request is prepared.
    if (core::Error e = lock.Lock()) {
      monitor::Errorf("failed to take the node lock for rename, hostname: %s, err: %v, ppid: %d", host, e, ppid());
      return e;
    }
    monitor::Debugf("ready to do node rename, pre-hostname:%s", host);
    auto cli = utils::NewQuarnClient("mirot", 180);
    types::NodeRenameRequest req;
    req.NodeName = host;
    // The error is kept in a variable instead of being returned at once, so that the unlock below
    // runs after a failure as well as after a success.
    core::Error e = cli->RenameNode(req);
    if (e) {
      monitor::Errorf("failed to rename node, hostname: %s, err: %v, ppid: %d", host, e, ppid());
    } else {
      monitor::Debugf("success to rename node, hostname: %s, ppid: %d", host, ppid());
    }
    lock.Unlock(true);
    return e;
  }();
  return finishNodeCommand(res, err);
}

}  // namespace cli
