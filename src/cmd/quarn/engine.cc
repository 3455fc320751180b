#include "cmd/quarn/engine.h"

#include <memory>
#include <mutex>

#include "configs/config.h"
#include "pkg/alarm/alarm.h"
#include "pkg/clustermanager/pool_driver_registry.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/datastore/lock.h"
#include "pkg/status/status.h"
#include "tovu_adapt/aeswithkey/aeswithkey.h"
#include "volume/blockdevdriver/blockdev_driver.h"
#include "volume/init.h"

namespace quarnd {

void InitPackages() {
  static std::once_flag once;
  std::call_once(once, [] {
    aeswithkey::Init();      // the crypto engine registry and its engine
    datastore::Init();       // the lock table and its sweep
    clustermanager::Init();  // the pool-driver registry
    alarms::Init();          // the alarm table
    volume::Init();          // the volume driver registry
    blockdevdriver::Init();  // the block-device driver "blockdev" and its single instance
  });
}

void PublishServiceRecords(const Config& config, const std::string& node_name) {
  std::vector<configs::DriverConfig> drivers;
  for (const auto& d : config.Drivers) {
    drivers.push_back(configs::DriverConfig{d.Pools});
  }
  configs::SetGConfig(std::make_shared<const configs::Config>(config.MountPoint, config.Domain, config.Datastore,
                                                              config.LockTimeout, node_name, std::move(drivers)));
  nodes::SetNodeManager(std::make_shared<nodes::NodeManager>(node_name));
  status::SetQuarnStatus(std::make_shared<status::QuarnStatus>(1));
}

}  // namespace quarnd
