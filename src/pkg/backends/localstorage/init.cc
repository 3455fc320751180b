/*
 * Makes the LVM backend available by registering its pool driver and then its block backend, where
 * a failure of the first does not stop the second.
 */
#include "pkg/backends/localstorage/init.h"

#include <memory>

#include "pkg/backends/localstorage/ls_driver.h"
#include "pkg/backends/localstorage/vg_driver.h"
#include "pkg/clustermanager/pool_driver_registry.h"
#include "pkg/monitor/log.h"
#include "volume/blockdevdriver/blockdev_driver.h"

namespace localstorage {

void Init() {
  if (auto err = clustermanager::RegisterLocalResourcePoolDriver(kVgDriverName, std::make_shared<VGDriver>())) {
    monitor::Warnf("register pool driver %s failed, err:%v", kVgDriverName, err);
  }
  monitor::Infof("Register LocalStorage Backend Driver");
  // Only the factory function is handed over here; the driver object is made when InitDriver runs.
  if (auto err = blockdevdriver::Register(kLsDriverName, InitDriver)) {
    monitor::Debugf("register block backend %s failed, err:%v", kLsDriverName, err);
  }
}

}  // namespace localstorage
