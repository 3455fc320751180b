/*
 * Turns mount-table text into records and answers questions about single paths. The text comes
 * from the current Env or, in listProcMounts, from a named file. Device and record queries go
 * through the strict parser, so one malformed line fails them, while the availability check scans
 * the raw lines itself and passes over short ones. Each query resolves the symbolic links of the
 * given path first, then looks for a line whose second field equals it exactly.
 */
#include "util/mount.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/file.h"
#include "core/fmt.h"
#include "core/path.h"
#include "core/strings.h"
#include "util/env.h"

namespace util {

namespace {

constexpr int kMountFields = 6;

// The complete lines of text (each without its newline); a last line without
// a newline is not taken.
std::vector<std::string> CompleteLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // start moves one past each newline, so whatever follows the last newline is never pushed:
  // "a\nb" gives only "a", and "a\n\n" gives "a" and an empty line.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

std::vector<std::string> SplitAt(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string::npos) {
      // The remainder is kept even when empty, so the result has at least one element: "rw,,ro"
      // gives "rw", "" and "ro", and "" gives one empty part.
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Resolves the symbolic links of a path, keeping it unchanged when that fails.
std::string Resolve(const std::string& path) { return core::path::ResolveOrKeep(path); }

}  // namespace

core::Result<std::vector<MountPoint>> GetProcMounts() {
  auto text = CurrentEnv().MountTable();
  if (!text.ok()) return text.err();
  return ParseMountTable(*text);
}

core::Result<std::vector<MountPoint>> ParseMountTable(const std::string& text) {
  std::vector<MountPoint> mounts;
  for (const std::string& line : CompleteLines(text)) {
    std::vector<std::string> fields = core::Fields(line);
    if (fields.size() != kMountFields) {
      return core::Errorf(" Field number error (expected %d, output %d): %s", kMountFields,
                          static_cast<int>(fields.size()), line + "\n");
    }
    mounts.push_back(MountPoint{fields[0], fields[1], fields[2], SplitAt(fields[3], ',')});
  }
  return mounts;
}

core::Result<std::vector<MountPoint>> listProcMounts(const std::string& file) {
  auto text = core::ReadFile(file);
  if (!text.ok()) return text.err();
  return ParseMountTable(*text);
}

core::Result<bool> IsMntPathAvl(const std::string& path) {
  auto text = CurrentEnv().MountTable();
  if (!text.ok()) return core::Result<bool>(false, text.err());
  std::string target = Resolve(path);
  for (const std::string& line : CompleteLines(text.value())) {
    std::vector<std::string> parts = SplitAt(line, ' ');
    // Four parts are enough here, against the six that ParseMountTable demands. The size test also
    // has to come first, because parts[1] does not exist on a line without a space.
    if (parts.size() > 3 && parts[1] == target) return false;
  }
  return true;
}

core::Result<bool> IsMounted(const std::string& path) {
  auto avl = IsMntPathAvl(path);
  // The failure is passed on before the negation; otherwise the false that accompanies it would
  // turn into "mounted".
  if (!avl.ok()) return core::Result<bool>(false, avl.err());
  return !*avl;
}

core::Result<std::string> GetMountDevice(const std::string& path) {
  auto mounts = GetProcMounts();
  if (!mounts.ok()) {
    return core::Errorf("failed to find mountDevice of mountPoint[%s], err: %#v", path, mounts.err());
  }
  std::string target = Resolve(path);
  for (const auto& m : *mounts) {
    if (m.Path == target) return m.Device;
  }
  return std::string();
}

core::Result<std::optional<MountPoint>> GetMountTable(const std::string& path) {
  auto mounts = GetProcMounts();
  if (!mounts.ok()) {
    return core::Errorf("failed to find mount table of mountPoint[%s], err: %v", path, mounts.err());
  }
  std::string target = Resolve(path);
  for (const auto& m : *mounts) {
    // When several lines name the same path, the first one in table order is returned, as in
    // GetMountDevice.
    if (m.Path == target) return std::optional<MountPoint>(m);
  }
  return std::optional<MountPoint>();
}

}  // namespace util
