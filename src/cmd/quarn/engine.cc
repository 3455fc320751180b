/*
 * Builds the storage engine on a background thread and hands its managers to request handlers once
 * this node has been restored. EngineStarter::Run retries StartEngine until an engine stands, puts
 * it in engine_ under mu_, then runs RestoreAtStart, and ready_ turns true when that returns true.
 * Ready and CurrentEngine read the same state under mu_, and changed_ wakes waiters after a
 * change. InitPackages, PublishServiceRecords and ConfigureAlarms come before the starter, in that
 * order, because the later steps read process-wide records that the earlier ones set. Stopping
 * goes the other way: signal, join the thread, then take the engine down.
 */
#include "cmd/quarn/engine.h"

#include <dirent.h>
#include <sys/resource.h>

#include <memory>
#include <mutex>

#include "cmd/quarn/message_handlers.h"
#include "configs/config.h"
#include "core/fmt.h"
#include "core/path.h"
#include "pkg/alarm/alarm.h"
#include "pkg/backends/localstorage/init.h"
#include "pkg/clustermanager/message/store.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/clustermanager/pool_driver_registry.h"
#include "pkg/datastore/lock.h"
#include "pkg/monitor/log.h"
#include "pkg/status/status.h"
#include "tovu_adapt/aeswithkey/aeswithkey.h"
#include "util/host.h"
#include "volume/blockdevdriver/blockdev_driver.h"
#include "volume/init.h"
#include "volume/options.h"
#include "volume/registry.h"

namespace quarnd {

// The once flag makes later calls do nothing, and a concurrent caller waits until the first has
// finished.
void InitPackages() {
  static std::once_flag once;
  std::call_once(once, [] {
    aeswithkey::Init();        // the crypto engine registry and its engine
    datastore::Init();         // the lock table and its sweep
    clustermanager::Init();    // the pool-driver registry
    alarms::Init();            // the alarm table
    volume::Init();            // the volume driver registry
    blockdevdriver::Init();    // the block-device driver "blockdev" and its single instance
    localstorage::Init();      // the LVM backend: the pool driver "vg"
    InstallMessageHandlers();  // the cluster-message handlers of this engine
  });
}

// StartEngine and ConfigureAlarms both read the configuration set here through GConfig, so this
// has to run before either of them.
void PublishServiceRecords(const Config& config, const std::string& node_name) {
  std::vector<configs::DriverConfig> drivers;
  for (const auto& d : config.Drivers) {
    // Just the pools go over to the service configuration; the driver's Name is not carried along.
    drivers.push_back(configs::DriverConfig{d.Pools});
  }
  configs::SetGConfig(std::make_shared<const configs::Config>(config.MountPoint, config.Domain, config.Datastore,
                                                              config.LockTimeout, node_name, std::move(drivers)));
  nodes::SetNodeManager(std::make_shared<nodes::NodeManager>(node_name));
  status::SetQuarnStatus(std::make_shared<status::QuarnStatus>(1));
}

void ConfigureAlarms(const Config& config) {
  const AlarmSettings& a = config.Alarm;
  alarms::SetAlarmConfig(alarms::AlarmConfig{a.URLs, a.CAFile, a.CertFile, a.KeyFile, a.LocalIP, a.ServerName});
  alarms::SetAlarmFilePath(a.File.empty() ? core::path::Join(config.DataDir, "quarn-alarm.json") : a.File);
  // Takes the node name from the published configuration, not from the config argument, which
  // holds an empty name when the host name is used.
  alarms::SetInitialized("quarn daemon of node " + configs::GConfig()->NodeName());
}

// Fields not set here keep the defaults of EngineOptions, such as the 5000 ms dial timeout. With
// the default timings the lease lasts 10 s, the heartbeat comes every 10 * 1000 / 3 = 3333 ms, and
// requests wait up to 150 s.
EngineOptions EngineOptionsOf(const Config& config) {
  EngineOptions options;
  options.retry_interval = std::chrono::seconds(config.Timing.EngineRetry);
  options.registry.live_ttl_seconds = config.Timing.NodeTTL;
  // well inside the lease, so a lost lease is taken again before it matters
  options.registry.heartbeat_interval = std::chrono::milliseconds(config.Timing.NodeTTL * 1000 / 3);
  // Requests and cluster messages share this limit: StartEngine passes it on to the receiver as
  // well.
  options.ready_wait = std::chrono::seconds(config.Timing.RestoreTimeout);
  return options;
}

// The null checks let StartEngine call this on a half-built engine. The receiver goes first so
// that no cluster message reaches managers that are already stopped, and the store closes last
// because the managers work on it until then.
void Engine::Stop() {
  if (receiver) receiver->Stop();
  receiver.reset();  // waits for a message being handled
  // the heartbeat ends before the store closes: the store revokes the
  // liveness lease then, and nothing may put the key back
  if (nodes) nodes->Stop();
  if (volumes) volumes->Stop();
  if (pools) pools->Stop();
  if (store) store->Close();
}

// StartEngine calls this on every attempt, so it has to cope with instances that an earlier
// attempt left registered.
void StartBlockInstances(const std::vector<DriverConfig>& drivers, const std::string& node_name) {
  static std::once_flag activated;
  std::call_once(activated, [] {
    if (core::Error err = blockdevdriver::GetBlockDevDriver()->Active({})) {
      monitor::Errorf("failed to activate the block device driver, err:%v", err);
    }
  });
  const std::string backend = volume::kBackendLocalStorage;
  auto driver = blockdevdriver::GetBlockDevDriver();
  if (!driver->ActiveBackend(backend).ok()) {
    monitor::Warningf("the block backend %s is not active: no volumes of local pools on this node", backend);
    return;
  }
  for (std::size_t i = 0; i < drivers.size(); ++i) {
    std::string name = backend;
    // The name comes from the driver's position in the list: the first gets the bare backend name,
    // the second the suffix "-1", the third "-2". Reordering the configured drivers therefore
    // changes which pools a name stands for.
    if (i != 0) {
      name += '-';
      name += std::to_string(i);
    }
    if (volume::GetInstance(name).ok()) continue;  // made by an earlier attempt
    std::map<std::string, std::string> options = {{"host-name", node_name},
                                                  {"pools", configs::MarshalPoolConfigs(drivers[i].Pools)}};
    auto inst = driver->NewInstance(name, backend, options);
    // The first failure is kept and skips the remaining steps, so an instance is registered only
    // after it was made and started.
    core::Error err = inst.err();
    if (!err) err = driver->StartInstance(name);
    if (!err) err = volume::RegisterInstance(volume::kDriverTypeBlock, *inst);
    if (err) {
      monitor::Errorf("failed to start the block instance %s, err:%v", name, err);
      // An instance that was made but not started or registered is taken down again, since a later
      // attempt will not find it in the registry and will make it anew.
      if (inst.ok()) (void)driver->DestroyInstance(name);
      continue;
    }
    monitor::Infof("block instance %s serves %d configured pools", name, static_cast<int>(drivers[i].Pools.size()));
  }
}

core::Result<std::shared_ptr<Engine>> StartEngine(const Config& cfg, const EngineOptions& options) {
  auto config = configs::GConfig();
  if (!config) return core::Error::New("the service configuration is not published", core::ErrorKind::kUnavailable);
  datastore::StoreOptions store_options;
  store_options.dial_timeout = options.dial_timeout;
  auto engine = std::make_shared<Engine>();
  auto store = datastore::NewDatastoreWithOptions(&config->StorageConfig(), config->GetDomain(), config->LockTimeout(),
                                                  store_options);
  // Marked unavailable so that callers can tell a store that does not answer from other failures;
  // no engine part exists yet that would need stopping.
  if (!store.ok()) return store.err().WithKind(core::ErrorKind::kUnavailable);
  engine->store = *store;
  auto pools = clustermanager::NewPoolManagerWithOptions(options.pool_sync_interval, store_options);
  if (!pools.ok()) {
    engine->Stop();
    return pools.err().WithKind(core::ErrorKind::kUnavailable);
  }
  engine->pools = *pools;
  // the instances make their pools through the pool manager
  StartBlockInstances(cfg.Drivers, config->NodeName());
  // The volume manager and the management operations use this one store, which Engine::Stop
  // closes.
  engine->volumes = std::make_shared<volume::Manager>(engine->store, options.volume_sync_interval);
  if (core::Error err = engine->volumes->Start()) {
    engine->Stop();
    return err;
  }
  engine->pools->Start();
  engine->scheduler = std::make_shared<scheduler::Scheduler>();
  // the tool's per-volume directories lie in its mount directory, "mirot" of the data directory
  engine->manager = std::make_shared<manager::Manager>(
      engine->scheduler, engine->volumes, engine->pools, engine->store,
      manager::ManagerOptions{{}, {cfg.DataDir, cfg.LogDir}, core::path::Join(cfg.DataDir, "mirot")});
  engine->restore = std::make_shared<restore::Manager>();
  (void)engine->restore->AddRestoreResource(restore::kResourcePool, 1);
  (void)engine->restore->AddRestoreResource(restore::kResourceVolume, 2);
  message::SetDataStoreOptions(store_options);
  message::ReceiverOptions receiver_options;
  // The receiver holds the same signal that RestoreAtStart fires, so cluster messages can arrive
  // now but wait for the node's restore.
  receiver_options.node_ready = engine->restored;
  receiver_options.ready_wait = options.ready_wait;
  engine->receiver =
      std::make_shared<message::ClusterMessageManager>(engine->manager, engine->restore, receiver_options);
  if (core::Error err = engine->receiver->Start()) {
    engine->Stop();
    return err.WithKind(core::ErrorKind::kUnavailable);
  }
  nodes::NodeRecord self(config->NodeName());
  self.AliasName = util::Hostname();
  self.Address = cfg.Address;
  engine->nodes = std::make_shared<nodes::NodeRegistry>(engine->store, std::move(self), options.registry);
  // the heartbeat registers the node later when this first attempt fails
  if (core::Error err = engine->nodes->Start()) monitor::Warningf("failed to register this node, err:%v", err);
  return engine;
}

bool RestoreAtStart(Engine& engine, const datastore::StopSignal& stop, std::chrono::milliseconds retry) {
  // The restore deletes this node's records that memory does not hold: it
  // runs only once every stored record is held.
  int held = 0;
  // Leaves the loop in two ways: the records were read, or the stop signal fired during the pause.
  // An engine with no stored records also counts as read, with held at 0.
  while (true) {
    auto got = engine.volumes->HoldStoredVolumes();
    if (got.ok()) {
      held += *got;
      break;
    }
    monitor::Errorf("restore at start: the stored volume records of this node cannot be read, retry, err:%v",
                    got.err());
    if (stop->WaitFor(retry)) {
      monitor::Warningf("restore at start: stopped before the stored volume records were read");
      return false;
    }
  }
  monitor::Infof("restore at start: %d stored volume records of this node held", held);
  if (core::Error err = engine.restore->StartRestore(*engine.manager)) {
    monitor::Errorf("restore at start failed, the node serves what it holds, err:%v", err);
  } else {
    monitor::Infof("restore at start: this node's pools, volumes and mounts are held");
  }
  // Fired after a failed restore too; otherwise cluster messages would keep waiting on a node that
  // is already serving.
  engine.restored->Fire();
  return true;
}

void EngineStarter::Start() {
  std::lock_guard<std::mutex> g(mu_);
  // A thread that has finished by itself is still joinable, so a second Start does nothing until
  // Stop has joined it.
  if (thread_.joinable()) return;
  ready_ = false;
  stopped_ = false;
  attempt_failed_ = false;
  last_error_ = core::Error::New("the storage engine is starting", core::ErrorKind::kUnavailable);
  stop_ = datastore::NewStopSignal();
  // The thread gets its own copy of the signal, so it does not read stop_ outside the lock.
  thread_ = std::thread([this, stop = stop_] { Run(stop); });
}

namespace {

// How many more descriptors the process may open (a large number when it
// cannot be told).
long FreeDescriptors() {
  // Soft limit minus open descriptors: with a limit of 1024 and 30 entries the result is 994. The
  // descriptor opened to read the directory is counted too, so the result is one lower than after
  // closedir.
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1L << 30;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 1L << 30;
  long open = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++open;
  }
  ::closedir(d);
  return static_cast<long>(rl.rlim_cur) - open;
}

}  // namespace

void EngineStarter::Run(const datastore::StopSignal& stop) {
  // Limits the warning to one per shortage; it is reset once enough descriptors are free.
  bool short_logged = false;
  while (!stop->Fired()) {
    if (long free = FreeDescriptors(); free < options_.descriptor_reserve) {
      if (!short_logged) {
        monitor::Warningf("the storage engine waits for free descriptors: %d free, %d needed", free,
                          options_.descriptor_reserve);
        short_logged = true;
      }
      if (stop->WaitFor(options_.retry_interval)) return;
      continue;
    }
    short_logged = false;
    auto engine = StartEngine(config_, options_);
    if (engine.ok()) {
      {
        std::lock_guard<std::mutex> g(mu_);
        // A stop that came during the build ends the engine here, before any caller could get it.
        if (stop->Fired()) {
          (*engine)->Stop();
          return;
        }
        // From here CurrentEngine hands the engine out, while Ready still waits for ready_.
        engine_ = *engine;
        last_error_ = core::Error::New("the storage engine is restoring this node", core::ErrorKind::kUnavailable);
      }
      changed_.notify_all();
      monitor::Infof("the storage engine is up, restoring this node");
      // When stopped during the restore, engine_ stays set, and Stop takes it down after joining
      // this thread.
      if (!RestoreAtStart(**engine, stop, options_.retry_interval)) return;
      {
        std::lock_guard<std::mutex> g(mu_);
        ready_ = true;
      }
      changed_.notify_all();
      alarms::SendPendingAlarms();  // those delayed while the engine started
      return;
    }
    core::Error err = engine.err().Wrap("the storage engine is not up yet: ");
    monitor::Warningf("%v", err);
    {
      std::lock_guard<std::mutex> g(mu_);
      last_error_ = err;
      // Lets callers of Ready that do not wait through an outage leave at once with last_error_.
      attempt_failed_ = true;
    }
    changed_.notify_all();
    if (stop->WaitFor(options_.retry_interval)) return;
  }
}

void EngineStarter::Stop() {
  std::thread thread;
  datastore::StopSignal stop;
  {
    std::lock_guard<std::mutex> g(mu_);
    stop = stop_;
    // The thread is moved out and joined without the lock, because Run takes mu_ itself and would
    // otherwise never finish. A second Stop finds nothing to join and no engine.
    thread = std::move(thread_);
  }
  if (stop) stop->Fire();
  if (thread.joinable()) thread.join();
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard<std::mutex> g(mu_);
    engine = std::move(engine_);
    ready_ = false;
    stopped_ = true;
    last_error_ = core::Error::New("the storage engine is stopped", core::ErrorKind::kUnavailable);
  }
  changed_.notify_all();
  // Runs outside the lock, so callers of Ready get their answer while the managers are still
  // shutting down.
  if (engine) engine->Stop();
}

void EngineStarter::EndWaits() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // An engine that is ready keeps being handed out: Ready tests ready_ before it falls back to
    // the error.
    if (!ready_) last_error_ = core::Error::New("the storage engine is stopping", core::ErrorKind::kUnavailable);
    stopped_ = true;
  }
  changed_.notify_all();
}

core::Result<manager::ManagerPtr> EngineStarter::Ready(std::chrono::milliseconds wait, bool through_outage) {
  std::unique_lock<std::mutex> g(mu_);
  // The condition is tested before sleeping, so a ready engine costs no wait. After one failed
  // attempt a caller without through_outage returns at once, while one with it stays for up to the
  // full wait.
  changed_.wait_for(g, wait, [&] { return ready_ || stopped_ || (!through_outage && attempt_failed_ && !engine_); });
  if (ready_ && engine_) return engine_->manager;
  return last_error_;
}

core::Result<std::shared_ptr<Engine>> EngineStarter::CurrentEngine() {
  std::lock_guard<std::mutex> g(mu_);
  if (engine_) return engine_;
  return last_error_;
}

}  // namespace quarnd
