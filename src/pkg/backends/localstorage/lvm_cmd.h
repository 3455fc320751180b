// The LVM operations of the backend, one per command (or short fixed
// sequence): their log lines, the error texts they give and the metadata sync
// a stale answer asks for; the two path forms of a logical volume and the
// mount check of an LV's device. The command lines and the classification of
// failures are the command layer's (lvm_command.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "pkg/backends/localstorage/lvm_command.h"
#include "pkg/backends/localstorage/lvm_report.h"

namespace localstorage {

// Each runs the command of its namesake in lvmcmd (lvm_command.h). A device
// list given as one text holds device paths separated by white space.
core::Error PvCreate(const std::string& devices);
core::Error PvscanCache(const std::string& devices);
core::Error PvRemove(const std::vector<std::string>& pvs);

core::Error LVMvgCreate(const std::string& vg, const std::string& devices, const std::string& tag);
// The device text is one argument, not split.
core::Error LVMvgExtend(const std::string& vg, const std::string& device);
core::Error LVMvgReduce(const std::string& vg, const std::string& devices);
core::Error LVMvgRemove(const std::string& vg);

// Sizes in MiB: the first run of decimal digits of LVM's answer.
core::Result<std::string> GetVgTotalSize(const std::string& vg);
core::Result<std::string> GetVgFreeSize(const std::string& vg);
struct VgSizes {
  int64_t total = 0;
  int64_t free = 0;
};
core::Result<VgSizes> GetVgTotalAndFreeSize(const std::string& vg);

// Swaps the group's tag in one command, so the group is never left without
// its tag; only adds new_tag when old_tag is "".
core::Error LVMvgChangeTag(const std::string& vg, const std::string& old_tag, const std::string& new_tag);

// Makes the LV (the size text in lower case; stripes 0: none). Gives the
// command's output (empty on failure) and its error with its text unchanged;
// an LV of that name in the group gives the kind kExists.
core::Result<std::string> LVMlvCreate(const std::string& vg, const std::string& lv, const std::string& size,
                                      int stripes, const std::string& tag);
// Removes /dev/<vg>/<lv> by force. A file system in use on the LV gives the
// kind kConflict (IsFilesystemInUse).
core::Result<std::string> LVMlvRemove(const std::string& vg, const std::string& lv);
// LVM's raw answer: the major and minor number of the LV's kernel device.
core::Result<std::string> LvKernelMajorMinor(const std::string& device);

// Whether an LV removal failed because a file system on the LV is in use.
bool IsFilesystemInUse(const core::Error& err);

// Grows the LV to size_mib MiB (its new total size, decimal text), rescans
// and, when the LV's device is not mounted, checks and grows its file system.
// Takes the LV name first.
core::Result<std::string> ExtendLogicalVolume(const std::string& lv, const std::string& vg,
                                              const std::string& size_mib);

// Removes every tag of the LV; a missing LV has none to remove.
core::Error LvRemoveTags(const std::string& vg, const std::string& lv);
// Adds a tag to the LV; a missing LV is no error.
core::Error LvAddTag(const std::string& vg, const std::string& lv, const std::string& tag);

// "/dev/<vg>/<lv>".
std::string LvPath(const std::string& vg, const std::string& lv);
// "/dev/mapper/<vg>-<lv>" with every "-" of the LV name doubled.
std::string LogicalDevice(const std::string& vg, const std::string& lv);

// True when no line of the mount table names the device (ChecklvMntPath);
// false also when the table cannot be read.
bool IsLvMounted(const std::string& device);
// True when the line, split at every single blank, has more than 3 parts and
// the first is the device.
bool ChecklvMntPath(const std::string& line, const std::string& device);

}  // namespace localstorage
