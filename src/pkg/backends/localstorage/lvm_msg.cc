/*
 * Queues requests to refresh LVM's metadata and serves them from one background thread, so
 * failures that arrive while a request is waiting share a single vgscan. A failed run goes through
 * TrySyncLVMMetadata and SendLVMMsg into insertLVMMsg, and LVMMsgLoop later takes the queue's head
 * in procLVMMsg. On a slower clock, procTimingSync runs the same scan when the pools no longer
 * match LVM. Both steps record their progress in info_, which makes a queued message wait after
 * either scan. Both hold lock_ throughout, so a sender blocks until a running step ends.
 */
#include "pkg/backends/localstorage/lvm_msg.h"

#include "core/fmt.h"
#include "core/strings.h"
#include "pkg/monitor/log.h"

namespace localstorage {

namespace {

std::mutex g_manager_mu;
std::shared_ptr<LVMMsgManager> g_manager;

// A failed send is just logged: the caller already has its own LVM error to report, and a process
// without a manager has nowhere to queue.
void QueueMetadataSync() {
  monitor::Warnf("Volume group not found, need SyncLVMMetadata");
  if (core::Error e = SendLVMMsg(kLVMMetadataMsg)) {
    monitor::Warnf("send message %s failed, err:%v", kLVMMetadataMsg, e);
  }
}

}  // namespace

std::shared_ptr<LVMMsgManager> GetLVMMsgManager() {
  std::lock_guard<std::mutex> l(g_manager_mu);
  return g_manager;
}

void SetLVMMsgManager(std::shared_ptr<LVMMsgManager> m) {
  std::lock_guard<std::mutex> l(g_manager_mu);
  g_manager = std::move(m);
}

void ResetLVMMsgManagerForTest() {
  std::shared_ptr<LVMMsgManager> m;
  {
    std::lock_guard<std::mutex> l(g_manager_mu);
    m.swap(g_manager);
  }
  // Stopped after g_manager_mu is released, because Stop waits for the loop and would otherwise
  // hold up every GetLVMMsgManager call.
  if (m) m->Stop();
}

void TrySyncLVMMetadata(const LvmResult& result) {
  if (result.ok() || result.kind != core::ErrorKind::kUnavailable) return;
  QueueMetadataSync();
}

void TrySyncLVMMetadata(const core::Error& err) {
  if (!err || ClassifyLvmFailure(kLvmExitFailed, err.message()) != core::ErrorKind::kUnavailable) return;
  QueueMetadataSync();
}

core::Error SendLVMMsg(const std::string& type) {
  auto m = GetLVMMsgManager();
  if (!m) {
    monitor::Errorf("GetLVMMsgManager error");
    return core::Error::New("GetLVMMsgManager error");
  }
  return m->insertLVMMsg(type);
}

LVMMsgManager::~LVMMsgManager() { Stop(); }

core::Error LVMMsgManager::insertLVMMsg(const std::string& type) {
  std::lock_guard<std::mutex> l(lock_);
  for (const auto& m : msgs_) {
    if (m.MsgType == type) {
      monitor::Infof("msg(%v)  has already exist in queue, do not need to add", &m);
      return {};
    }
  }
  msgs_.push_back(LVMMsg{type});
  monitor::Infof("msg(%v) not exist in queue, add msg", &msgs_.back());
  return {};
}

core::Error LVMMsgManager::delLVMMsg(size_t index) {
  if (msgs_.empty()) return {};
  if (index >= msgs_.size()) {
    auto err = core::Errorf("index(%d) is invald, larger than msglen(%d)", index, msgs_.size());
    monitor::Errorf("%s", err.message());
    return err;
  }
  msgs_.erase(msgs_.begin() + static_cast<std::ptrdiff_t>(index));
  return {};
}

void LVMMsgManager::updateMsgInfo(const std::string& type, const std::string& status, int count) {
  std::unique_lock<std::shared_mutex> l(info_lock_);
  auto& info = info_[type];
  info.Status = status;
  info.IntervalCount = count;
}

std::string LVMMsgManager::getMsgStatus(const std::string& type) {
  std::shared_lock<std::shared_mutex> l(info_lock_);
  auto it = info_.find(type);
  return it == info_.end() ? std::string() : it->second.Status;
}

bool LVMMsgManager::canProcLVMMsg(const std::string& type) {
  std::shared_lock<std::shared_mutex> l(info_lock_);
  auto it = info_.find(type);
  // A type that has never run has no entry and may run at once.
  return it == info_.end() || it->second.Status == kMsgStatusInitialize;
}

void LVMMsgManager::procLVMMsg() {
  std::lock_guard<std::mutex> l(lock_);
  {
    std::unique_lock<std::shared_mutex> il(info_lock_);
    for (auto& [type, info] : info_) {
      // The hold-off counts down on every tick, even with nothing queued. From 20, twenty ticks
      // reach 0 and the next one sets "initialize"; that same tick can serve the head, about 10.5
      // seconds after the scan at the default 500 ms.
      if (info.Status != kMsgStatusProcessed) continue;
      if (info.IntervalCount > 0) {
        --info.IntervalCount;
      } else {
        info.Status = kMsgStatusInitialize;
        info.IntervalCount = kMsgIntervalCount;
      }
    }
  }
  if (msgs_.empty()) return;
  // A copy, since delLVMMsg erases the front element and head is still used after it.
  const LVMMsg head = msgs_.front();
  if (!canProcLVMMsg(head.MsgType)) {
    monitor::Infof("the period(%v s) of msg interval has not been reach, msg(%v) can not process", 10000, &head);
    return;
  }
  if (head.MsgType == kLVMMetadataMsg) {
    monitor::Infof("starting proc msg(%v)", &head);
    updateMsgInfo(head.MsgType, kMsgStatusPending, kMsgIntervalCount);
    syncLVMMetadata();
    delLVMMsg(0);
    updateMsgInfo(head.MsgType, kMsgStatusProcessed, kMsgIntervalCount);
    monitor::Infof("end proc msg(%v)", &head);
  }
}

// Leaves msgs_ alone: a message already queued stays there and waits out the hold-off that this
// scan starts.
void LVMMsgManager::procTimingSync() {
  std::lock_guard<std::mutex> l(lock_);
  if (needSyncLVMMetadata() && getMsgStatus(kLVMMetadataMsg) != kMsgStatusPending) {
    monitor::Infof("time after (%d) second, needSyncLVMMetadata", kTimingSyncSeconds);
    updateMsgInfo(kLVMMetadataMsg, kMsgStatusPending, kMsgIntervalCount);
    syncLVMMetadata();
    updateMsgInfo(kLVMMetadataMsg, kMsgStatusProcessed, kMsgIntervalCount);
  }
}

void LVMMsgManager::syncLVMMetadata() {
  auto out = RunLvm(lvmcmd::VgScanCache());
  // Logged and not queued again: the calling step holds lock_, which insertLVMMsg would try to
  // lock a second time.
  if (!out.ok()) monitor::Warnf("failed to vgscan, err:%v, detail:%s", out.error, "");
}

std::vector<LVMMsg> LVMMsgManager::QueuedMsgs() {
  std::lock_guard<std::mutex> l(lock_);
  return msgs_;
}

std::map<std::string, LVMMsgInfo> LVMMsgManager::MsgInfos() {
  std::shared_lock<std::shared_mutex> l(info_lock_);
  return info_;
}

void LVMMsgManager::Start() { Start(Options{}); }

void LVMMsgManager::Start(Options opts) {
  std::lock_guard<std::mutex> l(run_mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this, opts] { LVMMsgLoop(opts); });
}

void LVMMsgManager::Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(run_mu_);
    stop_ = true;
    // Moved out under run_mu_ and joined after its release, because the loop must take run_mu_
    // again to see stop_. The emptied thread_ also lets a later Start run.
    t.swap(thread_);
  }
  run_cv_.notify_all();
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void LVMMsgManager::LVMMsgLoop(Options opts) {
  monitor::Infof("LVMMsgLoop starting ...");
  using Clock = std::chrono::steady_clock;
  auto next_queue = Clock::now() + opts.queue_interval;
  auto next_sync = Clock::now() + opts.sync_interval;
  std::unique_lock<std::mutex> l(run_mu_);
  while (!stop_) {
    auto due = std::min(next_queue, next_sync);
    if (run_cv_.wait_until(l, due, [this] { return stop_; })) break;
    auto now = Clock::now();
    if (now >= next_queue) {
      l.unlock();
      procLVMMsg();
      l.lock();
      // Counted from the end of the step, so a long scan is followed by a full interval rather
      // than by overdue ticks. If both steps are due, the queue goes first and the sync follows on
      // the next pass.
      next_queue = Clock::now() + opts.queue_interval;
    } else if (now >= next_sync) {
      l.unlock();
      procTimingSync();
      l.lock();
      next_sync = Clock::now() + opts.sync_interval;
    }
  }
}

}  // namespace localstorage
