// The volume manager's sync: the periodic pass that retries failed saves and
// deletes expired records, the immediate SyncVolumes, and the reconciliation
// of this node's records in the store with the volumes held in memory.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/fmt.h"
#include "core/strings.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/monitor/log.h"
#include "util/waves.h"
#include "volume/manager.h"
#include "volume/options.h"

namespace volume {

namespace {

constexpr const char* kVolumeKeyRoot = "volume";

// The largest number of volume records SyncVolumes writes at the same time.
constexpr std::size_t kSaveWave = 32;

// etcd does not answer (the store gave up waiting for it, or its health
// check finds it down): the next volumes would fail alike.
bool StoreUnreachable(const core::Error& err) { return err.Is(core::ErrorKind::kUnavailable); }

// Recomputes the manager's needSync on every way out of a sync.
class RecomputeOnExit {
 public:
  explicit RecomputeOnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~RecomputeOnExit() { fn_(); }
  RecomputeOnExit(const RecomputeOnExit&) = delete;
  RecomputeOnExit& operator=(const RecomputeOnExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

std::vector<std::pair<Manager::VolumeKey, VolumePtr>> Manager::HeldVolumes() {
  std::shared_lock<std::shared_mutex> g(mu_);
  return {volumes_.begin(), volumes_.end()};
}

core::Error Manager::WithHeldVolume(const VolumeKey& key, const VolumePtr& vol,
                                    const std::function<core::Error(const volumeRunInfo&)>& fn) {
  vol->VolLock();
  std::optional<volumeRunInfo> info;
  {
    std::lock_guard<std::mutex> run(run_mu_);
    auto it = volRunInfo_.find(key);
    if (it != volRunInfo_.end() && it->second.vol == vol.get()) info = it->second;
  }
  core::Error err;
  if (info) err = fn(*info);
  vol->VolUnLock();
  return err;
}

void Manager::RecomputeNeedSync() {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::lock_guard<std::mutex> run(run_mu_);
  bool pending = !volumeExpired_.empty();
  for (const auto& [key, info] : volRunInfo_) pending = pending || info.needSync;
  needSync_ = pending;
}

void Manager::SyncLoop(const datastore::StopSignal& stop) {
  while (!stop->WaitFor(sync_interval_)) SyncPass();
}

void Manager::SyncPass() {
  std::lock_guard<std::mutex> serial(sync_mu_);
  {
    std::lock_guard<std::mutex> run(run_mu_);
    if (!needSync_) {
      monitor::Debugf("no need to sync volume in sync period");
      return;
    }
    needSync_ = false;
  }
  RecomputeOnExit recompute([this] { RecomputeNeedSync(); });

  for (const auto& [key, vol] : HeldVolumes()) {
    core::Error err = WithHeldVolume(key, vol, [&](const volumeRunInfo& info) {
      if (!info.needSync) return core::Error();
      return SaveVolumeToDataStore(*vol, info.syncOpt);
    });
    if (!err) continue;
    monitor::Debugf("sync volume %s/%s to etcd, err:%v", core::Clip(key.first), core::Clip(key.second),
                    core::Clip(err));
    if (StoreUnreachable(err)) break;
  }

  if (core::Error err = SyncExpired()) monitor::Warnf("sync expired volumes failed, err:%v", core::Clip(err));
}

core::Error Manager::SyncExpired() {
  // Held for the whole step: a volume of the same key made meanwhile would
  // have its fresh record deleted by the expired one's delete.
  std::unique_lock<std::shared_mutex> g(mu_);
  for (auto it = volumeExpired_.begin(); it != volumeExpired_.end();) {
    Volume& vol = *it->second;
    if (core::Error err = SaveVolumeToDataStore(vol, kSyncDelete)) {
      monitor::Debugf("failed to sync expired volume %s/%s to etcd, err:%v", core::Clip(vol.Namespace),
                      core::Clip(vol.VolumeName), core::Clip(err));
      return err;
    }
    it = volumeExpired_.erase(it);
  }
  return core::Error();
}

core::Error Manager::SyncVolumes(const std::string& ns, const std::string& name, bool /*force*/) {
  std::lock_guard<std::mutex> serial(sync_mu_);
  bool need_sync;
  {
    std::lock_guard<std::mutex> run(run_mu_);
    need_sync = needSync_;
  }
  if (!need_sync) {
    monitor::Debugf("no need to sync volume while process sync message");
    if (core::Error err = Reconcile()) monitor::Errorf("reconcile with data store err:%v", core::Clip(err));
    return core::Error();
  }

  if (!name.empty()) {
    VolumeKey key{ns, name};
    VolumePtr held, expired;
    {
      std::shared_lock<std::shared_mutex> g(mu_);
      if (auto it = volumes_.find(key); it != volumes_.end()) held = it->second;
      if (auto it = volumeExpired_.find(key); it != volumeExpired_.end()) expired = it->second;
    }
    if (held) {
      core::Error err = WithHeldVolume(key, held, [&](const volumeRunInfo& info) {
        // a record whose deletion was asked for is not written back
        return SaveVolumeToDataStore(*held, info.deleted ? kSyncDelete : kSyncUpdate);
      });
      if (err) {
        monitor::Warnf("sync volume(%s/%s) to etcd failed, err:%v", core::Clip(ns), core::Clip(name), core::Clip(err));
        return err;
      }
    } else if (expired) {
      std::unique_lock<std::shared_mutex> g(mu_);
      // forgotten by a volume of the same key since: nothing to delete
      auto it = volumeExpired_.find(key);
      if (it != volumeExpired_.end() && it->second == expired) {
        if (core::Error err = SaveVolumeToDataStore(*expired, kSyncDelete)) {
          monitor::Warnf("sync expired volume(%s/%s) to etcd failed, err:%v", core::Clip(ns), core::Clip(name),
                         core::Clip(err));
          return err;
        }
      }
    }
  } else {
    {
      std::lock_guard<std::mutex> run(run_mu_);
      needSync_ = false;
    }
    // The saves are independent (each under its own volume's lock) and run
    // in waves, so that a node with many volumes waits for the store's round
    // trips side by side. A failure ends the sync early: saves not begun by
    // then are left out, and what is still pending keeps needSync.
    RecomputeOnExit recompute([this] { RecomputeNeedSync(); });
    std::atomic<bool> failed{false};
    std::vector<util::WaveTask> saves;
    for (const auto& [key, vol] : HeldVolumes()) {
      saves.emplace_back([this, &failed, key = key, vol = vol]() -> core::Error {
        if (failed) return core::Error();
        core::Error err = WithHeldVolume(key, vol, [&](const volumeRunInfo& info) {
          if (!info.needSync) return core::Error();
          return SaveVolumeToDataStore(*vol, info.syncOpt == kSyncDelete ? kSyncDelete : kSyncUpdate);
        });
        if (err) {
          failed = true;
          monitor::Warnf("sync volume(%s/%s) to etcd failed, err:%v", core::Clip(key.first), core::Clip(key.second),
                         core::Clip(err));
        }
        return err;
      });
    }
    if (core::Error err = util::RunInWaves(saves, kSaveWave)) return err;
    if (core::Error err = SyncExpired()) {
      monitor::Warnf("sync expired volume to datestore failed, err:%v", core::Clip(err));
      return err;
    }
  }

  if (core::Error err = Reconcile()) {
    monitor::Errorf("reconcile with data store err:%v", core::Clip(err));
    return err;
  }
  return core::Error();
}

core::Result<std::vector<std::string>> Manager::VolumeKeys() { return store_->ListKey(kVolumeKeyRoot); }

core::Error Manager::Reconcile() {
  core::Result<std::vector<std::string>> keys = VolumeKeys();
  if (!keys.ok()) return keys.err();
  const std::string node = nodes::GetNodeName();
  std::vector<SimpleVols> pairs;
  for (const std::string& key : *keys) {
    std::vector<std::string> parts = core::Split(key, "/");
    if (parts.size() != 4 || parts[2] != node || parts[3] != "value") continue;
    SimpleVols pair{parts[0], parts[1]};
    if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(pair);
  }

  // Every held record is written, in waves side by side like the pending
  // saves; a failure ends the writes early.
  std::mutex pairs_mu;  // guards pairs while the writes run
  std::atomic<bool> failed{false};
  std::vector<util::WaveTask> writes;
  for (const auto& [key, vol] : HeldVolumes()) {
    writes.emplace_back([&, key = key, vol = vol]() -> core::Error {
      if (failed) return core::Error();
      core::Error err = WithHeldVolume(key, vol, [&](const volumeRunInfo& info) {
        // a record whose deletion was asked for stays among the stale ones
        if (info.deleted) return core::Error();
        {
          std::lock_guard<std::mutex> held(pairs_mu);
          pairs.erase(std::remove(pairs.begin(), pairs.end(), SimpleVols{key.first, key.second}), pairs.end());
        }
        return SaveVolumeToDataStore(*vol, kSyncAdd);
      });
      if (err) failed = true;
      return err;
    });
  }
  if (core::Error err = util::RunInWaves(writes, kSaveWave)) return err;

  // Held for the deletes: a volume made meanwhile is not deleted from under
  // its creator.
  std::shared_lock<std::shared_mutex> g(mu_);
  for (const SimpleVols& pair : pairs) {
    if (volumes_.count(VolumeKey{pair.Namespace, pair.VolumeName}) != 0) {
      std::lock_guard<std::mutex> run(run_mu_);
      auto info = volRunInfo_.find(VolumeKey{pair.Namespace, pair.VolumeName});
      if (info == volRunInfo_.end() || !info->second.deleted) continue;
    }
    std::string prefix = std::string(kVolumeKeyRoot) + "/" + pair.Namespace + "/" + pair.VolumeName + "/" + node + "/";
    if (core::Error err = store_->DeleteKey(prefix)) return err;
  }
  return core::Error();
}

core::Result<int> Manager::HoldStoredVolumes() {
  core::Result<std::vector<std::string>> keys = VolumeKeys();
  if (!keys.ok()) return keys.err();
  const std::string node = nodes::GetNodeName();
  int held = 0;
  for (const std::string& key : *keys) {
    std::vector<std::string> parts = core::Split(key, "/");
    if (parts.size() != 4 || parts[2] != node || parts[3] != "value") continue;
    VolumePtr stored = NewVolume(parts[1], "", "", parts[0]);
    if (core::Error err = store_->GetObject(std::string(kVolumeKeyRoot) + "/" + key, *stored)) {
      // A record the store could not give now is not one to drop: a restore
      // would take what is held as the truth and delete it.
      if (err.Is(core::ErrorKind::kUnavailable)) return err;
      monitor::Warnf("failed to read the stored record %s of this node, err:%v", key, err);
      continue;
    }
    // the record's key names it: a value that names another volume is not it
    if (stored->Namespace != parts[0] || stored->VolumeName != parts[1]) {
      monitor::Warnf("the stored record %s names volume %s/%s, it is left out", key, stored->Namespace,
                     stored->VolumeName);
      continue;
    }
    // the snapshot is not part of the stored form
    if (!stored->MetaData.empty()) stored->MetaDataSnapshot = MetaDataText(stored->MetaData);
    // a release of its lock publishes what listings show of it
    stored->VolLock();
    stored->VolUnLock();
    std::unique_lock<std::shared_mutex> g(mu_);
    VolumeKey vkey{parts[0], parts[1]};
    if (volumes_.count(vkey) != 0) continue;
    HoldLocked(vkey, stored);
    ++held;
  }
  return held;
}

core::Error Manager::DeleteVolumeKeyWithHostname(const std::string& node) {
  core::Result<std::vector<std::string>> keys = VolumeKeys();
  if (!keys.ok()) return keys.err();
  for (const std::string& key : *keys) {
    std::vector<std::string> parts = core::Split(key, "/");
    if (parts.size() != 4 || parts[2] != node) continue;
    std::string full = std::string(kVolumeKeyRoot) + "/" + key;
    if (core::Error err = store_->DeleteKey(full)) {
      monitor::Warnf("failed to delete key %s, err:%v", full, core::Clip(err));
      return err;
    }
  }
  return core::Error();
}

}  // namespace volume
