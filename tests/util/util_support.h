// Shared pieces of the util tests: temporary directories, scripts on PATH,
// log capture, loop devices and mounts that clean up after themselves.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace util_test {

using TempDir = testsupport::TempDir;

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
// Writes an executable script.
void WriteScript(const std::string& path, const std::string& content);

// Puts dir first on PATH for the scope.
class PathPrefix {
 public:
  explicit PathPrefix(const std::string& dir);
  ~PathPrefix();
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::string old_;
};

// The process-wide logger writes to a file for the whole test binary (set
// up by InitTestLogger); a LogCapture sees the lines written since it was made.
void InitTestLogger();
class LogCapture {
 public:
  LogCapture();
  std::string Text() const;  // lines written since construction

 private:
  long start_;
};

// Runs a command line through the shell and returns its standard output;
// fails the test when it exits non-zero. For test set-up only.
std::string Sh(const std::string& cmd);
// Same, returning the exit status instead of failing (the output is dropped).
int ShStatus(const std::string& cmd);

// A loop device over a sparse file in dir; detached at the end of the scope.
class LoopDevice {
 public:
  LoopDevice(const std::string& dir, const std::string& name, long long size_bytes);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& device() const { return device_; }
  const std::string& backing() const { return backing_; }
  // Grows the backing file and makes the loop device take the new size.
  void Grow(long long size_bytes);

 private:
  std::string backing_;
  std::string device_;
};

// Unmounts (lazily, repeatedly) whatever is mounted at path at the end of the scope.
class MountGuard {
 public:
  explicit MountGuard(std::string path) : path_(std::move(path)) {}
  ~MountGuard();
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;

 private:
  std::string path_;
};

// Mounts a small tmpfs named source at path (the mount is undone by a MountGuard).
void MountTmpfs(const std::string& source, const std::string& path);
void BindMount(const std::string& from, const std::string& to);
bool IsMountedNow(const std::string& path);
// The device mounted at path, "" when none (the last mount stacked there).
std::string DeviceAt(const std::string& path);
// How many mounts are stacked at path.
int MountCount(const std::string& path);

// Unmounts everything mounted at or below dir when it goes.
class UnmountAllBelow {
 public:
  explicit UnmountAllBelow(std::string dir) : dir_(std::move(dir)) {}
  ~UnmountAllBelow();
  UnmountAllBelow(const UnmountAllBelow&) = delete;
  UnmountAllBelow& operator=(const UnmountAllBelow&) = delete;

 private:
  std::string dir_;
};

// A process in a mount namespace of its own, made as a container runtime
// makes one: a fresh root (a tmpfs at root) with the directory volume bound
// at /vol, the host's tree let go, its working directory in /vol. Ended
// (SIGKILL) at the end of the scope.
class Container {
 public:
  Container(const std::string& root, const std::string& volume);
  ~Container() { End(); }
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  bool Alive() const;
  void End();

 private:
  int pid_ = -1;
};

// The directory of the lsblk stand-in.
std::string LsblkStandInDir();

}  // namespace util_test
