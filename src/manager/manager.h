// The management operations: one record over the scheduler, the volume
// manager, the pool manager and the cluster store, serving the service API's
// volume and pool requests, the volume-plugin requests, the cluster messages
// and the node restore.
//
// Manager owns nothing: the host builds it once with the process-wide
// instances and it never changes them. It has no lock of its own; any number
// of request threads call it at once. Each operation that changes a volume or
// a pool holds that record's SequenceLock from after the lookup until its save
// is done; the managers' own locks are taken only inside their calls.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/types/types.h"
#include "auth/tenant.h"
#include "core/error.h"
#include "pkg/clustermanager/message/sender.h"
#include "pkg/clustermanager/pool_manager.h"
#include "pkg/datastore/datastore.h"
#include "pkg/datastore/lock.h"
#include "scheduler/scheduler.h"
#include "volume/manager.h"
#include "volume/volume.h"

namespace manager {

// What the host tells the management operations besides their managers.
struct ManagerOptions {
  // The waits of a pool reduce forwarded to another node.
  message::SendOptions forward;
  // The daemon's own directories (its data and log directories): no mount
  // made for a caller (a host mount, a tool mount through the service API,
  // a plugin mount at a directory) goes at, into or above one of them, nor
  // of the mount base directory. Empty entries are ignored.
  std::vector<std::string> daemon_dirs;
  // The tool's mount directory ("<datadir>/mirot"): its direct children are
  // the tool's per-volume directories, where the tool's mounts go although
  // they lie inside the data directory. Empty: there is none.
  std::string tool_mount_dir;
};

class Manager {
 public:
  Manager(std::shared_ptr<scheduler::Scheduler> schd, volume::ManagerPtr vol_mgr,
          clustermanager::PoolManagerPtr pool_mgr, datastore::DatastorePtr store, message::SendOptions forward = {});
  Manager(std::shared_ptr<scheduler::Scheduler> schd, volume::ManagerPtr vol_mgr,
          clustermanager::PoolManagerPtr pool_mgr, datastore::DatastorePtr store, ManagerOptions options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- accessors ----
  const std::shared_ptr<scheduler::Scheduler>& GetScheduler() const { return schd_; }
  const volume::ManagerPtr& GetVolumeManager() const { return volMgr_; }
  const clustermanager::PoolManagerPtr& GetPoolManager() const { return poolMgr_; }

  // ---- store access (store_access.cc) ----

  // Cluster locks on volume names (key path "volume/" + name). The lock
  // record comes back also on failure.
  core::Result<datastore::DataLock> KVLockNew(const std::string& volume_name);
  core::Result<datastore::DataLock> KVLock(const std::string& volume_name);
  core::Error KVUnlock(datastore::DataLock& lock);
  core::Error KVRemoveLock(datastore::DataLock& lock);
  // Reads the record at "volume/" + key + "/value" (key: namespace/name/node).
  core::Error LoadVolume(const std::string& key, volume::Volume& vol);
  // Deletes every key of the volume's record tree.
  core::Error DeleteVolume(const volume::Volume& vol);
  // The stored volume records below volume/<namespace> (every namespace for
  // an empty one; namespace/name gives one record per node).
  core::Result<std::vector<volume::VolumePtr>> ListVolume(const std::string& ns);
  // The keys below prefix, relative to it.
  core::Result<std::vector<std::string>> ListkeyOnly(const std::string& prefix);
  // Deletes every key that begins with key.
  core::Error DelKeyOnly(const std::string& key);
  // The namespaces of the stored volume records.
  core::Result<std::vector<std::string>> ListNamespace();
  // Pool records at cluster/<node>/<pool>/value; the caller fills the names.
  core::Error LoadResourcePool(clustermanager::ResourcePool& pool);
  core::Error SaveResourcePool(clustermanager::ResourcePool& pool);
  core::Error DeleteResourcePool(const clustermanager::ResourcePool& pool);
  core::Result<bool> ResourcePoolExist(const clustermanager::ResourcePool& pool);
  // The pool records of one node; an empty node name is refused.
  core::Result<std::vector<clustermanager::ResourcePoolPtr>> ListLocalResourcePool(const std::string& node_name);
  // Deletes this node's expired pool lock keys (each exactly); refused when
  // the node has no name.
  core::Error DelExpiredPoolKeys();

  // ---- volume requests of the service API (volume_requests.cc) ----
  // Every handler on one volume refuses (invalid) a namespace or a volume
  // name that CheckVolumeRef refuses, but for a volume this node holds, the
  // handlers that read, unmount, detach, reset or remove it (here and among
  // the plugin requests): they go by its record, whatever its name, so that
  // a record made before names were checked can still be taken down.
  // RemoveVolumeInner, which also serves stored records, checks the name
  // only.

  core::Error CLICreateVolume(const auth::Tenant& who, const types::VolumeCreateRequest& req);
  core::Result<volume::VolumePtr> CreateVolumeInner(const std::string& ns, const std::string& name,
                                                    volume::Options opts);
  core::Error CLIRemoveVolume(const auth::Tenant& who, const types::VolumeDeleteRequest& req);
  // A forced remove goes on when the volume's storage cannot be removed, and
  // logs that failure as a warning.
  core::Error RemoveVolumeInner(const std::string& ns, const std::string& name, bool force, bool recursive,
                                const volume::Options& opts);
  // This node's volumes of every namespace (none unless LocalNode is set),
  // as each was when its lock was last released: never waits for a volume.
  // A volume without metadata is listed with the empty object.
  types::ListVolumeResponse CLIListVolume(const auth::Tenant& who, const types::VolumeListRequest& req);
  // The stored volumes of the caller's namespace on every node (of every
  // namespace for an empty one), as the tool's delete, list and inspect
  // commands ask for them; a volume without metadata with the empty object.
  core::Result<types::ListVolumeResponse> ListStoredVolumes(const auth::Tenant& who);
  core::Result<types::VolumeResponse> CLIInspectVolume(const auth::Tenant& who, const std::string& name, bool local);
  core::Error VolumeAction(const auth::Tenant& who, const types::VolumeActionRequest& req);
  // Refuses (invalid) a mount directory at, inside or above the daemon's
  // own directories, at, inside or above a tool or plugin mount of a volume
  // on this node, or at or above a host mount of one (a host mount inside
  // another goes).
  core::Error LocalMountVolume(const auth::Tenant& who, const types::VolumeMountRequest& req);
  // Unmounts only a directory recorded as this node's host mount.
  core::Error LocalUmountVolume(const auth::Tenant& who, const types::VolumeUmountRequest& req);
  core::Result<std::string> CLIAttachVolume(const auth::Tenant& who, const types::VolumeAttachRequest& req);
  core::Error CLIDetachVolume(const auth::Tenant& who, const types::VolumeDetachRequest& req);
  core::Error CLIUpdateVolume(const auth::Tenant& who, const types::VolumeUpdateRequest& req);

  // ---- volume-plugin requests (plugin_requests.cc) ----

  core::Result<volume::VolumePtr> CreateVolume(const auth::Tenant& who, const types::PluginRequest& req);
  core::Error RemoveVolume(const auth::Tenant& who, const types::PluginRequest& req);
  // The mount path: the base mount path, or the "mountpoint" directory,
  // which is refused (invalid) at, inside or above the daemon's own
  // directories, but for the tool's per-volume directories.
  core::Result<std::string> MountVolume(const auth::Tenant& who, types::PluginRequest req);
  core::Error UnmountVolume(const auth::Tenant& who, types::PluginRequest req);
  core::Result<std::string> VolumePath(const auth::Tenant& who, const types::PluginRequest& req);
  types::PluginGetVolumeResponse GetVolume(const auth::Tenant& who, const types::PluginGetVolume& req);
  types::PluginListVolumeResponse DockerListVolume(const auth::Tenant& who);
  core::Error ResetVolume(const auth::Tenant& who, const types::VolumeResetRequest& req);

  // ---- resource-pool requests (pool_requests.cc) ----

  // Create, extend, reduce and delete refuse (kInvalid) an option "vgname"
  // other than the pool's name: a pool works only on its own volume group.
  core::Error ResourcePoolCreate(const std::string& pool_name, std::map<std::string, std::string> opts);
  core::Error ResourcePoolExtend(types::ResourcePoolRequest req);
  // A reduce for another node is forwarded to it as a "POOL_REDUCE" message
  // and answers with that node's outcome ("pool not exist" as kNotFound). A
  // node that is not registered (kNotFound) or offline (kUnavailable) is
  // refused before anything is sent.
  core::Error ResourcePoolReduce(types::ResourcePoolRequest req);
  core::Error ResourcePoolDelete(const types::ResourcePoolRequest& req);
  types::ResourcePoolListResponse ResourcePoolList(const std::vector<std::string>& node_names, bool local);
  // Refuses (kInvalid) a pool name, and for a record read from the store a
  // node name, that is not one plain key element.
  core::Result<types::ResourcePoolInspectResponse> ResourcePoolInspect(const types::ResourcePoolInspectRequest& req,
                                                                       bool local);
  // A placeholder: always succeeds.
  core::Error GlobalInfo(const std::string& text);

 private:
  // The held volume, or "failed to get volume(<ns>/<name>), err:<cause>".
  core::Result<volume::VolumePtr> FindVolume(const std::string& ns, const std::string& name);
  // The held volume with its lock taken, or "failed to get
  // volume(<ns>/<name>), err:<cause>"; the cause is "volume not exist" also
  // when the volume was removed while the request waited for its lock.
  core::Result<volume::VolumePtr> LockVolume(const std::string& ns, const std::string& name);
  // refusal, the outcome of a name check, unless this node holds the volume
  // ns/name (an exact lookup in the volume manager: a name that no held
  // record has is never found through another's key or path).
  core::Error RefusedUnlessHeld(const std::string& ns, const std::string& name, core::Error refusal);
  // RemoveVolumeInner, with first run on the volume under its lock before
  // the removal; an error of first ends the request with that error. When
  // the removal fails after first succeeded, undo runs (under the lock)
  // before the record is given back to the store.
  core::Error RemoveVolumeAfter(const std::string& ns, const std::string& name, bool force,
                                const std::function<core::Error(volume::Volume&)>& first,
                                const std::function<void(volume::Volume&)>& undo = nullptr);
  // The store's error (kUnavailable) while its health check finds it down,
  // else nothing. A volume is made or removed only once the store can hear
  // of it: an answer must not promise what a restart would undo.
  core::Error StoreDown() const;
  // One change of a held volume: the lookup and its lock (LockVolume), then
  // change and, when it succeeded, the save with "update"; a failed save
  // goes to save_failed (which logs it) and fails nothing.
  core::Error ChangeVolume(const std::string& ns, const std::string& name,
                           const std::function<core::Error(volume::Volume&)>& change,
                           const std::function<void(const core::Error&)>& save_failed);

  // A host mount directory that another host mount of this node is being
  // made at, kept from the check until the mount is recorded (or failed), so
  // that two host mounts made at once do not go into each other.
  class HostMountClaim {
   public:
    HostMountClaim(Manager& owner, std::string dir);
    ~HostMountClaim();
    HostMountClaim(const HostMountClaim&) = delete;
    HostMountClaim& operator=(const HostMountClaim&) = delete;

   private:
    Manager& owner_;
    std::string dir_;
  };
  // Refuses (invalid) dir as the target of a mount of the volume named name
  // made for a caller when it is at, inside or above one of the daemon's
  // own directories, other than a direct child of the tool's mount
  // directory. A relative dir passes: the mount refuses it.
  core::Error CheckMountTarget(const std::string& name, const std::string& dir) const;
  // Refuses dir for a host mount of vol (whose lock the caller holds) when
  // CheckMountTarget refuses it, or when it is at, inside or above a base
  // path or tool destination of a volume on this node or a host mount being
  // made, or at or above a host mount of one; otherwise claims it.
  core::Result<std::unique_ptr<HostMountClaim>> ClaimHostMountDir(const volume::Volume& vol, const std::string& dir);

  enum class PoolResize { kExtend, kReduce };
  core::Error ResizePool(PoolResize how, types::ResourcePoolRequest& req);

  std::shared_ptr<scheduler::Scheduler> schd_;
  volume::ManagerPtr volMgr_;
  clustermanager::PoolManagerPtr poolMgr_;
  datastore::DatastorePtr datastore_;
  message::SendOptions forward_;
  std::vector<std::string> daemon_dirs_;
  std::string tool_mount_dir_;
  std::mutex host_claims_mu_;             // guards host_claims_
  std::vector<std::string> host_claims_;  // resolved directories
};

using ManagerPtr = std::shared_ptr<Manager>;

}  // namespace manager
