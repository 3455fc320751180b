/*
 * Keeps one store client for the process and runs the read and set-up steps of a node's message
 * records through it. getDataStore makes the client on demand; the load and ensure steps only
 * borrow it, so they fail with kUnavailable until a call of getDataStore has succeeded. Each
 * ensure step checks the node name, asks whether the key exists and writes only when it does not.
 * The mutex covers the client pointer and its options, not the store calls made through the
 * pointer.
 */
#include "pkg/clustermanager/message/store.h"

#include <mutex>

#include "configs/config.h"
#include "core/fmt.h"
#include "core/path.h"
#include "pkg/datastore/lock.h"
#include "pkg/monitor/log.h"

namespace message {

namespace {

std::mutex g_store_mu;  // guards g_store and g_options
datastore::DatastorePtr g_store;
datastore::StoreOptions g_options;

// The path join of the root, the node and the record's last element; "" for
// a type other than "message" and "result".
std::string SetUpKey(const ClusterMessageStore& rec) {
  if (rec.StoreType == kStoreTypeMessage) return core::path::Join(kMessageRoot, rec.NodeName, "value");
  if (rec.StoreType == kStoreTypeResult) return core::path::Join(kMessageRoot, rec.NodeName, "result");
  return "";
}

// Refuses what would write outside the node's own message keys.
core::Error CheckWritable(const ClusterMessageStore& rec) {
  if (!IsPlainNodeName(rec.NodeName)) {
    return core::Errorf("invalid node name %q of a message record", rec.NodeName).WithKind(core::ErrorKind::kInvalid);
  }
  return {};
}

// The store for the steps below; their callers made it first.
core::Result<datastore::DatastorePtr> Store() {
  std::lock_guard<std::mutex> g(g_store_mu);
  if (!g_store) return core::Error::New("faild to connect etcd server", core::ErrorKind::kUnavailable);
  return g_store;
}

}  // namespace

datastore::DatastorePtr getDataStore() {
  // Held while the client is made, so that two first callers cannot make two clients; the second
  // waits and gets the first one's.
  std::lock_guard<std::mutex> g(g_store_mu);
  if (g_store) return g_store;
  auto config = configs::GConfig();
  configs::DatastoreConfig none;
  // Without a loaded configuration the client is made from default settings, an empty store name
  // and a lock time-out of 0.
  auto made =
      datastore::NewDatastoreWithOptions(config ? &config->StorageConfig() : &none, config ? config->GetDomain() : "",
                                         config ? config->LockTimeout() : 0, g_options);
  if (!made.ok()) {
    monitor::Errorf("[clustermessage]: Failed to NewDatastore: %s", made.err());
    return nullptr;
  }
  g_store = *made;
  return g_store;
}

core::Error loadMessage(ClusterMessageStore& rec) {
  auto store = Store();
  if (!store.ok()) return store.err();
  return (*store)->GetObject(rec.RelKey(), rec);
}

core::Error ensureLockExist(const ClusterMessageStore& rec) {
  auto store = Store();
  if (!store.ok()) return store.err();
  if (auto err = CheckWritable(rec)) return err;
  datastore::DataLock lock = datastore::NewDataLock(core::path::Join(kMessageRoot, rec.NodeName));
  auto exists = (*store)->Exist(lock.LockKey());
  if (!exists.ok()) return exists.err();
  if (*exists) return {};
  // Stored as free: senders look for this record before they lock, and it must not appear held.
  lock.Unlock();
  return (*store)->PutObjectAtomic(&lock);
}

core::Error ensureValueExist(ClusterMessageStore& rec) {
  auto store = Store();
  if (!store.ok()) return store.err();
  if (auto err = CheckWritable(rec)) return err;
  std::string key = SetUpKey(rec);
  if (key.empty()) {
    return core::Errorf("invalid store type %s of a message record", rec.StoreType).WithKind(core::ErrorKind::kInvalid);
  }
  auto exists = (*store)->Exist(key);
  if (!exists.ok()) return exists.err();
  if (*exists) return {};
  // The revision check uses rec's index, so this is create-only for a rec whose index is still 0.
  // A record created since the Exist call makes the write fail.
  return (*store)->PutObjectAtomic(&rec);
}

void SetDataStoreOptions(const datastore::StoreOptions& options) {
  std::lock_guard<std::mutex> g(g_store_mu);
  g_options = options;
}

void SetDataStoreForTest(datastore::DatastorePtr store) {
  std::lock_guard<std::mutex> g(g_store_mu);
  // The client held before is dropped without Close; a null store makes the next getDataStore
  // build one.
  g_store = std::move(store);
}

void ResetDataStoreForTest() {
  datastore::DatastorePtr store;
  {
    std::lock_guard<std::mutex> g(g_store_mu);
    store = std::move(g_store);
    g_store.reset();
    g_options = datastore::StoreOptions{};
  }
  // Closed after the mutex is released, so other callers do not wait for it.
  if (store) store->Close();
}

}  // namespace message
