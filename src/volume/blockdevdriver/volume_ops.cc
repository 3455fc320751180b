// The volume operations of a block-device instance: create and remove the
// storage through the backend, attach and detach it on this node, and make,
// mount, grow and unmount its file system. The caller holds the volume's lock.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "configs/config.h"
#include "core/fmt.h"
#include "pkg/monitor/log.h"
#include "util/fs.h"
#include "util/mount.h"
#include "volume/blockdevdriver/blockdev_driver.h"
#include "volume/blockdevdriver/instance.h"
#include "volume/options.h"
#include "volume/state.h"

namespace blockdevdriver {

namespace {

constexpr const char* kExt4 = "ext4";
constexpr const char* kExt3 = "ext3";

// This node: the node named by the service configuration.
std::string ThisNode() {
  auto config = configs::GConfig();
  return config ? config->NodeName() : std::string();
}

bool IsLocalStorage(const std::string& backend) { return backend == volume::kBackendLocalStorage; }

core::Error NotAttachedHere() {
  return core::Error::New(core::Sprintf("volume do not attached on this node,attch:%v", nullptr),
                          core::ErrorKind::kConflict);
}

// Makes a file system of the type on the device; another type makes none.
// True when one was made.
core::Result<bool> MakeFileSystem(const std::string& fs_type, const std::string& device, const volume::Options& opts) {
  core::Error err;
  if (fs_type == kExt4) {
    err = util::MkExt4fs(device, opts);
  } else if (fs_type == kExt3) {
    err = util::MkExt3fs(device, opts);
  } else {
    return false;
  }
  if (err) return err;
  return true;
}

// Mounts the device at the path with the file-system type; another type
// mounts nothing.
core::Error MountFileSystem(const std::string& fs_type, const std::string& device, const std::string& path,
                            const volume::Options& opts) {
  if (fs_type == kExt4) return util::MountExt4fs(device, path, opts);
  if (fs_type == kExt3) return util::MountExt3fs(device, path, opts);
  return core::Error();
}

// Makes the file system of the type on a device that lsblk called empty,
// when blkid's own probe of the device finds nothing either: lsblk shows no
// file-system type at all on machines without udev. True when one was made.
core::Result<bool> FormatWhenEmpty(const std::string& fs_type, const std::string& device, const volume::Options& opts) {
  if (fs_type != kExt4 && fs_type != kExt3) return false;
  core::Result<std::string> probed = util::ProbeFsOfDevice(device);
  if (!probed.ok()) return probed.err();
  if (!probed->empty()) {
    monitor::Warnf("device %s holds %s, which lsblk does not show: it is not formatted", device, *probed);
    return false;
  }
  return MakeFileSystem(fs_type, device, opts);
}

// Whether the recorded device of an attachment is gone: its path does not
// exist, or is no device. Another failure to read its status is an error.
core::Result<bool> DeviceGone(const std::string& device) {
  struct stat st;
  if (::stat(device.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    return core::Error::Sys("stat", device, errno);
  }
  return !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode);
}

// The "device" option of an extend: the third "/"-separated part of the
// device path ("mapper" for /dev/mapper/...); the whole path when it has
// fewer parts, so that the option still tells that the volume is attached.
std::string DeviceOption(const std::string& device_path) {
  std::size_t first = device_path.find('/');
  std::size_t second = first == std::string::npos ? first : device_path.find('/', first + 1);
  if (second == std::string::npos) return device_path;
  std::size_t third = device_path.find('/', second + 1);
  return device_path.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
}

}  // namespace

core::Result<std::string> BlockDevInstance::CreateVolume(volume::Volume& vol, volume::Options& opts) {
  core::Result<BlockBackendOperationsPtr> backend = Backend();
  if (!backend.ok()) return backend.err();
  monitor::Debugf("Create block volume: volume=%s/%s", vol.Namespace, vol.VolumeName);

  const std::string& kind = vol.VolumeType;
  if (kind != volume::kTypeBlockDevice && kind != volume::kTypeRawBlock) {
    return core::Error::New(core::Sprintf("blockDevDriver -> Volume Type Not support (%s)", kind),
                            core::ErrorKind::kInvalid);
  }
  auto fstype = opts.find(volume::kOptFsType);
  if (fstype != opts.end()) {
    if (fstype->second != kExt4 && fstype->second != kExt3) {
      return core::Error::New(
          core::Sprintf("blockDevDriver -> Volume FileSystem Type Not support (%s)", fstype->second),
          core::ErrorKind::kInvalid);
    }
    if (kind == volume::kTypeBlockDevice) vol.FsType = fstype->second;
  } else if (kind == volume::kTypeBlockDevice) {
    vol.FsType = kDefaultFsType;
  }

  opts[kOptVolUUID] = vol.UUID;
  return (*backend)->Create(vol.VolumeName, *this, opts);
}

core::Error BlockDevInstance::RemoveVolume(volume::Volume& vol) {
  core::Result<BlockBackendOperationsPtr> backend = Backend();
  if (!backend.ok()) return backend.err();
  monitor::Debugf("Remove block volume:  volume=%s/%s", vol.Namespace, vol.VolumeName);

  BackendOptions opts;
  std::string attached_node;
  if (IsLocalStorage(drivername_)) {
    opts[kOptVolResPool] = vol.VolumePool;
    opts[kOptVolName] = vol.VolumeName;
    opts[kOptVolUUID] = vol.UUID;
    if (!vol.VolumeAttach.empty()) {
      // this node when the volume is attached here, else the first by name
      std::string here = ThisNode();
      attached_node = vol.VolumeAttach.count(here) != 0 ? here : vol.VolumeAttach.begin()->first;
      opts[kOptNodeName] = attached_node;
    }
  }
  if (core::Error err = (*backend)->Delete(vol.Volumeid, *this, opts)) return err;
  // The attachment goes only with the storage: after a failed delete the
  // record still tells where the volume is attached.
  if (!attached_node.empty()) vol.VolumeAttach.erase(attached_node);
  return core::Error();
}

core::Result<std::string> BlockDevInstance::MountVolume(volume::Volume& vol, const std::string& mount_path,
                                                        volume::Options& opts) {
  core::Result<BlockBackendOperationsPtr> backend_ops = Backend();
  if (!backend_ops.ok()) return backend_ops.err();
  BlockBackendOperations& backend = **backend_ops;
  monitor::Debugf("Mount block volume: volume=%s/%s, path=%s, opts=%v", vol.Namespace, vol.VolumeName, mount_path,
                  opts);

  bool multi_capable = volume::HasMultiAttach(backend.Capability());
  if (vol.Status() == volume::kStateInUse && !multi_capable) {
    monitor::Errorf("volume %s/%s is in use and backend %s does not support share mount", vol.Namespace, vol.VolumeName,
                    drivername_);
    return core::Error::New("Volume Mount Error: Volume has been used, and backend do not support share mount",
                            core::ErrorKind::kConflict);
  }
  opts[kOptDestPath] = mount_path;
  opts[kOptMountMode] = vol.MountMode;
  if (!multi_capable && vol.MultiAttach) {
    return core::Error::New("Volume Attach: backends multiattach is not support", core::ErrorKind::kInvalid);
  }

  const std::string node = ThisNode();
  // A recorded device of this node that is gone was lost with a restart or
  // a removal outside the service: the volume is attached again below.
  if (auto it = vol.VolumeAttach.find(node); it != vol.VolumeAttach.end()) {
    core::Result<bool> gone = DeviceGone(it->second.RawBlockDevice);
    if (!gone.ok()) return gone.err();
    if (*gone) {
      vol.VolumeAttach.erase(it);
      vol.ClearFormated();
    }
  }

  if (auto it = vol.VolumeAttach.find(node); it != vol.VolumeAttach.end()) {
    const std::string device = it->second.RawBlockDevice;
    monitor::Warnf("Volume %s/%s had been attached, device: %s", vol.Namespace, vol.VolumeName, device);
    core::Result<std::string> fs = util::GetFsOfDevice(device);
    if (!fs.ok()) return fs.err();
    if (fs->empty()) {
      core::Result<bool> made = FormatWhenEmpty(vol.FsType, device, opts);
      if (!made.ok()) return made.err();
      if (*made) vol.SetFormated();
    }
    core::Result<bool> mounted = util::IsMounted(mount_path);
    if (!mounted.ok()) return mounted.err();
    bool need_mount = !*mounted;
    if (*mounted) {
      core::Result<std::string> at = util::GetMountDevice(mount_path);
      if (!at.ok()) return at.err();
      if (*at != device) {
        return core::Error::New(core::Sprintf("%s mounted to device %s", mount_path, *at), core::ErrorKind::kConflict);
      }
    }
    if (need_mount && (IsLocalStorage(drivername_) || vol.VolumeMp.count(node) != 0)) {
      monitor::Warnf("remount %s to %s of volume %s/%s", device, mount_path, vol.Namespace, vol.VolumeName);
      if (core::Error err = MountFileSystem(vol.FsType, device, mount_path, opts)) return err;
      vol.SetStatus(volume::kStateInUse);
    }
    return device;
  }

  if (!vol.VolumeAttach.empty() && !multi_capable) {
    return core::Error::New("volume attach: volume has been attached by other node,node support multiattach",
                            core::ErrorKind::kConflict);
  }

  monitor::Infof("ready to attach volume %s/%s", vol.Namespace, vol.VolumeName);
  if (IsLocalStorage(drivername_)) {
    opts[kOptVolSize] = vol.VolumeSize;
    opts[kOptVolResPool] = vol.VolumePool;
    opts[kOptVolUUID] = vol.UUID;
    opts[kOptVolName] = vol.VolumeName;
    opts[kOptTag] = vol.GetTag();
  }
  core::Result<AttachResult> attached = backend.Attach(vol.Volumeid, *this, opts);
  if (!attached.ok()) {
    monitor::Errorf("failed to attach volume %s/%s, volume-id:%s, opts:%v, err:%v", vol.Namespace, vol.VolumeName,
                    vol.Volumeid, opts, attached.err());
    return attached.err();
  }
  const std::string device = attached->device;
  vol.VolumeAttach[node] = volume::Attach{device, attached->map_id, 0};
  vol.VolumeMapID = attached->map_id;
  vol.DrivePath = device;
  monitor::Debugf("attach volume %s/%s success, device: %s, map-id: %s", vol.Namespace, vol.VolumeName, device,
                  attached->map_id);

  if (vol.VolumeType != volume::kTypeRawBlock) {
    bool need_format = true;
    bool need_mount = true;
    if (attached->reused) {
      core::Result<std::string> fs = util::GetFsOfDevice(device);
      if (!fs.ok()) return fs.err();
      core::Result<bool> mounted = util::IsMounted(mount_path);
      if (!mounted.ok()) return mounted.err();
      need_format = fs->empty();
      need_mount = !*mounted;
    }
    if (need_format) {
      // new storage is formatted as it is; found storage only when empty
      core::Result<bool> made =
          attached->reused ? FormatWhenEmpty(vol.FsType, device, opts) : MakeFileSystem(vol.FsType, device, opts);
      if (!made.ok()) return made.err();
      if (*made) vol.SetFormated();
    }
    if (need_mount) {
      if (core::Error err = MountFileSystem(vol.FsType, device, mount_path, opts)) return err;
    }
    if (core::Error err = util::Resize2fs(device)) {
      monitor::Errorf("need resize2fs manually");
      return err;
    }
  }
  vol.SetStatus(volume::kStateInUse);
  return device;
}

core::Error BlockDevInstance::UmountVolume(volume::Volume& vol, const std::string& mount_path, bool detach) {
  core::Result<BlockBackendOperationsPtr> backend = Backend();
  if (!backend.ok()) return backend.err();
  monitor::Infof("Umount block volume: volume=%s/%s, path=%s, detach=%t", vol.Namespace, vol.VolumeName, mount_path,
                 detach);
  if (vol.VolumeType != volume::kTypeRawBlock) {
    core::Result<std::string> out = util::Umount(mount_path);
    if (!out.ok()) return out.err();
  }
  if (!detach) return core::Error();

  return DetachHere(vol, **backend, false);
}

core::Result<std::string> BlockDevInstance::AttachVolume(volume::Volume& vol) {
  core::Result<BlockBackendOperationsPtr> backend = Backend();
  if (!backend.ok()) return backend.err();
  BackendOptions opts{
      {kOptVolUUID, vol.UUID},
      {kOptVolName, vol.VolumeName},
      {kOptVolSize, vol.VolumeSize},
      {kOptVolResPool, vol.VolumePool},
      {kOptVolStatus, std::to_string(vol.Status())},
      {kOptVolDrivePath, vol.GetDrivePath()},
  };
  // an LV made here carries its volume's tag too: the node finds the volume
  // again by it
  if (IsLocalStorage(drivername_)) opts[kOptTag] = vol.GetTag();
  monitor::Infof("ready to attach volume %s/%s, opts:%v", vol.Namespace, vol.VolumeName, opts);
  core::Result<AttachResult> attached = (*backend)->Attach(vol.Volumeid, *this, opts);
  if (!attached.ok()) return attached.err();
  vol.VolumeAttach[ThisNode()] = volume::Attach{attached->device, attached->map_id, 0};
  vol.VolumeMapID = attached->map_id;
  vol.SetStatus(volume::kStateInUse);
  vol.DrivePath = attached->device;
  monitor::Debugf("attach volume %s/%s success, device: %s", vol.Namespace, vol.VolumeName, attached->device);
  return attached->device;
}

core::Error BlockDevInstance::DetachVolume(volume::Volume& vol) {
  core::Result<BlockBackendOperationsPtr> backend = Backend();
  if (!backend.ok()) return backend.err();
  return DetachHere(vol, **backend, true);
}

core::Error BlockDevInstance::DetachHere(volume::Volume& vol, BlockBackendOperations& backend, bool log_info) {
  const std::string node = ThisNode();
  auto it = vol.VolumeAttach.find(node);
  if (it == vol.VolumeAttach.end()) return NotAttachedHere();
  BackendOptions opts{{kOptMapID, it->second.Mapid}};
  if (log_info) {
    monitor::Infof("Ready to detach volume %s/%s, opts:%v", vol.Namespace, vol.VolumeName, opts);
  } else {
    monitor::Debugf("Ready to detach volume %s/%s, opts:%v", vol.Namespace, vol.VolumeName, opts);
  }
  if (core::Error err = backend.Detach(vol.Volumeid, *this, opts)) return err;
  vol.DrivePath.clear();
  if (IsLocalStorage(drivername_)) {
    // the logical volume stays: a later attach on this node finds it
    vol.SetStatus(volume::kStateIdle);
    return core::Error();
  }
  vol.VolumeAttach.erase(node);
  if (vol.VolumeAttach.empty()) vol.SetStatus(volume::kStateIdle);
  return core::Error();
}

core::Error BlockDevInstance::VolumeCtrl(volume::Volume& vol, const std::string& action_type, volume::Options& opts) {
  core::Result<BlockBackendOperationsPtr> backend = Backend();
  if (!backend.ok()) return backend.err();
  monitor::Infof("Ctrl block volume: volume=%s/%s, action=%s, opts=%v", vol.Namespace, vol.VolumeName, action_type,
                 opts);
  opts[kOptActionType] = action_type;
  if (action_type == volume::kActionExtendVolume) {
    if (auto it = vol.VolumeAttach.find(ThisNode()); it != vol.VolumeAttach.end()) {
      opts[kOptDevice] = DeviceOption(it->second.RawBlockDevice);
    }
    if (IsLocalStorage(drivername_)) opts[kOptCurrentSize] = vol.VolumeSize;
  } else if (action_type != volume::kActionUpdateTag) {
    return core::Error::New(core::Sprintf("action type %s not support", action_type), core::ErrorKind::kInvalid);
  }
  return (*backend)->BackendCtrl(vol.Volumeid, *this, opts);
}

}  // namespace blockdevdriver
