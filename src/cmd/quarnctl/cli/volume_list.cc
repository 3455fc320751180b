// "volume list" and "volume inspect".
#include <unistd.h>

#include <functional>

#include "cmd/quarn/client/commands.h"
#include "cmd/quarnctl/cli/commands.h"
#include "cmd/quarnctl/cli/volume_commands.h"
#include "cmd/quarnctl/utils/node.h"
#include "cmd/quarnctl/utils/output.h"
#include "core/fmt.h"
#include "pkg/monitor/log.h"

namespace cli {
namespace {

// The parent's process id, put into the log lines so that an entry can be tied to the process that
// started the tool.
int ppid() { return static_cast<int>(getppid()); }

// Compares with the name inside the stored user configuration, not with the name the daemon lists
// the volume under. A volume without a configuration keeps an empty name and so matches only an
// empty volume_name; one that does not decode is an error, which ends the whole filter.
core::Result<bool> nameMatch(const utils::Metadata& meta, const std::string& volume_name) {
  std::string name;
  auto it = meta.find(utils::kMetaUserConfig);
  if (it != meta.end()) {
    utils::UserConfig cfg;
    if (core::Error err = utils::DecodeUserConfig(it->second, cfg)) {
      monitor::Errorf("unmarshal insIDs failed.insIDs:%#v, err:%#v", it->second, err);
      return err;
    }
    name = cfg.Name;
  }
  return name == volume_name;
}

core::Result<std::vector<types::VolumeInfo>> listAll(client::QuarnClient& c) {
  types::VolumeListRequest req;
  // Asks for more than the local node's volumes; the filters below narrow the answer by host,
  // instance or name.
  req.LocalNode = false;
  auto listed = c.ListVolume(req);
  if (!listed.ok()) return listed.err();
  return std::move(listed->Volumes);
}

// The listed volumes that keep accepts, in list order; the first error of
// keep ends the filter and is the answer.
using KeepFunc = std::function<core::Result<bool>(const types::VolumeInfo&)>;
core::Result<VolumeCtlListResponse> filterVolumes(const std::vector<types::VolumeInfo>& vols, const KeepFunc& keep) {
  std::vector<types::VolumeInfo> kept;
  for (const auto& v : vols) {
    auto k = keep(v);
    // Volumes kept so far are discarded here, so the caller gets either a complete list or an
    // error, not a partial one.
    if (!k.ok()) return k.err();
    if (*k) kept.push_back(v);
  }
  return convertToCtlInfo(kept);
}

}  // namespace

core::Result<bool> instanceMatch(const utils::Metadata& meta, const std::string& instance_id) {
  auto it = meta.find(utils::kMetaInstanceID);
  // A volume without an instance list belongs to no instance and is passed over quietly. Only a
  // list that is present but unreadable is an error, and through filterVolumes that one volume
  // then fails the whole listing.
  if (it == meta.end()) return false;
  std::vector<std::string> ids;
  if (core::Error err = utils::DecodeInstanceIDs(it->second, ids)) {
    monitor::Errorf("unmarshal insIDs failed.insIDs:%#v, err:%#v", it->second, err);
    return err;
  }
  return utils::ContainsID(ids, instance_id);
}

VolumeCtlListResponse convertToCtlInfo(const std::vector<types::VolumeInfo>& vols) {
  VolumeCtlListResponse resp;
  // The values are matched to the fields by position. Name and Size are both strings, so swapping
  // them would still compile.
  for (const auto& v : vols) resp.Volumes.push_back(VolumeCtlListInfo{v.Name, v.Size, v.Metadate});
  return resp;
}

core::Result<VolumeCtlListResponse> listAllVolumesByHostname(client::QuarnClient& c, const std::string& host_name) {
  auto vols = listAll(c);
  if (!vols.ok()) return vols.err();
  // The node's stored records, whether it is online or not. A failed
  // look-up fails the listing: an empty list would read as a node without
  // volumes. A host name that no node has leaves the node name empty: only
  // volumes without a host name match (normally none).
  auto found = utils::LookupHost(host_name);
  if (!found.ok()) return found.err();
  // The lambda below holds this reference into found; that works because filterVolumes runs it
  // before this function returns.
  const std::string& node = found->node_name;
  return filterVolumes(*vols, [&node](const types::VolumeInfo& v) -> core::Result<bool> {
    auto it = v.Metadate.find(utils::kMetaHostname);
    return it != v.Metadate.end() && it->second == node;
  });
}

core::Result<VolumeCtlListResponse> listAllVolumesByInstance(client::QuarnClient& c, const std::string& instance_id) {
  auto vols = listAll(c);
  if (!vols.ok()) return vols.err();
  // The metadata is unwrapped with Items() because instanceMatch takes the plain metadata map, not
  // the text map of the listed volume.
  return filterVolumes(
      *vols, [&instance_id](const types::VolumeInfo& v) { return instanceMatch(v.Metadate.Items(), instance_id); });
}

core::Result<VolumeCtlListResponse> listSpecialVolumeByInstance(client::QuarnClient& c, const std::string& instance_id,
                                                                const std::string& volume_name) {
  auto vols = listAll(c);
  if (!vols.ok()) return vols.err();
  return filterVolumes(*vols, [&](const types::VolumeInfo& v) {
    auto m = instanceMatch(v.Metadate.Items(), instance_id);
    // Passes on both an error and a plain "no". The name is therefore looked at only for volumes
    // of this instance, and an unreadable configuration on another instance's volume cannot fail
    // this listing.
    if (!m.ok() || !*m) return m;
    return nameMatch(v.Metadate.Items(), volume_name);
  });
}

// Works in two stages: the listing finds the volumes by instance and configured name, then each is
// inspected under its listed name. No match gives an empty response, not an error. One failed
// inspection drops the answers already gathered.
core::Result<VolumeCtlInspectResponse> inspectSpecialVolumeByInstance(client::QuarnClient& c,
                                                                      const std::string& instance_id,
                                                                      const std::string& volume_name) {
  auto listed = listSpecialVolumeByInstance(c, instance_id, volume_name);
  if (!listed.ok()) return listed.err();
  VolumeCtlInspectResponse resp;
  for (const auto& info : listed->Volumes) {
    types::VolumeInspectRequest req;
    req.VolumeName = info.Name;
    req.LocalNode = false;
    auto answer = c.InspectVolume(req);
    if (!answer.ok()) return answer.err();
    // Filled by position in the order the struct declares its fields; several neighbours share the
    // string type, so a change of order there must be repeated here.
    resp.Volumes.push_back(VolumeCtlInspectInfo{answer->VolumeName, answer->Size, answer->FSType, answer->DrivePath,
                                                answer->MountPoint, answer->CreatedTime, answer->Metadata});
  }
  return resp;
}

// Chooses one of three listings from the arguments that are not empty: host name alone, instance
// alone, or instance with volume name. A host name combined with either of the others is refused,
// and a volume name without an instance ends in the missing instanceID error. Each branch prints
// its own result on success and only sets err on failure, so the common tail prints the failure
// record and a run writes one answer.
core::Error runVolumeList(const std::string& instance_id, const std::string& volume_name,
                          const std::string& host_name) {
  CtlListResponse fail;
  fail.Status = "failed";
  monitor::Debugf("OPT:LIST, instanceID, %s, volume name: %s, hostname: %s, ppid: %d", instance_id, volume_name,
                  host_name, ppid());
  auto c = utils::NewQuarnClient("mirot", 180);
  core::Error err;
  // Has to come before the plain host name branch, which would otherwise accept the host name and
  // silently ignore the other arguments.
  if (!host_name.empty() && (!instance_id.empty() || !volume_name.empty())) {
    monitor::Errorf("parameter option error, hostname should not be used with instanceID or volumeName.");
    err = core::Error::New("parameter option error, hostname should not be used with instanceID or volumeName");
  } else if (!host_name.empty()) {
    auto r = listAllVolumesByHostname(*c, host_name);
    if (!r.ok()) {
      err = r.err();
      monitor::Errorf("listAllVolumesByHostname failed.hostname: %s, err: %#v, ppid: %d", host_name, err, ppid());
    } else {
      quarnd::client::CliOutput(*r);
      monitor::Debugf("success to list volume, hostname: %s, ppid: %d", host_name, ppid());
    }
  } else if (instance_id.empty()) {
    monitor::Errorf("get instanceID from parameter failed.");
    err = core::Error::New("get instanceID from parameter failed");
  } else if (!volume_name.empty()) {
    auto r = listSpecialVolumeByInstance(*c, instance_id, volume_name);
    if (!r.ok()) {
      err = r.err();
      monitor::Errorf("listSpecialVolumeByInstance failed.instanceID: %s, volume name: %s, err: %#v, ppid: %d",
                      instance_id, volume_name, err, ppid());
    } else {
      quarnd::client::CliOutput(*r);
      monitor::Debugf("success to list volume, instanceID: %s, volume name: %s, ppid: %d", instance_id, volume_name,
                      ppid());
    }
  } else {
    auto r = listAllVolumesByInstance(*c, instance_id);
    if (!r.ok()) {
      err = r.err();
      monitor::Errorf("listAllVolumesByInstance failed.instanceID: %s, err: %v, ppid: %d", instance_id, err, ppid());
    } else {
      quarnd::client::CliOutput(*r);
      monitor::Debugf("success to list volume, instanceID: %s, ppid: %d", instance_id, ppid());
    }
  }
  if (!err) return core::Error();
  fail.ErrorMsg = core::Sprintf("volume list failed.%+v", err);
  utils::CliOutput(fail);
  // The message is empty because the failure was already printed as JSON above; only the exit
  // status 1 is left to convey.
  return core::Error::Exit("", 1);
}

// Needs both arguments, unlike the listing, where the volume name is optional. The client is
// created only after both checks pass. With both arguments empty, the missing instance is the one
// reported.
core::Error runVolumeInspect(const std::string& instance_id, const std::string& volume_name) {
  CtlInspectResponse fail;
  fail.Status = "failed";
  core::Error err;
  if (instance_id.empty()) {
    monitor::Errorf("get instanceID from parameter failed.");
    err = core::Error::New("get instanceID from parameter failed");
  } else if (volume_name.empty()) {
    monitor::Errorf("get volume-name from parameter failed.");
    err = core::Error::New("get volume-name from parameter failed");
  } else {
    monitor::Debugf("OPT:do volume inspect, instanceID, %s, name: %s, ppid: %d", instance_id, volume_name, ppid());
    auto c = utils::NewQuarnClient("mirot", 180);
    auto r = inspectSpecialVolumeByInstance(*c, instance_id, volume_name);
    if (!r.ok()) {
      err = r.err();
      monitor::Errorf("inspectSpecialVolumeByInstance failed.instanceID: %s, name: %s, err: %v, ppid: %d", instance_id,
                      volume_name, err, ppid());
    } else {
      quarnd::client::CliOutput(*r);
      monitor::Debugf("success to volume inspect, instanceID: %s, name: %s, ppid: %d", instance_id, volume_name,
                      ppid());
    }
  }
  // On success the result was printed in the branch above, so the failure record must not follow
  // it.
  if (!err) return core::Error();
  fail.ErrorMsg = core::Sprintf("volume inspect failed.%+v", err);
  utils::CliOutput(fail);
  return core::Error::Exit("", 1);
}

}  // namespace cli

namespace cli {

// The flag is spelled "hostName" here while the other two use dashes; the strings must match the
// flag definitions exactly.
core::Error DoVolumeList(cmdline::Context& ctx) {
  return runVolumeList(ctx.String("instance-id"), ctx.String("volume-name"), ctx.String("hostName"));
}

core::Error DoVolumeInspect(cmdline::Context& ctx) {
  return runVolumeInspect(ctx.String("instance-id"), ctx.String("volume-name"));
}

}  // namespace cli
