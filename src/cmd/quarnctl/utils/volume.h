// The tool-side volume object: one requested volume on this node, with its
// generated name, mount path and lock file, and the daemon requests that
// create, mount, update, unmount and delete it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/quarnctl/utils/filelock.h"
#include "cmd/quarnctl/utils/volume_config.h"
#include "core/error.h"
#include "pkg/client/client.h"

namespace utils {

// The mount path of a volume: the mount base directory joined with the
// volume's SHA-1 name.
std::string GenerateMountPath(std::string_view volume_name);

class Volume {
 public:
  // Builds the object for a requested configuration. An empty mode becomes
  // "private", also in the caller's configuration, which must outlive the
  // object.
  static core::Result<std::shared_ptr<Volume>> New(UserConfig& cfg, std::string ns, std::string instance_id);

  core::Error VolumeCreate(client::QuarnClient& c);
  core::Error VolumeMount(client::QuarnClient& c);
  core::Error VolumeUpdate(client::QuarnClient& c, const Metadata* current, bool remove);
  core::Error VolumeUmount(client::QuarnClient& c);
  core::Error VolumeDelete(client::QuarnClient& c, bool local_node);

  // The two steps of VolumeUpdate. `current` is null when the volume has no
  // metadata.
  struct MetaResult {
    bool changed = false;
    Metadata meta;
    core::Error err;
  };
  MetaResult genNewMetadata(const Metadata* current, bool remove) const;
  MetaResult AddOtherMetadata(Metadata meta) const;

  const std::string& GetHostMountPoint() const { return mountPoint_; }
  core::Error SetMountPoint(std::string path) {
    mountPoint_ = std::move(path);
    return core::Error();
  }
  // Takes a mount path that comes from outside (stored metadata, an LV tag)
  // only when it is the volume's own (absolute, clean, ending in the volume's
  // SHA-1 name); otherwise warns and keeps the generated path.
  void AdoptStoredMountPoint(const std::string& path);

  core::Error GetLock() { return fileLock_->Lock(); }
  void PutLock(bool remove_file) { fileLock_->Unlock(remove_file); }
  const std::string& GetLockFile() const { return lockPath_; }
  const std::string& GetVolumeName() const { return name_; }
  core::Error SetVolumeName(std::string name) {
    name_ = std::move(name);
    return core::Error();
  }
  const std::string& GetHostName() const { return hostName_; }
  const std::string& GetInstanceID() const { return instanceID_; }
  const std::string& GetVolumeNamespace() const { return namespace_; }
  const std::string& GetVolumeStatus() const { return status_; }
  void SetVolumeStatus(std::string status) { status_ = std::move(status); }
  const UserConfig& GetUserConfig() const { return *userConfig_; }

 private:
  Volume() = default;
  // The metadata entries of a new volume, without "instance-id".
  Metadata baseMetadata() const;
  // Removes the mount directory, refusing anything that is not the
  // volume's own directory under the mount base directory.
  core::Error removeMountPath() const;

  std::optional<FileLock> fileLock_;
  UserConfig* userConfig_ = nullptr;
  std::string backendType_;
  std::string cfgName_;
  std::string name_;
  std::string size_;
  std::string fileType_;
  std::string volumeType_;
  std::string mountPoint_;
  std::string namespace_;
  std::string instanceID_;
  std::string mode_;
  std::string hostName_;
  std::string deletePolcy_;
  std::string lockPath_;
  std::string status_;
  std::string mountMode_;
};

// Holds a volume's lock file for a scope: taken by Lock, released on every way
// out of the scope, the file deleted with it when remove_file is set (the
// volume was deleted).
class ScopedVolumeLock {
 public:
  explicit ScopedVolumeLock(Volume& v) : v_(v) {}
  ~ScopedVolumeLock() {
    if (held_) v_.PutLock(remove_file);
  }
  ScopedVolumeLock(const ScopedVolumeLock&) = delete;
  ScopedVolumeLock& operator=(const ScopedVolumeLock&) = delete;

  // Waits for the lock; a failure is logged with the volume's name.
  core::Error Lock();

  bool remove_file = false;

 private:
  Volume& v_;
  bool held_ = false;
};

// Builds a volume object (see Volume::New).
inline core::Result<std::shared_ptr<Volume>> NewVolume(UserConfig& cfg, std::string ns, std::string instance_id) {
  return Volume::New(cfg, std::move(ns), std::move(instance_id));
}

}  // namespace utils
