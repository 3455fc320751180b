// What the daemon does for the engine at start: the packages' one-time set-up
// in dependency order, the process-wide records the engine reads, and the
// engine's managers once the cluster store answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarn/config.h"
#include "core/error.h"
#include "manager/manager.h"
#include "pkg/clustermanager/message/receiver.h"
#include "pkg/clustermanager/nodes/registry.h"
#include "pkg/clustermanager/pool_manager.h"
#include "pkg/datastore/datastore.h"
#include "pkg/datastore/sync.h"
#include "restore/restore.h"
#include "scheduler/scheduler.h"
#include "volume/manager.h"

namespace quarnd {

// Registries and tables of the engine packages, once per process.
void InitPackages();

// Fills the service configuration, sets the node manager behind GetNodeName
// to node_name and marks the service available.
void PublishServiceRecords(const Config& config, const std::string& node_name);

// Gives the alarm module its settings and the alarm file path, then its
// initialisation marker. The alarms delayed until the engine is up are sent
// by EngineStarter once it is.
void ConfigureAlarms(const Config& config);

// Timings of the engine's start-up; tests shorten them.
struct EngineOptions {
  // How long one attempt waits for the cluster store to answer.
  std::chrono::milliseconds dial_timeout{5000};
  // The pause between two attempts.
  std::chrono::milliseconds retry_interval{5000};
  // Free descriptors an attempt needs: the cluster store's client library
  // ends the process when it cannot get descriptors for a new connection, so
  // with fewer free an attempt waits for the next round.
  int descriptor_reserve = 64;
  // How often the pool manager saves what a failed save left marked.
  std::chrono::milliseconds pool_sync_interval{std::chrono::minutes(30)};
  // How often the volume manager saves what a failed save left marked.
  std::chrono::milliseconds volume_sync_interval{std::chrono::minutes(1)};
  // This node's entry in the node list and its liveness lease.
  nodes::RegistryOptions registry;
  // How long a request or a cluster message waits for the engine and the
  // node's own restore at start before it is refused.
  std::chrono::milliseconds ready_wait{std::chrono::seconds(150)};
  // How often the engine looks whether a store of its managers answers
  // again after an outage (it then saves what they hold marked at once).
  std::chrono::milliseconds recovery_look{1000};
};

// The engine options of a configuration: its timings over the defaults.
EngineOptions EngineOptionsOf(const Config& config);

// The engine's managers, built once the cluster store answers: the pool
// manager (the process-wide one, with a store of its own), the block-device
// driver's "ls_driver" instances, the volume manager on a store that the
// management operations share, the scheduler, the management operations, the
// node restore ("pool" before "volume") and the receiver of the node's
// cluster messages, and this node's entry in the node list.
struct Engine {
  datastore::DatastorePtr store;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  clustermanager::PoolManagerPtr pools;
  volume::ManagerPtr volumes;
  manager::ManagerPtr manager;
  restore::ManagerPtr restore;
  std::shared_ptr<message::ClusterMessageManager> receiver;
  nodes::NodeRegistryPtr nodes;
  // Fired once the node's own restore at start has run (RestoreAtStart):
  // the node's volumes, pools and mounts are then held as the node shows
  // them. Requests and cluster messages wait for it.
  datastore::StopSignal restored = datastore::NewStopSignal();

  // Starts the thread that saves what the volume and pool managers hold
  // marked (saves that failed while etcd was down) as soon as their store
  // answers again, rather than at their next sync; it looks every interval.
  void StartRecoverySync(std::chrono::milliseconds interval);
  // Ends the recovery sync (the rest is Stop's).
  void StopRecoverySync();
  ~Engine() { StopRecoverySync(); }
  // Ends the recovery sync, the receiver, the node heartbeat and the
  // managers' loops and closes the stores (which ends the node's liveness
  // lease).
  void Stop();

 private:
  datastore::StopSignal recovery_stop_;
  std::thread recovery_;
};

// Activates the block-device driver (once per process) and makes, starts and
// registers one "ls_driver" instance per configured driver with its pools.
// An instance that cannot be made is logged and left out; without an
// activated "ls_driver" backend there are none.
void StartBlockInstances(const std::vector<DriverConfig>& drivers, const std::string& node_name);

// Builds the engine from the published service configuration and starts its
// loops. Needs InitPackages and PublishServiceRecords first.
core::Result<std::shared_ptr<Engine>> StartEngine(const Config& config, const EngineOptions& options);

// What a daemon that starts (again) does before it serves volumes: holds
// this node's stored volume records (the trace of what it held before),
// then runs the node's own restore, which brings pools, volumes and mounts
// in line with what LVM and the mount table show and the store in line with
// them. The stored volume records are read first, again every retry while
// the store fails to give them (the restore would delete the records not
// read). Fires engine.restored whatever the restore's outcome (a failed
// item is logged; the node serves what it has) and returns true; returns
// false when stopped before.
bool RestoreAtStart(Engine& engine, const datastore::StopSignal& stop, std::chrono::milliseconds retry);

// Builds the engine on a thread of its own, trying again after each failure
// until it is up or stopped, so that the daemon serves while the cluster
// store is not reachable yet. Ready() is callable from any thread.
class EngineStarter {
 public:
  EngineStarter(Config config, EngineOptions options = {}) : config_(std::move(config)), options_(options) {}
  ~EngineStarter() { Stop(); }
  EngineStarter(const EngineStarter&) = delete;
  EngineStarter& operator=(const EngineStarter&) = delete;

  void Start();
  // Ends the attempts (waiting for one in progress) and stops the engine.
  void Stop();
  // Ends the waits of Ready at once (the daemon stops: a request waiting for
  // the engine must not hold the stop up); the engine itself runs on.
  void EndWaits();
  // The management operations once the engine is up and the node restored,
  // waiting at most wait for that (ending early on Stop and EndWaits); else
  // why not. Unless through_outage, the wait also ends when the cluster
  // store does not answer: an attempt to build the engine has failed and no
  // engine is up, or the engine is up but its store is down while the node's
  // restore waits for it. The caller is then answered at once rather than
  // held for an outage of unknown length.
  core::Result<manager::ManagerPtr> Ready(std::chrono::milliseconds wait, bool through_outage);
  // The whole engine, or why it is not up.
  core::Result<std::shared_ptr<Engine>> CurrentEngine();

 private:
  void Run(const datastore::StopSignal& stop);

  const Config config_;
  const EngineOptions options_;
  std::mutex mu_;                    // guards engine_, last_error_, ready_, stopped_ and the thread's fields
  std::condition_variable changed_;  // engine_, ready_ or stopped_ changed
  std::shared_ptr<Engine> engine_;
  bool ready_ = false;           // engine_ is up and its node restored
  bool stopped_ = false;         // Stop or EndWaits was called
  bool attempt_failed_ = false;  // the last attempt to build the engine failed
  core::Error last_error_;
  datastore::StopSignal stop_;
  std::thread thread_;
};

}  // namespace quarnd
