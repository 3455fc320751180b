/*
 * Runs LVM operations by taking a command line from lvmcmd, passing it to RunLvm and turning the
 * LvmResult into an error or a parsed value. Several operations also hand a failed result to
 * TrySyncLVMMetadata before returning; the call still fails, and nothing is retried here. Creating
 * and removing an LV attach an error kind that callers can test. Growing an LV is the longest
 * sequence: extend, rescan, then check and resize the file system if the device is not mounted. No
 * state is kept between calls and no lock is taken here, so the caller has to serialise work on a
 * group.
 */
#include "pkg/backends/localstorage/lvm_cmd.h"

#include "core/fmt.h"
#include "core/strings.h"
#include "pkg/backends/localstorage/lvm_msg.h"
#include "pkg/monitor/log.h"
#include "util/env.h"

namespace localstorage {

namespace {

// e2fsck's exit status when it corrected the file system, which is then clean.
constexpr int kFsckCorrected = 1;

// The error, logged.
core::Error LoggedError(core::Error err) {
  // Logging and returning in one step lets a failure path be a single return statement.
  monitor::Errorf("%s", err.message());
  return err;
}

// Asks vgs for one column of the group. The field is LVM's column name, while what is only the
// word used in log and error texts.
core::Result<std::string> GetVgSize(const std::string& vg, const char* field, const char* what) {
  util::Command cmd = lvmcmd::VgSize(vg, field);
  monitor::Infof("get vg %s %s size, cmd:%s", vg, what, CommandText(cmd));
  auto out = RunLvm(cmd);
  if (!out.ok()) {
    TrySyncLVMMetadata(out);
    return LoggedError(core::Errorf("get vg %s %s size err: %v, detail info: %s", vg, what, out.error, ""));
  }
  // The unit and the fraction are dropped: an answer of "  10236.00m" gives "10236". An answer
  // with no digit at all is an error rather than a size of 0.
  std::string digits = FirstDigits(out.out);
  if (digits.empty()) {
    return LoggedError(core::Errorf("get vg %s %s size err: invalid size(%s)", vg, what, out.out));
  }
  return digits;
}

}  // namespace

std::string LvPath(const std::string& vg, const std::string& lv) { return core::Sprintf("/dev/%s/%s", vg, lv); }

// Device mapper joins group and LV with a single "-", so a dash inside the LV name has to be
// doubled to stay distinct: group "vg0" with LV "a-b" gives "/dev/mapper/vg0-a--b".
std::string LogicalDevice(const std::string& vg, const std::string& lv) {
  std::string escaped;
  // Four spare characters cover the four dashes of a UUID name; a name with more dashes only costs
  // a reallocation.
  escaped.reserve(lv.size() + 4);
  for (char c : lv) {
    escaped += c;
    if (c == '-') escaped += '-';
  }
  return core::Sprintf("/dev/mapper/%s-%s", vg, escaped);
}

// The metadata area size is fixed when the physical volume is made, so this has to run before the
// devices go into a group.
core::Error PvCreate(const std::string& devices) {
  util::Command cmd = lvmcmd::PvCreate(devices);
  monitor::Infof("set pv metadata size of device %s, cmd=%s", devices, CommandText(cmd));
  auto out = RunLvm(cmd);
  if (!out.ok()) {
    monitor::Errorf("failed to set pv metadata size, err:%v, detail: %s", out.error, "");
    return out.error;
  }
  return {};
}

core::Error PvscanCache(const std::string& devices) {
  auto out = RunLvm(lvmcmd::PvscanCache(devices));
  if (!out.ok()) {
    monitor::Errorf("failed to pvscan cache, err:%v, detail: %s", out.error, "");
    return out.error;
  }
  return {};
}

core::Error PvRemove(const std::vector<std::string>& pvs) {
  monitor::Infof("remove pv, cmd: pvremove %s", core::Join(pvs, " "));
  auto out = RunLvm(lvmcmd::PvRemove(pvs));
  if (!out.ok()) return LoggedError(core::Errorf("remove pv err: %v, detail info: %s", out.error, ""));
  return {};
}

core::Error LVMvgCreate(const std::string& vg, const std::string& devices, const std::string& tag) {
  util::Command cmd = lvmcmd::VgCreate(vg, devices, tag);
  monitor::Infof("create vg %s, cmd:%s", vg, CommandText(cmd));
  auto out = RunLvm(cmd);
  if (!out.ok()) return LoggedError(core::Errorf("create vg %s err: %v, detail info: %s", vg, out.error, ""));
  return {};
}

core::Error LVMvgExtend(const std::string& vg, const std::string& device) {
  util::Command cmd = lvmcmd::VgExtend(vg, device);
  monitor::Infof("extend vg %s, device:%s, cmd:%s", vg, device, CommandText(cmd));
  auto out = RunLvm(cmd);
  if (!out.ok()) return LoggedError(core::Errorf("extend vg %s err: %v, detail info: %s", vg, out.error, ""));
  return {};
}

core::Error LVMvgReduce(const std::string& vg, const std::string& devices) {
  util::Command cmd = lvmcmd::VgReduce(vg, devices);
  monitor::Infof("reduce vg %s device %s, cmd:%s", vg, devices, CommandText(cmd));
  auto out = RunLvm(cmd);
  if (!out.ok()) return LoggedError(core::Errorf("reduce vg %s err: %v, detail info: %s", vg, out.error, ""));
  return {};
}

core::Error LVMvgRemove(const std::string& vg) {
  monitor::Infof("remove vg %s", vg);
  auto out = RunLvm(lvmcmd::VgRemove(vg));
  if (!out.ok()) return LoggedError(core::Errorf("remove vg %s err: %v, detail info: %s", vg, out.error, ""));
  return {};
}

core::Result<std::string> GetVgTotalSize(const std::string& vg) { return GetVgSize(vg, "vg_size", "total"); }

core::Result<std::string> GetVgFreeSize(const std::string& vg) { return GetVgSize(vg, "vg_free", "free"); }

// Reads both sizes with one vgs call, so they describe the same state of the group; two separate
// calls could straddle a change.
core::Result<VgSizes> GetVgTotalAndFreeSize(const std::string& vg) {
  auto out = RunLvm(lvmcmd::VgTotalAndFree(vg));
  if (!out.ok()) {
    TrySyncLVMMetadata(out);
    return LoggedError(core::Errorf("get free and total size of vg %s err:%v, detail:%s", vg, out.error, ""));
  }
  auto words = core::Fields(out.out);
  std::string total, free;
  // Exactly two words are accepted: "10236.00m 5120.00m" gives total 10236 and free 5120. Any
  // other count leaves both texts empty and ends in the invalid field error below.
  if (words.size() == 2) {
    total = FirstDigits(words[0]);
    free = FirstDigits(words[1]);
  }
  if (!total.empty() && !free.empty()) {
    try {
      // std::stoll throws when the digits exceed 64 bits; the empty catch then falls through to
      // the same error as a malformed answer.
      return VgSizes{std::stoll(total), std::stoll(free)};
    } catch (const std::exception&) {
    }
  }
  return LoggedError(core::Errorf("get free and total size of vg %s, detail:invalid field(%s)", vg, out.out));
}

// Hands back the command's error as it is, without an error line or added text of its own.
core::Error LVMvgChangeTag(const std::string& vg, const std::string& old_tag, const std::string& new_tag) {
  util::Command cmd = lvmcmd::VgChangeTag(vg, old_tag, new_tag);
  monitor::Infof("change tag of vg %s, cmd:%s", vg, CommandText(cmd));
  return RunLvm(cmd).error;
}

core::Result<std::string> LVMlvCreate(const std::string& vg, const std::string& lv, const std::string& size,
                                      int stripes, const std::string& tag) {
  monitor::Infof("create lv, vgname=%s, lvname=%s, size=%s, strip=%d", vg, lv, size, stripes);
  auto out = RunLvm(lvmcmd::LvCreate(vg, lv, size, stripes, tag));
  if (!out.ok()) {
    monitor::Errorf("failed to create lv %s of vg %s, err:%v, detail:%s", lv, vg, out.error, "");
    TrySyncLVMMetadata(out);
    core::Error err = out.error;
    // Only the kind is set here, so a caller can tell a name already taken from other failures
    // without parsing the text.
    if (out.kind == core::ErrorKind::kExists) err = err.WithKind(core::ErrorKind::kExists);
    return core::Result<std::string>(std::string(), err);
  }
  return std::move(out.out);
}

// Works on the /dev path form, and on failure marks a file system in use so that IsFilesystemInUse
// can recognise it.
core::Result<std::string> LVMlvRemove(const std::string& vg, const std::string& lv) {
  auto out = RunLvm(lvmcmd::LvRemove(LvPath(vg, lv)));
  if (!out.ok()) {
    monitor::Errorf("failed to remove lv %s of vg %s, err:%v, detail:%s", lv, vg, out.error, "");
    TrySyncLVMMetadata(out);
    core::Error err = out.error;
    if (out.kind == core::ErrorKind::kConflict) err = err.WithKind(core::ErrorKind::kConflict);
    return core::Result<std::string>(std::string(), err);
  }
  return std::move(out.out);
}

core::Result<std::string> LvKernelMajorMinor(const std::string& device) {
  auto out = RunLvm(lvmcmd::LvKernelMajorMinor(device));
  if (!out.ok()) return out.error;
  return std::move(out.out);
}

bool IsFilesystemInUse(const core::Error& err) { return err.Is(core::ErrorKind::kConflict); }

// Grows the LV first and its file system second, since resize2fs can only fill space the device
// already has. A failure after lvextend leaves the LV at its new size. Success gives an empty
// string, not the command's output.
core::Result<std::string> ExtendLogicalVolume(const std::string& lv, const std::string& vg,
                                              const std::string& size_mib) {
  const std::string path = LvPath(vg, lv);
  auto out = RunLvm(lvmcmd::LvExtend(path, size_mib));
  if (!out.ok()) {
    monitor::Errorf("failed to extend lv %s of vg %s to size %s, err:%v, detail:%s", lv, vg, size_mib, out.error, "");
    return core::Result<std::string>(std::string(), out.error);
  }
  // A failed rescan is logged and does not stop the sequence, because the LV has already grown by
  // then.
  for (const util::Command& cmd : lvmcmd::RescansAfterExtend()) {
    auto scan = RunLvm(cmd);
    if (!scan.ok()) monitor::Errorf("failed to %s lv %s of vg %s, err:%v, detail:%s", cmd.name, lv, vg, scan.error, "");
  }
  // Despite its name, IsLvMounted returns true when the device is not mounted. A mounted device,
  // or an unreadable mount table, skips the file system steps and the call still succeeds. The
  // mapper path is passed because the comparison with the mount table is by exact text.
  if (IsLvMounted(LogicalDevice(vg, lv))) {
    // resize2fs refuses an unmounted ext file system that was mounted since
    // its last check, which would leave the LV grown and every retry failing
    // at "matches existing size": check it first. Exit status 1 means that
    // e2fsck corrected something, and the file system is then clean.
    auto fsck = RunTool(lvmcmd::E2fsck(path));
    // An exit status of 0 or 1 goes on to the resize; any other failure stops here, before
    // resize2fs touches the file system.
    if (!fsck.ok() && fsck.exit_code != kFsckCorrected) {
      monitor::Errorf("failed to e2fsck lv %s of vg %s, err:%v, detail:%s", lv, vg, fsck.error, "");
      return core::Result<std::string>(std::string(), fsck.error);
    }
    auto rs = RunTool(lvmcmd::Resize2fs(path));
    if (!rs.ok()) {
      monitor::Errorf("failed to resize2fs lv %s of vg %s, err:%v, detail:%s", lv, vg, rs.error, "");
      return core::Result<std::string>(std::string(), rs.error);
    }
  }
  return std::string();
}

// Lists the tags and then deletes them all in one lvchange. An LV missing at the listing counts as
// success, but one that disappears before the deletion gives an error.
core::Error LvRemoveTags(const std::string& vg, const std::string& lv) {
  monitor::Infof("remove tags, vgname=%s, lvname=%s", vg, lv);
  const std::string path = LvPath(vg, lv);
  auto out = RunLvm(lvmcmd::LvTags(path));
  if (!out.ok()) {
    // Tested before the sync, since a missing LV is an expected answer here and not a sign of
    // stale metadata.
    if (out.kind == core::ErrorKind::kNotFound) return {};
    TrySyncLVMMetadata(out);
    return core::Errorf("%v, list tag detail: %s", out.error, "");
  }
  std::vector<std::string> tags = ParseLvTags(out.out);
  // Without this return lvchange would be run with no change to make, which it rejects.
  if (tags.empty()) return {};
  auto del = RunLvm(lvmcmd::LvDelTags(path, tags));
  if (!del.ok()) {
    TrySyncLVMMetadata(del);
    return core::Errorf("%v, del tag detail: %s", del.error, "");
  }
  return {};
}

core::Error LvAddTag(const std::string& vg, const std::string& lv, const std::string& tag) {
  monitor::Infof("add tags, vgname=%s, lvname=%s", vg, lv);
  auto out = RunLvm(lvmcmd::LvAddTag(LvPath(vg, lv), tag));
  if (!out.ok()) {
    // A missing LV returns success without a sync, so success does not prove that the tag was set.
    if (out.kind == core::ErrorKind::kNotFound) return {};
    TrySyncLVMMetadata(out);
    return core::Errorf("%s, add tag detail: %s", out.error.message(), "");
  }
  return {};
}

// Compares the whole first field, so "/dev/mapper/vg0-a" does not match a line for
// "/dev/mapper/vg0-a1".
bool ChecklvMntPath(const std::string& line, const std::string& device) {
  size_t parts = 1;
  // Counts one part more than there are blanks: "dev /mnt ext4 rw 0 0" has 5 blanks and so 6
  // parts, while "dev /mnt ext4" has 3 and is refused.
  for (char c : line) parts += c == ' ';
  if (parts <= 3) return false;
  size_t first = line.find(' ');
  return line.compare(0, first, device) == 0 && (first == std::string::npos ? line.size() : first) == device.size();
}

// Scans the mount table line by line and stops at the first line that names the device.
bool IsLvMounted(const std::string& device) {
  auto table = util::CurrentEnv().MountTable();
  // An unreadable table counts as mounted, which keeps ExtendLogicalVolume from running e2fsck on
  // a device that may be in use.
  if (!table.ok()) return false;
  std::string_view text = *table;
  // a last line without a line break is not examined
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
    if (ChecklvMntPath(std::string(text.substr(0, nl)), device)) return false;
  }
  return true;
}

}  // namespace localstorage
