// The LVM metadata-sync queue: a failing LVM command whose error shows stale
// metadata queues an "lvmmetadata" message, and one background loop serves the
// queue at a limited rate with "vgscan --cache"; every sync interval it also
// checks that the configured pools still match LVM.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "pkg/backends/localstorage/lvm_command.h"

namespace localstorage {

inline constexpr char kLVMMetadataMsg[] = "lvmmetadata";
inline constexpr char kMsgStatusInitialize[] = "initialize";
inline constexpr char kMsgStatusPending[] = "pending";
inline constexpr char kMsgStatusProcessed[] = "processed";
// Ticks a served message type waits before its next message may run.
constexpr int kMsgIntervalCount = 20;
// Seconds between two checks of the configured pools.
constexpr int kTimingSyncSeconds = 600;

struct LVMMsg {
  std::string MsgType;
  QUARN_RECORD(LVMMsg, "localstorage.LVMMsg", QUARN_FIELD(MsgType, "MsgType"));
};

struct LVMMsgInfo {
  std::string Status;
  int IntervalCount = 0;
};

// A configured pool as the 600-second check needs it.
struct ConfiguredPool {
  std::string Name;
  bool Entrust = false;
};

class LVMMsgManager {
 public:
  struct Options {
    std::chrono::milliseconds queue_interval{500};
    std::chrono::milliseconds sync_interval{kTimingSyncSeconds * 1000};
  };

  LVMMsgManager() = default;
  ~LVMMsgManager();
  LVMMsgManager(const LVMMsgManager&) = delete;
  LVMMsgManager& operator=(const LVMMsgManager&) = delete;

  // Starts the loop on a thread of its own (once).
  void Start();
  void Start(Options opts);
  // Ends the loop and waits for it; a step in progress is finished first.
  void Stop();

  // Queue steps.
  core::Error insertLVMMsg(const std::string& type);
  // Called with the queue lock held (by the loop's steps).
  core::Error delLVMMsg(size_t index);
  void updateMsgInfo(const std::string& type, const std::string& status, int count);
  std::string getMsgStatus(const std::string& type);
  bool canProcLVMMsg(const std::string& type);

  // Loop steps; each takes the queue lock for the whole step.
  void procLVMMsg();
  void procTimingSync();
  bool needSyncLVMMetadata();
  void syncLVMMetadata();

  // Snapshots for tests and diagnostics.
  std::vector<LVMMsg> QueuedMsgs();
  std::map<std::string, LVMMsgInfo> MsgInfos();

 private:
  void LVMMsgLoop(Options opts);

  std::mutex lock_;  // guards msgs_ and serialises every queue and loop step
  std::vector<LVMMsg> msgs_;
  std::shared_mutex info_lock_;  // guards info_; taken after lock_, never before
  std::map<std::string, LVMMsgInfo> info_;

  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The process-wide manager, none in a process that does not host the LVM
// backend (the command-line tool).
std::shared_ptr<LVMMsgManager> GetLVMMsgManager();
void SetLVMMsgManager(std::shared_ptr<LVMMsgManager> m);
// For tests: stops and drops the process-wide manager.
void ResetLVMMsgManagerForTest();

// Where the 600-second check finds the configured pools, in configured order
// (drivers, then their pools). Unset: no pools.
void SetConfiguredPoolsSource(std::function<std::vector<ConfiguredPool>()> source);

// Queues an "lvmmetadata" sync when a failed LVM command shows stale
// metadata (the kind kUnavailable of ClassifyLvmFailure).
void TrySyncLVMMetadata(const LvmResult& result);
// The same for the error text of a failed LVM command, read as its error
// output with LVM's failure status.
void TrySyncLVMMetadata(const core::Error& err);
// Queues a message with the process-wide manager.
core::Error SendLVMMsg(const std::string& type);

// The PV UUIDs of a volume-group tag's device list, in tag order.
std::vector<std::string> getUUIDsFromVgTag(const std::string& tag);

}  // namespace localstorage
