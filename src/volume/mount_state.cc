// The mount state of a volume on each node: the base mount path that the
// driver mounts once per node, the plugin mounts that use it directly, the
// tool mounts bind-mounted from it, and the host mounts of LocalMount.
//
// Counts: on a node, the users are the plugin mounts (DockerRef) and the
// recorded tool destinations (CLIRefCount). The node's Attach RefCount equals
// its users, the record's RefCount the users of all its nodes. The base mount
// path is unmounted and the device detached when the last user of the node
// goes.
//
// Plugin mounts: the container engine names each of its mounts by an id and
// its unmount names the id again. The ids counted on a node are kept in
// DockerIDs; DockerRef counts them and the mounts that gave no id (a mount
// through the service API without a directory, a record written before ids
// were kept, the count a restore rebuilt from a mounted base path). A mount
// of an id counted already (the engine mounts a restarted container again
// without having unmounted it) is not counted twice. An unmount of an id not
// counted ends a mount counted without an id, as that may be the same mount
// counted before its id was known; when there is none it ends nothing, and
// answers success: the engine is never held up by a count it cannot see. Of
// the mounts counted without an id, DockerRestored are the engine's (counted
// by a restore for a base path a container held): an id's unmount ends those
// first, an unmount without an id (the service API's) the others.
#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "configs/config.h"
#include "core/fmt.h"
#include "core/path.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/monitor/log.h"
#include "util/exec.h"
#include "util/fs.h"
#include "util/mount.h"
#include "util/mount_namespaces.h"
#include "volume/options.h"
#include "volume/registry.h"
#include "volume/state.h"
#include "volume/volume.h"

namespace volume {

namespace {

// The volumes (by UUID) with a plugin mount that this daemon counted and
// that has not ended since. The engine binds such a mount into its container
// only after the answer: until it has, no other mount namespace holds the
// device, and a restore that runs meanwhile must not take the mount for one
// whose unmount was lost.
std::mutex g_counted_here_mu;
std::set<std::string> g_counted_here;

void NoteCountedHere(const std::string& node, const std::string& uuid, bool counted) {
  const std::string key = node + "/" + uuid;
  std::lock_guard<std::mutex> lock(g_counted_here_mu);
  if (counted) {
    g_counted_here.insert(key);
  } else {
    g_counted_here.erase(key);
  }
}

bool CountedHere(const std::string& node, const std::string& uuid) {
  const std::string key = node + "/" + uuid;
  std::lock_guard<std::mutex> lock(g_counted_here_mu);
  return g_counted_here.count(key) != 0;
}

}  // namespace

void ResetCountedPluginMountsForTest() {
  std::lock_guard<std::mutex> lock(g_counted_here_mu);
  g_counted_here.clear();
}

namespace {

std::map<std::string, std::string>& Destinations(volume::Mount& m) {
  if (!m.MountPoint) m.MountPoint.emplace();
  return *m.MountPoint;
}

bool IsRecorded(const volume::Mount& m, const std::string& dest) {
  return m.MountPoint && m.MountPoint->count(dest) != 0;
}

int Users(const volume::Mount& m) { return m.DockerRef + m.CLIRefCount; }

// The directories below which the tool's destinations lie, links resolved:
// the host's data directory, and the mount base directory without a final
// "/mounts" (the data directory of a host that keeps its base paths in
// <datadir>/mounts, else the mount base directory itself).
std::vector<std::string> ToolDirectories() {
  std::vector<std::string> dirs;
  auto config = configs::GConfig();
  if (!config) return dirs;
  constexpr std::string_view kMounts = "/mounts";
  std::string reference = core::path::Clean(core::path::ResolveOrKeep(config->MountPoint()));
  if (reference.size() > kMounts.size() &&
      reference.compare(reference.size() - kMounts.size(), kMounts.size(), kMounts) == 0) {
    reference.resize(reference.size() - kMounts.size());
  }
  if (core::path::IsAbs(reference)) dirs.push_back(reference);
  if (!config->DataDir().empty()) {
    std::string data = core::path::Clean(core::path::ResolveOrKeep(config->DataDir()));
    if (core::path::IsAbs(data)) dirs.push_back(data);
  }
  return dirs;
}

bool UnderAny(const std::string& path, const std::vector<std::string>& dirs) {
  const std::string clean = core::path::Clean(path);
  return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return core::path::Within(clean, d); });
}

// The ids sorted and each once, none empty. DockerRef is the count: ids that
// it cannot hold are not trusted, and its mounts count as mounts without an id.
void TidyPluginMounts(volume::Mount& m) {
  m.DockerRef = std::max(m.DockerRef, 0);
  std::erase(m.DockerIDs, std::string());
  std::sort(m.DockerIDs.begin(), m.DockerIDs.end());
  m.DockerIDs.erase(std::unique(m.DockerIDs.begin(), m.DockerIDs.end()), m.DockerIDs.end());
  if (static_cast<int>(m.DockerIDs.size()) > m.DockerRef) m.DockerIDs.clear();
  m.DockerRestored = std::clamp(m.DockerRestored, 0, m.DockerRef - static_cast<int>(m.DockerIDs.size()));
}

// Plugin mounts counted without an id.
int Anonymous(const volume::Mount& m) { return m.DockerRef - static_cast<int>(m.DockerIDs.size()); }

std::vector<std::string>::iterator FindID(volume::Mount& m, const std::string& id) {
  auto at = std::lower_bound(m.DockerIDs.begin(), m.DockerIDs.end(), id);
  return at != m.DockerIDs.end() && *at == id ? at : m.DockerIDs.end();
}

// Counts a plugin mount of id (empty: none given); false when id is
// counted already.
bool CountPluginMount(volume::Mount& m, const std::string& id) {
  TidyPluginMounts(m);
  if (!id.empty()) {
    if (FindID(m, id) != m.DockerIDs.end()) return false;
    m.DockerIDs.insert(std::lower_bound(m.DockerIDs.begin(), m.DockerIDs.end(), id), id);
  }
  ++m.DockerRef;
  return true;
}

// Ends a plugin mount of id (empty: none given), as Volume::Umount says;
// false when it ends none.
bool EndPluginMount(volume::Mount& m, const std::string& id) {
  TidyPluginMounts(m);
  if (m.DockerRef <= 0) return false;
  if (auto at = FindID(m, id); at != m.DockerIDs.end()) {
    m.DockerIDs.erase(at);
  } else if (Anonymous(m) > 0) {
    // counted without an id: for the engine's id, one of the engine's first
    if (!id.empty() && m.DockerRestored > 0) --m.DockerRestored;
  } else if (id.empty() && !m.DockerIDs.empty()) {
    m.DockerIDs.erase(m.DockerIDs.begin());
  } else {
    return false;
  }
  --m.DockerRef;
  TidyPluginMounts(m);
  return true;
}

// An id for the logs.
std::string IDText(const std::string& id) { return id.empty() ? std::string("(none)") : id; }

// A mount command argument that names a path must be absolute: anything else
// could be taken for an option of the command.
core::Error CheckAbsolute(const std::string& path) {
  if (core::path::IsAbs(path)) return core::Error();
  return core::Error::New(core::Sprintf("path %s is not absolute path", path), core::ErrorKind::kInvalid);
}

}  // namespace

bool Volume::IsHostMountHere(const std::string& dir) const {
  auto it = LocalMountPoint.find(ConfigNodeName());
  if (it == LocalMountPoint.end() || dir.empty()) return false;
  const std::string clean = core::path::Clean(dir);
  for (const auto& [recorded, unused] : it->second.MountPoint) {
    if (recorded.empty()) continue;
    // as recorded, and as the mount table names it (links resolved)
    std::string as_recorded = core::path::Clean(recorded);
    if (as_recorded == clean || core::path::ResolveOrKeep(as_recorded) == clean) return true;
  }
  return false;
}

void Volume::RecountNode(const std::string& node) {
  int users = 0;
  if (auto it = VolumeMp.find(node); it != VolumeMp.end()) {
    TidyPluginMounts(it->second);
    it->second.CLIRefCount = it->second.MountPoint ? static_cast<int>(it->second.MountPoint->size()) : 0;
    users = Users(it->second);
  }
  if (auto it = VolumeAttach.find(node); it != VolumeAttach.end()) it->second.RefCount = users;
  int total = 0;
  for (const auto& [name, m] : VolumeMp) total += Users(m);
  RefCount = total;
}

core::Result<std::string> Volume::Mount(Options& opts, const std::string& mount_id) {
  std::string dest = OptionValue(opts, kOptMountPoint);
  std::string base = BaseMountPath();
  monitor::Infof("Mount volume %s:%s, base mount path: %s, mountpoint: %s, mount id: %s", core::Clip(Namespace),
                 core::Clip(VolumeName), base, core::Clip(dest), IDText(mount_id));

  core::Result<std::shared_ptr<OperationsOfVolume>> ops = VolumeOps();
  if (!ops.ok()) {
    monitor::Errorf("Volume Mount: fail to get volOps of volume %s:%s: %v", core::Clip(Namespace),
                    core::Clip(VolumeName), core::Clip(ops.err()));
    return core::Errorf("Volume Mount: fail to get volOps: %s", ops.err());
  }
  core::Result<QuarnDriverPtr> driver = GetDriver(Drivername);
  if (!driver.ok()) {
    monitor::Errorf("Volume Mount: fail to get driver(%s) of volume %s:%s: %v", Drivername, core::Clip(Namespace),
                    core::Clip(VolumeName), core::Clip(driver.err()));
    return core::Errorf("Volume Mount: fail to get driver(%s): %v", Drivername, driver.err());
  }

  std::string node = ConfigNodeName();
  bool has_entry = VolumeMp.count(node) != 0;
  bool base_mounted_here = false;
  // The base mount, once per node; also when the node's attachment is missing
  // from the record, which the driver then makes again.
  if (!has_entry || VolumeAttach.count(node) == 0) {
    if (!has_entry) {
      bool other_node = !VolumeMp.empty();
      if (other_node && !HasMultiAttach((*driver)->Capability(Drivername))) {
        monitor::Errorf("volume %s:%s has been mounted by other node and its backend %s has no multi-attach",
                        core::Clip(Namespace), core::Clip(VolumeName), Drivername);
        return core::Error::New("volume has been mounted by other node and volume doesn't support multi-attach",
                                core::ErrorKind::kConflict);
      }
    }
    if (core::Error err = util::CreateDir(base)) {
      monitor::Errorf("error creating baseMountPath %s: %v", base, core::Clip(err));
      return core::Errorf("error creating baseMountPath %s: %v", base, err);
    }
    core::Result<std::string> device = (*ops)->MountVolume(*this, base, opts);
    if (!device.ok()) {
      monitor::Errorf("mount volume %s:%s at %s failed: %v", core::Clip(Namespace), core::Clip(VolumeName), base,
                      core::Clip(device.err()));
      return core::Errorf("Volume mount error: %s", device.err());
    }
    base_mounted_here = true;
    if (!has_entry) VolumeMp[node] = volume::Mount{0, 0, base, std::map<std::string, std::string>()};
    if (VolumeAttach.count(node) == 0) VolumeAttach[node] = volume::Attach{*device, VolumeMapID, 0};
    RecountNode(node);
  }

  volume::Mount& entry = VolumeMp[node];
  if (dest.empty()) {
    // what the plugin answers is the base path: it must be mounted
    if (!base_mounted_here) {
      if (core::Result<bool> again = MountBaseIfLost(**ops, base, opts); !again.ok()) return again.err();
    }
    if (!CountPluginMount(entry, mount_id)) {
      monitor::Infof("plugin mount %s of volume %s:%s is counted already", IDText(mount_id), core::Clip(Namespace),
                     core::Clip(VolumeName));
    }
    NoteCountedHere(node, UUID, true);
    RecountNode(node);
    return base;
  }

  std::string mount_path = entry.MountPath;
  core::Result<bool> again = MountBaseIfLost(**ops, mount_path, opts);
  if (!again.ok()) return again.err();
  base_mounted_here = base_mounted_here || *again;

  std::string own_device = GetDrivePath();
  bool need_bind = true;
  core::Result<bool> dest_mounted = util::IsMounted(dest);
  if (!dest_mounted.ok()) return core::Errorf("check if can mount err, %v", dest_mounted.err());
  if (*dest_mounted) {
    core::Result<std::string> device = util::GetMountDevice(dest);
    if (!device.ok()) return core::Errorf("check if can mount err, %v", device.err());
    if (*device != own_device) {
      return core::Error::New(
          core::Sprintf("check if can mount err, %v", core::Errorf("%s mounted to device %s", dest, *device)),
          core::ErrorKind::kConflict);
    }
    need_bind = false;
  }

  if (need_bind) {
    core::Result<std::string> out = util::Execute("mount", {"--bind", mount_path, dest}, 0);
    if (!out.ok()) {
      monitor::Errorf("mount --bind to %s failed, drive path: %s, base path: %s, volume: %s:%s, err: %v",
                      core::Clip(dest), DrivePath, mount_path, core::Clip(Namespace), core::Clip(VolumeName),
                      core::Clip(out.err()));
      // Undo only the base mount that this call made; a base path that other
      // users hold stays mounted.
      if (base_mounted_here) {
        bool no_users = Users(entry) == 0;
        if (core::Error err = (*ops)->UmountVolume(*this, mount_path, no_users)) {
          monitor::Errorf("roll back the base mount %s of volume %s:%s failed: %v", mount_path, core::Clip(Namespace),
                          core::Clip(VolumeName), core::Clip(err));
        } else {
          RemoveBaseMountPath(mount_path);
          if (no_users) {
            VolumeMp.erase(node);
            RecountNode(node);
          }
        }
      }
      return core::Errorf("Volume.Mount failed to mount --bind to destpath(%s)", dest);
    }
  } else if (IsRecorded(entry, dest)) {
    return core::Error::New(core::Sprintf("mountpoint %s has been mounted to volume %s", dest, VolumeName),
                            core::ErrorKind::kExists);
  }
  if (!IsRecorded(entry, dest)) {
    Destinations(entry)[dest] = dest;
    RecountNode(node);
  }
  return dest;
}

core::Error Volume::Umount(const Options& opts, const std::string& mount_id) {
  std::string dest = OptionValue(opts, kOptMountPoint);
  std::string base = BaseMountPath();
  monitor::Infof("Umount volume %s:%s, base mount path: %s, mountpoint: %s, mount id: %s", core::Clip(Namespace),
                 core::Clip(VolumeName), base, core::Clip(dest), IDText(mount_id));

  // A host mount is the host's own: a plugin or tool unmount never takes it
  // down, whatever its directory.
  if (!dest.empty() && IsHostMountHere(dest)) {
    return core::Error::New(
        core::Sprintf("mountpoint %s is a host mount of volume %s, only a host unmount takes it down", dest,
                      VolumeName),
        core::ErrorKind::kInvalid);
  }

  std::string node = ConfigNodeName();
  auto it = VolumeMp.find(node);
  if (it == VolumeMp.end()) return UmountUnknownToRecord(dest, base, mount_id);
  volume::Mount& entry = it->second;

  if (!dest.empty()) {
    core::Result<std::optional<util::MountPoint>> line = util::GetMountTable(dest);
    if (!line.ok()) return core::Errorf("check if can unmount err, %v", line.err());
    if (line->has_value() && (*line)->Device != GetDrivePath()) {
      return core::Error::New(
          core::Sprintf("check if can unmount err, %v", core::Errorf("%s mounted to device %s", dest, (*line)->Device)),
          core::ErrorKind::kConflict);
    }
    if (core::Result<std::string> out = util::Umount(dest); !out.ok()) {
      monitor::Errorf("failed to umount the destpath(%s) of volume %s:%s: %v", core::Clip(dest), core::Clip(Namespace),
                      core::Clip(VolumeName), core::Clip(out.err()));
      return core::Errorf("failed to umount the destpath(%s): %s", dest, out.err().message());
    }
    if (entry.MountPoint) entry.MountPoint->erase(dest);
  } else if (!EndPluginMount(entry, mount_id)) {
    monitor::Infof("plugin unmount %s of volume %s:%s ends no counted mount", IDText(mount_id), core::Clip(Namespace),
                   core::Clip(VolumeName));
  }
  if (entry.DockerRef == 0) NoteCountedHere(node, UUID, false);
  RecountNode(node);
  if (Users(entry) > 0) return core::Error();
  return TakeDownBase(node, base);
}

core::Result<bool> Volume::MountBaseIfLost(OperationsOfVolume& ops, const std::string& path, Options& opts) {
  core::Result<bool> mounted = util::IsMounted(path);
  if (!mounted.ok()) return core::Errorf("Volume Mount: Failed to check whether %s has been mounted", path);
  if (*mounted) return false;
  if (core::Error err = util::CreateDir(path)) return core::Errorf("error creating baseMountPath %s: %v", path, err);
  monitor::Warnf("base mount path %s of volume %s:%s is not mounted, mount it again", path, core::Clip(Namespace),
                 core::Clip(VolumeName));
  core::Result<std::string> device = ops.MountVolume(*this, path, opts);
  if (!device.ok()) {
    monitor::Errorf("remount volume %s:%s at %s failed: %v", core::Clip(Namespace), core::Clip(VolumeName), path,
                    core::Clip(device.err()));
    return core::Errorf("Volume remount %s error: %s", path, device.err());
  }
  return true;
}

core::Error Volume::TakeDownBase(const std::string& node, const std::string& base) {
  core::Result<std::shared_ptr<OperationsOfVolume>> ops = VolumeOps();
  if (!ops.ok()) return core::Errorf("volume umount: fail to get volOps: %s", ops.err());
  bool attached = VolumeAttach.count(node) != 0;
  if (core::Error err = (*ops)->UmountVolume(*this, base, attached)) {
    monitor::Errorf("umount volume %s:%s at %s failed: %v", core::Clip(Namespace), core::Clip(VolumeName), base,
                    core::Clip(err));
    return core::Errorf("volume umount error: %s", err);
  }
  if (auto a = VolumeAttach.find(node); a != VolumeAttach.end() && Drivername == kBackendLocalStorage) {
    a->second.RefCount = 0;
  }
  RemoveBaseMountPath(base);
  VolumeMp.erase(node);
  RecountNode(node);
  return core::Error();
}

core::Result<std::optional<EndedPluginMounts>> Volume::EndPluginMounts() {
  const std::string node = ConfigNodeName();
  auto it = VolumeMp.find(node);
  if (it == VolumeMp.end()) return std::optional<EndedPluginMounts>();
  volume::Mount& entry = it->second;
  if (entry.CLIRefCount > 0 || (entry.MountPoint && !entry.MountPoint->empty()) || LocalMountPoint.count(node) != 0) {
    return std::optional<EndedPluginMounts>();
  }
  TidyPluginMounts(entry);
  auto refused = [&](const std::string& why) {
    monitor::Warnf("the removal of volume %s:%s on node %s is refused: %s", core::Clip(Namespace),
                   core::Clip(VolumeName), node, why);
    return core::Error::New("volume remove failed: Volume has been mounted, Umount it first",
                            core::ErrorKind::kConflict);
  };
  if (const int others = Anonymous(entry) - entry.DockerRestored; others > 0) {
    return refused(core::Sprintf("%d plugin mounts made through the service API are not unmounted", others));
  }
  // A container of another client of the plugin (or any process) that
  // still has the volume mounted in its own mount namespace uses it.
  if (const std::string device = GetDrivePath(); !device.empty()) {
    core::Result<bool> held = util::DeviceHeldInOtherNamespace(device);
    if (!held.ok()) {
      return refused(core::Sprintf("cannot tell whether another mount namespace holds %s: %s", device,
                                   held.err().message()));
    }
    if (*held) return refused(core::Sprintf("another mount namespace holds its device %s", device));
  }
  monitor::Infof("end the %d plugin mounts of volume %s:%s on node %s for its removal", entry.DockerRef,
                 core::Clip(Namespace), core::Clip(VolumeName), node);
  const EndedPluginMounts kept{entry, DrivePath, VolumeStatus};
  entry.DockerRef = 0;
  entry.DockerIDs.clear();
  entry.DockerRestored = 0;
  RecountNode(node);
  if (core::Error err = TakeDownBase(node, BaseMountPath())) {
    VolumeMp[node] = kept.entry;
    RecountNode(node);
    return err;
  }
  NoteCountedHere(node, UUID, false);
  return std::optional<EndedPluginMounts>(kept);
}

void Volume::GivePluginMountsBack(const EndedPluginMounts& ended) {
  const std::string node = ConfigNodeName();
  monitor::Infof("the removal of volume %s:%s failed, its %d plugin mounts on node %s are back", core::Clip(Namespace),
                 core::Clip(VolumeName), ended.entry.DockerRef, node);
  VolumeMp[node] = ended.entry;
  RecountNode(node);
  if (ended.entry.DockerRef > 0) NoteCountedHere(node, UUID, true);
  core::Result<std::shared_ptr<OperationsOfVolume>> ops = VolumeOps();
  core::Error err = ops.err();
  if (ops.ok()) {
    Options none;
    err = MountBaseIfLost(**ops, BaseMountPath(), none).err();
  }
  if (err) {
    monitor::Errorf("mount the base mount path of volume %s:%s again failed: %v", core::Clip(Namespace),
                    core::Clip(VolumeName), core::Clip(err));
  }
  DrivePath = ended.drive_path;
  VolumeStatus = ended.status;
}

// Umount on a node where the record knows no mount of the volume.
core::Error Volume::UmountUnknownToRecord(const std::string& dest, const std::string& base,
                                          const std::string& mount_id) {
  monitor::Warnf("volume %s:%s is not mounted on this node by record, base mount path: %s, drive path: %s",
                 core::Clip(Namespace), core::Clip(VolumeName), base, DrivePath);
  core::Result<std::vector<util::MountPoint>> table = util::GetProcMounts();
  if (!table.ok()) {
    return core::Errorf("get mount tables err when umount, volume: %s:%s, err: %v", Namespace, VolumeName, table.err());
  }
  // The lines this unmount may take down: the recorded host mounts of the
  // volume stay, as only the host unmount takes them down.
  std::vector<util::MountPoint> lines;
  for (const util::MountPoint& m : *table) {
    if (!IsHostMountHere(m.Path)) lines.push_back(m);
  }
  // The volume's own mount is one in this node's mount directory: another
  // daemon on the host (or an old mount directory) may hold a path with the
  // same UUID, and that mount is not this node's to take down.
  std::vector<std::string> mount_dirs;  // as configured, and with links resolved
  if (const std::string dir = core::path::Dir(base); core::path::IsAbs(dir)) {
    mount_dirs = {dir, core::path::ResolveOrKeep(dir)};
  }
  const util::MountPoint* found = nullptr;
  for (const util::MountPoint& m : lines) {
    if (!UUID.empty() && m.Path.find(UUID) != std::string::npos && UnderAny(m.Path, mount_dirs)) {
      found = &m;
      break;
    }
  }
  if (found != nullptr) {
    for (const util::MountPoint& m : lines) {
      if (m.Device != found->Device || m.Path == found->Path) continue;
      if (core::Result<std::string> out = util::Umount(m.Path); !out.ok()) {
        monitor::Errorf("umount %s of volume %s:%s failed: %v", m.Path, core::Clip(Namespace), core::Clip(VolumeName),
                        core::Clip(out.err()));
        return out.err();
      }
    }
    if (core::Result<std::string> out = util::Umount(found->Path); !out.ok()) {
      monitor::Errorf("umount %s of volume %s:%s failed: %v", found->Path, core::Clip(Namespace),
                      core::Clip(VolumeName), core::Clip(out.err()));
      return out.err();
    }
  } else if (!dest.empty()) {
    // Only a destination mounted from this volume's device is unmounted.
    core::Result<std::optional<util::MountPoint>> line = util::GetMountTable(dest);
    if (!line.ok()) return core::Errorf("check if can unmount err, %v", line.err());
    if (line->has_value()) {
      std::string own_device = GetDrivePath();
      if (own_device.empty()) own_device = DrivePath;
      if (own_device.empty() || (*line)->Device != own_device) {
        monitor::Errorf("refuse to umount %s for volume %s:%s: mounted from device %s", core::Clip(dest),
                        core::Clip(Namespace), core::Clip(VolumeName), (*line)->Device);
        return core::Error::New(core::Sprintf("check if can unmount err, %v",
                                              core::Errorf("%s mounted to device %s", dest, (*line)->Device)),
                                core::ErrorKind::kConflict);
      }
      if (core::Result<std::string> out = util::Umount(dest); !out.ok()) {
        monitor::Errorf("umount %s of volume %s:%s failed: %v", core::Clip(dest), core::Clip(Namespace),
                        core::Clip(VolumeName), core::Clip(out.err()));
        return out.err();
      }
    }
  }
  RecountNode(ConfigNodeName());
  RemoveBaseMountPath(base);
  // The engine's unmount of a mount this node does not count (a restore
  // dropped it, a reset, a lost mount) ends nothing: the volume is mounted
  // nowhere here, and the container that goes away is not held up.
  if (found == nullptr && dest.empty() && !mount_id.empty()) {
    monitor::Infof("plugin unmount %s of volume %s:%s ends no counted mount", mount_id, core::Clip(Namespace),
                   core::Clip(VolumeName));
    return core::Error();
  }
  return core::Error::New("volume not mounted on this node", core::ErrorKind::kNotFound);
}

std::string Volume::Path() const {
  auto it = VolumeMp.find(ConfigNodeName());
  if (it == VolumeMp.end() || it->second.DockerRef < 1) return std::string();
  return BaseMountPath();
}

std::map<std::string, std::string> Volume::AllPath() const {
  std::map<std::string, std::string> all;
  for (const auto& [node, m] : VolumeMp) {
    if (!m.MountPoint) continue;
    int n = 0;
    for (const auto& [dest, unused] : *m.MountPoint) {
      all[core::Sprintf("%d. Entry - Node: %s", ++n, node)] = dest;
    }
  }
  return all;
}

core::Error Volume::RestoreMountWithDevice(const std::string& device, const std::vector<std::string>& mount_points,
                                           const std::string& fs_type) {
  if (device.empty()) return core::Error();
  RestoreFormatted(device, fs_type);
  auto config = configs::GConfig();
  std::string base_dir = core::path::ResolveOrKeep(config ? config->MountPoint() : std::string());
  VolumeMapID = Volumeid;
  DrivePath = device;

  // What the node shows is kept as it is, with one exception: a base path
  // that nobody uses. Nothing else is unmounted here, since a mount that
  // exists may be in use (a container's, a tool destination's, a host
  // path's). What the record knew of this node tells the kinds apart: a bind
  // from the base path and a host mount of the device look alike in the
  // mount table.
  const std::string node = nodes::GetNodeName();
  const std::string base = core::path::Join(base_dir, UUID);
  int plugin_mounts = 0;
  std::vector<std::string> plugin_ids;
  int restored_mounts = 0;  // of those without an id, the ones a restore counted
  // The mount table shows resolved paths; the record keeps each directory as
  // its request wrote it (through a symbolic link, say), and so does the
  // rebuilt record.
  std::map<std::string, std::string> known_tool, known_host;  // resolved -> recorded
  std::map<std::string, std::string> recorded_tool;           // recorded -> recorded
  auto resolved = [](const std::string& dir) { return core::path::ResolveOrKeep(core::path::Clean(dir)); };
  if (auto it = VolumeMp.find(node); it != VolumeMp.end()) {
    plugin_mounts = it->second.DockerRef;
    plugin_ids = it->second.DockerIDs;
    restored_mounts = it->second.DockerRestored;
    if (it->second.MountPoint) {
      for (const auto& [dest, unused] : *it->second.MountPoint) {
        known_tool.emplace(resolved(dest), dest);
        recorded_tool.emplace(dest, dest);
      }
    }
  }
  if (auto it = LocalMountPoint.find(node); it != LocalMountPoint.end()) {
    for (const auto& [dir, unused] : it->second.MountPoint) known_host.emplace(resolved(dir), dir);
  }
  bool base_mounted = std::find(mount_points.begin(), mount_points.end(), base) != mount_points.end();
  const std::vector<std::string> tool_dirs = ToolDirectories();
  std::map<std::string, std::string> tool, host;
  bool unrecorded = false;  // the device is mounted at a path that no kind explains
  for (const std::string& mp : mount_points) {
    if (mp == base) continue;
    if (auto h = known_host.find(mp); h != known_host.end()) {
      host[h->second] = h->second;
    } else if (auto t = known_tool.find(mp); t != known_tool.end()) {
      tool[t->second] = t->second;
    } else if (UnderAny(mp, tool_dirs)) {
      // unknown to the record, where the tool mounts: a tool destination
      monitor::Infof("restore: mountpoint(%s) of volume %s:%s is taken as a tool destination", mp, Namespace,
                     VolumeName);
      tool[mp] = mp;
    } else {
      monitor::Warnf("restore: mountpoint(%s) of volume is invalid", mp);
      unrecorded = true;
    }
  }

  // Who uses a mounted base path: the plugin references that another mount
  // namespace (a container's) still holds, the mounted destinations; a base
  // path mounted beside nothing else that no namespace holds is a leftover
  // (of a lost unmount, a destination unmounted by hand, a daemon ended
  // between a destination's and the base path's unmount) and goes.
  bool take_down = false;
  std::optional<bool> held_cache;
  auto held = [&] {
    if (!held_cache) {
      core::Result<bool> found = util::DeviceHeldInOtherNamespace(device);
      if (!found.ok()) {
        monitor::Warnf(
            "restore: cannot tell whether another mount namespace holds %s of volume %s:%s, it counts as held: %v",
            device, Namespace, VolumeName, found.err());
      }
      held_cache = !found.ok() || *found;
    }
    return *held_cache;
  };
  const int recorded_plugin_mounts = plugin_mounts;
  const std::vector<std::string> recorded_plugin_ids = plugin_ids;
  const int recorded_restored_mounts = restored_mounts;
  // What a base path that stays mounted counts when neither a plugin
  // reference nor a mounted destination explains it: the record's
  // destinations (their tool's unmount takes it down once it is free), else
  // one mount of a container, the engine's.
  auto count_unexplained = [&] {
    if (!recorded_tool.empty()) {
      tool = recorded_tool;
    } else {
      plugin_mounts = 1;
      restored_mounts = 1;
    }
  };
  auto drop_plugin_mounts = [&] {
    plugin_mounts = 0;
    plugin_ids.clear();
    restored_mounts = 0;
  };
  if (!base_mounted) {
    drop_plugin_mounts();
  } else {
    if (plugin_mounts > 0 && !held() && CountedHere(node, UUID)) {
      monitor::Infof("restore: the plugin references of volume %s:%s were counted by this daemon, they are kept",
                     Namespace, VolumeName);
    } else if (plugin_mounts > 0 && !held()) {
      monitor::Infof("restore: no other mount namespace holds %s of volume %s:%s, its %d plugin references are dropped",
                     base, Namespace, VolumeName, plugin_mounts);
      drop_plugin_mounts();
    }
    if (plugin_mounts == 0 && tool.empty()) {
      if (held()) {
        count_unexplained();
      } else if (host.empty() && !unrecorded) {
        take_down = true;
      }
    }
  }

  VolumeMp.erase(node);
  LocalMountPoint.erase(node);
  VolumeAttach[node] = volume::Attach{device, VolumeMapID, 0};
  if (take_down) {
    if (TakeDownUnusedBase(device, base)) {
      base_mounted = false;
    } else {
      // still mounted: something uses it after all, counted as before
      plugin_mounts = recorded_plugin_mounts;
      plugin_ids = recorded_plugin_ids;
      restored_mounts = recorded_restored_mounts;
      if (plugin_mounts == 0) count_unexplained();
    }
  }
  if (base_mounted || !tool.empty()) {
    VolumeMp[node] = volume::Mount{plugin_mounts, 0, base, std::move(tool), std::move(plugin_ids), restored_mounts};
  }
  if (!host.empty()) LocalMountPoint[node] = volume::LocalMount{std::move(host)};
  RecountNode(node);
  SetStatus(RefCount > 0 ? kStateInUse : kStateIdle);
  return core::Error();
}

bool Volume::TakeDownUnusedBase(const std::string& device, const std::string& base) {
  // The restore read the node's mounts when its run began: a mount made
  // since (a destination bound from the base path) keeps the base path.
  core::Result<std::vector<util::MountPoint>> table = util::GetProcMounts();
  if (!table.ok()) {
    monitor::Warnf("restore: the mount table cannot be read, base mount path %s of volume %s:%s stays mounted: %v",
                   base, Namespace, VolumeName, table.err());
    return false;
  }
  for (const util::MountPoint& m : *table) {
    if (m.Device == device && m.Path != base) {
      monitor::Infof("restore: %s of volume %s:%s is mounted at %s too, base mount path %s stays mounted", device,
                     Namespace, VolumeName, m.Path, base);
      return false;
    }
  }
  core::Result<std::shared_ptr<OperationsOfVolume>> ops = VolumeOps();
  core::Error err;
  if (!ops.ok()) {
    err = core::Errorf("Volume restore: fail to get volOps: %s", ops.err());
  } else if (core::Error umount_err = (*ops)->UmountVolume(*this, base, true)) {
    err = core::Errorf("Volume umount error: %s", umount_err);
  }
  if (err) {
    core::Result<bool> mounted = util::IsMounted(base);
    if (!mounted.ok() || *mounted) {
      monitor::Warnf("restore: base mount path %s of volume %s:%s is used by nobody known, it stays mounted: %v", base,
                     Namespace, VolumeName, err);
      return false;
    }
    monitor::Warnf("restore: base mount path %s of volume %s:%s is unmounted, its device stays attached: %v", base,
                   Namespace, VolumeName, err);
  } else {
    monitor::Infof("restore: base mount path %s of volume %s:%s is used by nobody, unmounted and detached", base,
                   Namespace, VolumeName);
  }
  RemoveBaseMountPath(base);
  return true;
}

void Volume::RestoreFormatted(const std::string& device, const std::string& fs_type) {
  if (!fs_type.empty()) {
    SetFormated();
    return;
  }
  // lsblk shows no type without udev: the device itself is asked, and a
  // device that cannot be asked keeps what the record says
  core::Result<std::string> probed = util::ProbeFsOfDevice(device);
  if (!probed.ok()) {
    monitor::Warnf("restore: cannot tell the file system of %s (volume %s:%s), the record keeps its flag: %v", device,
                   Namespace, VolumeName, probed.err());
    return;
  }
  if (probed->empty()) {
    ClearFormated();
  } else {
    SetFormated();
  }
}

core::Error Volume::LocalMount(const std::string& device, const std::string& mount_point, const std::string& fs_type) {
  if (VolumeType != kTypeFilesystem && VolumeType != kTypeBlockDevice) {
    return core::Error::New(core::Sprintf("unsupported volume type(%s)", VolumeType), core::ErrorKind::kInvalid);
  }
  if (core::Error err = CheckAbsolute(mount_point)) return err;
  if (device.empty() || device[0] == '-') {
    return core::Error::New(core::Sprintf("invalid device(%s) to mount", device), core::ErrorKind::kInvalid);
  }
  if (VolumeType == kTypeFilesystem) {
    if (core::Error err = core::path::MkdirAll(mount_point, 0660)) return err;
    auto out = util::Execute("mount", {"-t", "nfs", "-o", MountMode + ",vers=3", device, mount_point}, 0);
    if (!out.ok()) {
      monitor::Errorf("exec mount failed, (%s)", core::Clip(out.err().message()));
      return out.err();
    }
    return core::Error();
  }
  if (!Formated()) {
    // a device that holds a file system already is mounted as it is: its
    // data are never formatted away because the record lost its flag
    core::Result<std::string> found = util::ProbeFsOfDevice(device);
    if (!found.ok()) return found.err();
    if (!found->empty()) {
      monitor::Warnf("device %s of volume %s:%s holds %s already, it is not formatted", device, Namespace, VolumeName,
                     *found);
      SetFormated();
    }
  }
  if (!Formated()) {
    core::Error err;
    if (fs_type == "ext4") {
      err = util::MkExt4fs(device, util::OptionMap());
    } else if (fs_type == "ext3") {
      err = util::MkExt3fs(device, util::OptionMap());
    } else {
      return core::Error::New(core::Sprintf("fs type (%s) not supported", fs_type), core::ErrorKind::kInvalid);
    }
    if (err) return err;
    SetFormated();
    FsType = fs_type;
  }
  if (core::Error err = core::path::MkdirAll(mount_point, 0660)) return err;
  auto out = util::Execute("mount", {"-o", MountMode, device, mount_point}, 0);
  if (!out.ok()) {
    monitor::Errorf("Volume LocalMount failed: %s; output=%s", core::Clip(out.err().message()),
                    out.value_or(std::string()));
    return out.err();
  }
  return core::Error();
}

core::Error Volume::LocalUmount(const std::string& mount_point) {
  if (VolumeType != kTypeFilesystem && VolumeType != kTypeBlockDevice) {
    return core::Error::New(core::Sprintf("unsupported volume type(%s)", VolumeType), core::ErrorKind::kInvalid);
  }
  if (core::Error err = CheckAbsolute(mount_point)) return err;
  core::Result<bool> mounted = util::IsMounted(mount_point);
  if (mounted.ok() && !*mounted) return core::Error();
  return util::Umount(mount_point).err();
}

}  // namespace volume
