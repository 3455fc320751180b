/*
 * Guards a pool's private data, store index and sync marks with one small mutex, and runs the pool
 * operations through the driver registered under the pool's driver name. Operations that change
 * driver data share one path, which stores the driver's answer only after success. A generation
 * count links saves to marks, so that a save finishing late cannot wipe out a mark made while it
 * ran.
 */
#include "pkg/clustermanager/resource_pool.h"

#include <string_view>

#include "core/fmt.h"
#include "pkg/clustermanager/pool_driver_registry.h"
#include "pkg/monitor/log.h"

namespace clustermanager {

namespace {

// Whether line holds "cluster/", then any text, "/", any text and "/value".
bool LineMatchesPoolKey(std::string_view line) {
  constexpr std::string_view kHead = "cluster/";
  constexpr std::string_view kTail = "/value";
  auto head = line.find(kHead);
  if (head == std::string_view::npos) return false;
  // In "cluster/n1/p1/value" this slash is at 10 and "/value" is found at 13. "cluster/n1/value"
  // fails, since nothing after its slash at 10 holds "/value". Taking the earliest slash leaves
  // the longest rest, so no second try is needed.
  auto slash = line.find('/', head + kHead.size());
  if (slash == std::string_view::npos) return false;
  return line.find(kTail, slash + 1) != std::string_view::npos;
}

}  // namespace

ResourcePool::ResourcePool() : lock_(util::NewSequenceLock()) {}

uint64_t ResourcePool::Index() const {
  std::lock_guard<std::mutex> g(fields_mu_);
  return DBIndex;
}

std::vector<std::string> ResourcePool::Key() const {
  if (IsGlobal) return {};
  return {"cluster", NodeName, PoolName, "value"};
}

// One part shorter than Key, so the record's own key lies below this prefix.
std::vector<std::string> ResourcePool::KeyPrefix() const {
  if (IsGlobal) return {};
  return {"cluster", NodeName, PoolName};
}

// The search is not anchored and "." stops at a line break, as in the
// pattern "cluster/.*/.*/value".
bool ResourcePool::MatchKey(const std::string& key) const {
  std::string_view rest = key;
  // Tests one line per round; on the last line nl is npos and substr takes all that is left.
  while (true) {
    auto nl = rest.find('\n');
    if (LineMatchesPoolKey(rest.substr(0, nl))) return true;
    if (nl == std::string_view::npos) return false;
    rest.remove_prefix(nl + 1);
  }
}

void ResourcePool::SetIndex(uint64_t index) {
  std::lock_guard<std::mutex> g(fields_mu_);
  // Both fields change in one hold of the lock, so Value cannot write out the new index without
  // the flag.
  DBIndex = index;
  DBExists = true;
}

core::Error ResourcePool::SetValue(const std::string& value) {
  std::lock_guard<std::mutex> g(fields_mu_);
  return core::json::Unmarshal(value, *this);
}

std::string ResourcePool::Value() const {
  // std::mutex is not recursive: nothing that runs during the marshalling may call a locking
  // accessor such as GetPrivate, or the thread would block on itself.
  std::lock_guard<std::mutex> g(fields_mu_);
  return core::json::Marshal(*this);
}

std::string ResourcePool::GoString() const {
  std::lock_guard<std::mutex> g(fields_mu_);
  return core::Sprintf("%#v", this);
}

datastore::KVObjectPtr ResourcePool::New() const { return std::make_shared<ResourcePool>(); }

bool ResourcePool::Exists() const {
  std::lock_guard<std::mutex> g(fields_mu_);
  return DBExists;
}

std::string ResourcePool::GetPrivate() const {
  std::lock_guard<std::mutex> g(fields_mu_);
  return Private;
}

void ResourcePool::SetPrivate(std::string priv) {
  std::lock_guard<std::mutex> g(fields_mu_);
  Private = std::move(priv);
}

bool ResourcePool::NeedSync() const {
  std::lock_guard<std::mutex> g(fields_mu_);
  return needSync_;
}

PoolSyncType ResourcePool::SyncType() const {
  std::lock_guard<std::mutex> g(fields_mu_);
  return syncType_;
}

void ResourcePool::MarkSync(const PoolSyncType& type) {
  std::lock_guard<std::mutex> g(fields_mu_);
  needSync_ = true;
  syncType_ = type;
  // Raised even when the type stays the same, so that a save already under way sees that a newer
  // change is waiting.
  ++markGen_;
}

void ResourcePool::SettleSync(uint64_t gen, bool saved, const PoolSyncType& type) {
  std::lock_guard<std::mutex> g(fields_mu_);
  // A save that began at generation 4 finds 5 here if MarkSync ran during the store call, and the
  // newer mark is kept even though the save succeeded. At an unchanged 4, success clears the mark
  // and failure sets it with the given type.
  if (markGen_ != gen) return;  // marked again meanwhile: that mark stands
  needSync_ = !saved;
  syncType_ = saved ? kPoolSyncNone : type;
}

uint64_t ResourcePool::MarkGeneration() const {
  std::lock_guard<std::mutex> g(fields_mu_);
  return markGen_;
}

void ResourcePool::MarkRemoved() {
  std::lock_guard<std::mutex> g(fields_mu_);
  removed_ = true;
}

bool ResourcePool::Removed() const {
  std::lock_guard<std::mutex> g(fields_mu_);
  return removed_;
}

// Waits on the SequenceLock and not on fields_mu_, so the accessors stay usable while another
// thread holds the pool for a long operation.
void ResourcePool::Lock() { lock_->Lock(); }

void ResourcePool::UnLock() { lock_->Unlock(); }

std::size_t ResourcePool::LockQueueLength() const { return lock_->QueueLength(); }

core::Result<ResourcePoolDriverPtr> ResourcePool::Driver() const {
  auto driver = GetLocalResourcePoolDriver(DriveName);
  if (!driver) return core::Error::New(core::Sprintf("Failed to get driver %s", DriveName), core::ErrorKind::kNotFound);
  return driver;
}

// The local result keeps a share of the driver for the length of the call. An error returns before
// SetPrivate, so the old private data survives a failed operation.
core::Error ResourcePool::Change(std::string_view verb, const PoolOptions& opts, const DriverCall& call) {
  auto driver = Driver();
  if (!driver.ok()) return driver.err();
  monitor::Infof("Ready to %s pool %s, opts:%v", verb, PoolName, opts);
  auto priv = call(**driver);
  if (!priv.ok()) {
    monitor::Errorf("Failed to %s pool %s, %s", verb, PoolName, priv.err());
    return priv.err();
  }
  SetPrivate(std::move(*priv));
  return {};
}

core::Error ResourcePool::Create(const PoolOptions& opts) {
  return Change("create", opts, [&](ResourcePoolDriver& d) { return d.Create(PoolName, opts); });
}

core::Error ResourcePool::Update(const PoolOptions& opts) {
  // GetPrivate hands over a copy and has released the field lock before the driver runs, so a slow
  // driver does not block readers of the pool.
  return Change("update", opts, [&](ResourcePoolDriver& d) { return d.Update(opts, GetPrivate()); });
}

core::Error ResourcePool::Extend(const PoolOptions& opts) {
  return Change("extend", opts, [&](ResourcePoolDriver& d) { return d.Extend(opts, GetPrivate()); });
}

core::Error ResourcePool::Reduce(const PoolOptions& opts) {
  // A copy, because the caller's options are const. The lambda holds it by reference, which works
  // since Change calls it before returning.
  PoolOptions with_vg = opts;
  with_vg.emplace("vgname", PoolName);  // a value of the caller's stays
  return Change("reduce", with_vg, [&](ResourcePoolDriver& d) { return d.Reduce(with_vg, GetPrivate()); });
}

// Does not go through Change: the driver returns just an error here, and the pool keeps its
// private data after the deletion.
core::Error ResourcePool::Delete(const PoolOptions& opts) {
  auto driver = Driver();
  if (!driver.ok()) return driver.err();
  monitor::Infof("Ready to delete pool %s", PoolName);
  if (auto err = (*driver)->Delete(opts, GetPrivate())) {
    monitor::Debugf("Failed to delete pool %s, %s", PoolName, err);
    return err;
  }
  return {};
}

PoolOption PoolWithNode(std::string node_name) {
  // The option owns its copy of the name, since it may be applied after the caller's string is
  // gone.
  return [node_name = std::move(node_name)](ResourcePool& pool) { pool.NodeName = node_name; };
}

PoolOption PoolWithDriver(std::string driver_name) {
  return [driver_name = std::move(driver_name)](ResourcePool& pool) { pool.DriveName = driver_name; };
}

}  // namespace clustermanager
