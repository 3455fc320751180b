// "volume setup": the setup of one volume under its lock file.
#include <chrono>
#include <exception>
#include <thread>

#include "cmd/quarnctl/cli/volume_check.h"
#include "cmd/quarnctl/cli/volume_commands.h"
#include "cmd/quarnctl/utils/node.h"
#include "core/fmt.h"
#include "pkg/monitor/log.h"
#include "util/mount.h"

namespace cli {
namespace {

// The states that select the branch in setupVolumeByStatus. checkStatus returns the last three;
// kStatusNotExist is the starting value in setupVolume and stays when the inspection finds no
// volume.
enum SetupStatus : int {
  kStatusNotExist = 1,
  kStatusNeedMount = 3,
  kStatusMountedAttached = 4,
  kStatusMountedNotAttached = 5,
};

}  // namespace

// Runs the retry loop with the real setupVolume; setupVolumeTaskWith takes the setup function as a
// parameter.
void setupVolumeTask(utils::UserConfig cfg, const std::string& model, std::mutex& results_mu,
                     std::vector<std::string>& mount_dirs, std::vector<std::string>& volumes, ErrorQueue& errs,
                     const std::string& instance_id) {
  setupVolumeTaskWith(setupVolume, std::move(cfg), model, results_mu, mount_dirs, volumes, errs, instance_id);
}

// Tries the setup up to kSetupVolumeTries times. A task ends either with one entry in a result
// list or with one error in the queue, the last one seen; errors of earlier tries are only logged.
// Exceptions are caught because the task runs inside runTasks, which must not see any.
void setupVolumeTaskWith(const SetupFn& setup, utils::UserConfig cfg, const std::string& model, std::mutex& results_mu,
                         std::vector<std::string>& mount_dirs, std::vector<std::string>& volumes, ErrorQueue& errs,
                         const std::string& instance_id) {
  try {
    cfg.Model = model;
    core::Error last;
    for (int attempt = 1; attempt <= kSetupVolumeTries; ++attempt) {
      core::Result<std::string> r = core::Error::New("setup volume failed");
      // The inner try makes an exception count as a failed attempt that is tried again. The outer
      // one covers the rest of the loop and reports at once.
      try {
        r = setup(cfg, instance_id);
      } catch (const std::exception& e) {
        r = core::Errorf("setup volume %s failed: %s", cfg.Name, e.what());
      } catch (...) {
        r = core::Errorf("setup volume %s failed", cfg.Name);
      }
      if (r.ok()) {
        // Tasks of other volumes append to the same lists at the same time.
        std::lock_guard<std::mutex> lock(results_mu);
        // With host path "/h", config name "v" and container path "/data", container mode yields
        // "/h:/data" and pod mode yields "v:/h".
        if (model == "container") {
          mount_dirs.push_back(*r + ":" + cfg.ContainerPath);
        } else {
          volumes.push_back(cfg.Name + ":" + *r);
        }
        return;
      }
      last = r.err();
      monitor::Warningf("failed to setup volume, retry=%d, instanceID: %s, userCfg: %#v, err: %#v", attempt,
                        instance_id, cfg, last);
      std::this_thread::sleep_for(std::chrono::milliseconds(kSetupRetryPauseMs));
    }
    errs.Send(last);
  } catch (const std::exception& e) {
    errs.Send(core::Errorf("setup volume %s failed: %s", cfg.Name, e.what()));
  } catch (...) {
    errs.Send(core::Errorf("setup volume %s failed", cfg.Name));
  }
}

// Works out what an existing volume still needs. The caller must have adopted the stored mount
// point beforehand, since each reported path is compared with the volume's host mount point and a
// difference is an error.
core::Result<int> checkStatus(client::QuarnClient& c, const types::VolumeResponse& answer, utils::Volume& v,
                              const std::string& instance_id) {
  auto ids_it = answer.Metadata.find(utils::kMetaInstanceID);
  // Without an instance ID entry the volume is taken as needing a mount, and neither the mount
  // points nor the remount flag are looked at. setupVolume brings this about by erasing the entry
  // when the metadata has a status key.
  if (ids_it == answer.Metadata.end()) return static_cast<int>(kStatusNeedMount);
  bool mounted = false;
  for (const auto& [key, path] : answer.MountPoint) {
    if (path != v.GetHostMountPoint()) {
      core::Error err = core::Errorf("internal error.volume info : %#v", &answer);
      monitor::Errorf("%s", err.message());
      return err;
    }
    auto free = util::IsMntPathAvl(path);
    if (!free.ok()) return free.err();
    // A path that is not available is one that something is mounted on.
    if (!*free) {
      monitor::Infof("volume %s has mounted on %s", v.GetVolumeName(), path);
      mounted = true;
    }
  }
  // After a read-only mount was found, a private volume is unmounted here so that the next step
  // mounts it afresh. A shared one is refused instead of being unmounted.
  if (needRemount()) {
    if (v.GetUserConfig().Mode == utils::kVolumeModeShared) {
      return core::Errorf("mount property of volume (%s:%s) has been changed to Read-only mode", v.GetVolumeName(),
                          v.GetHostMountPoint());
    }
    if (core::Error err = v.VolumeUmount(c)) return err;
    return static_cast<int>(kStatusNeedMount);
  }
  if (mounted) {
    std::vector<std::string> ids;
    if (core::Error err = utils::DecodeInstanceIDs(ids_it->second, ids)) {
      monitor::Errorf("internal error.unmarshal ids failed.ids:%s,err:%+v", ids_it->second, err);
      return err;
    }
    return static_cast<int>(utils::ContainsID(ids, instance_id) ? kStatusMountedAttached : kStatusMountedNotAttached);
  }
  return static_cast<int>(kStatusNeedMount);
}

// A new volume is created and then mounted. One that needs a mount has its metadata updated only
// after the mount succeeded, so a failed mount leaves the record alone. A mounted volume just gets
// the update, whether or not this instance is attached already.
core::Error setupVolumeByStatus(client::QuarnClient& c, utils::Volume& v, int status, const utils::Metadata* meta) {
  core::Error err;
  switch (status) {
    case kStatusNotExist:
      err = v.VolumeCreate(c);
      if (!err) err = v.VolumeMount(c);
      break;
    case kStatusNeedMount:
      err = v.VolumeMount(c);
      if (!err) err = v.VolumeUpdate(c, meta, false);
      break;
    case kStatusMountedAttached:
    case kStatusMountedNotAttached:
      err = v.VolumeUpdate(c, meta, false);
      break;
    default:
      break;
  }
  // Clears away what a failed creation left behind, before the task tries again. The case is
  // recognised by its error text, so rewording that message would switch the cleanup off. The
  // result of the deletion is dropped and the caller still gets the first error.
  if (err && err.contains("exec lvcreate failed")) {
    (void)v.VolumeDelete(c, true);
  }
  return err;
}

// Makes one attempt for one volume and returns its host mount path. The lock is taken before the
// inspection and held until return, so the state that was read still applies when the volume is
// created, mounted or updated.
core::Result<std::string> setupVolume(utils::UserConfig& cfg, const std::string& instance_id) {
  auto made = utils::NewVolume(cfg, "", instance_id);
  if (!made.ok()) return made.err();
  utils::Volume& v = **made;
  utils::ScopedVolumeLock release(v);
  if (core::Error err = release.Lock()) return err;

  auto c = utils::NewQuarnClient("mirot", 180);
  types::VolumeInspectRequest req;
  req.VolumeName = v.GetVolumeName();
  req.LocalNode = true;
  auto answer = c->InspectVolume(req);

  int status = kStatusNotExist;
  utils::Metadata meta;
  if (!answer.ok()) {
    // Only an error saying "not exist" means the volume is absent. Other errors end the attempt,
    // because creating a volume whose state is unknown could clash with an existing one.
    if (!answer.err().contains("not exist")) {
      core::Error err = core::Errorf("inspect volume error,volume name:%#v,err: %+v", v.GetVolumeName(), answer.err());
      monitor::Errorf("%s", err.message());
      return err;
    }
    // The volume may still be present on the node as an LV with tags. It must then agree with the
    // request, and its stored mount point is taken over; the status stays kStatusNotExist, so the
    // create path follows.
    if (auto tag_meta = lvTagMetadata(v.GetVolumeName())) {
      if (core::Error err = checkConsistent(v.GetVolumeName(), *tag_meta, cfg)) {
        return core::Errorf("check consistent with lv %v error, %v", *tag_meta, err);
      }
      monitor::Warningf("the volume config %#v is same with lv on node", cfg);
      auto mp = tag_meta->find(utils::kMetaMountpoint);
      if (mp != tag_meta->end()) v.AdoptStoredMountPoint(mp->second);
    }
  } else {
    types::VolumeResponse& resp = *answer;
    if (resp.VolumeName != v.GetVolumeName()) {
      core::Error err =
          core::Errorf("volume name internal error!vol: %#v, response: %#v", v.GetVolumeName(), resp.VolumeName);
      monitor::Errorf("%s", err.message());
      return err;
    }
    // Dropping both keys makes checkStatus answer kStatusNeedMount, and keeps them out of the
    // metadata passed to the update.
    if (resp.Metadata.count(utils::kMetaStatus) != 0) {
      resp.Metadata.erase(utils::kMetaStatus);
      resp.Metadata.erase(utils::kMetaInstanceID);
    }
    auto mp = resp.Metadata.find(utils::kMetaMountpoint);
    if (mp != resp.Metadata.end()) v.AdoptStoredMountPoint(mp->second);
    auto st = checkStatus(*c, resp, v, instance_id);
    if (!st.ok()) return st.err();
    status = *st;
    if (core::Error err = checkConsistent(v.GetVolumeName(), resp.Metadata.Items(), cfg)) return err;
    meta = resp.Metadata.Items();
  }
  monitor::Debugf("volume %s with instanceID %s, checkstatus result:%v", v.GetVolumeName(), instance_id, status);
  // Read after a stored mount point may have been adopted, so the caller gets the path really
  // used.
  std::string mount_path = v.GetHostMountPoint();
  core::Error err = setupVolumeByStatus(*c, v, status, status == kStatusNotExist || meta.empty() ? nullptr : &meta);
  if (err) return err;
  return mount_path;
}

}  // namespace cli
