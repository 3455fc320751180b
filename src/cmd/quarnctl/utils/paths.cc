#include "cmd/quarnctl/utils/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/file.h"
#include "core/fmt.h"
#include "core/path.h"

namespace utils {

namespace {

quarnCtlDepInfo& Info() {
  static quarnCtlDepInfo info;
  return info;
}

}  // namespace

core::Error PrepareCmd() {
  core::Result<std::string> exe = core::path::EvalSymlinks("/proc/self/exe");
  if (!exe.ok()) return exe.err();
  return LoadDepInfo(core::path::Dir(*exe));
}

core::Error LoadDepInfo(const std::string& dir) {
  std::string file = core::path::Join(dir, kDepFileName);
  auto data = core::ReadFile(file);
  if (!data.ok()) return data.err();
  quarnCtlDepInfo info = Info();
  core::Error err = core::json::Unmarshal(*data, info);
  // The directories become paths for every file the tool opens, locks and
  // removes. A NUL byte would cut them short at the system call (a data
  // directory "/x/f\u0000" would lock and remove the file /x/f), so they are
  // refused here, as the system calls of other languages refuse them.
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"datadir", &info.DataDir},
                                   std::pair<const char*, const std::string*>{"logdir", &info.LogDir}}) {
    if (value->find('\0') != std::string::npos) {
      return core::Errorf("%s: %s %q: %v", file, key, *value, core::Error::Errno(EINVAL))
          .WithKind(core::ErrorKind::kInvalid);
    }
  }
  Info() = std::move(info);
  return err;
}

const quarnCtlDepInfo& DepInfo() { return Info(); }

void SetDepInfoForTest(const quarnCtlDepInfo& info) { Info() = info; }

std::string GetWorkDir() { return core::path::ResolveOrKeep(Info().DataDir); }

std::string GetLogpath() { return core::path::Join(core::path::ResolveOrKeep(Info().LogDir), "quarnctl.log"); }

std::string GetSockPath() { return core::path::Join(GetWorkDir(), "quarn.sock"); }

std::string GetMountDir() { return core::path::Join(GetWorkDir(), "mirot"); }

std::string GetLockDir() { return core::path::Join(GetWorkDir(), "volumelocks"); }

std::string GetVMID() { return Info().VMID; }

}  // namespace utils
