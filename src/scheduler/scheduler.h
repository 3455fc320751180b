// The scheduler picks the driver instance that serves a new volume from the
// volume options: an asked-for backend, else the volume's kind and resource
// pool. The management layer and the node restore call Work before they
// create a volume, from any thread; Work reads a copy of the driver
// registry's instance tables and asks the pool manager whether a pool exists
// (its lock taken briefly inside that call). The scheduler keeps no state.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "volume/driver.h"

namespace scheduler {

// The instance picked for a volume and the name of the backend serving it.
struct Placement {
  std::string InstanceName;
  std::string DriverName;
};

class Scheduler {
 public:
  // A scheduler with a name and a list of filter names, which Work does not
  // read (kept for the host's own reporting).
  explicit Scheduler(std::string name = "default", std::vector<std::string> filters = {})
      : schdName(std::move(name)), filterList(std::move(filters)) {}

  const std::string& Name() const { return schdName; }
  const std::vector<std::string>& Filters() const { return filterList; }

  // The instance for a volume with these options:
  //  - "driver-name" given: the first instance served by that backend;
  //  - "type" "filesystem": the instance "nfs", else a shared-file-system
  //    instance;
  //  - "type" "blockdevice" or "rawblock": an instance of the LVM backend
  //    "ls_driver" when the pool named by "volume-type" exists, else a block
  //    instance of another backend.
  core::Result<Placement> Work(const volume::Options& opts) const;

 private:
  std::string schdName;
  std::vector<std::string> filterList;
};

}  // namespace scheduler
