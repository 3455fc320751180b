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

core::Error DoPoolReduce(cmdline::Context&) { return notAvailable<pendingResponse>("pool reduce"); }
core::Error DoRestore(cmdline::Context&) { return notAvailable<pendingResponse>("restore"); }
core::Error DoCleanUp(cmdline::Context&) { return notAvailable<pendingResponse>("cleanup"); }
core::Error DoHealthCheck(cmdline::Context&) { return notAvailable<pendingResponse>("healthcheck"); }
core::Error DoNodeRemove(cmdline::Context&) { return notAvailable<pendingResponse>("node remove"); }
core::Error DoNodeRename(cmdline::Context&) { return notAvailable<pendingResponse>("node rename"); }

}  // namespace cli
