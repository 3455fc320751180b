// Where a mount made for a caller may go. A volume's device mounted over the
// daemon's own directories would take them over: the daemon's socket would
// disappear under it, later volumes would be made inside that volume, and
// its removal could no longer unmount or clean up what lies below. So no
// mount made for a caller goes at, into or above the daemon's directories,
// but for the tool's per-volume directories, which lie in the data
// directory. A host mount over another mount of a volume hides that mount or
// keeps it busy, and one inside a base path or tool destination lands in the
// volume's data; a host mount inside another host mount hides nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "configs/config.h"
#include "core/fmt.h"
#include "core/path.h"
#include "core/strings.h"
#include "manager/manager.h"
#include "pkg/monitor/log.h"

namespace manager {

namespace {

// The directory that an absolute path names once its parts exist, as the
// kernel walks it: symbolic links of the existing part resolved, and "."
// and ".." taken in order; the part not made yet is kept as written.
std::string Resolved(const std::string& path) {
  std::string resolved = "/";
  for (const std::string& part : core::Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      resolved = core::path::Dir(resolved);
      continue;
    }
    std::string next = core::path::Join(resolved, part);
    struct stat st {};
    resolved = ::lstat(next.c_str(), &st) == 0 ? core::path::ResolveOrKeep(next) : next;
  }
  return resolved;
}

std::string WorkingDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string("/");
}

// Whether inner is outer or lies below it.
bool Within(const std::string& inner, const std::string& outer) {
  if (outer == "/") return true;
  if (inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

bool Overlap(const std::string& a, const std::string& b) { return Within(a, b) || Within(b, a); }

// A directory of the daemon's as the kernel finds it (a relative one taken
// from the working directory).
std::string Absolute(const std::string& dir) {
  return Resolved(core::path::IsAbs(dir) ? dir : core::path::Join(WorkingDir(), dir));
}

// The refusal of a mount of the volume named name at dir (as the caller
// gave it) because of what it overlaps; logged here.
core::Error Refused(const std::string& name, const std::string& dir, const std::string& what) {
  std::string text = core::Sprintf("can not mount volume %s at %s: it overlaps %s", name, dir, what);
  monitor::Errorf("[manager]%s", core::Clip(text));
  return core::Error::New(std::move(text), core::ErrorKind::kInvalid);
}

}  // namespace

Manager::HostMountClaim::HostMountClaim(Manager& owner, std::string dir) : owner_(owner), dir_(std::move(dir)) {}

Manager::HostMountClaim::~HostMountClaim() {
  std::lock_guard<std::mutex> g(owner_.host_claims_mu_);
  auto& claims = owner_.host_claims_;
  auto it = std::find(claims.begin(), claims.end(), dir_);
  if (it != claims.end()) claims.erase(it);
}

core::Error Manager::CheckMountTarget(const std::string& name, const std::string& dir) const {
  // A relative directory is refused by the mount itself.
  if (!core::path::IsAbs(dir)) return {};
  const std::string wanted = Resolved(dir);
  // A per-volume directory of the tool lies inside the directories that hold
  // the tool's mount directory.
  const std::string tool_dir = tool_mount_dir_.empty() ? std::string() : Absolute(tool_mount_dir_);
  const bool tools_own = !tool_dir.empty() && wanted != "/" && core::path::Dir(wanted) == tool_dir;
  std::vector<std::string> daemon_dirs = daemon_dirs_;
  if (auto config = configs::GConfig()) daemon_dirs.push_back(config->MountPoint());
  for (const std::string& d : daemon_dirs) {
    if (d.empty()) continue;
    std::string own = Absolute(d);
    if (!Overlap(wanted, own) || (tools_own && Within(tool_dir, own))) continue;
    return Refused(name, dir, core::Sprintf("the daemon's directory %s", own));
  }
  return {};
}

core::Result<std::unique_ptr<Manager::HostMountClaim>> Manager::ClaimHostMountDir(const volume::Volume& vol,
                                                                                  const std::string& dir) {
  if (!core::path::IsAbs(dir)) return std::unique_ptr<HostMountClaim>();
  if (core::Error err = CheckMountTarget(vol.VolumeName, dir)) return err;
  const std::string wanted = Resolved(dir);
  // Checked and claimed in one step, and the claim held until the mount is
  // in its volume's shown mounts, so that two host mounts made at once see
  // each other (whichever is made first, neither may hide the other).
  std::lock_guard<std::mutex> g(host_claims_mu_);
  for (const std::string& claimed : host_claims_) {
    if (Overlap(wanted, claimed)) {
      return Refused(vol.VolumeName, dir, core::Sprintf("the host mount %s being made", claimed));
    }
  }
  for (const auto& other : volMgr_->ListVolume(nullptr)) {
    std::optional<volume::Volume::Showing> shown = other->Listed();
    if (!shown) continue;
    auto refuse = [&](const std::string& m) {
      return Refused(vol.VolumeName, dir,
                     core::Sprintf("the mount %s of volume %s/%s", m, shown->Namespace, shown->VolumeName));
    };
    for (const std::string& m : shown->Mounts) {
      if (core::path::IsAbs(m) && Overlap(wanted, Resolved(m))) return refuse(m);
    }
    for (const std::string& m : shown->HostMounts) {
      if (core::path::IsAbs(m) && Within(Resolved(m), wanted)) return refuse(m);
    }
  }
  host_claims_.push_back(wanted);
  return std::make_unique<HostMountClaim>(*this, wanted);
}

}  // namespace manager
