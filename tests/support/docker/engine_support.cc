/*
 * Builds the busybox image's tar from a file tree made on the spot, and finds an engine's
 * remaining processes by searching the command lines under /proc.
 */
#include "support/docker/engine_support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cmd/quarnctl/tool_runner.h"

namespace dockertest {

namespace fs = std::filesystem;

namespace {

// The commands the tests run in containers; busybox answers to each name.
const std::vector<std::string> kApplets = {"sh", "cat", "echo", "ls", "sleep", "sync"};

// Returns void because a fatal assertion needs that; on failure out stays untouched, so
// MakeBusyboxTar gives an empty path.
void MakeTar(const std::string& dir, std::string* out) {
  std::string img = dir + "/img";
  fs::create_directories(img + "/bin");
  fs::copy_file("/bin/busybox", img + "/bin/busybox");
  for (const auto& applet : kApplets) fs::create_symlink("busybox", img + "/bin/" + applet);
  std::string tar_file = dir + "/img.tar";
  quarnctl_test::RunResult tar = quarnctl_test::RunProcess({"/bin/tar", "-C", img, "-cf", tar_file, "."});
  ASSERT_EQ(tar.status, 0) << tar.err;
  *out = tar_file;
}

}  // namespace

std::vector<pid_t> ProcessesOf(const std::string& dir) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (struct dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Names that are not wholly numbers are no processes. This program is left out because callers
    // kill what is listed.
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    std::string cmdline = quarnctl_test::ReadFileText("/proc/" + std::string(e->d_name) + "/cmdline");
    // The slash keeps "/tmp/qk1" from matching a process of "/tmp/qk12/root".
    if (cmdline.find(dir + "/") != std::string::npos) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

std::string MakeBusyboxTar(const std::string& dir) {
  std::string out;
  MakeTar(dir, &out);
  return out;
}

}  // namespace dockertest
