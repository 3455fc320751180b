// "volume remove" and "volume delete".
#include <unistd.h>

#include <map>
#include <set>

#include "cmd/quarnctl/cli/commands.h"
#include "cmd/quarnctl/cli/volume_commands.h"
#include "cmd/quarnctl/utils/node.h"
#include "cmd/quarnctl/utils/output.h"
#include "core/fmt.h"
#include "pkg/monitor/log.h"

namespace cli {
namespace {

int ppid() { return static_cast<int>(getppid()); }

}  // namespace

// Treats a missing configuration and an unreadable one alike as errors, since the callers need its
// name, mode and delete policy to decide what to do with the volume.
core::Result<utils::UserConfig> getUserCfg(const types::VolumeInfo& vol) {
  auto it = vol.Metadate.find(utils::kMetaUserConfig);
  if (it == vol.Metadate.end()) {
    core::Error err = core::Errorf("get user config from metadata failed.meta:%#v", vol.Metadate);
    monitor::Errorf("%#v", err);
    return err;
  }
  utils::UserConfig cfg;
  if (core::Error err = utils::DecodeUserConfig(it->second, cfg)) {
    monitor::Errorf("unmarshal user config from meta failed.meta:%#v, err:%#v", vol.Metadate, err);
    return err;
  }
  return cfg;
}

// Callers take the size of this list as the number of instances still using the volume, so missing
// or unreadable ids are an error and not an empty list. Empty metadata fails without a log line;
// the other two failures are logged here.
core::Result<std::vector<std::string>> getIdsFromMeta(const utils::Metadata& meta) {
  if (meta.empty()) return core::Error::New("metadata is empty");
  auto it = meta.find(utils::kMetaInstanceID);
  if (it == meta.end()) {
    core::Error err = core::Errorf("get instance id from metadata failed.meta:%#v", meta);
    monitor::Errorf("%#v", err);
    return err;
  }
  std::vector<std::string> ids;
  if (core::Error err = utils::DecodeInstanceIDs(it->second, ids)) {
    monitor::Errorf("unmarshal instance id from meta failed.meta:%#v, err:%#v", meta, err);
    return err;
  }
  return ids;
}

// Keeps volumes that name both the instance and this host. A volume lacking either key is skipped,
// but an unreadable instance list fails the whole call, even for a volume of another host, because
// the ids are decoded before the host is compared.
core::Result<std::vector<types::VolumeInfo>> listVolumeByInstance(client::QuarnClient& c,
                                                                  const std::string& instance_id) {
  types::VolumeListRequest req;
  req.LocalNode = true;
  auto listed = c.ListVolume(req);
  if (!listed.ok()) return listed.err();
  auto node = utils::GetHostname();
  if (!node.ok()) return node.err();
  std::vector<types::VolumeInfo> out;
  for (const auto& v : listed->Volumes) {
    auto ids_it = v.Metadate.find(utils::kMetaInstanceID);
    if (ids_it == v.Metadate.end()) continue;
    std::vector<std::string> ids;
    if (core::Error err = utils::DecodeInstanceIDs(ids_it->second, ids)) return err;
    auto host_it = v.Metadate.find(utils::kMetaHostname);
    if (host_it == v.Metadate.end()) continue;
    if (utils::ContainsID(ids, instance_id) && host_it->second == *node) out.push_back(v);
  }
  return out;
}

// Detaches one instance from one volume. The last instance unmounts it and then deletes it or
// marks it, depending on policy and mode; with others left, only the metadata is updated. A volume
// that is already gone, or that no longer names the instance, counts as success, so a removal can
// be repeated.
core::Error removeVolume(client::QuarnClient& c, utils::UserConfig cfg, const std::string& instance_id) {
  auto made = utils::NewVolume(cfg, "", instance_id);
  if (!made.ok()) return made.err();
  utils::Volume& v = **made;
  const std::string& name = v.GetVolumeName();
  // Declared after made, so it is destroyed before the volume it refers to. The lock is taken
  // before the inspection, so that the ids read below are still current when they are acted on.
  utils::ScopedVolumeLock release(v);
  if (core::Error err = release.Lock()) return err;

  types::VolumeInspectRequest req;
  req.VolumeName = name;
  req.LocalNode = true;
  auto answer = c.InspectVolume(req);
  if (!answer.ok()) {
    // Recognised by the error text alone; if the daemon's wording changed, removing a missing
    // volume would turn into a failure.
    if (answer.err().contains("not exist")) return core::Error();
    monitor::Errorf("inspect volume %s failed when remove volume", name);
    return answer.err();
  }
  if (answer->VolumeName != name) {
    core::Error err = core::Errorf("volume name internal error!vol: %#v, response: %#v", name, answer->VolumeName);
    monitor::Errorf("%#v", err);
    return err;
  }
  const utils::Metadata& meta = answer->Metadata.Items();
  auto ids = getIdsFromMeta(meta);
  if (!ids.ok()) return ids.err();
  if (!utils::ContainsID(*ids, instance_id)) {
    monitor::Warningf("volume %s of instanceID:%s has been removed", name, instance_id);
    return core::Error();
  }
  auto mp = meta.find(utils::kMetaMountpoint);
  // Must precede the unmount, since v was built from the configuration and not from the mount
  // point recorded in the metadata.
  if (mp != meta.end()) v.AdoptStoredMountPoint(mp->second);
  monitor::Debugf("volume %s attach ids:%#v", name, *ids);

  // The instance is known to be in the list, so a size of 1 means it is the last user. With ids
  // {a} and instance a the volume is unmounted; with {a, b} control falls through to the update at
  // the end.
  if (ids->size() == 1) {
    if (core::Error err = v.VolumeUmount(c)) {
      monitor::Errorf("umount volume %s failed.err:%v", name, err);
      return err;
    }
    if (cfg.DeletePolicy == utils::kDeletePolicyDelete) {
      if (core::Error err = v.VolumeDelete(c, true)) return err;
      // Set only after the delete succeeded; a failed delete returns earlier and does not ask for
      // the lock file's removal.
      release.remove_file = true;
    } else if (cfg.Mode == utils::kVolumeModeShared) {
      // The status is set on v first because the update that follows is what sends it. A private
      // volume without the delete policy gets neither step and is only unmounted.
      v.SetVolumeStatus(utils::kVolumeStatusDelete);
      if (core::Error err = v.VolumeUpdate(c, &meta, false)) return err;
    }
    return core::Error();
  }
  // A private volume with several instances is only logged; the update below still runs.
  if (cfg.Mode == utils::kVolumeModePrivate) {
    monitor::Warningf("instance id and share mode match error.volInfo:%#v", meta);
  }
  return v.VolumeUpdate(c, &meta, true);
}

core::Error runVolumeRemove(const std::string& instance_id) {
  RemoveResponse resp;
  resp.Status = "failed";
  core::Error err;
  // The lambda lets each failure return early after setting err, while the code after it prints
  // the failure record in one place.
  [&] {
    if (instance_id.empty()) {
      err = core::Error::New("get instance-id from parameter failed");
      monitor::Errorf("%+v", err);
      return;
    }
    monitor::Debugf("OPT:REMOVE, get instanceID, %v, ppid: %d", instance_id, ppid());
    auto c = utils::NewQuarnClient("mirot", 180);
    auto vols = listVolumeByInstance(*c, instance_id);
    if (!vols.ok()) {
      err = vols.err();
      return;
    }
    if (vols->empty()) {
      err = core::Errorf("can not find volumes of instance %s on local node", instance_id);
      monitor::Errorf("%#v", err);
      return;
    }
    core::Error last;
    for (const auto& vol : *vols) {
      auto cfg = getUserCfg(vol);
      if (!cfg.ok()) {
        err = cfg.err();
        // Unlike a failed removal, an unreadable configuration stops the loop at once. Volumes
        // handled before it stay removed, and its error replaces any collected in last.
        return;
      }
      // A failure does not stop the loop, so the remaining volumes are still tried. Only the
      // latest error is kept: if the second and third of three fail, the third is reported.
      if (core::Error e = removeVolume(*c, *cfg, instance_id)) last = e;
    }
    if (last) {
      err = last;
      monitor::Errorf("failed to remove volume, instanceID: %v, err: %+v, ppid: %d", instance_id, err, ppid());
      return;
    }
    resp.Status = "success";
    utils::CliOutput(resp);
    monitor::Debugf("success to remove volume, instanceID: %v, ppid: %d", instance_id, ppid());
  }();
  if (!err) return core::Error();
  resp.ErrorMsg = err.message();
  utils::CliOutput(resp);
  return core::Error::Exit("", 1);
}

// Works beyond the local node in two passes: first it selects the matching volumes on listed
// hosts, then it deletes or updates them one by one. Unreadable metadata met while selecting
// therefore fails the call before anything has been changed.
core::Error doVolumeDel(const std::string& instance_id, const std::string& volume_name) {
  auto c = utils::NewQuarnClient("mirot", 180);
  types::VolumeListRequest list_req;
  list_req.LocalNode = false;
  auto listed = c->ListVolume(list_req);
  if (!listed.ok()) return listed.err();
  auto hosts = c->ListHostName();
  if (!hosts.ok()) return hosts.err();
  std::set<std::string> host_names(hosts->Hosts.begin(), hosts->Hosts.end());

  // Keyed by the listed name, so a name listed twice is handled once, with the later record, and
  // the second pass runs in name order.
  std::map<std::string, types::VolumeInfo> selected;
  for (const auto& vol : listed->Volumes) {
    auto ids_it = vol.Metadate.find(utils::kMetaInstanceID);
    if (ids_it == vol.Metadate.end()) continue;
    std::vector<std::string> ids;
    if (core::Error err = utils::DecodeInstanceIDs(ids_it->second, ids)) return err;
    auto cfg = getUserCfg(vol);
    if (!cfg.ok()) return cfg.err();
    auto host_it = vol.Metadate.find(utils::kMetaHostname);
    // A volume without a host name gets an empty one here and is then normally skipped as offline.
    std::string host = host_it == vol.Metadate.end() ? "" : host_it->second;
    if (host_names.count(host) == 0) {
      monitor::Warningf("the node %s volume %s belongs to is offline", host, vol.Name);
      continue;
    }
    // An empty volume_name selects all of the instance's volumes; otherwise the name in the user
    // configuration decides, not the listed name.
    if (utils::ContainsID(ids, instance_id) && (volume_name.empty() || volume_name == cfg->Name)) {
      selected[vol.Name] = vol;
    }
  }
  // Also the answer when matching volumes exist but their hosts were all skipped.
  if (selected.empty()) return core::Errorf("no matching volume of instanceID:%s", instance_id);

  // The first error ends this loop, unlike in runVolumeRemove; volumes already deleted stay
  // deleted and the rest are left untouched.
  for (const auto& [listed_name, vol] : selected) {
    auto cfg = getUserCfg(vol);
    if (!cfg.ok()) return cfg.err();
    utils::UserConfig user_cfg = *cfg;
    auto made = utils::NewVolume(user_cfg, utils::kDefaultVolumeNamespace, instance_id);
    if (!made.ok()) return made.err();
    utils::Volume& v = **made;
    // Lives for one pass of the loop, so each continue or return below ends it before the next
    // volume is locked.
    utils::ScopedVolumeLock release(v);
    if (core::Error err = release.Lock()) return err;
    types::VolumeInspectRequest req;
    req.VolumeName = listed_name;
    req.LocalNode = false;
    auto answer = c->InspectVolume(req);
    if (!answer.ok()) {
      if (answer.err().contains("not exist")) {
        release.remove_file = true;
        continue;
      }
      return answer.err();
    }
    // Takes over the daemon's name before the delete or update, because v was built with the
    // default namespace and may carry a different one.
    v.SetVolumeName(answer->VolumeName);
    auto mp = answer->Metadata.find(utils::kMetaMountpoint);
    if (mp != answer->Metadata.end()) v.AdoptStoredMountPoint(mp->second);
    auto ids = getIdsFromMeta(answer->Metadata.Items());
    if (!ids.ok()) return ids.err();
    // The ids are read again under the lock; the instance may have been detached since the
    // listing, and then nothing is left to do.
    if (!utils::ContainsID(*ids, instance_id)) continue;
    if (ids->size() == 1) {
      if (core::Error err = v.VolumeDelete(*c, false)) return err;
      release.remove_file = true;
    } else if (core::Error err = v.VolumeUpdate(*c, &answer->Metadata.Items(), true)) {
      return err;
    }
  }
  return core::Error();
}

core::Error runVolumeDelete(const std::string& instance_id, const std::string& volume_name) {
  VolumeDeleteResponse resp;
  resp.Status = "failed";
  core::Error err;
  if (instance_id.empty()) {
    err = core::Error::New("get instance-id from parameter failed");
    monitor::Errorf("%+v", err);
  } else {
    monitor::Debugf("OPT:DELETE, instanceID: %s, name: %s, ppid: %d", instance_id, volume_name, ppid());
    if (core::Error e = doVolumeDel(instance_id, volume_name)) {
      monitor::Errorf("failed to delete volume, instanceID: %s, name: %s, err: %v, ppid: %d", instance_id, volume_name,
                      e, ppid());
      err = core::Errorf("instanceID: %s, volume: %s, err: %v, ppid: %d", instance_id, volume_name, e, ppid());
    } else {
      resp.Status = "success";
      utils::CliOutput(resp);
      monitor::Debugf("success to delete volume, instanceID: %s, name: %s, ppid: %d", instance_id, volume_name, ppid());
    }
  }
  if (err) {
    resp.ErrorMsg = err.message();
    utils::CliOutput(resp);
    return core::Error::Exit("", 1);
  }
  // Success is also an exit-coder error here, with status 0, where runVolumeRemove returns an
  // empty one; a caller has to look at the status to tell the outcomes apart.
  return core::Error::Exit("", 0);
}

}  // namespace cli

namespace cli {

core::Error DoVolumeRemove(cmdline::Context& ctx) { return runVolumeRemove(ctx.String("instance-id")); }

core::Error DoVolumeDelete(cmdline::Context& ctx) {
  return runVolumeDelete(ctx.String("instance-id"), ctx.String("volume-name"));
}

}  // namespace cli
