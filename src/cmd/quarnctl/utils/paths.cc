#include "cmd/quarnctl/utils/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file.h"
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
  auto data = core::ReadFile(core::path::Join(dir, kDepFileName));
  if (!data.ok()) return data.err();
  return core::json::Unmarshal(*data, Info());
}

const quarnCtlDepInfo& DepInfo() { return Info(); }

void SetDepInfoForTest(const quarnCtlDepInfo& info) { Info() = info; }

std::string GetWorkDir() { return core::path::ResolveOrKeep(Info().DataDir); }

std::string GetLogpath() { return core::path::Join(core::path::ResolveOrKeep(Info().LogDir), "quarnctl.log"); }

std::string GetSockPath() { return core::path::Join(GetWorkDir(), "quarn.sock"); }

std::string GetMountDir() { return core::path::Join(GetWorkDir(), "mirot"); }

std::string GetVMID() { return Info().VMID; }

}  // namespace utils
