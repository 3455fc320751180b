/*
 * Carries a volume through its life against the daemon. New settles the name, paths and policy
 * once, and the later calls create, mount, update, unmount and delete under that identity. What
 * other runs need to know travels as metadata: VolumeCreate sends the base set with the first
 * instance ID, and VolumeUpdate passes a stored set through genNewMetadata and AddOtherMetadata
 * before sending it back. The mount directory is made before a create or mount request, and its
 * removal is tried after a failed create or a successful delete.
 */
#include "cmd/quarnctl/utils/volume.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "api/types/types.h"
#include "cmd/quarnctl/utils/mountdir.h"
#include "cmd/quarnctl/utils/node.h"
#include "cmd/quarnctl/utils/paths.h"
#include "core/fmt.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "pkg/monitor/log.h"

namespace utils {

std::string GenerateMountPath(std::string_view volume_name) {
  return core::path::Join(GetMountDir(), VolumeFileName(volume_name));
}

core::Result<std::shared_ptr<Volume>> Volume::New(UserConfig& cfg, std::string ns, std::string instance_id) {
  auto v = std::shared_ptr<Volume>(new Volume());
  // Only the address is kept, so cfg must outlive the volume: baseMetadata and AddOtherMetadata
  // read it again later.
  v->userConfig_ = &cfg;
  v->cfgName_ = cfg.Name;
  v->size_ = cfg.Size;
  v->fileType_ = cfg.FsType;
  v->volumeType_ = cfg.VolumeType;
  v->mountMode_ = cfg.MountMode;
  v->backendType_ = kBackendBlockDevice;
  v->deletePolcy_ = kDeletePolicyDelete;
  v->status_ = kVolumeStatusRetain;
  v->namespace_ = std::move(ns);
  v->instanceID_ = std::move(instance_id);

  auto host = GetHostname();
  if (!host.ok()) return host.err();
  v->hostName_ = *host;

  if (!cfg.Mode.empty()) {
    v->mode_ = cfg.Mode;
  } else {
    v->mode_ = kVolumeModePrivate;
    // The default is written back to the caller's config as well, so that the config encoded into
    // the metadata carries the mode the name was built with.
    cfg.Mode = kVolumeModePrivate;
  }
  // The mode and the host name are inputs to the name, so both must be settled before this line.
  v->name_ = GenerateVolumeName(v->cfgName_, v->instanceID_, v->mode_, v->hostName_);
  // A name the container engine and the daemon cannot address: nothing is
  // made for it, not even its lock file.
  if (core::HasControlChar(v->name_) || !core::ValidUtf8(v->name_)) {
    core::Error err = core::Errorf(
        "invalid volume name %q: a volume name must not contain a control character (U+0000 to U+001F, U+007F) or a "
        "byte that is not UTF-8",
        v->name_);
    monitor::Errorf("%v", err);
    return err;
  }

  std::string lock_dir = GetLockDir();
  if (!core::path::Exists(lock_dir)) {
    if (core::Error err = core::path::MkdirAll(lock_dir, 0700)) {
      monitor::Errorf("os.MkdirAll %s Error, %+v", lock_dir, err);
      return err;
    }
  }
  // lockPath_ is the bare file name, and that is what goes into the metadata; the lock itself gets
  // the full path. Constructing it opens nothing, so the file appears only when the lock is taken.
  v->lockPath_ = VolumeFileName(v->name_);
  v->fileLock_.emplace(core::path::Join(lock_dir, v->lockPath_));

  if (v->namespace_.empty()) v->namespace_ = kDefaultVolumeNamespace;
  v->mountPoint_ = GenerateMountPath(v->name_);
  // Any value other than the delete policy, an empty one included, becomes retain, so data is
  // deleted only on an explicit request.
  v->deletePolcy_ = cfg.DeletePolicy == kDeletePolicyDelete ? kDeletePolicyDelete : kDeletePolicyRetain;
  return v;
}

// Holds no instance IDs; VolumeCreate and genNewMetadata add that key themselves.
Metadata Volume::baseMetadata() const {
  Metadata meta;
  meta[kMetaUserConfig] = EncodeUserConfig(*userConfig_);
  meta[kMetaVMID] = GetVMID();
  meta[kMetaHostname] = hostName_;
  meta[kMetaMountpoint] = mountPoint_;
  meta[kMetaLockfile] = lockPath_;
  return meta;
}

core::Error Volume::removeMountPath() const { return RemoveMountDir(GetMountDir(), mountPoint_); }

// Takes a mount path from stored metadata only when it passes the check against this volume's
// name. Otherwise the path computed in New stays in force, and the mismatch is logged but not
// returned.
void Volume::AdoptStoredMountPoint(const std::string& path) {
  if (AcceptableStoredMountPath(path, name_)) {
    mountPoint_ = path;
    return;
  }
  monitor::Warningf("stored mount path %q of volume %s is not the volume's own, using %s", path, name_, mountPoint_);
}

namespace {

// Makes the mount directory (and missing parents) when it is missing; *made
// tells whether this call created the directory itself.
core::Error makeMountDir(const std::string& path, bool* made = nullptr) {
  if (made != nullptr) *made = false;
  if (core::path::Exists(path)) return core::Error();
  core::Error err = core::path::MkdirAll(core::path::Dir(path), 0700);
  // The last component is made with a plain mkdir because its success proves that this call
  // created the directory. If another process was faster, EEXIST on a directory counts as success
  // and *made stays false.
  if (!err && mkdir(path.c_str(), 0700) != 0) {
    int e = errno;
    struct stat st;
    if (e != EEXIST || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) err = core::Error::Sys("mkdir", path, e);
  } else if (!err && made != nullptr) {
    *made = true;
  }
  if (err) monitor::Errorf("mkdir %s failed.err:%+v\n", path, err);
  return err;
}

}  // namespace

core::Error Volume::VolumeCreate(client::QuarnClient& c) {
  types::VolumeCreateRequest req;
  req.Name = name_;
  req.VolumeOpts["type"] = kBackendBlockDevice;
  req.VolumeOpts["size"] = size_;
  req.VolumeOpts["volume-type"] = volumeType_;
  req.VolumeOpts["mountmode"] = mountMode_;
  Metadata meta = baseMetadata();
  meta[kMetaInstanceID] = EncodeInstanceIDs({instanceID_});
  req.VolumeOpts["MetaData"] = EncodeMetadata(meta);

  bool made = false;
  if (core::Error err = makeMountDir(mountPoint_, &made)) return err;
  core::Error err = c.CreateVolume(req);
  // The caller gets the daemon's error; a failed clean-up is only logged, so it cannot hide the
  // cause.
  if (err) {
    // A directory made just now is ours wherever it lies (a stored mount path
    // may be outside the base directory); any other goes through the guard
    // of the base directory.
    core::Error rm = made ? RemoveMountDir(core::path::Dir(mountPoint_), mountPoint_) : removeMountPath();
    if (rm) {
      monitor::Warningf("failed to remove mount point %s, err:%v", mountPoint_, rm);
    }
    monitor::Errorf("CreateVolume %#v faild. err: %#v\n", name_, err);
    return err;
  }
  return core::Error();
}

core::Error Volume::VolumeMount(client::QuarnClient& c) {
  if (core::Error err = makeMountDir(mountPoint_)) return err;
  types::VolumeMountRequest req;
  req.Name = name_;
  req.MountPoint = mountPoint_;
  req.FsType = fileType_;
  auto res = c.MountVolume(req);
  if (!res.ok()) {
    // A volume that is already mounted counts as success, so a mount can be repeated. The case is
    // recognised by the daemon's error text, and a change of that wording would turn it into a
    // failure.
    if (res.err().contains("has been mounted to volume")) return core::Error();
    monitor::Errorf("MountVolume %s failed.err:%+v\n", name_, res.err());
    return res.err();
  }
  return core::Error();
}

// Works out the instance ID list after attaching or detaching this instance. With stored IDs {a},
// attaching b gives {a, b}, while attaching a or detaching b changes nothing. Without a stored
// list, attaching starts one with this instance alone, and detaching is an error. A list that
// cannot be decoded is also an error, so it is never overwritten.
Volume::MetaResult Volume::genNewMetadata(const Metadata* current, bool remove) const {
  MetaResult r;
  std::vector<std::string> ids;
  bool decoded = false;
  if (current != nullptr) {
    auto it = current->find(kMetaInstanceID);
    if (it != current->end() && !it->second.empty()) {
      if (core::Error err = DecodeInstanceIDs(it->second, ids)) {
        monitor::Errorf("unmarshal instance id failed.meta:%#v, err:%#v", *current, err);
        r.err = err;
        return r;
      }
      decoded = true;
    }
  }
  if (decoded) {
    auto pos = ids.end();
    for (auto it = ids.begin(); it != ids.end(); ++it) {
      if (*it == instanceID_) {
        pos = it;
        break;
      }
    }
    if (pos == ids.end() && remove) {
      monitor::Infof("volume %s have not attach instance %s", name_, instanceID_);
    } else if (pos == ids.end()) {
      ids.push_back(instanceID_);
      r.changed = true;
    } else if (remove) {
      ids.erase(pos);
      r.changed = true;
    } else {
      monitor::Infof("volume %s have attach instance %s already", name_, instanceID_);
    }
  } else if (remove) {
    r.err = core::Errorf("meta empty when remove volume %s", name_);
    monitor::Errorf("%s", r.err.message());
    return r;
  } else {
    ids = {instanceID_};
    r.changed = true;
  }
  if (!r.changed) {
    if (current != nullptr) r.meta = *current;
    return r;
  }
  // Starting from a copy of the stored set preserves its other keys; the base set serves only when
  // there is none.
  r.meta = current != nullptr ? *current : baseMetadata();
  r.meta[kMetaInstanceID] = EncodeInstanceIDs(ids);
  monitor::Debugf("generate new meta data string:%s", EncodeMetadata(r.meta));
  return r;
}

// Applies the changes that do not concern instance IDs: the delete mark, and the Model of a stored
// user config that lacks one. A stored config counts as a change even when its Model was already
// set, so VolumeUpdate then sends a request although the ID list stayed the same.
Volume::MetaResult Volume::AddOtherMetadata(Metadata meta) const {
  MetaResult r;
  if (status_ == kVolumeStatusDelete) {
    meta[kMetaStatus] = kVolumeStatusDelete;
    r.changed = true;
  }
  auto it = meta.find(kMetaUserConfig);
  if (it != meta.end()) {
    UserConfig stored;
    if (core::Error err = DecodeUserConfig(it->second, stored)) {
      monitor::Warningf("unmarshal old metadata failed:%#v", err);
      r.err = err;
      r.meta = std::move(meta);
      return r;
    }
    if (stored.Model.empty()) stored.Model = userConfig_->Model;
    it->second = EncodeUserConfig(stored);
    r.changed = true;
  }
  r.meta = std::move(meta);
  return r;
}

core::Error Volume::VolumeUpdate(client::QuarnClient& c, const Metadata* current, bool remove) {
  MetaResult first = genNewMetadata(current, remove);
  if (first.err) return first.err;
  // The second step works on the output of the first, so a single request carries both changes.
  // The first step's error has to be tested before this, as its metadata is empty then.
  MetaResult second = AddOtherMetadata(std::move(first.meta));
  if (second.err) return second.err;
  if (!first.changed && !second.changed) return core::Error();
  types::VolumeUpdateRequest req;
  req.VolumeName = name_;
  req.Opts["MetaData"] = EncodeMetadata(second.meta);
  return c.UpdateVolume(req);
}

core::Error Volume::VolumeUmount(client::QuarnClient& c) {
  types::VolumeUmountRequest req;
  req.Name = name_;
  req.MountPoint = mountPoint_;
  core::Error err = c.UmountVolume(req);
  // A volume that is not mounted is already in the wanted state, so unmounting can be repeated
  // too.
  if (!err || err.contains("not mounted")) return core::Error();
  monitor::Errorf("UmountVolume %s Error, %+v\n", name_, err);
  return err;
}

core::Error Volume::VolumeDelete(client::QuarnClient& c, bool local_node) {
  types::VolumeDeleteRequest req;
  req.VolumeName = name_;
  req.LocalNode = local_node;
  if (core::Error err = c.DeleteVolume(req)) return err;
  // The directory goes only after the daemon has deleted the volume, so a refused delete leaves it
  // in place. Once the volume is gone, a leftover directory is logged and the delete still
  // succeeds.
  if (core::Error err = removeMountPath()) {
    monitor::Warningf("failed to remove mount point %s, err:%v", mountPoint_, err);
  }
  return core::Error();
}

core::Error ScopedVolumeLock::Lock() {
  if (core::Error err = v_.GetLock()) {
    monitor::Errorf("get file lock of volume %s failed.err: %#v", v_.GetVolumeName(), err);
    return err;
  }
  // Set only after the lock is granted, so a failed attempt does not mark it as held.
  held_ = true;
  return core::Error();
}

}  // namespace utils
