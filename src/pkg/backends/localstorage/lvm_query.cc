/*
 * Reads the node's LVM state by running commands and leaving their output to the parsers of
 * lvm_report.h. The group, PV and LV reports pass a failure on as an error, whereas file-system
 * types, mounts and tags fall back to an empty map. QueryLogicalVolumes therefore still succeeds,
 * with those fields less complete, when just the side queries fail.
 */
#include "pkg/backends/localstorage/lvm_query.h"

#include "core/fmt.h"
#include "pkg/backends/localstorage/lvm_command.h"
#include "pkg/backends/localstorage/lvm_msg.h"
#include "pkg/monitor/log.h"
#include "util/mount.h"

namespace localstorage {

namespace {

core::Result<std::vector<ReportRecord>> Query(const util::Command& cmd) {
  auto out = RunLvm(cmd);
  if (!out.ok()) return core::Errorf("%s query failed, err: %v", cmd.name, out.error);
  return ParseNamePrefixedReport(out.out);
}

}  // namespace

core::Result<std::vector<ReportRecord>> lvmQuery(const std::string& command, const std::string& fields,
                                                 const std::vector<std::string>& extra) {
  return Query(lvmcmd::Report(command, fields, extra));
}

core::Result<std::map<std::string, LVMVolumeGroup>> queryVolumeGroups() {
  auto records = Query(lvmcmd::VgsReport());
  if (!records.ok()) return records.err();
  std::map<std::string, LVMVolumeGroup> out;
  for (const auto& r : *records) {
    LVMVolumeGroup vg = VolumeGroupFromReport(r);
    // A name reported twice keeps the later row.
    out.insert_or_assign(vg.Name, std::move(vg));
  }
  return out;
}

core::Result<std::map<std::string, LVMPhysicalVolume>> QueryPhysicalVolumes() {
  auto out = RunLvm(lvmcmd::PvscanUuid());
  if (!out.ok()) return out.error;
  return ParsePvscanUuid(out.out);
}

core::Result<std::map<std::string, LVMLogicalVolume>> QueryLogicalVolumes() {
  auto records = Query(lvmcmd::LvsReport());
  if (!records.ok()) return records.err();
  // in this order: file systems, mounts, tags
  auto fs_types = lvmQueryFsSystem();
  auto mounts = lvmQueryMountTables();
  auto tags = LvmQueryLvTag();
  return AssembleLogicalVolumes(*records, fs_types, mounts, tags);
}

std::map<std::string, std::string> lvmQueryFsSystem() {
  auto out = RunTool(lvmcmd::LsblkFsTypes());
  if (!out.ok()) return {};
  return ParseTwoWordLines(out.out);
}

std::map<std::string, std::vector<std::string>> lvmQueryMountTables() {
  auto mounts = util::GetProcMounts();
  if (!mounts.ok()) {
    monitor::Debugf("read mount tables err, %v", mounts.err());
    return {};
  }
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& mp : *mounts) m[mp.Device].push_back(mp.Path);
  return m;
}

std::map<std::string, std::string> LvmQueryLvTag() {
  auto out = RunLvm(lvmcmd::LvNamesAndTags());
  if (!out.ok()) {
    // The caller sees just an empty map, so stale metadata has to be passed to the sync queue
    // here.
    TrySyncLVMMetadata(out);
    return {};
  }
  return ParseTwoWordLines(out.out);
}

// A volume LVM cannot find is a plain false. Other failures carry an error next to the false, so
// callers must test the error before the value.
core::Result<bool> LogicalVolumeExist(const std::string& path) {
  auto out = RunLvm(lvmcmd::LvName(path));
  if (!out.ok()) {
    if (out.kind == core::ErrorKind::kNotFound) return false;
    TrySyncLVMMetadata(out);
    return core::Result<bool>(false, out.error);
  }
  LvNameAnswer answer = ParseLvNameAnswer(out.out);
  // Exactly one name proves the volume. No output, or several names as when path is a whole group,
  // becomes an error with the text LVM gave.
  if (answer.one_word) return true;
  return core::Result<bool>(false, core::Errorf("invalid lvpath %s, actual %s", path, answer.text));
}

}  // namespace localstorage
