#include "cmd/quarn/engine.h"

#include <memory>
#include <mutex>

#include "configs/config.h"
#include "core/fmt.h"
#include "pkg/alarm/alarm.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/clustermanager/pool_driver_registry.h"
#include "pkg/datastore/lock.h"
#include "pkg/monitor/log.h"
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

void Engine::Stop() {
  if (pools) pools->Stop();
  if (store) store->Close();
}

core::Result<std::shared_ptr<Engine>> StartEngine(const EngineOptions& options) {
  auto config = configs::GConfig();
  if (!config) return core::Error::New("the service configuration is not published", core::ErrorKind::kUnavailable);
  datastore::StoreOptions store_options;
  store_options.dial_timeout = options.dial_timeout;
  auto engine = std::make_shared<Engine>();
  auto store = datastore::NewDatastoreWithOptions(&config->StorageConfig(), config->GetDomain(),
                                                  config->LockTimeout(), store_options);
  if (!store.ok()) return store.err().WithKind(core::ErrorKind::kUnavailable);
  engine->store = *store;
  auto pools = clustermanager::NewPoolManagerWithOptions(options.pool_sync_interval, store_options);
  if (!pools.ok()) {
    engine->Stop();
    return pools.err().WithKind(core::ErrorKind::kUnavailable);
  }
  engine->pools = *pools;
  engine->pools->Start();
  engine->scheduler = std::make_shared<scheduler::Scheduler>();
  engine->manager = std::make_shared<manager::Manager>(engine->scheduler, nullptr, engine->pools, engine->store);
  return engine;
}

void EngineStarter::Start() {
  std::lock_guard<std::mutex> g(mu_);
  if (thread_.joinable()) return;
  last_error_ = core::Error::New("the storage engine is starting", core::ErrorKind::kUnavailable);
  stop_ = datastore::NewStopSignal();
  thread_ = std::thread([this, stop = stop_] { Run(stop); });
}

void EngineStarter::Run(const datastore::StopSignal& stop) {
  while (!stop->Fired()) {
    auto engine = StartEngine(options_);
    if (engine.ok()) {
      std::lock_guard<std::mutex> g(mu_);
      if (stop->Fired()) {
        (*engine)->Stop();
        return;
      }
      engine_ = *engine;
      monitor::Infof("the storage engine is up");
      return;
    }
    core::Error err = engine.err().Wrap("the storage engine is not up yet: ");
    monitor::Warningf("%v", err);
    {
      std::lock_guard<std::mutex> g(mu_);
      last_error_ = err;
    }
    if (stop->WaitFor(options_.retry_interval)) return;
  }
}

void EngineStarter::Stop() {
  std::thread thread;
  datastore::StopSignal stop;
  {
    std::lock_guard<std::mutex> g(mu_);
    stop = stop_;
    thread = std::move(thread_);
  }
  if (stop) stop->Fire();
  if (thread.joinable()) thread.join();
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard<std::mutex> g(mu_);
    engine = std::move(engine_);
    last_error_ = core::Error::New("the storage engine is stopped", core::ErrorKind::kUnavailable);
  }
  if (engine) engine->Stop();
}

core::Result<manager::ManagerPtr> EngineStarter::Current() {
  std::lock_guard<std::mutex> g(mu_);
  if (engine_) return engine_->manager;
  return last_error_;
}

}  // namespace quarnd
