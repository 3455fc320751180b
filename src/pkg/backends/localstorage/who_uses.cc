/*
 * Gathers who is holding a logical volume and logs it when an error says that its file system is
 * in use. TryToRecordUserOfLV is the entry: it tests the error and then has CollectUserOfLV
 * combine the mount table, the /sys tree and the lsof report into one record. The three sources
 * are independent, so a failure in one is logged and leaves the others' results in the record.
 */
#include "pkg/backends/localstorage/who_uses.h"

#include <dirent.h>

#include <algorithm>

#include "core/fmt.h"
#include "core/path.h"
#include "core/strings.h"
#include "pkg/backends/localstorage/lvm_cmd.h"
#include "pkg/monitor/log.h"
#include "util/exec.h"
#include "util/mount.h"

namespace localstorage {

namespace {

// The kernel's view of block devices and file systems.
constexpr char kSys[] = "/sys";

// The entry names of a directory in name order.
core::Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return core::Error::Sys("open", dir, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result repeatable, and with it which directory
  // getFsPathOfLogicalVolume finds first.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

core::Result<std::vector<std::string>> getMountTableOfLv(const std::string& device) {
  auto table = util::GetProcMounts();
  if (!table.ok()) return table.err();
  std::vector<std::string> paths;
  for (const auto& m : *table) {
    if (m.Device == device) paths.push_back(m.Path);
  }
  return paths;
}

void ParseLsofReport(std::string_view report, std::map<std::string, std::vector<std::string>>& pids,
                     std::map<std::string, std::vector<std::string>>& names) {
  auto lines = core::Split(report, "\n");
  // Starts at 1 to skip the header. A line "app 812 root 5u BLK 253,3 0t0 99 /data/x" adds "812"
  // and "/data/x" under "app"; a process with several open files has its id added once per line.
  for (size_t i = 1; i < lines.size(); ++i) {
    auto cols = core::Fields(lines[i]);
    if (cols.size() < 2) continue;
    pids[cols[0]].push_back(core::TrimSpace(cols[1]));
    if (cols.size() >= 9) names[cols[0]].push_back(core::TrimSpace(cols[8]));
  }
}

core::Error getPidsAndNameOfLv(const std::string& device, std::map<std::string, std::vector<std::string>>& pids,
                               std::map<std::string, std::vector<std::string>>& names) {
  auto report = util::ExecLsof(device);
  if (!report.ok()) return report.err();
  if (report->empty()) {
    monitor::Debugf("no process association LV %s or exec lsof error", device);
    return {};
  }
  ParseLsofReport(*report, pids, names);
  return {};
}

// Follows the kernel's numbers to a name: "253 3" leads to the link /sys/dev/block/253:3, whose
// target ends in a name such as dm-3. That name is then looked for under each file-system kind, as
// in /sys/fs/ext4/dm-3/.
std::vector<std::string> getFsPathOfLogicalVolume(const std::string& device) {
  std::vector<std::string> out;
  auto numbers = LvKernelMajorMinor(device);
  if (!numbers.ok()) {
    monitor::Warnf("get major:minor of logical volume %s failed, err: %v", device, numbers.err());
    return out;
  }
  auto fields = core::Fields(core::TrimSpace(*numbers));
  if (fields.size() != 2) {
    monitor::Warnf("invalid major:minor(%s) of logical volume %s", core::TrimSpace(*numbers), device);
    return out;
  }
  const std::string sys = kSys;
  auto dm = core::path::EvalSymlinks(core::Sprintf("%s/dev/block/%s:%s", sys, fields[0], fields[1]));
  if (!dm.ok()) {
    monitor::Warnf("get dm of logical volume %s failed, err: %v", device, dm.err());
    return out;
  }
  const std::string dm_name = core::path::Base(*dm);
  out.push_back(dm_name);
  auto kinds = ReadDirNames(sys + "/fs");
  if (!kinds.ok()) {
    monitor::Warnf("read dir /sys/fs for logical volume %s failed, err: %v", device, kinds.err());
    return out;
  }
  for (const auto& kind : *kinds) {
    std::string dir = core::Sprintf("%s/fs/%s/%s/", sys, kind, dm_name);
    if (core::path::Exists(dir)) {
      out.push_back(core::Sprintf("/sys/fs/%s/%s/", kind, dm_name));
      break;
    }
  }
  return out;
}

UserInfoOfLv CollectUserOfLV(const std::string& device) {
  UserInfoOfLv info;
  info.LvName = device;
  auto mounts = getMountTableOfLv(device);
  if (!mounts.ok()) {
    monitor::Errorf("get mount point of lv %s failed, err: %v", device, mounts.err());
  } else {
    info.MountPoint = std::move(*mounts);
  }
  info.FsPath = getFsPathOfLogicalVolume(device);
  // The maps are cleared on failure so that the record never shows a partial process list.
  if (auto err = getPidsAndNameOfLv(device, info.Pids, info.Name)) {
    monitor::Errorf("get pids of lv %s failed, err: %v", device, err);
    info.Pids.clear();
    info.Name.clear();
  }
  return info;
}

void TryToRecordUserOfLV(const std::string& device, const core::Error& err) {
  // Tested first, because collecting runs external commands that other errors do not warrant.
  if (!IsFilesystemInUse(err)) return;
  UserInfoOfLv info = CollectUserOfLV(device);
  monitor::Warnf("Which file is using the volume: %#v", &info);
}

}  // namespace localstorage
