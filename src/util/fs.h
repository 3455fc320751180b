// The ext3/ext4 file systems of block volumes: make, mount, grow, unmount,
// and the file-system type a device already carries. Every wrapper runs one
// command through Execute without a time-out and passes its error on.
#pragma once

#include <map>
#include <string>

#include "core/error.h"

namespace util {

using OptionMap = std::map<std::string, std::string>;

// mkfs -F -t ext4 <device>. The options are not read.
core::Error MkExt4fs(const std::string& device, const OptionMap& opts);
// mkfs -F -t ext3 <device>. The options are not read.
core::Error MkExt3fs(const std::string& device, const OptionMap& opts);

// mount -t ext4 -o <opts["mountmode"]> <device> <path>; an absent
// "mountmode" gives an empty option argument.
core::Error MountExt4fs(const std::string& device, const std::string& path, const OptionMap& opts);
// mount -t ext3 -o <opts["mountmode"]> <device> <path>.
core::Error MountExt3fs(const std::string& device, const std::string& path, const OptionMap& opts);

// resize2fs <device>: grows the file system to the size of the device.
core::Error Resize2fs(const std::string& device);

// umount <path>. A failure that says the path is not mounted counts as
// success when the mount table agrees; a busy mount point gets its users
// logged (lsof).
core::Result<std::string> Umount(const std::string& path);

// The file-system type on the device as lsblk reports it; "" when the device
// carries none or lsblk does not list it.
core::Result<std::string> GetFsOfDevice(const std::string& device);

// What blkid's low-level probe (blkid -p -o export <device>) finds on the
// device: the file-system type (TYPE), else the partition-table type
// (PTTYPE), else "unknown" for another signature; "" when it finds nothing.
// It reads the device itself, so unlike lsblk it also sees file systems on
// machines without udev. A path that is not a block device, several
// signatures at once and any other failure of blkid are errors.
core::Result<std::string> ProbeFsOfDevice(const std::string& device);

}  // namespace util
