/*
 * Clears a node in two passes: the volumes first, then the pools, which are tried only if no
 * volume was kept or failed. ViewOf copies what one volume needs under its lock, and ClearVolume
 * works from that copy through the manager once the lock is free. A failure is collected while the
 * loops go on, so one call returns a single error naming what is left.
 */
#include "cmd/quarn/cleanup.h"

#include <map>
#include <vector>

#include "cmd/quarnctl/utils/volume_config.h"
#include "configs/config.h"
#include "core/fmt.h"
#include "core/strings.h"
#include "pkg/monitor/log.h"
#include "volume/options.h"

namespace quarnd {

namespace {

// What a cleanup needs of one volume, read under its lock.
struct VolumeView {
  std::string ns;
  std::string name;
  bool retained = false;
  std::vector<std::string> tool_mounts;
  int plugin_mounts = 0;
  std::vector<std::string> host_mounts;
};

// Copies the mount lists so that the lock is released before the unmounts, which take it
// themselves. A node without an entry gives empty lists and a count of zero.
VolumeView ViewOf(volume::Volume& vol, const std::string& node) {
  VolumeView v;
  vol.VolLock();
  v.ns = vol.Namespace;
  v.name = vol.VolumeName;
  v.retained = RetainedVolume(vol.MetaData);
  if (auto it = vol.VolumeMp.find(node); it != vol.VolumeMp.end()) {
    v.plugin_mounts = it->second.DockerRef;
    if (it->second.MountPoint) {
      for (const auto& [dest, _] : *it->second.MountPoint) v.tool_mounts.push_back(dest);
    }
  }
  if (auto it = vol.LocalMountPoint.find(node); it != vol.LocalMountPoint.end()) {
    for (const auto& [dest, _] : it->second.MountPoint) v.host_mounts.push_back(dest);
  }
  vol.VolUnLock();
  return v;
}

// Stops at the first failure, so the volume is removed only after each of its unmounts succeeded.
core::Error ClearVolume(manager::Manager& m, const VolumeView& v) {
  auth::Tenant who(v.ns, "");
  for (const auto& dest : v.tool_mounts) {
    if (core::Error err = m.UnmountVolume(who, {v.name, {{volume::kOptMountPoint, dest}}})) return err;
  }
  // Plugin mounts are a count without paths: a count of 2 sends two identical requests.
  for (int i = 0; i < v.plugin_mounts; ++i) {
    if (core::Error err = m.UnmountVolume(who, {v.name, {}})) return err;
  }
  for (const auto& dest : v.host_mounts) {
    if (core::Error err = m.LocalUmountVolume(who, types::VolumeUmountRequest{v.name, dest, true})) return err;
  }
  return m.RemoveVolumeInner(v.ns, v.name, false, false, volume::Options{});
}

}  // namespace

// Metadata with no user config, or one that cannot be decoded, counts as not retained, so that
// volume is cleared even without force.
bool RetainedVolume(const std::map<std::string, std::string>& metadata) {
  auto it = metadata.find(utils::kMetaUserConfig);
  if (it == metadata.end()) return false;
  utils::UserConfig cfg;
  if (utils::DecodeUserConfig(it->second, cfg)) return false;
  return cfg.DeletePolicy == utils::kDeletePolicyRetain;
}

core::Error CleanUpNode(manager::Manager& m, bool force) {
  const std::string node = configs::GConfig()->NodeName();
  std::vector<std::string> left;
  core::ErrorKind kind = core::ErrorKind::kUnknown;
  auto fail = [&](const std::string& what, const core::Error& err) {
    monitor::Errorf("cleanup: %s is left, err:%v", what, core::Clip(err));
    // Tested before the push, so the returned kind is that of the first failure.
    if (left.empty()) kind = err.kind();
    left.push_back(core::Sprintf("%s: %s", what, err.message()));
  };
  int kept = 0;
  for (const auto& vol : m.GetVolumeManager()->ListVolume(nullptr)) {
    VolumeView v = ViewOf(*vol, node);
    if (v.retained && !force) {
      ++kept;
      monitor::Infof("cleanup keeps the retained volume %s/%s", core::Clip(v.ns), core::Clip(v.name));
      continue;
    }
    if (core::Error err = ClearVolume(m, v)) fail(core::Sprintf("volume %s/%s", v.ns, v.name), err);
  }
  // With one volume retained and two cleared, kept is 1: the pools stay and the call still
  // succeeds.
  if (kept == 0 && left.empty()) {
    for (const auto& pool : m.GetPoolManager()->ListPool(nullptr)) {
      types::ResourcePoolRequest req{pool->PoolName, {}};
      if (core::Error err = m.ResourcePoolDelete(req)) fail("pool " + pool->PoolName, err);
    }
  }
  if (left.empty()) return {};
  return core::Error::New(core::Sprintf("cleanup of node %s left %s", node, core::Join(left, "; ")), kind);
}

}  // namespace quarnd
