// The node restore: rebuilds the node's resource pools and volumes in the
// pool manager and the volume manager from what LVM on the node holds, then
// brings the node's records in the cluster store into line.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "restore/plans.h"

namespace manager {
class Manager;
}  // namespace manager

namespace restore {

// The restore resources.
using resourceRestoreType = std::string;
inline const resourceRestoreType kResourcePool = "pool";
inline const resourceRestoreType kResourceVolume = "volume";

// Lower runs first.
using resourceRestoreOrder = int;

// Told true when a run starts and false when it ends.
using StatusCallbackFun = std::function<void(bool)>;

struct restoreResourceType {
  resourceRestoreType resType;
  std::shared_ptr<restoreInterface> resIns;
  resourceRestoreOrder pri;
};

// The restore manager: its resources in ascending priority and the callback
// of the host. Built by the host, which registers the resources; called by
// the message receiver's task (StartRestore) and the host (registration).
// The restore mutex (mu_) is the outermost lock of the engine: registration
// takes it briefly, a run holds it from start to end, so a second run waits
// for the first and then runs in full.
class Manager {
 public:
  explicit Manager(StatusCallbackFun callback = nullptr) : callFun_(std::move(callback)) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers "pool" or "volume" before the first entry of greater priority
  // ("%s not support" for another type); equal priorities keep the order of
  // registration, and a type registered twice keeps both entries.
  core::Error AddRestoreResource(const resourceRestoreType& type, resourceRestoreOrder priority);
  // Removes the first entry of the type; an absent type changes nothing.
  core::Error DelRestoreResource(const resourceRestoreType& type);
  // The registered types in run order.
  std::vector<resourceRestoreType> ResourceTypes();

  // One restore run of this node with the management operations as facade:
  // the LVM topology cache refreshed, then each resource collects and
  // restores in turn; the first failing resource ends the run with its
  // error. A node without a name is refused before anything runs.
  core::Error StartRestore(manager::Manager& facade);

 private:
  std::mutex mu_;  // the restore mutex: guards resources_, held for a whole run
  std::vector<restoreResourceType> resources_;
  const StatusCallbackFun callFun_;
};

using ManagerPtr = std::shared_ptr<Manager>;

// The process-wide run flag: 1 while a restore runs, 0 otherwise.
void SetRestoreStatus(int running);
int RestoreStatus();

}  // namespace restore
