// The plans of a node restore: what one restore resource decided for one
// pool or volume, and the contract of a restore resource. Plain records,
// made by a resource's Collect and read by its Restore on the item tasks.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace manager {
class Manager;
}  // namespace manager

namespace restore {

// The decision for one item.
using restoreOpType = std::string;
inline const restoreOpType kOpAdd = "add";
inline const restoreOpType kOpUpdate = "update";
inline const restoreOpType kOpDelete = "delete";

// The plan for one pool.
struct restorePoolInfo {
  std::string PoolName;  // "add"/"update": the name in the group's tag; "delete": the registered pool's
  std::string PoolTag;   // the group's tag (regenerated for a configured entrusted pool)
  std::string NodeName;
  std::string Entrust;
  std::string Stripe;
  std::string StripeNum;
  std::vector<std::string> Pvs;  // device paths of the group's PVs
  restoreOpType OpType;

  QUARN_RECORD(restorePoolInfo, "restore.restorePoolInfo", QUARN_FIELD(PoolName, "PoolName"),
               QUARN_FIELD(PoolTag, "PoolTag"), QUARN_FIELD(NodeName, "NodeName"), QUARN_FIELD(Entrust, "Entrust"),
               QUARN_FIELD(Stripe, "Stripe"), QUARN_FIELD(StripeNum, "StripeNum"), QUARN_FIELD(Pvs, "Pvs"),
               QUARN_FIELD(OpType, "OpType"));
};

// The plan for one volume: from its LV and the LV's tag ("add", "update"),
// or from the registered volume ("delete").
struct restoreVolumeInfo {
  std::string Name;
  std::string Namespace;
  std::string VolumeType;  // the pool
  std::string FsType;
  std::string Size;
  std::string VolumeTag;
  std::string LvPath;
  std::string LvName;
  std::string FormatFs;  // the file system found on the LV's device
  std::string Device;
  std::vector<std::string> MountPoints;
  std::string MountMode;
  restoreOpType OpType;

  QUARN_RECORD(restoreVolumeInfo, "restore.restoreVolumeInfo", QUARN_FIELD(Name, "Name"),
               QUARN_FIELD(Namespace, "Namespace"), QUARN_FIELD(VolumeType, "VolumeType"),
               QUARN_FIELD(FsType, "FsType"), QUARN_FIELD(Size, "Size"), QUARN_FIELD(VolumeTag, "VolumeTag"),
               QUARN_FIELD(LvPath, "LvPath"), QUARN_FIELD(LvName, "LvName"), QUARN_FIELD(FormatFs, "FormatFs"),
               QUARN_FIELD(Device, "Device"), QUARN_FIELD(MountPoints, "MountPoints"),
               QUARN_FIELD(MountMode, "MountMode"), QUARN_FIELD(OpType, "OpType"));
};

// One planned item of a resource.
using RestoreItem = std::variant<restorePoolInfo, restoreVolumeInfo>;

// A restore resource: collects its plans from LVM and the registries, then
// carries them out. Implementations are stateless; the restore run calls
// them on its own thread, under the restore mutex.
class restoreInterface {
 public:
  virtual ~restoreInterface() = default;
  virtual core::Result<std::vector<RestoreItem>> Collect(manager::Manager& facade) = 0;
  virtual core::Error Restore(manager::Manager& facade, const std::vector<RestoreItem>& items) = 0;
};

}  // namespace restore
