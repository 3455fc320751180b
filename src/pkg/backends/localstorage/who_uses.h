// The who-uses report: when LVM refuses to remove an LV because a file
// system on it is in use, the LV's mount points, its device-mapper name and
// file-system directory under /sys, and the processes that hold it open are
// gathered and logged. Runs inside the caller's group lock; nothing is
// returned.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace localstorage {

struct UserInfoOfLv {
  std::string LvName;                   // the LV's device path
  std::vector<std::string> MountPoint;  // mount paths of that device
  std::vector<std::string> FsPath;      // the device-mapper name, then its /sys/fs/<kind>/<name>/ directory
  std::map<std::string, std::vector<std::string>> Pids;  // command -> process ids holding the device
  std::map<std::string, std::vector<std::string>> Name;  // command -> file names held on the device

  QUARN_RECORD(UserInfoOfLv, "localstorage.UserInfoOfLv", QUARN_FIELD(LvName, "LvName"),
               QUARN_FIELD(MountPoint, "MountPoint"), QUARN_FIELD(FsPath, "FsPath"), QUARN_FIELD(Pids, "Pids"),
               QUARN_FIELD(Name, "Name"));
};

// Logs the report of the device when err says that a file system on it is
// in use (IsFilesystemInUse); does nothing otherwise.
void TryToRecordUserOfLV(const std::string& device, const core::Error& err);
// The report itself, as TryToRecordUserOfLV logs it.
UserInfoOfLv CollectUserOfLV(const std::string& device);

// Mount paths of the mount-table entries whose device is exactly device.
core::Result<std::vector<std::string>> getMountTableOfLv(const std::string& device);
// The lsof report of the device, by command name.
core::Error getPidsAndNameOfLv(const std::string& device, std::map<std::string, std::vector<std::string>>& pids,
                               std::map<std::string, std::vector<std::string>>& names);
// The device-mapper name of the device and the first /sys/fs/<kind>/<name>/
// directory that exists; fewer entries when a step fails (logged).
std::vector<std::string> getFsPathOfLogicalVolume(const std::string& device);

// The parser of getPidsAndNameOfLv: every line after the header adds the
// second column to pids and the ninth to names, under the first column.
// Lines without a second column add nothing; lines without a ninth add only
// the process id.
void ParseLsofReport(std::string_view report, std::map<std::string, std::vector<std::string>>& pids,
                     std::map<std::string, std::vector<std::string>>& names);

}  // namespace localstorage
