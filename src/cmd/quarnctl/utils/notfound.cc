/*
 * Shows the help before raising the failure, since nothing after the raise runs.
 */
#include "cmd/quarnctl/utils/notfound.h"

#include "core/fmt.h"

namespace utils {

void CommandNotFound(const cmdline::Context& ctx, const std::string& command) {
  ctx.ShowHelp();
  cmdline::RaiseFailure(core::Sprintf("Unrecognized command: %s", command));
}

}  // namespace utils
