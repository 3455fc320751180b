// "cleanup": after the operator's confirmation, ask the daemon to clear
// everything the service manages on this node, then remove what the tool
// kept of each volume the daemon removed (its mount directory and lock file),
// as "volume remove" does.
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "cmd/quarnctl/cli/commands.h"
#include "cmd/quarnctl/cli/results.h"
#include "cmd/quarnctl/utils/filelock.h"
#include "cmd/quarnctl/utils/mountdir.h"
#include "cmd/quarnctl/utils/node.h"
#include "cmd/quarnctl/utils/output.h"
#include "cmd/quarnctl/utils/paths.h"
#include "cmd/quarnctl/utils/volume.h"
#include "cmd/quarnctl/utils/volume_config.h"
#include "core/fmt.h"
#include "core/path.h"
#include "pkg/monitor/log.h"

namespace cli {

namespace {
constexpr int64_t kDefaultCleanupTimeout = 360;

// The names of the volumes this node holds, as the daemon lists them; none
// when it cannot list them (then nothing of the tool's is removed).
std::vector<std::string> localVolumeNames(client::QuarnClient& cli) {
  types::VolumeListRequest req;
  req.LocalNode = true;
  auto listed = cli.ListVolume(req);
  std::vector<std::string> names;
  if (!listed.ok()) {
    monitor::Warningf("cleanup can not list the volumes of this node, their directories are kept, err:%v",
                      listed.err());
    return names;
  }
  for (const auto& v : listed->Volumes) names.push_back(v.Name);
  return names;
}

// Removes the mount directory and the lock file of the volume named name
// once the daemon no longer holds it. Both go under the volume's lock, and
// only when the daemon, asked under it, says the volume does not exist: a
// setup that made the volume again meanwhile keeps them. Failures are only
// logged.
void removeToolLeftovers(client::QuarnClient& cli, const std::string& name) {
  const std::string lock_path = core::path::Join(utils::GetLockDir(), utils::VolumeFileName(name));
  const std::string mount_path = utils::GenerateMountPath(name);
  if (!core::path::Exists(lock_path) && !core::path::Exists(mount_path)) return;
  utils::FileLock lock(lock_path);
  if (core::Error err = lock.Lock()) {
    monitor::Warningf("cleanup can not lock volume %s, its directory and lock file are kept, err:%v", name, err);
    return;
  }
  types::VolumeInspectRequest req;
  req.VolumeName = name;
  req.LocalNode = true;
  auto answer = cli.InspectVolume(req);
  const bool gone = !answer.ok() && answer.err().contains("not exist");
  if (gone) {
    if (core::Error err = utils::RemoveMountDir(utils::GetMountDir(), mount_path)) {
      monitor::Warningf("failed to remove mount point %s, err:%v", mount_path, err);
    }
  } else if (!answer.ok()) {
    monitor::Warningf("cleanup can not inspect volume %s, its directory and lock file are kept, err:%v", name,
                      answer.err());
  }
  lock.Unlock(gone);
}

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
    const std::vector<std::string> volumes = localVolumeNames(*cli);
    types::CleanUpRequest req;
    req.NodeName = *node;
    req.Force = !retain;
    auto answer = cli->CleanUp(req);
    // Also after a cleanup that answered a failure: the volumes it removed
    // before it failed. Not after one that did not answer (in time), nor
    // while the daemon is unavailable: it may still be at work on them.
    if (answer.ok() || !answer.err().Is(core::ErrorKind::kUnavailable)) {
      for (const auto& name : volumes) removeToolLeftovers(*cli, name);
    }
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
