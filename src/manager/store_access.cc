// Store access of the management operations: cluster locks on volume names,
// volume, pool and key records read, listed and deleted in the cluster store.
#include <utility>

#include "core/fmt.h"
#include "core/path.h"
#include "core/strings.h"
#include "manager/manager.h"
#include "pkg/clustermanager/message/records.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/monitor/log.h"

namespace manager {

namespace {

// The relative key of a pool record: cluster/<node>/<pool>/value, or the
// empty key for a global pool. Without a node name, or with a name that is
// not one plain key element ("..", holding "/"), the key would name a record
// of another node or pool.
core::Result<std::string> PoolRecordKey(const clustermanager::ResourcePool& pool) {
  if (pool.IsGlobal) return std::string();
  if (pool.NodeName.empty()) {
    return core::Error::New(core::Sprintf("pool %s: the node name is empty", pool.PoolName), core::ErrorKind::kInvalid);
  }
  if (core::Error err = message::CheckPlainName("node", pool.NodeName)) return err;
  if (core::Error err = message::CheckPlainName("pool", pool.PoolName)) return err;
  return core::path::Join(core::path::Join("cluster", pool.NodeName), core::path::Join(pool.PoolName, "value"));
}

// The prefix of one node's pool records; an empty node name would take in
// the records of every node.
core::Result<std::string> NodePoolPrefix(const std::string& node_name, std::string_view what) {
  if (node_name.empty()) {
    return core::Error::New(core::Sprintf("%s: the node name is empty", what), core::ErrorKind::kInvalid);
  }
  std::string prefix = core::path::Join("cluster", node_name);
  // a name like ".." would lead out of the node's records
  if (prefix.rfind("cluster/", 0) != 0 || prefix.size() == 8) {
    return core::Error::New(core::Sprintf("%s: invalid node name %q", what, node_name), core::ErrorKind::kInvalid);
  }
  return prefix;
}

// The records of kind T below prefix, in the store's order; a record of
// another kind is skipped and logged with skipped.
template <class T>
core::Result<std::vector<std::shared_ptr<T>>> ListRecords(datastore::Datastore& store, const std::string& prefix,
                                                          const datastore::KVObject& tmpl, const char* skipped) {
  auto listed = store.List(prefix, tmpl);
  if (!listed.ok()) return listed.err();
  std::vector<std::shared_ptr<T>> records;
  for (const auto& obj : *listed) {
    auto record = std::dynamic_pointer_cast<T>(obj);
    if (!record) {
      monitor::Errorf("%s", std::string(skipped));
      continue;
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

Manager::Manager(std::shared_ptr<scheduler::Scheduler> schd, volume::ManagerPtr vol_mgr,
                 clustermanager::PoolManagerPtr pool_mgr, datastore::DatastorePtr store, message::SendOptions forward)
    : Manager(std::move(schd), std::move(vol_mgr), std::move(pool_mgr), std::move(store), ManagerOptions{forward, {}}) {
}

Manager::Manager(std::shared_ptr<scheduler::Scheduler> schd, volume::ManagerPtr vol_mgr,
                 clustermanager::PoolManagerPtr pool_mgr, datastore::DatastorePtr store, ManagerOptions options)
    : schd_(std::move(schd)),
      volMgr_(std::move(vol_mgr)),
      poolMgr_(std::move(pool_mgr)),
      datastore_(std::move(store)),
      forward_(options.forward),
      daemon_dirs_(std::move(options.daemon_dirs)),
      tool_mount_dir_(std::move(options.tool_mount_dir)) {}

core::Result<datastore::DataLock> Manager::KVLockNew(const std::string& volume_name) {
  datastore::DataLock lock = datastore::NewDataLock("volume/" + volume_name);
  core::Error err = datastore_->KVLockNew(lock);
  return core::Result<datastore::DataLock>(std::move(lock), std::move(err));
}

core::Result<datastore::DataLock> Manager::KVLock(const std::string& volume_name) {
  datastore::DataLock lock = datastore::NewDataLock("volume/" + volume_name);
  core::Error err = datastore_->KVLock(lock);
  return core::Result<datastore::DataLock>(std::move(lock), std::move(err));
}

core::Error Manager::KVUnlock(datastore::DataLock& lock) { return datastore_->KVUnlock(lock); }

core::Error Manager::KVRemoveLock(datastore::DataLock& lock) { return datastore_->KVRemoveLock(lock); }

core::Error Manager::LoadVolume(const std::string& key, volume::Volume& vol) {
  return datastore_->GetObject("volume/" + key + "/value", vol);
}

core::Error Manager::DeleteVolume(const volume::Volume& vol) { return datastore_->DeleteTree(vol); }

core::Result<std::vector<volume::VolumePtr>> Manager::ListVolume(const std::string& ns) {
  return ListRecords<volume::Volume>(*datastore_, core::path::Join("volume", ns), *volume::NewVolume("", "", "", ""),
                                     "Invalid volume value type, ignore it");
}

core::Result<std::vector<std::string>> Manager::ListkeyOnly(const std::string& prefix) {
  return datastore_->ListKey(prefix);
}

core::Error Manager::DelKeyOnly(const std::string& key) { return datastore_->DeleteKey(key); }

core::Result<std::vector<std::string>> Manager::ListNamespace() { return datastore_->ListKeysOnly("volume"); }

core::Error Manager::LoadResourcePool(clustermanager::ResourcePool& pool) {
  auto key = PoolRecordKey(pool);
  if (!key.ok()) return key.err();
  return datastore_->GetObject(*key, pool);
}

core::Error Manager::SaveResourcePool(clustermanager::ResourcePool& pool) { return datastore_->PutObjectAtomic(&pool); }

core::Error Manager::DeleteResourcePool(const clustermanager::ResourcePool& pool) {
  return datastore_->DeleteTree(pool);
}

core::Result<bool> Manager::ResourcePoolExist(const clustermanager::ResourcePool& pool) {
  auto key = PoolRecordKey(pool);
  if (!key.ok()) return key.err();
  return datastore_->Exist(*key);
}

core::Result<std::vector<clustermanager::ResourcePoolPtr>> Manager::ListLocalResourcePool(
    const std::string& node_name) {
  auto prefix = NodePoolPrefix(node_name, "list pools");
  if (!prefix.ok()) return prefix.err();
  return ListRecords<clustermanager::ResourcePool>(*datastore_, *prefix, clustermanager::ResourcePool(),
                                                   "Invalid pool value type, ignore it");
}

core::Error Manager::DelExpiredPoolKeys() {
  auto prefix = NodePoolPrefix(nodes::GetNodeName(), "delete expired pool keys");
  if (!prefix.ok()) return prefix.err();
  auto keys = datastore_->ListKey(*prefix);
  if (!keys.ok()) return keys.err();
  for (const auto& key : *keys) {
    // a key that does not lie below the prefix comes back with its full
    // path and belongs to another node
    if (key.empty() || key[0] == '/') continue;
    auto parts = core::Split(key, "/");
    if (parts.back() != "lock") continue;
    // exactly the listed key: a prefix delete would also take "gold/locked",
    // and a cleaned path could name a key outside this node's records
    (void)datastore_->DeleteKeyExact(*prefix + "/" + key);
  }
  return {};
}

}  // namespace manager
