// Shared pieces of the volume command tests.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/types/types.h"
#include "cmd/quarnctl/utils/volume_config.h"
#include "core/json.h"
#include "quarnctl_runner.h"
#include "volume_daemon_model.h"

namespace qtest {

inline constexpr char kNode[] = "node1";
inline constexpr char kAlias[] = "host1";

// The container path follows from the name: Cfg("data") gets /c/data, so configs with different
// names do not collide there.
inline utils::UserConfig Cfg(const std::string& name, const std::string& size = "1g",
                             const std::string& mode = "private", const std::string& policy = "delete") {
  utils::UserConfig c;
  c.Name = name;
  c.Size = size;
  c.FsType = "ext4";
  c.VolumeType = "pool1";
  c.ContainerPath = "/c/" + name;
  c.Mode = mode;
  c.DeletePolicy = policy;
  return c;
}

inline std::string Env(const std::vector<utils::UserConfig>& cfgs) { return core::json::Marshal(cfgs); }

// An empty mode counts as private here, just as in Record, so a config without a mode yields the
// same name as one that says private.
inline std::string VolName(const utils::UserConfig& c, const std::string& instance) {
  return utils::GenerateVolumeName(c.Name, instance, c.Mode.empty() ? "private" : c.Mode, kNode);
}

inline bool IsMountPoint(const std::string& path) {
  std::ifstream in("/proc/mounts");
  std::string dev, mp, fstype, opts, rest;
  while (in >> dev >> mp >> fstype >> opts) {
    // Drops the last two fields of the line; otherwise the next round would read them as device
    // and mount point. The path has to be spelled the way the kernel lists it, for it is compared
    // as text.
    std::getline(in, rest);
    if (mp == path) return true;
  }
  return false;
}

// The options of the last mount at path ("" when not mounted).
inline std::string MountOptions(const std::string& path) {
  std::ifstream in("/proc/mounts");
  std::string dev, mp, fstype, opts, rest, found;
  while (in >> dev >> mp >> fstype >> opts) {
    std::getline(in, rest);
    // Goes on after a match, because a mount stacked on the same path is listed later and its
    // options are the ones wanted.
    if (mp == path) found = opts;
  }
  return found;
}

// A volume record as the tool would have left it: created for the instances,
// with the stored configuration and this node's mount path.
inline types::VolumeResponse Record(const QuarnctlRunner& run, utils::UserConfig cfg,
                                    const std::vector<std::string>& instances, const std::string& model,
                                    const std::string& name) {
  // cfg is a copy, so the caller's config stays as passed. Mode and model must be filled in before
  // the config is encoded below.
  if (cfg.Mode.empty()) cfg.Mode = "private";
  cfg.Model = model;
  std::string sha = utils::VolumeFileName(name);
  types::VolumeResponse v;
  v.VolumeName = name;
  v.DriverName = "blockdev";
  v.Size = cfg.Size;
  v.FSType = "ext4";
  v.CreatedTime = "2026-01-02T03:04:05Z";
  v.NodeName = kNode;
  v.Metadata["instance-id"] = utils::EncodeInstanceIDs(instances);
  v.Metadata["user-config"] = utils::EncodeUserConfig(cfg);
  v.Metadata["vmid"] = "vm-test";
  v.Metadata["hostname"] = kNode;
  v.Metadata["mountpoint"] = run.mount_dir() + "/" + sha;
  v.Metadata["lockfile"] = sha;
  return v;
}

// Mounts a tmpfs at path for the daemon model, which unmounts it at the end.
inline void MountFor(VolumeDaemonModel& daemon, const std::string& path, bool read_only, const std::string& name = "") {
  std::filesystem::create_directories(path);
  ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, "size=1m"), 0) << path;
  // Handed over right after mounting, so that the daemon model still unmounts it when an assertion
  // below fails. A failed ASSERT leaves this function alone, and the caller carries on.
  daemon.AdoptMount(path);
  if (!name.empty()) {
    auto v = daemon.Get(name);
    ASSERT_TRUE(v.has_value());
    v->MountPoint[kNode] = path;
    daemon.Put(*v);
  }
}

template <class T>
T Parse(const std::string& text) {
  T v;
  core::Error err = core::json::Unmarshal(text, v);
  // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failed parse
  // the caller gets v as it was left.
  EXPECT_FALSE(err) << err.message() << " in " << text;
  return v;
}

inline std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace qtest
