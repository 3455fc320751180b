#include "util/mount_namespaces.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "core/file.h"
#include "core/fmt.h"
#include "core/strings.h"

namespace util {

namespace {

// The target of <dir>/ns/mnt ("mnt:[4026531840]"), "" with errno set when it
// cannot be read.
std::string NamespaceOf(const std::string& dir) {
  char buf[256];
  ssize_t n = ::readlink((dir + "/ns/mnt").c_str(), buf, sizeof buf);
  if (n == 0) errno = ENOENT;
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Whether a failure to read below a process directory says that the process
// has ended.
bool Ended(int errnum) { return errnum == ENOENT || errnum == ESRCH; }

bool AllDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// The mount points of the device's mounts in a mount table: each line reads
// "<id> <parent id> <major:minor> <root> <mount point> ..."; shorter lines
// are skipped. Mount points stay escaped as the kernel writes them, alike in
// every table.
std::set<std::string> MountPointsOf(const std::string& device_number, const std::string& table) {
  std::set<std::string> out;
  for (const std::string& line : core::Split(table, "\n")) {
    std::vector<std::string> f = core::Fields(line);
    if (f.size() >= 5 && f[2] == device_number) out.insert(f[4]);
  }
  return out;
}

}  // namespace

core::Result<MountNamespaceTables> ReadMountNamespaceTables(const std::string& proc) {
  const std::string own_ns = NamespaceOf(proc + "/self");
  if (own_ns.empty()) {
    return core::Errorf("read the mount namespace of this process: %s", std::strerror(errno));
  }
  core::Result<std::string> own = core::ReadFile(proc + "/self/mountinfo");
  if (!own.ok()) return own.err();
  MountNamespaceTables tables;
  tables.own = *own;

  std::vector<std::string> pids;
  if (DIR* d = ::opendir(proc.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (AllDigits(e->d_name)) pids.emplace_back(e->d_name);
    }
    ::closedir(d);
  } else {
    return core::Errorf("read the processes of %s: %s", proc, std::strerror(errno));
  }
  std::set<std::string> seen{own_ns};
  // namespaces whose table could not be read through any process yet, and why
  std::map<std::string, std::string> unread;
  for (const std::string& pid : pids) {
    const std::string dir = proc + "/" + pid;
    // "" for a process whose namespace cannot be told (one more privileged
    // than this one): its table is read as that of a namespace of its own
    const std::string ns = NamespaceOf(dir);
    const int ns_errno = errno;
    if (ns.empty() ? Ended(ns_errno) : seen.count(ns) != 0) continue;
    core::Result<std::string> table = core::ReadFile(dir + "/mountinfo");
    if (!table.ok()) {
      // ended meanwhile (its namespace link goes with it): another process
      // of its namespace may still be read
      if (Ended(table.err().sys_errno()) || (NamespaceOf(dir).empty() && Ended(errno))) continue;
      if (ns.empty()) {
        tables.unreadable.push_back(
            core::Sprintf("readlink %s/ns/mnt: %s; %s", dir, core::ErrnoText(ns_errno), table.err().message()));
      } else {
        unread.emplace(ns, table.err().message());
      }
      continue;
    }
    if (!ns.empty()) {
      seen.insert(ns);
      unread.erase(ns);
    }
    tables.others.push_back(std::move(*table));
  }
  for (const auto& [ns, why] : unread) tables.unreadable.push_back(why);
  return tables;
}

bool HeldInOtherNamespace(const std::string& device_number, const MountNamespaceTables& tables) {
  if (!tables.unreadable.empty()) return true;
  const std::set<std::string> here = MountPointsOf(device_number, tables.own);
  for (const std::string& table : tables.others) {
    for (const std::string& path : MountPointsOf(device_number, table)) {
      if (here.count(path) == 0) return true;
    }
  }
  return false;
}

core::Result<bool> DeviceHeldInOtherNamespace(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    return core::Error::New(core::Sprintf("%s is no block device", device), core::ErrorKind::kInvalid);
  }
  const std::string number = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  core::Result<MountNamespaceTables> tables = CurrentEnv().MountNamespaces();
  if (!tables.ok()) return tables.err();
  return HeldInOtherNamespace(number, *tables);
}

}  // namespace util
