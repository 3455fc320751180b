// The volume manager: the node's volume records in memory, keyed by
// namespace and name, kept in step with the cluster store. A failed save is
// remembered per volume and retried by the sync loop; SyncVolumes syncs at
// once and reconciles the store with memory.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "pkg/datastore/datastore.h"
#include "pkg/datastore/sync.h"
#include "volume/volume.h"

namespace volume {

using Duration = datastore::Duration;

// How a volume record has to reach the cluster store.
using SyncVolumeType = std::string;
inline const SyncVolumeType kSyncAdd = "add";
inline const SyncVolumeType kSyncUpdate = "update";
inline const SyncVolumeType kSyncDelete = "delete";
inline const SyncVolumeType kSyncNone = "none";

// Applied to a new record by CreateVolume.
using CreateVolumeOption = std::function<void(Volume&)>;
CreateVolumeOption OptionWithDriverName(std::string driver_name);
CreateVolumeOption OptionWithInstanceName(std::string instance_name);

// Keeps a volume in a listing when it answers true.
using FilterOption = std::function<bool(const Volume&)>;
// Visits a volume in a listing (gathering what it needs); an error is logged
// and the listing goes on.
using ConvertFunc = std::function<core::Error(const VolumePtr&)>;

// A volume named by a store key.
struct SimpleVols {
  std::string Namespace;
  std::string VolumeName;
  friend bool operator==(const SimpleVols&, const SimpleVols&) = default;
};

// Owns the held volumes, the expired ones (removed from memory, their store
// record still to delete), each held volume's save state and the sync loop's
// thread. Called from any thread: request handlers, the message receiver,
// the node restore and its own sync loop.
// Locks, outermost first: sync_mu_ (one sync pass or SyncVolumes at a time),
// mu_ (the manager's lock: the volume maps), a volume's SequenceLock, run_mu_
// (the save states). mu_ is never held while a volume's lock is waited for:
// the passes copy the volume list under mu_ and lock each volume after
// releasing it. So mu_ may be taken briefly while a volume's lock is held
// (a remove forgets its volume before it lets the requests queued behind it
// in), but never sync_mu_: callers must not call SyncVolumes holding a
// volume's lock.
class Manager {
 public:
  // A manager over the store that retries failed saves every sync_interval
  // once started.
  Manager(datastore::DatastorePtr store, Duration sync_interval);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the sync loop's thread (once; later calls do nothing while it runs).
  core::Error Start();
  // Ends the sync loop and waits for its thread.
  void Stop();

  // Holds a new record (NewVolume with the options applied) with nothing to
  // save; "volume already exist" for a held (namespace, name). Neither
  // creates its storage nor saves it.
  core::Result<VolumePtr> CreateVolume(const std::string& ns, const std::string& name,
                                       const std::vector<CreateVolumeOption>& opts = {});
  // CreateVolume with the new record's lock taken before any request can
  // find it: the caller makes the storage, then releases the lock. A remove
  // that finds the name meanwhile waits for it, instead of removing a record
  // whose storage is still to be made.
  core::Result<VolumePtr> CreateLockedVolume(const std::string& ns, const std::string& name,
                                             const std::vector<CreateVolumeOption>& opts = {});
  // Forgets the held volume and marks the record removed; when its last
  // save failed, its store record is deleted by the sync loop. "volume not
  // exist" when this very record is not held. May be called holding the
  // volume's lock.
  core::Error DeleteVolume(const VolumePtr& vol);
  // The held record itself (used under its SequenceLock), or "volume not exist".
  core::Result<VolumePtr> GetVolume(const std::string& ns, const std::string& name);
  // The held record with its lock taken, or "volume not exist", also when
  // the volume was removed while this call waited for its lock (the caller
  // then holds nothing).
  core::Result<VolumePtr> LockVolume(const std::string& ns, const std::string& name);
  // An independent copy (without tag and metadata snapshot), taken under the
  // volume's lock; "volume not exist".
  core::Result<VolumePtr> CloneVolume(const std::string& ns, const std::string& name);
  // The held volumes that every filter accepts; with a converter, the
  // converter visits each of them and the result is empty. Filters and
  // converter run under the manager's read lock (not the volumes' locks) and
  // must not call the manager.
  std::vector<VolumePtr> ListVolume(const ConvertFunc& convert, const std::vector<FilterOption>& filters = {});

  // "add" and "update" write the record (no revision check), "delete"
  // removes every key below its prefix; another type fails with "volume sync
  // type <t> not supported" and changes nothing. The outcome is kept as the
  // held volume's save state. The caller holds the volume's lock.
  core::Error SaveVolumeToDataStore(Volume& vol, const SyncVolumeType& type);
  // Keeps the held volume's save state as after a failed save of type: the
  // sync loop saves it then, without a call to the store now. The caller
  // holds the volume's lock.
  void MarkUnsaved(Volume& vol, const SyncVolumeType& type);

  // An immediate sync of the volume named (or of every pending save and
  // expired volume without a name), then a reconciliation of this node's
  // records with memory. force is not read.
  core::Error SyncVolumes(const std::string& ns, const std::string& name, bool force);
  // Deletes every volume record of the node.
  core::Error DeleteVolumeKeyWithHostname(const std::string& node);

  // Holds this node's stored volume records that memory does not hold yet,
  // each as it was last saved, with nothing to save: what a daemon that
  // starts again knows of its volumes before the node restore brings them
  // in line with LVM and the mount table (and the only trace of a volume
  // that was created but never attached). Gives the number held; a record
  // that cannot be decoded is logged and left out, while a store that fails
  // to answer fails the whole hold (kUnavailable): the records held so far
  // stay held and a second call adds the rest.
  core::Result<int> HoldStoredVolumes();

  // Runs a sync pass every sync interval until stop fires.
  void SyncLoop(const datastore::StopSignal& stop);
  // One pass: saves the pending volumes again with their kind (ending early
  // when the store does not answer in time), deletes the expired records.
  void SyncPass();

  datastore::DatastorePtr GetDataStoreClient() const { return store_; }
  Duration SyncInterval() const { return sync_interval_; }

 private:
  using VolumeKey = std::pair<std::string, std::string>;  // namespace, name

  // The save state of a held volume.
  struct volumeRunInfo {
    bool needSync = false;  // the last save failed
    SyncVolumeType syncOpt = kSyncNone;
    int status = 1;               // not read
    const Volume* vol = nullptr;  // the held record this state belongs to
    // The last save asked for the record's deletion: a reconciliation does
    // not write the record back.
    bool deleted = false;
  };

  static VolumeKey KeyOf(const Volume& vol) { return {vol.Namespace, vol.VolumeName}; }

  // CreateVolume and CreateLockedVolume.
  core::Result<VolumePtr> Create(const std::string& ns, const std::string& name,
                                 const std::vector<CreateVolumeOption>& opts, bool locked);
  // Holds the volume under the key with nothing to save; the caller holds
  // mu_ for writing.
  void HoldLocked(const VolumeKey& key, const VolumePtr& vol);
  // The held volumes, copied under the manager's read lock.
  std::vector<std::pair<VolumeKey, VolumePtr>> HeldVolumes();
  // Keeps the outcome err of a save of type as the held volume's save state.
  void NoteSave(Volume& vol, const SyncVolumeType& type, const core::Error& err);
  // Takes the volume's lock (without the manager's lock) and, when the
  // volume is still held, runs fn with its save state; releases the lock.
  // Gives fn's error, or none when the volume was forgotten meanwhile.
  core::Error WithHeldVolume(const VolumeKey& key, const VolumePtr& vol,
                             const std::function<core::Error(const volumeRunInfo&)>& fn);
  // Saves each expired volume with "delete" and forgets it; stops at the
  // first failure. Holds the manager's lock, so that no volume of the same
  // key is made meanwhile.
  core::Error SyncExpired();
  // Sets needSync when a held volume's save or an expired record is pending.
  void RecomputeNeedSync();
  // Deletes this node's records that memory does not hold and writes every
  // held record again.
  core::Error Reconcile();
  // The keys below "volume/" (relative to it).
  core::Result<std::vector<std::string>> VolumeKeys();

  const datastore::DatastorePtr store_;
  const Duration sync_interval_;

  std::mutex sync_mu_;    // one sync pass or SyncVolumes at a time
  std::shared_mutex mu_;  // the manager's lock: guards volumes_ and volumeExpired_
  std::map<VolumeKey, VolumePtr> volumeExpired_;
  std::map<VolumeKey, VolumePtr> volumes_;
  std::mutex run_mu_;  // runLock: guards volRunInfo_ and needSync_
  std::map<VolumeKey, volumeRunInfo> volRunInfo_;
  bool needSync_ = false;

  std::mutex loop_mu_;  // guards loop_stop_ and loop_thread_
  datastore::StopSignal loop_stop_;
  std::thread loop_thread_;
};

using ManagerPtr = std::shared_ptr<Manager>;

}  // namespace volume
