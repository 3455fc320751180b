// "healthcheck": is the quarn daemon alive on this node? Read from its pid
// file and the kernel's process table, without talking to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/quarnctl/cli/commands.h"
#include "cmd/quarnctl/cli/results.h"
#include "cmd/quarnctl/utils/output.h"
#include "cmd/quarnctl/utils/paths.h"
#include "core/file.h"
#include "core/fmt.h"
#include "core/path.h"
#include "core/strings.h"

namespace cli {

namespace {

// 65536 bytes. A longer line makes isSameApplication return an error instead of a plain "no".
constexpr std::size_t kMaxStatusLine = 64 * 1024;

}  // namespace

// Scans /proc/<pid>/status line by line for the process name. "Name:\tquarn" splits at the colon
// into "Name" and "\tquarn", and trimming the second part gives the match. The first such line
// decides, and the rest is not read.
core::Result<bool> isSameApplication(long long pid) {
  std::string path = core::path::Join("/proc", std::to_string(pid), "status");
  auto data = core::ReadFile(path);
  if (!data.ok()) return core::Result<bool>(false, data.err());
  std::size_t start = 0;
  const std::string& text = *data;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t len = (end == std::string::npos ? text.size() : end) - start;
    if (len > kMaxStatusLine) return core::Result<bool>(false, core::Error::New("bufio.Scanner: token too long"));
    auto parts = core::Split(std::string_view(text).substr(start, len), ":");
    // Exactly two parts are required, so a line with a second colon is passed over.
    if (parts.size() == 2 && core::TrimSpace(parts[0]) == "Name") return core::TrimSpace(parts[1]) == "quarn";
    // The last line had no newline, so nothing follows it.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Goes from the cheapest evidence to the strongest: a readable pid file, a number in it, a process
// with that number, and last the name of that process.
core::Error checkQuarnDaemonIsAlive(const std::string& path) {
  auto data = core::ReadFile(path);
  if (!data.ok()) return core::Errorf("%s not exist", path);
  // Trimmed first, so that a file holding "1234\n" still parses.
  auto pid = core::Atoi(core::TrimSpace(*data));
  if (!pid.ok()) return core::Errorf("atoi %s failed.err:%s", path, pid.err());
  struct stat st;
  if (::stat(("/proc/" + std::to_string(*pid)).c_str(), &st) != 0) {
    return core::Errorf("pid %d recorded in %s not exist", *pid, path);
  }
  // A pid file can outlive its daemon and the kernel may give the number to another program, so an
  // existing process is not proof enough.
  auto same = isSameApplication(*pid);
  if (same.has_value() && same.value()) return core::Error();
  // The not-exist case covers a process that ended between the stat above and the reading of its
  // status file.
  if (same.ok() || same.err().is_not_exist()) return core::Errorf("pid %d recorded in %s not quarn", *pid, path);
  // Any other failure to read the process entry (no permission, say) counts as alive.
  return core::Error();
}

core::Error DoHealthCheck(cmdline::Context&) {
  HealthCheckResponse res;
  res.Status = kStatusFailed;
  core::Error err = checkQuarnDaemonIsAlive(core::path::Join(utils::GetWorkDir(), "quarn.pid"));
  core::Error out;
  if (err) {
    res.ErrorMsg = err.message();
    // The reason goes to the user in the printed record; this error carries the exit status.
    out = core::Error::Exit("", 1);
  } else {
    res.Status = kStatusSuccess;
  }
  (void)utils::CliOutput(res);
  return out;
}

}  // namespace cli
