// The LVM command layer: the one place that spells a command line of the
// LVM backend (LVM2 and the lsblk, e2fsck and resize2fs runs that go with its
// volumes), runs it through the host (util::CurrentEnv) and classifies a
// failure once.
//
// Every LVM2 program runs with kLvmTimeout; the host gives every child the C
// locale, so the error output read here is LVM's untranslated text. A failed
// run keeps its exit status as a number, its error output, and the error
// text callers pass on unchanged:
//   "Failed to execute: <name> [args], error <run error>, output: <stderr>"
// (the text util::Execute gives, which the tool and the logs read). The kind
// of a failure comes from one table (ClassifyLvmFailure) over the exit status
// and the error output; callers decide on it, never on the texts. Stateless;
// called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "util/env.h"

namespace localstorage {

// The time-out of every LVM2 command the backend runs.
constexpr std::chrono::seconds kLvmTimeout{600};

// LVM's exit status of a command that ran and failed (ECMD_FAILED), and of a
// command line it refused (EINVALID_CMD_LINE).
constexpr int kLvmExitFailed = 5;
constexpr int kLvmExitInvalidCommandLine = 3;

// LVM texts behind the kinds of the table; kept for the tests and logs that
// look for them in an error's text.
inline constexpr char kLvNotFound[] = "Failed to find logical volume";
inline constexpr char kLvAlreadyExists[] = "already exists in volume group";
inline constexpr char kFilesystemInUse[] = "contains a filesystem in use";

// The kind of a failed run, from its exit status and error output:
//   kNotFound     the logical volume named does not exist;
//   kExists       a logical volume of that name exists in the group;
//   kConflict     a file system on the logical volume is in use;
//   kUnavailable  LVM's metadata on this node is stale (a group it should
//                 know is not found, or it has no metadata area to write
//                 to): a metadata sync (vgscan --cache) may bring it back;
//   kInvalid      LVM refused the command line;
//   kUnknown      anything else, and a run that ended well.
core::ErrorKind ClassifyLvmFailure(int exit_code, std::string_view error_output);

// What one run gave.
struct LvmResult {
  std::string out;                                   // standard output, complete
  std::string err_output;                            // standard error, complete
  int exit_code = -1;                                // -1 when the program did not exit (not started, killed)
  bool timed_out = false;                            // killed by the time-out
  core::ErrorKind kind = core::ErrorKind::kUnknown;  // ClassifyLvmFailure of a failed run
  // The failure as util::Execute words it; no error when the run ended with
  // exit status 0. Carries no kind: a caller that passes on a kind of its
  // operation attaches it.
  core::Error error;

  bool ok() const { return !error; }
};

// "<name> <arg> <arg>...", as the log lines show a command.
std::string CommandText(const util::Command& cmd);

// Runs an LVM2 command with kLvmTimeout.
LvmResult RunLvm(util::Command cmd);
// Runs a file-system or block-device tool of the backend without a time-out.
LvmResult RunTool(util::Command cmd);

// The command lines, one builder per call the backend makes. The time-out is
// left to RunLvm and RunTool. Device lists given as one text are split at
// white space.
namespace lvmcmd {

util::Command PvCreate(const std::string& devices);           // pvcreate -y --metadatasize 16m <device>...
util::Command PvscanCache(const std::string& devices);        // pvscan --cache <device>...
util::Command PvscanUuid();                                   // pvscan -u
util::Command PvRemove(const std::vector<std::string>& pvs);  // pvremove <pv>...

// vgcreate -y <vg> <device>... [--addtag <tag>]
util::Command VgCreate(const std::string& vg, const std::string& devices, const std::string& tag);
util::Command VgExtend(const std::string& vg, const std::string& device);  // the device text is one argument
util::Command VgReduce(const std::string& vg, const std::string& devices);
util::Command VgRemove(const std::string& vg);
// vgs <vg> --o <field> --noheading --units m
util::Command VgSize(const std::string& vg, const std::string& field);
// vgs <vg> -o vg_size,vg_free --noheading --units m
util::Command VgTotalAndFree(const std::string& vg);
// vgchange <vg> [--deltag <old tag>] --addtag <new tag>
util::Command VgChangeTag(const std::string& vg, const std::string& old_tag, const std::string& new_tag);
util::Command VgScanCache();  // vgscan --cache
// vgscan, pvscan, lvscan: the rescans before the topology cache is filled.
std::vector<util::Command> Rescans();
// vgscan, lvscan: the rescans after an LV is grown.
std::vector<util::Command> RescansAfterExtend();

// lvcreate -L <size in lower case> <vg> -n <lv> [--addtag <tag>] --wipesignatures n [-i <stripes>]
util::Command LvCreate(const std::string& vg, const std::string& lv, const std::string& size, int stripes,
                       const std::string& tag);
util::Command LvRemove(const std::string& path);                               // lvremove --force <path>
util::Command LvExtend(const std::string& path, const std::string& size_mib);  // lvextend -L <mib>m <path>
// lvs -o lv_kernel_major,lv_kernel_minor --noheading <device>
util::Command LvKernelMajorMinor(const std::string& device);
util::Command LvTags(const std::string& path);  // lvs -o lv_tags --noheading <path>
util::Command LvNamesAndTags();                 // lvs -o lv_name,lv_tags --noheading
util::Command LvName(const std::string& path);  // lvs <path> -o lv_name --noheading
// lvchange <path> --deltag <tag>... (one --deltag per tag)
util::Command LvDelTags(const std::string& path, const std::vector<std::string>& tags);
util::Command LvAddTag(const std::string& path, const std::string& tag);  // lvchange <path> --addtag <tag>

// <program> --unquoted --noheadings --nameprefix --units m -o <fields> --separator ; <extra>...
util::Command Report(const std::string& program, const std::string& fields, const std::vector<std::string>& extra);
util::Command VgsReport();  // the vgs report of every field ("all")
util::Command LvsReport();  // the lvs report of every field ("all")

util::Command LsblkFsTypes();                   // lsblk -o NAME,FSTYPE -p -l --noheading
util::Command E2fsck(const std::string& path);  // e2fsck -f -p <path>
util::Command Resize2fs(const std::string& path);

}  // namespace lvmcmd

}  // namespace localstorage
