/*
 * Builds the argument lists of the LVM and file system tools, runs them and sorts their failures
 * into error kinds. The builders in lvmcmd only assemble a util::Command and execute nothing;
 * RunLvm or RunTool sets the timeout and passes it to Run. Run executes the command and, on an
 * error, has ClassifyLvmFailure match exit status and error output against kFailureRules.
 * Arguments travel as separate strings, so a text holding several devices must be split before it
 * is added.
 */
#include "pkg/backends/localstorage/lvm_command.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "core/fmt.h"
#include "core/strings.h"
#include "util/exec.h"

namespace localstorage {

namespace {

// One row of the failure table: the exit status and the texts that must all
// be in the error output. The first row that matches gives the kind; so a
// missing LV, which LVM reports without a group's name, is never taken for a
// stale group.
struct FailureRule {
  int exit_code;
  // An initializer_list does not own its elements, so rows should be written in place in the
  // table; a row copied from a temporary would point at an array that is gone.
  std::initializer_list<std::string_view> texts;
  core::ErrorKind kind;
};

// Order matters, as the specific texts stand before the general "Volume group" row. With the
// failed status, an output containing both "Volume group" and "not found" gives kUnavailable if no
// earlier row matched. The last row has no texts and so matches on its exit status alone.
const FailureRule kFailureRules[] = {
    {kLvmExitFailed, {kLvNotFound}, core::ErrorKind::kNotFound},
    {kLvmExitFailed, {kLvAlreadyExists}, core::ErrorKind::kExists},
    {kLvmExitFailed, {kFilesystemInUse}, core::ErrorKind::kConflict},
    {kLvmExitFailed, {"Volume group", "not found"}, core::ErrorKind::kUnavailable},
    {kLvmExitFailed, {"No metadata areas to write to"}, core::ErrorKind::kUnavailable},
    {kLvmExitInvalidCommandLine, {}, core::ErrorKind::kInvalid},
};

util::Command Make(const char* program, std::vector<std::string> args) {
  return util::Command{program, std::move(args)};
}

// Appends the words of a device text.
void AppendFields(std::vector<std::string>& args, const std::string& text) {
  for (auto& word : core::Fields(text)) args.push_back(std::move(word));
}

// The kind is set only when there is an error, and it must be worked out before r.err is moved
// into the result, or the rules would search a moved-from string.
LvmResult Run(const util::Command& cmd) {
  LvmResult res;
  util::CommandResult r = util::ExecuteLogged(cmd, &res.error);
  res.exit_code = r.exit_code;
  res.timed_out = r.timed_out;
  if (res.error) res.kind = ClassifyLvmFailure(r.exit_code, r.err);
  res.out = std::move(r.out);
  res.err_output = std::move(r.err);
  return res;
}

}  // namespace

core::ErrorKind ClassifyLvmFailure(int exit_code, std::string_view error_output) {
  for (const FailureRule& rule : kFailureRules) {
    if (rule.exit_code != exit_code) continue;
    // All texts must occur, in any order and at any position; for an empty list std::all_of is
    // true.
    bool all = std::all_of(rule.texts.begin(), rule.texts.end(),
                           [&](std::string_view t) { return error_output.find(t) != std::string_view::npos; });
    if (all) return rule.kind;
  }
  return core::ErrorKind::kUnknown;
}

// Joins the words with blanks and without quoting, so the text suits log lines but cannot be split
// back into the same arguments.
std::string CommandText(const util::Command& cmd) {
  std::string s = cmd.name;
  for (const auto& a : cmd.args) {
    s += ' ';
    s += a;
  }
  return s;
}

// Takes the command by value, so the timeout is set on a copy and replaces whatever the caller had
// put there.
LvmResult RunLvm(util::Command cmd) {
  cmd.timeout = kLvmTimeout;
  return Run(cmd);
}

// Sets a timeout of zero instead of kLvmTimeout. It serves e2fsck and resize2fs, whose running
// time grows with the file system.
LvmResult RunTool(util::Command cmd) {
  cmd.timeout = std::chrono::milliseconds(0);
  return Run(cmd);
}

namespace lvmcmd {

util::Command PvCreate(const std::string& devices) {
  // With -y pvcreate does not stop to ask for confirmation.
  std::vector<std::string> args = {"-y", "--metadatasize", "16m"};
  AppendFields(args, devices);
  return Make("pvcreate", std::move(args));
}

util::Command PvscanCache(const std::string& devices) {
  std::vector<std::string> args = {"--cache"};
  AppendFields(args, devices);
  return Make("pvscan", std::move(args));
}

util::Command PvscanUuid() { return Make("pvscan", {"-u"}); }

util::Command PvRemove(const std::vector<std::string>& pvs) { return Make("pvremove", pvs); }

util::Command VgCreate(const std::string& vg, const std::string& devices, const std::string& tag) {
  std::vector<std::string> args = {"-y", vg};
  AppendFields(args, devices);
  // An empty tag leaves out the option as well, since --addtag would otherwise receive an empty
  // name.
  if (!tag.empty()) {
    args.push_back("--addtag");
    args.push_back(tag);
  }
  return Make("vgcreate", std::move(args));
}

util::Command VgExtend(const std::string& vg, const std::string& device) { return Make("vgextend", {vg, device}); }

util::Command VgReduce(const std::string& vg, const std::string& devices) {
  std::vector<std::string> args = {vg};
  AppendFields(args, devices);
  return Make("vgreduce", std::move(args));
}

// No force option is given, so vgremove does not silently drop a group that still holds LVs.
util::Command VgRemove(const std::string& vg) { return Make("vgremove", {vg}); }

util::Command VgSize(const std::string& vg, const std::string& field) {
  // Lower-case m makes LVM report in units of 1024 * 1024 bytes; a capital M would mean multiples
  // of 1000 and change every parsed size.
  return Make("vgs", {vg, "--o", field, "--noheading", "--units", "m"});
}

util::Command VgTotalAndFree(const std::string& vg) {
  return Make("vgs", {vg, "-o", "vg_size,vg_free", "--noheading", "--units", "m"});
}

util::Command VgChangeTag(const std::string& vg, const std::string& old_tag, const std::string& new_tag) {
  std::vector<std::string> args = {vg};
  // Both options go into the same vgchange: tags "a" and "b" on vg0 give "vgchange vg0 --deltag a
  // --addtag b".
  if (!old_tag.empty()) {
    args.push_back("--deltag");
    args.push_back(old_tag);
  }
  args.push_back("--addtag");
  args.push_back(new_tag);
  return Make("vgchange", std::move(args));
}

util::Command VgScanCache() { return Make("vgscan", {"--cache"}); }

std::vector<util::Command> Rescans() { return {Make("vgscan", {}), Make("pvscan", {}), Make("lvscan", {})}; }

std::vector<util::Command> RescansAfterExtend() { return {Make("vgscan", {}), Make("lvscan", {})}; }

util::Command LvCreate(const std::string& vg, const std::string& lv, const std::string& size, int stripes,
                       const std::string& tag) {
  std::string lower = size;
  // The lambda takes unsigned char because std::tolower is undefined for negative values. A size
  // of "10G" becomes "10g".
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::string> args = {"-L", lower, vg, "-n", lv};
  if (!tag.empty()) {
    args.push_back("--addtag");
    args.push_back(tag);
  }
  // With "n" lvcreate neither asks about nor erases old signatures, so one left in reused extents
  // stays on the new LV.
  args.push_back("--wipesignatures");
  args.push_back("n");
  // Zero leaves out -i and with it the striping; 2 adds "-i 2", which needs free space on two
  // physical volumes.
  if (stripes != 0) {
    args.push_back("-i");
    args.push_back(std::to_string(stripes));
  }
  return Make("lvcreate", std::move(args));
}

util::Command LvRemove(const std::string& path) { return Make("lvremove", {"--force", path}); }

util::Command LvExtend(const std::string& path, const std::string& size_mib) {
  // Without a leading "+" the size is the new total: "2048" gives "-L 2048m", not 2048 MiB more.
  return Make("lvextend", {"-L", size_mib + "m", path});
}

util::Command LvKernelMajorMinor(const std::string& device) {
  return Make("lvs", {"-o", "lv_kernel_major,lv_kernel_minor", "--noheading", device});
}

util::Command LvTags(const std::string& path) { return Make("lvs", {"-o", "lv_tags", "--noheading", path}); }

// Names no group, so the LVs of every group LVM can see are listed.
util::Command LvNamesAndTags() { return Make("lvs", {"-o", "lv_name,lv_tags", "--noheading"}); }

util::Command LvName(const std::string& path) { return Make("lvs", {path, "-o", "lv_name", "--noheading"}); }

util::Command LvDelTags(const std::string& path, const std::vector<std::string>& tags) {
  std::vector<std::string> args = {path};
  // Each tag needs its own --deltag: tags "a" and "b" give "--deltag a --deltag b", removed by a
  // single command.
  for (const auto& tag : tags) {
    args.push_back("--deltag");
    args.push_back(tag);
  }
  return Make("lvchange", std::move(args));
}

util::Command LvAddTag(const std::string& path, const std::string& tag) {
  return Make("lvchange", {path, "--addtag", tag});
}

// Makes rows of NAME=value fields separated by ";", without quotes or a heading line. Whatever
// parses them depends on these options, so the two must change together. The extra arguments go at
// the end.
util::Command Report(const std::string& program, const std::string& fields, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--unquoted", "--noheadings", "--nameprefix", "--units", "m",
                                   "-o",         fields,         "--separator",  ";"};
  args.insert(args.end(), extra.begin(), extra.end());
  return util::Command{program, std::move(args)};
}

util::Command VgsReport() { return Report("vgs", "all", {}); }

util::Command LvsReport() { return Report("lvs", "all", {}); }

// Full device paths come from -p, and -l gives a flat list without the tree characters that would
// otherwise precede a name.
util::Command LsblkFsTypes() { return Make("lsblk", {"-o", "NAME,FSTYPE", "-p", "-l", "--noheading"}); }

// The check is forced by -f even if the file system is marked clean, and -p repairs what it can
// without asking.
util::Command E2fsck(const std::string& path) { return Make("e2fsck", {"-f", "-p", path}); }

// With no size argument resize2fs grows the file system to fill the device, so the LV has to be
// extended first.
util::Command Resize2fs(const std::string& path) { return Make("resize2fs", {path}); }

}  // namespace lvmcmd

}  // namespace localstorage
