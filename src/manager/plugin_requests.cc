// Volume-plugin requests: create, remove, mount, unmount, path, get and list
// of a container engine's volumes, the tool's own mounts and unmounts, and the
// service API's reset. A plugin mount (no "mountpoint") mounts the volume's
// base path on this node; a mount with a directory bind-mounts it there.
// The engine keeps volumes of its own node ("local" scope): get and list
// answer the volumes this node holds, not the store's records of every node.
//
// The container engine's word is the truth about its own users: it names
// each mount by an id (counted once however often it is mounted again) and
// asks for a removal only of a volume that none of its containers uses, so
// the mounts the node still counts for it do not refuse that removal. What
// is not the engine's does: a mount through the service API, a tool or host
// mount, and a mount that another mount namespace (another client's
// container) still holds.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "core/fmt.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/time.h"
#include "core/utf8.h"
#include "manager/manager.h"
#include "manager/names.h"
#include "pkg/monitor/log.h"
#include "volume/options.h"

namespace manager {

namespace {

// The directory of a mount with "mountpoint", checked and with its symbolic
// links resolved.
core::Result<std::string> CheckMountDirectory(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') {
    monitor::Errorf("Volume Mount: path %s is not absolute path", core::Clip(dir));
    return core::Error::New(core::Sprintf("path %s is not absolute path", dir), core::ErrorKind::kInvalid);
  }
  // A NUL byte would cut the directory short at the system calls: the check
  // and the mount would both reach the directory its text names up to there.
  struct stat st {};
  int failed = dir.find('\0') != std::string::npos ? EINVAL : (::stat(dir.c_str(), &st) != 0 ? errno : 0);
  if (failed != 0) {
    core::Error sys = core::Error::Sys("stat", dir, failed);
    monitor::Errorf("Volume Mount: cannot examine mountpoint path %s: %s", core::Clip(dir), core::Clip(sys.message()));
    return core::Error::New(core::Sprintf("Volume Mount: cannot examine mountpoint path %s: %s", dir, sys.message()),
                            core::ErrorKind::kInvalid);
  }
  if (!S_ISDIR(st.st_mode)) {
    monitor::Errorf("Volume Mount: mountpoint path %s is not directory", core::Clip(dir));
    return core::Error::New(core::Sprintf("volume mount: mountpoint path %s is not directory", dir),
                            core::ErrorKind::kInvalid);
  }
  // an unresolved directory must not turn into a mount without one
  auto resolved = core::path::EvalSymlinks(dir);
  if (!resolved.ok()) {
    monitor::Errorf("Volume Mount: cannot resolve mountpoint path %s: %s", core::Clip(dir),
                    core::Clip(resolved.err().message()));
    return resolved.err().Wrap(core::Sprintf("Volume Mount: cannot resolve mountpoint path %s: ", dir));
  }
  return resolved;
}

// A raw block volume has no file system: a mount of it would hand out the
// empty directory below it on the host's root file system, where a
// container's data would land and be deleted with the unmount.
core::Error NoFileSystem(const std::string& what) {
  return core::Error::New(
      core::Sprintf("%s: a volume of type %s has no file system to mount", what, volume::kTypeRawBlock),
      core::ErrorKind::kInvalid);
}

// The longest mount id taken; the container engine's ids have 64 hex digits.
constexpr std::size_t kMaxMountID = 128;

// A mount id is kept in the volume's record (JSON): it must be short,
// printable and UTF-8.
core::Error CheckMountID(const std::string& id) {
  if (id.size() <= kMaxMountID && !core::HasControlChar(id) && core::ValidUtf8(id)) return {};
  return core::Error::New(core::Sprintf("invalid mount id %q: a mount id has at most %d bytes and no control character "
                                        "(U+0000 to U+001F, U+007F) nor a byte that is not UTF-8",
                                        core::Clip(id), static_cast<int>(kMaxMountID)),
                          core::ErrorKind::kInvalid);
}

}  // namespace

core::Result<volume::VolumePtr> Manager::CreateVolume(const auth::Tenant& who, const types::PluginRequest& req) {
  if (core::Error err = CheckVolumeRef(who.Namespace(), req.Name)) return err;
  // the engine creates a volume to mount it
  volume::Options opts = req.Opts.Items();
  if (volume::OptionValue(opts, volume::kOptType) == volume::kTypeRawBlock) {
    return NoFileSystem(core::Sprintf("create volume(%s) failed", req.Name));
  }
  return CreateVolumeInner(who.Namespace(), req.Name, std::move(opts));
}

core::Error Manager::RemoveVolume(const auth::Tenant& who, const types::PluginRequest& req) {
  const std::string& ns = who.Namespace();
  if (core::Error err = RefusedUnlessHeld(ns, req.Name, CheckNamespace(ns))) return err;
  const std::string path = manager::VolumePath(ns, req.Name);
  monitor::Debugf("[manager]Begin to Remove Volume: (%s)", core::Clip(path));
  // The engine asks only for a volume that no container of its uses: its
  // own plugin mounts counted here end first (a lost unmount must not keep
  // the volume for good), unless something else still uses the volume. A
  // removal that fails gives them back.
  std::optional<volume::EndedPluginMounts> ended;
  return RemoveVolumeAfter(
      ns, req.Name, false,
      [&](volume::Volume& vol) -> core::Error {
        core::Result<std::optional<volume::EndedPluginMounts>> done = vol.EndPluginMounts();
        if (!done.ok()) {
          monitor::Errorf("[manager]Remove Volume (%s) Failed: %s", core::Clip(path), core::Clip(done.err().message()));
          return done.err().Wrap(core::Sprintf("remove volume %s error: ", req.Name));
        }
        ended = *done;
        return {};
      },
      [&](volume::Volume& vol) {
        if (ended) vol.GivePluginMountsBack(*ended);
      });
}

core::Result<std::string> Manager::MountVolume(const auth::Tenant& who, types::PluginRequest req) {
  const std::string& ns = who.Namespace();
  const std::string& name = req.Name;
  if (core::Error err = CheckVolumeRef(ns, name)) return err;
  if (core::Error err = CheckMountID(req.ID)) return err;
  const std::string path = manager::VolumePath(ns, name);
  monitor::Debugf("[manager]Begin to Mount Volume (%s)", core::Clip(path));
  volume::Options opts = req.Opts.Items();
  auto dir = opts.find(volume::kOptMountPoint);
  if (dir != opts.end() && !dir->second.empty()) {
    auto checked = CheckMountDirectory(dir->second);
    if (!checked.ok()) return checked.err();
    if (core::Error err = CheckMountTarget(name, dir->second)) return err;
    dir->second = *checked;
  }
  auto locked = volMgr_->LockVolume(ns, name);
  if (!locked.ok()) return locked.err().Wrap(core::Sprintf("failed to get volume %s/%s, err:", ns, name));
  volume::Volume& vol = **locked;
  if (vol.VolumeType == volume::kTypeRawBlock) {
    core::Error refused = NoFileSystem(core::Sprintf("mount volume(%s) failed", path));
    monitor::Errorf("[manager]Mount Volume (%s) Failed: %s", path, refused.message());
    vol.VolUnLock();
    return refused;
  }
  auto mounted = vol.Mount(opts, req.ID);
  if (!mounted.ok()) {
    monitor::Errorf("[manager]Mount Volume (%s) Failed: %s", core::Clip(path), core::Clip(mounted.err().message()));
    vol.VolUnLock();
    return mounted.err();
  }
  if (core::Error err = volMgr_->SaveVolumeToDataStore(vol, volume::kSyncUpdate)) {
    monitor::Warningf("failed to save volume %s/%s to datastore when mount, err:%v", core::Clip(ns), core::Clip(name),
                      core::Clip(err));
  }
  monitor::Debugf("[manager]Mount Volume (%s:%s) successful", core::Clip(path), *mounted);
  vol.VolUnLock();
  return mounted;
}

core::Error Manager::UnmountVolume(const auth::Tenant& who, types::PluginRequest req) {
  const std::string& ns = who.Namespace();
  const std::string& name = req.Name;
  if (core::Error err = RefusedUnlessHeld(ns, name, CheckVolumeRef(ns, name))) return err;
  if (core::Error err = CheckMountID(req.ID)) return err;
  volume::Options opts = req.Opts.Items();
  auto dir = opts.find(volume::kOptMountPoint);
  if (dir != opts.end() && !dir->second.empty()) {
    if (dir->second[0] != '/') {
      monitor::Errorf("Volume Umount: path %s is not absolute path", core::Clip(dir->second));
      return core::Error::New(core::Sprintf("path %s is not absolute path", dir->second), core::ErrorKind::kInvalid);
    }
    std::string trimmed = core::TrimSpace(dir->second);
    if (!trimmed.empty()) dir->second = trimmed;
  }
  const std::string path = manager::VolumePath(ns, name);
  monitor::Debugf("[manager]Begin to Umount Volume(%s)", core::Clip(path));
  core::Error err = ChangeVolume(
      ns, name, [&](volume::Volume& vol) { return vol.Umount(opts, req.ID); },
      [&](const core::Error& save) {
        monitor::Warningf("failed to save volume %s/%s to datastore when umount, err:%v", core::Clip(ns),
                          core::Clip(name), core::Clip(save));
      });
  if (!err) monitor::Debugf("[manager]Umount Volume (%s) Successful", core::Clip(path));
  return err;
}

core::Error Manager::ResetVolume(const auth::Tenant& who, const types::VolumeResetRequest& req) {
  const std::string& ns = who.Namespace();
  const std::string& name = req.Name;
  if (core::Error err = RefusedUnlessHeld(ns, name, CheckVolumeRef(ns, name))) return err;
  const std::string path = manager::VolumePath(ns, name);
  monitor::Debugf("[manager]Begin to Reset Volume (%s)", core::Clip(path));
  core::Error err = ChangeVolume(
      ns, name,
      [&](volume::Volume& vol) -> core::Error {
        if (core::Error reset = vol.Reset(req.IsGlobal)) {
          monitor::Errorf("[manager]Reset Volume (%s) Failed: %s", core::Clip(path), core::Clip(reset.message()));
          return reset;
        }
        return {};
      },
      [&](const core::Error& save) {
        monitor::Warningf("failed to save volume %s/%s to datastore when reset, err:%v", core::Clip(ns),
                          core::Clip(name), core::Clip(save));
      });
  if (!err) monitor::Debugf("[manager]Reset Volume (%s) Successful", core::Clip(path));
  return err;
}

core::Result<std::string> Manager::VolumePath(const auth::Tenant& who, const types::PluginRequest& req) {
  const std::string& ns = who.Namespace();
  if (core::Error err = RefusedUnlessHeld(ns, req.Name, CheckVolumeRef(ns, req.Name))) return err;
  monitor::Debugf("[manager]Begin to Get Volume Path: (%s)", core::Clip(manager::VolumePath(ns, req.Name)));
  auto locked = LockVolume(ns, req.Name);
  if (!locked.ok()) return locked.err();
  volume::Volume& vol = **locked;
  std::string path = vol.Path();
  vol.VolUnLock();
  return path;
}

types::PluginGetVolumeResponse Manager::GetVolume(const auth::Tenant& who, const types::PluginGetVolume& req) {
  const std::string& ns = who.Namespace();
  types::PluginGetVolumeResponse answer;
  if (core::Error err = RefusedUnlessHeld(ns, req.Name, CheckVolumeRef(ns, req.Name))) {
    answer.Err = err.message();
    return answer;
  }
  const std::string path = manager::VolumePath(ns, req.Name);
  monitor::Debugf("[manager]Get Volume From Docker: (%s)", core::Clip(path));
  // a volume removed while this request waited for its lock is not answered
  auto locked = LockVolume(ns, req.Name);
  if (!locked.ok()) {
    answer.Err = locked.err().message();
    return answer;
  }
  volume::Volume& vol = **locked;
  answer.Volume = types::PluginVolumeInfo{path, vol.Path(), ""};
  // a record without a readable creation time leaves it unknown to the engine
  if (auto created = core::RFC3339OfLocalDateTimeZone(vol.CreatedTime); created.ok()) {
    answer.Volume->CreatedAt = *created;
  }
  vol.VolUnLock();
  return answer;
}

types::PluginListVolumeResponse Manager::DockerListVolume(const auth::Tenant& who) {
  types::PluginListVolumeResponse answer;
  const std::string& ns = who.Namespace();
  // names and namespaces of held volumes never change: no volume lock needed
  std::vector<volume::VolumePtr> held =
      volMgr_->ListVolume(nullptr, {[&ns](const volume::Volume& vol) { return ns.empty() || vol.Namespace == ns; }});
  for (const auto& vol : held) {
    // as the volume list: not one removed or still being made
    if (std::optional<volume::Volume::Showing> shown = vol->Listed()) {
      answer.Volumes.push_back(types::PluginVolumeInfo{shown->VolumeName, "", ""});
    }
  }
  return answer;
}

}  // namespace manager
