// What the node's other mount namespaces hold of a device. A container runs
// in a mount namespace of its own and keeps the volumes it uses mounted
// there, at paths of its own, for as long as it lives: the host's mount
// table alone does not tell whether anyone still uses a volume.
//
// Free functions without state; any thread.
#pragma once

#include <string>

#include "core/error.h"
#include "util/env.h"

namespace util {

// Reads the mount tables below the process directory proc ("/proc"): this
// process's own (self/mountinfo), then one of each other mount namespace
// that a listed process is in (namespaces told apart by the target of
// <pid>/ns/mnt; a process whose link cannot be read counts as a namespace
// of its own). A process that ends meanwhile (ENOENT, ESRCH) is skipped; a
// process whose table cannot be read for another reason, and that no other
// process of its namespace stands in for, is listed as unreadable. Fails
// only when this process's own namespace or table cannot be read.
core::Result<MountNamespaceTables> ReadMountNamespaceTables(const std::string& proc);

// Whether a namespace other than this process's own holds the device (its
// number as "major:minor") mounted at a path of its own: a mount of the
// device at a mount point that this process's table does not show it at. A
// namespace that only mirrors this one (a slave that receives its mounts and
// unmounts by propagation, at the same paths) holds nothing of its own. A
// namespace whose table could not be read counts as holding every device.
bool HeldInOtherNamespace(const std::string& device_number, const MountNamespaceTables& tables);

// The same for a device by its path, on the tables of the current Env.
// Fails when the path is no block device or the tables cannot be read.
core::Result<bool> DeviceHeldInOtherNamespace(const std::string& device);

}  // namespace util
