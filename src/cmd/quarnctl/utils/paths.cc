#include "cmd/quarnctl/utils/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/path.h"

namespace utils {

namespace {

quarnCtlDepInfo& Info() {
  static quarnCtlDepInfo info;
  return info;
}

// Reads a whole file; errors read "open <path>: ..." or "read <path>: ...".
core::Error ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error::Sys("open", path, errno);
  out.clear();
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return core::Error::Sys("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return core::Error();
}

}  // namespace

core::Error PrepareCmd() {
  core::Result<std::string> exe = core::path::EvalSymlinks("/proc/self/exe");
  if (!exe.ok()) return exe.err();
  return LoadDepInfo(core::path::Dir(*exe));
}

core::Error LoadDepInfo(const std::string& dir) {
  std::string data;
  if (core::Error err = ReadFile(core::path::Join(dir, kDepFileName), data)) return err;
  return core::json::Unmarshal(data, Info());
}

const quarnCtlDepInfo& DepInfo() { return Info(); }

void SetDepInfoForTest(const quarnCtlDepInfo& info) { Info() = info; }

std::string GetWorkDir() { return core::path::ResolveOrKeep(Info().DataDir); }

std::string GetLogpath() { return core::path::Join(core::path::ResolveOrKeep(Info().LogDir), "quarnctl.log"); }

std::string GetSockPath() { return core::path::Join(GetWorkDir(), "quarn.sock"); }

std::string GetMountDir() { return core::path::Join(GetWorkDir(), "mirot"); }

std::string GetVMID() { return Info().VMID; }

}  // namespace utils
