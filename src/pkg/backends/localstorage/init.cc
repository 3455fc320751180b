#include "pkg/backends/localstorage/init.h"

#include <memory>

#include "pkg/backends/localstorage/vg_driver.h"
#include "pkg/clustermanager/pool_driver_registry.h"
#include "pkg/monitor/log.h"

namespace localstorage {

void Init() {
  if (auto err = clustermanager::RegisterLocalResourcePoolDriver(kVgDriverName, std::make_shared<VGDriver>())) {
    monitor::Warnf("register pool driver %s failed, err:%v", kVgDriverName, err);
  }
}

}  // namespace localstorage
