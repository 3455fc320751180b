#include "util/mount.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/fmt.h"
#include "core/path.h"
#include "util/run.h"

namespace util {

namespace {

constexpr const char* kProcMounts = "/proc/mounts";
constexpr int kMountFields = 6;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

core::Result<File> OpenRead(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "re");
  if (f == nullptr) return core::Error::Sys("open", file, errno);
  return File(f);
}

// Reads one line with its newline. False at the end of the file, also when
// the last line has no newline (such a line is not read), and on a read error.
bool ReadLine(FILE* f, std::string& line) {
  char* buf = nullptr;
  std::size_t cap = 0;
  ssize_t n = getline(&buf, &cap, f);
  bool complete = n > 0 && buf[n - 1] == '\n';
  if (complete) line.assign(buf, static_cast<std::size_t>(n));
  std::free(buf);
  return complete;
}

std::vector<std::string> SplitAt(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string::npos) {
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

core::Result<std::vector<MountPoint>> GetProcMounts() { return listProcMounts(kProcMounts); }

core::Result<std::vector<MountPoint>> listProcMounts(const std::string& file) {
  auto f = OpenRead(file);
  if (!f.ok()) return f.err();
  std::vector<MountPoint> mounts;
  std::string line;
  while (ReadLine(f->get(), line)) {
    std::vector<std::string> fields = SplitFields(line);
    if (fields.size() != kMountFields) {
      return core::Errorf(" Field number error (expected %d, output %d): %s", kMountFields,
                          static_cast<int>(fields.size()), line);
    }
    mounts.push_back(MountPoint{fields[0], fields[1], fields[2], SplitAt(fields[3], ',')});
  }
  return mounts;
}

core::Result<bool> IsMntPathAvl(const std::string& path) {
  auto f = OpenRead(kProcMounts);
  if (!f.ok()) return core::Result<bool>(false, f.err());
  std::string target = Resolve(path);
  std::string line;
  while (ReadLine(f->get(), line)) {
    std::vector<std::string> parts = SplitAt(line, ' ');
    if (parts.size() > 3 && parts[1] == target) return false;
  }
  return true;
}

core::Result<bool> IsMounted(const std::string& path) {
  auto avl = IsMntPathAvl(path);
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
    if (m.Path == target) return std::optional<MountPoint>(m);
  }
  return std::optional<MountPoint>();
}

}  // namespace util
