// Thin wrappers around the LVM2 commands that change LVM, one per command (or
// short fixed sequence), the two path forms of a logical volume and the mount
// checks of an LV's device.
//
// Every LVM2 command runs through util::Execute with kLvmTimeout. A failed
// command comes back as an error whose text holds the command, its arguments
// and LVM's standard error, so the decisive LVM texts are found in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace localstorage {

// Time-out in seconds of every LVM2 command the backend runs.
constexpr int kLvmTimeout = 600;

// LVM texts on which the backend's decisions turn.
inline constexpr char kLvNotFound[] = "Failed to find logical volume";
inline constexpr char kLvAlreadyExists[] = "already exists in volume group";
inline constexpr char kFilesystemInUse[] = "contains a filesystem in use";

// "pvcreate -y --metadatasize 16m <device>...": devices is a text of device
// paths separated by blanks.
core::Error PvCreate(const std::string& devices);
// "pvscan --cache <device>...".
core::Error PvscanCache(const std::string& devices);
// "pvremove <pv>...".
core::Error PvRemove(const std::vector<std::string>& pvs);

// "vgcreate -y <vg> <device>... [--addtag <tag>]".
core::Error LVMvgCreate(const std::string& vg, const std::string& devices, const std::string& tag);
// "vgextend <vg> <device>": the device text is one argument, not split.
core::Error LVMvgExtend(const std::string& vg, const std::string& device);
// "vgreduce <vg> <device>...".
core::Error LVMvgReduce(const std::string& vg, const std::string& devices);
// "vgremove <vg>".
core::Error LVMvgRemove(const std::string& vg);

// Sizes in MiB: the first run of decimal digits of LVM's answer.
core::Result<std::string> GetVgTotalSize(const std::string& vg);
core::Result<std::string> GetVgFreeSize(const std::string& vg);
struct VgSizes {
  int64_t total = 0;
  int64_t free = 0;
};
core::Result<VgSizes> GetVgTotalAndFreeSize(const std::string& vg);

// "vgchange <vg> [--deltag <old tag>] --addtag <new tag>": one command, so
// the group is never left without its tag; no --deltag when old_tag is "".
core::Error LVMvgChangeTag(const std::string& vg, const std::string& old_tag, const std::string& new_tag);

// "lvcreate -L <size in lower case> <vg> -n <lv> [--addtag <tag>]
// --wipesignatures n [-i <stripes>]". Gives the command's output (empty on
// failure) and its error with its text unchanged; an LV of that name in the
// group gives the kind kExists.
core::Result<std::string> LVMlvCreate(const std::string& vg, const std::string& lv, const std::string& size,
                                      int stripes, const std::string& tag);
// "lvremove --force /dev/<vg>/<lv>". A file system in use on the LV gives the
// kind kConflict (IsFilesystemInUse).
core::Result<std::string> LVMlvRemove(const std::string& vg, const std::string& lv);
// "lvs -o lv_kernel_major,lv_kernel_minor --noheading <device>": the raw
// answer (major and minor of the LV's kernel device).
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

// True when no line of the mount table names the device; false also when the
// table cannot be opened.
bool IsLvMounted(const std::string& device);
// True when the line, split at every single blank, has more than 3 parts and
// the first is the device.
bool ChecklvMntPath(const std::string& line, const std::string& device);

// The mount table IsLvMounted reads ("/proc/mounts"); tests point it elsewhere.
void SetProcMountsPathForTest(const std::string& path);

// The first run of decimal digits in text, "" when there is none.
std::string FirstDigits(std::string_view text);

}  // namespace localstorage
