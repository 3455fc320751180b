#include "pkg/backends/localstorage/lvm_msg.h"

#include "core/fmt.h"
#include "core/strings.h"
#include "pkg/backends/localstorage/lvm_cmd.h"
#include "pkg/backends/localstorage/lvm_query.h"
#include "pkg/monitor/log.h"
#include "util/exec.h"

namespace localstorage {

namespace {

std::mutex g_manager_mu;
std::shared_ptr<LVMMsgManager> g_manager;

std::mutex g_pools_mu;
std::function<std::vector<ConfiguredPool>()> g_pools_source;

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
  if (m) m->Stop();
}

void SetConfiguredPoolsSource(std::function<std::vector<ConfiguredPool>()> source) {
  std::lock_guard<std::mutex> l(g_pools_mu);
  g_pools_source = std::move(source);
}

void TrySyncLVMMetadata(const core::Error& err) {
  if (!err) return;
  bool stale = (err.contains("Volume group") && err.contains("not found")) ||
               err.contains("No metadata areas to write to");
  if (!stale) return;
  monitor::Warnf("Volume group not found, need SyncLVMMetadata");
  if (core::Error e = SendLVMMsg(kLVMMetadataMsg)) {
    monitor::Warnf("send message %s failed, err:%v", kLVMMetadataMsg, e);
  }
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
  return it == info_.end() || it->second.Status == kMsgStatusInitialize;
}

void LVMMsgManager::procLVMMsg() {
  std::lock_guard<std::mutex> l(lock_);
  {
    std::unique_lock<std::shared_mutex> il(info_lock_);
    for (auto& [type, info] : info_) {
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
  auto out = util::Execute("vgscan", {"--cache"}, kLvmTimeout);
  if (!out.ok()) monitor::Warnf("failed to vgscan, err:%v, detail:%s", out.err(), "");
}

bool LVMMsgManager::needSyncLVMMetadata() {
  auto topo = QueryVolumeGroupsTopoSimple();
  if (!topo.ok()) return false;
  std::vector<ConfiguredPool> pools;
  {
    std::lock_guard<std::mutex> l(g_pools_mu);
    if (g_pools_source) pools = g_pools_source();
  }
  for (const auto& pool : pools) {
    if (pool.Entrust) {
      monitor::Warnf("pool is entrust, skip");
      continue;
    }
    auto it = topo->find(pool.Name);
    if (it == topo->end()) {
      monitor::Warnf("pool(%s) of config.yml not exist in vgsMeta", pool.Name);
      return true;
    }
    const std::string tag = it->second.Vg ? it->second.Vg->Tag : std::string();
    for (const auto& uuid : getUUIDsFromVgTag(tag)) {
      bool found = false;
      for (const auto& [dev, pv] : it->second.Pvs) {
        if (pv.UUID == uuid) {
          found = true;
          break;
        }
      }
      if (!found) {
        monitor::Warnf("device(%s) of config.yml not exist in vgsMeta", uuid);
        return true;
      }
    }
  }
  return false;
}

std::vector<std::string> getUUIDsFromVgTag(const std::string& tag) {
  std::vector<std::string> out;
  if (tag.empty()) return out;
  for (const auto& piece : core::Split(tag, "+")) {
    auto parts = core::Split(piece, ":");
    if (parts.size() >= 2) out.push_back(parts.back());
  }
  return out;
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
