// The pool driver "vg": a resource pool is one LVM2 volume group on this
// node, named as the pool. The pool records call it to create or adopt,
// update, extend, reduce and delete their groups; the group's JSON is the
// pool's private data.
#pragma once

#include <string>

#include "core/error.h"
#include "pkg/backends/localstorage/volume_group.h"
#include "pkg/clustermanager/resource_pool.h"

namespace localstorage {

// The registered name of the driver.
inline constexpr char kVgDriverName[] = "vg";

// Stateless; called by the pool operations on request threads, the node
// restore and the block backend's instance start, with the pool's
// SequenceLock held by the caller. Create, Update, Extend and Reduce take the
// group's mutex inside it; Delete takes none.
//
// Pool names and device paths are outside input that reaches LVM command
// lines: every operation refuses a pool name that CheckPoolNameValid refuses,
// and devices outside /dev (or, where LVM is given them, devices that are no
// block devices).
class VGDriver : public clustermanager::ResourcePoolDriver {
 public:
  std::string Name;

  // Makes the group (or adopts an entrusted one LVM has; with "status"
  // "restore" adopts it from its tag) and registers it.
  core::Result<std::string> Create(const std::string& pool_name, const clustermanager::PoolOptions& opts) override;
  // Removes the group from LVM (it must hold no LV), its PVs and its
  // registration; with "status" "restore" only the registration.
  core::Error Delete(const clustermanager::PoolOptions& opts, const std::string& priv) override;
  // Adds one device ("devices") to the registered group, or checks a "size"
  // against it; the registered group is changed and its JSON returned, so
  // the pool's private data and the group stay the same.
  core::Result<std::string> Extend(const clustermanager::PoolOptions& opts, const std::string& priv) override;
  // Removes "devices" from the registered group "vgname", or refreshes its
  // free size for a "size".
  core::Result<std::string> Reduce(const clustermanager::PoolOptions& opts, const std::string& priv) override;
  // Takes the options into the registered group "vgname" and checks its
  // devices against LVM; with "status" "restore" rebuilds its LVs.
  core::Result<std::string> Update(const clustermanager::PoolOptions& opts, const std::string& priv) override;

  // Rebuilds the group's LVs from the cached LVM topology and empties its
  // reservations. Called with the group's mutex held.
  core::Error Restore(VolumeGroup& vg);
};

// The error of a pool name that CheckPoolNameValid refuses.
core::Error InvalidPoolName(const std::string& name);

}  // namespace localstorage
