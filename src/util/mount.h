// The kernel mount table: reading /proc/mounts and asking whether a path is a
// mount point, which device is mounted there, or which record describes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace util {

// One line of the mount table. Fields are kept exactly as the kernel writes
// them (octal escapes in paths are not undone).
struct MountPoint {
  std::string Device;             // first field: the mounted device or source
  std::string Path;               // second field: the mount path
  std::string Type;               // third field: the file-system type
  std::vector<std::string> Opts;  // fourth field split at every ","
  QUARN_RECORD(MountPoint, "util.MountPoint", QUARN_FIELD(Device, "Device"), QUARN_FIELD(Path, "Path"),
               QUARN_FIELD(Type, "Type"), QUARN_FIELD(Opts, "Opts"));
};

// The records of the kernel's mount table, read through the current Env (the
// one place that reads the mount table).
core::Result<std::vector<MountPoint>> GetProcMounts();

// The records of a mount-table text: every complete line must have six
// fields; one malformed line fails the whole text. A last line without a
// newline is not read.
core::Result<std::vector<MountPoint>> ParseMountTable(const std::string& text);

// Reads a mount-table file. Every line must have six fields; one malformed
// line fails the whole read. A last line without a newline is not read.
core::Result<std::vector<MountPoint>> listProcMounts(const std::string& file);

// True when the path is not a mount point. Fails only when /proc/mounts
// cannot be opened.
core::Result<bool> IsMntPathAvl(const std::string& path);

// True when the path is a mount point; the negation of IsMntPathAvl.
core::Result<bool> IsMounted(const std::string& path);

// The device mounted at the path, "" when none.
core::Result<std::string> GetMountDevice(const std::string& path);

// The record of the path, none when the path is not mounted.
core::Result<std::optional<MountPoint>> GetMountTable(const std::string& path);

}  // namespace util
