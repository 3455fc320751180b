/*
 * Keeps a priority-sorted list of restore resources and drives one run over it. Control goes from
 * refreshing the LVM topology cache to each resource's Collect, whose plans are handed straight to
 * that resource's Restore. Registration and runs share one mutex, so the list can't change under a
 * run; the run flag is a separate atomic, readable without that mutex.
 */
#include "restore/restore.h"

#include <atomic>

#include "core/fmt.h"
#include "pkg/backends/localstorage/lvm_topology.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/monitor/log.h"
#include "restore/pool_resource.h"
#include "restore/volume_resource.h"

namespace restore {

namespace {

std::atomic<int> g_restore_running{0};

}  // namespace

void SetRestoreStatus(int running) { g_restore_running.store(running); }
int RestoreStatus() { return g_restore_running.load(); }

core::Error Manager::AddRestoreResource(const resourceRestoreType& type, resourceRestoreOrder priority) {
  std::shared_ptr<restoreInterface> ins;
  if (type == kResourcePool) {
    ins = std::make_shared<poolResource>();
  } else if (type == kResourceVolume) {
    ins = std::make_shared<volumeResource>();
  } else {
    return core::Error::New(core::Sprintf("%s not support", type), core::ErrorKind::kInvalid);
  }
  std::lock_guard<std::mutex> g(mu_);
  // Skips entries of equal priority too, so ties keep insertion order: with priorities 1, 2, 3 a
  // new 2 lands between 2 and 3.
  auto it = resources_.begin();
  while (it != resources_.end() && it->pri <= priority) ++it;
  resources_.insert(it, restoreResourceType{type, std::move(ins), priority});
  return {};
}

core::Error Manager::DelRestoreResource(const resourceRestoreType& type) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = resources_.begin(); it != resources_.end(); ++it) {
    if (it->resType == type) {
      // The erase invalidates the iterator, so the loop must stop here.
      resources_.erase(it);
      break;
    }
  }
  return {};
}

std::vector<resourceRestoreType> Manager::ResourceTypes() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<resourceRestoreType> out;
  for (const auto& r : resources_) out.push_back(r.resType);
  return out;
}

core::Error Manager::StartRestore(manager::Manager& facade) {
  // Without a node name the listings and clean-ups of the run would take in
  // the records of every node.
  if (nodes::GetNodeName().empty()) {
    core::Error err = core::Error::New("restore refused: this node has no name", core::ErrorKind::kInvalid);
    monitor::Errorf("%v", err);
    return err;
  }
  // Not recursive and held during both callbacks: a callback that registers resources or starts a
  // run on this manager would deadlock.
  std::lock_guard<std::mutex> g(mu_);
  SetRestoreStatus(1);
  if (callFun_) callFun_(true);

  core::Error result;
  if (core::Error err = localstorage::QueryVolumeGroupsToCache()) {
    monitor::Errorf("query vg and volume information err: %v", err);
    result = err;
  } else {
    for (const auto& res : resources_) {
      // Collected only after the previous resource's Restore, so volume plans see the pools
      // already restored. A later failure doesn't undo earlier resources.
      auto items = res.resIns->Collect(facade);
      if (!items.ok()) {
        result = core::Errorf("collect info error for resource %s, %v", res.resType, items.err());
        break;
      }
      if (core::Error restore_err = res.resIns->Restore(facade, *items)) {
        result = core::Errorf("restore error for resource %s, %v", res.resType, restore_err);
        break;
      }
    }
    if (result) {
      monitor::Errorf("restore failed, err:%#v", result);
    } else {
      monitor::Debugf("restore success");
    }
  }

  // Failures above break or fall through rather than return, so the flag and the callback are
  // reset after them too.
  SetRestoreStatus(0);
  if (callFun_) callFun_(false);
  return result;
}

}  // namespace restore
