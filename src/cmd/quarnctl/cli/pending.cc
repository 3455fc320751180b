// Actions whose work is not built yet. Each fails through the normal result
// path: it prints its command's result record with status "failed" and an
// error text, and ends with status 1. An action that is built moves out of
// this file.
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quarnctl/cli/commands.h"
#include "core/json.h"
#include "pkg/monitor/log.h"

namespace cli {

namespace {

struct pendingResponse {
  std::string Status;
  std::string ErrorMsg;
  QUARN_RECORD(pendingResponse, "cli.pendingResponse",
               QUARN_FIELD(Status, "status"),
               QUARN_FIELD(ErrorMsg, "errorMsg"));
};

struct pendingSetupResponse {
  std::string Status;
  std::vector<std::string> MountDir;
  std::vector<std::string> Volumes;
  std::string ErrorMsg;
  QUARN_RECORD(pendingSetupResponse, "cli.pendingSetupResponse",
               QUARN_FIELD(Status, "status"),
               QUARN_FIELD(MountDir, "mountdir"),
               QUARN_FIELD(Volumes, "volumes"),
               QUARN_FIELD(ErrorMsg, "errorMsg"));
};

template <class R>
core::Error notAvailable(std::string_view command) {
  std::string msg = std::string(command) + " is not available yet";
  monitor::Errorf("%s", msg);
  R res;
  res.Status = "failed";
  res.ErrorMsg = msg;
  std::string out = core::json::Marshal(res) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return core::Error::Exit("", 1);
}

}  // namespace

core::Error DoVolumeSetup(cmdline::Context&) { return notAvailable<pendingSetupResponse>("volume setup"); }
core::Error DoVolumeRemove(cmdline::Context&) { return notAvailable<pendingResponse>("volume remove"); }
core::Error DoVolumeList(cmdline::Context&) { return notAvailable<pendingResponse>("volume list"); }
core::Error DoVolumeInspect(cmdline::Context&) { return notAvailable<pendingResponse>("volume inspect"); }
core::Error DoVolumeDelete(cmdline::Context&) { return notAvailable<pendingResponse>("volume delete"); }

}  // namespace cli
