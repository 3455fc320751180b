// The service's record of one volume: identity, driver instance, kind, size,
// file system, metadata, per-node attachments and mounts, and a status word.
//
// Owned by the volume manager and shared (std::shared_ptr) with the request
// handlers, the sync loop and the node restore. The record has one lock, its
// SequenceLock: every operation below (all but the plain accessors) expects
// the caller to hold it (VolLock before, VolUnLock after). Inside an
// operation the record calls its driver instance's volume operations and the
// host utilities synchronously; it takes no other lock but the driver
// registry's, briefly, to find its instance. In the cluster store the record
// lives at volume/<namespace>/<name>/<node>/value (store_record.cc).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "pkg/datastore/datastore.h"
#include "util/sequence_lock.h"
#include "volume/driver.h"
#include "volume/tag.h"

namespace volume {

// The mounts of a volume on one node.
struct Mount {
  int DockerRef = 0;      // plugin mounts
  int CLIRefCount = 0;    // recorded tool-mount destinations
  std::string MountPath;  // the base mount path on the node
  // The recorded tool-mount destinations, each mapped to itself.
  std::optional<std::map<std::string, std::string>> MountPoint;
  // The container engine's ids of the plugin mounts counted in DockerRef
  // (sorted, each once); a plugin mount that gave no id is counted in
  // DockerRef only. Left out of the record when empty.
  std::vector<std::string> DockerIDs;
  // Of the plugin mounts counted without an id, those that a node restore
  // counted for a mounted base path that a container still held (their
  // mounts' record was lost): the container engine's, which its removal may
  // end. The others (a mount through the service API) only their unmount
  // ends. Left out of the record when 0.
  int DockerRestored = 0;

  QUARN_RECORD(Mount, "volume.Mount", QUARN_FIELD(DockerRef, "DockerRef"), QUARN_FIELD(CLIRefCount, "CLIRefCount"),
               QUARN_FIELD(MountPath, "MountPath"), QUARN_FIELD(MountPoint, "MountPoint"),
               QUARN_FIELD(DockerIDs, "DockerIDs", core::json::kOmitEmpty),
               QUARN_FIELD(DockerRestored, "DockerRestored", core::json::kOmitEmpty));
};

// What a removal's end of the plugin mounts of a node took, to be given
// back when the removal fails: the node's entry, the device path and the
// status word as they were.
struct EndedPluginMounts {
  Mount entry;
  std::string drive_path;
  int status = 0;
};

// The attachment of a volume on one node.
struct Attach {
  std::string RawBlockDevice;  // the device path on the node
  std::string Mapid;           // the mapping id the backend returned
  int RefCount = 0;            // the node's mount count

  QUARN_RECORD(Attach, "volume.Attach", QUARN_FIELD(RawBlockDevice, "RawBlockDevice"), QUARN_FIELD(Mapid, "Mapid"),
               QUARN_FIELD(RefCount, "RefCount"));
};

// The host mounts of a volume on one node.
struct LocalMount {
  std::map<std::string, std::string> MountPoint;

  QUARN_RECORD(LocalMount, "volume.LocalMount", QUARN_FIELD(MountPoint, "MountPoint"));
};

class Volume;
using VolumePtr = std::shared_ptr<Volume>;

// The record's members are public, as drivers and the manager read and write
// them under the record's lock. The entry types are named volume::Mount,
// volume::Attach and volume::LocalMount inside the class, whose operations
// carry the same names.
class Volume : public datastore::KVObject, public datastore::KVConstructor {
 public:
  Volume() = default;
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // ---- the record (JSON form: QUARN_RECORD below) ----
  std::string VolumeName;
  std::string Namespace;
  std::string Drivername;    // the backend name, e.g. "ls_driver"
  std::string Instancename;  // the driver instance in the registry
  std::string UUID;
  std::string Volumeid;  // what the driver's CreateVolume returned
  std::string VolumeMapID;
  std::string VolumeType;  // "filesystem", "blockdevice" or "rawblock"
  bool MultiAttach = false;
  std::string FsType;
  std::string DrivePath;
  int VolumeStatus = 0;  // see state.h
  std::string VolumeSize;
  int RefCount = 0;
  std::string CreatedTime;
  std::string Description;
  std::map<std::string, volume::Mount> VolumeMp;  // by node name
  std::map<std::string, std::string> MetaData;
  std::string MetaDataSnapshot;  // not serialised: the JSON text of MetaData as last set
  std::string VolumeAttr;
  uint64_t DBIndex = 0;
  bool DBExists = false;
  std::map<std::string, volume::Attach> VolumeAttach;         // by node name
  std::map<std::string, volume::LocalMount> LocalMountPoint;  // by node name
  std::string VolumePool;
  std::string MountMode;
  std::string NodeName;

  QUARN_RECORD(Volume, "volume.Volume", QUARN_FIELD(VolumeName, "name", core::json::kOmitEmpty),
               QUARN_FIELD(Namespace, "ns", core::json::kOmitEmpty),
               QUARN_FIELD(Drivername, "drivername", core::json::kOmitEmpty),
               QUARN_FIELD(Instancename, "instname", core::json::kOmitEmpty), QUARN_FIELD(UUID, "uuid"),
               QUARN_FIELD(Volumeid, "id", core::json::kOmitEmpty),
               QUARN_FIELD(VolumeMapID, "mapid", core::json::kOmitEmpty),
               QUARN_FIELD(VolumeType, "volumetype", core::json::kOmitEmpty), QUARN_FIELD(MultiAttach, "multiattach"),
               QUARN_FIELD(FsType, "fstype", core::json::kOmitEmpty),
               QUARN_FIELD(DrivePath, "drivepath", core::json::kOmitEmpty), QUARN_FIELD(VolumeStatus, "status"),
               QUARN_FIELD(VolumeSize, "size"), QUARN_FIELD(RefCount, "refcount"),
               QUARN_FIELD(CreatedTime, "time", core::json::kOmitEmpty),
               QUARN_FIELD(Description, "desc", core::json::kOmitEmpty),
               QUARN_FIELD(VolumeMp, "volumemp", core::json::kOmitEmpty),
               QUARN_FIELD(MetaData, "metadata", core::json::kOmitEmpty),
               QUARN_FIELD(VolumeAttr, "attr", core::json::kOmitEmpty), QUARN_FIELD(DBIndex, "dbindex"),
               QUARN_FIELD(DBExists, "dbexists"), QUARN_FIELD(VolumeAttach, "volumeattach", core::json::kOmitEmpty),
               QUARN_FIELD(LocalMountPoint, "localmountpoint", core::json::kOmitEmpty),
               QUARN_FIELD(VolumePool, "volumepool", core::json::kOmitEmpty),
               QUARN_FIELD(MountMode, "mountmode", core::json::kOmitEmpty),
               QUARN_FIELD(NodeName, "nodename", core::json::kOmitEmpty));

  // ---- accessors: plain reads and writes, no locking ----
  const std::string& Name() const { return VolumeName; }
  const std::string& VolumeID() const { return Volumeid; }
  const std::string& DriverName() const { return Drivername; }
  const std::string& InstanceName() const { return Instancename; }
  const std::string& Type() const { return VolumeType; }
  const std::string& FSType() const { return FsType; }
  const std::string& ResPool() const { return VolumePool; }
  const std::string& GetUUID() const { return UUID; }
  const std::map<std::string, std::string>& Metadata() const { return MetaData; }
  const std::string& MetadataSnapshot() const { return MetaDataSnapshot; }
  const std::string& Desc() const { return Description; }
  const std::string& MapID() const { return VolumeMapID; }
  const std::string& StrSize() const { return VolumeSize; }
  void SetFSType(std::string fs) { FsType = std::move(fs); }
  void SetDrivePath(std::string path) { DrivePath = std::move(path); }
  void SetMapID(std::string id) { VolumeMapID = std::move(id); }

  // The state (bits 0 to 7 of the status word).
  int Status() const;
  // Sets the state to the low 8 bits of state; keeps the formatted flag.
  void SetStatus(int state);
  bool Formated() const;
  void SetFormated();
  void ClearFormated();

  // The volume's tag; generated (GenerateVolumeTag) and kept when empty.
  const std::string& GetTag();
  // The attached device of this node (the configured node name), or "".
  std::string GetDrivePath() const;
  // The whole number of a "<n>GB" size; 1 for an empty size, 0 for another unit.
  int64_t Size() const;
  // The size in MiB.
  int64_t MegaBytesSize() const;
  // The metadata entry "MetaData", or "{}".
  std::string GetMetaData() const;

  // ---- the store record (the caller holds the lock) ----
  uint64_t Index() const override { return DBIndex; }
  // volume, namespace, name, node, value
  std::vector<std::string> Key() const override;
  // volume, namespace, name, node
  std::vector<std::string> KeyPrefix() const override;
  // A key of five "/"-separated parts of the form volume/<ns>/<name>/<node>/value.
  bool MatchKey(const std::string& key) const override;
  void SetIndex(uint64_t index) override;
  // Decodes the JSON form into the record; absent keys leave their fields.
  core::Error SetValue(const std::string& value) override;
  std::string Value() const override;
  std::string TypeName() const override { return "*volume.Volume"; }
  std::string GoString() const override;
  // An empty record from NewVolume.
  datastore::KVObjectPtr New() const override;
  bool Exists() const { return DBExists; }
  // Refuses (kind kInvalid) a record that the cluster store could not take
  // with kRecordGrowth to spare.
  core::Error CheckRecordFits() const;

  void VolLock() { lock_.Lock(); }
  // Takes a new copy of what Shown() gives, then releases the lock.
  void VolUnLock();
  // The holder and the waiters of the lock (for diagnostics and tests).
  std::size_t LockQueueLength() const { return lock_.QueueLength(); }

  // What a listing shows of the volume without waiting for its lock: a copy
  // taken from the record each time the lock is released, so it is the
  // record as the last holder left it (every change of a record is made
  // under its lock). Empty until the lock is first released.
  struct Showing {
    std::string Namespace;
    std::string VolumeName;
    std::string Drivername;
    std::string VolumeSize;
    std::string MetaDataSnapshot;
    // This node's mount directories of the volume's base path: the base
    // mount path and the recorded tool destinations.
    std::vector<std::string> Mounts;
    // This node's recorded host mounts of the volume's device.
    std::vector<std::string> HostMounts;
  };
  Showing Shown() const;
  // Whether the volume manager has forgotten this record (the volume was
  // removed); a request that waited for the lock must not act on it then.
  bool Removed() const { return removed_.load(); }
  // What listings show of the volume (Shown()), or nothing for a volume
  // they leave out: one removed, or one still being made (its lock was
  // never released).
  std::optional<Showing> Listed() const;

  // ---- record operations (the caller holds the lock) ----

  // Fills the record from the options and creates the volume's storage through
  // its instance. The driver may add keys to opts; "size" is normalised.
  core::Error Create(Options& opts);
  // Removes the volume's storage.
  core::Error Remove();
  // Attaches the volume on this node; the device path.
  core::Result<std::string> Attach();
  // Detaches it on this node.
  core::Error Detach();
  // Drops the plugin mount counts of this node, or of every node.
  core::Error Reset(bool all_nodes);
  // Runs a control of the driver; true when the record changed.
  core::Result<bool> VolumeCtrl(const std::string& action_type, Options& opts);
  // Updates the fields "MetaData" and "tag"; "MetaData" first.
  core::Error UpdateVolume(const Options& opts);
  // The instance list of the volume's driver.
  core::Result<std::map<std::string, std::string>> DriverInfo() const;

  // ---- mount state (the caller holds the lock) ----

  // A plugin mount (no "mountpoint"): the base mount path, mounted again
  // when it was lost. mount_id is the container engine's id of the mount: a
  // mount whose id this node counts already is not counted again. A tool
  // mount: the "mountpoint" destination, bind-mounted from the base mount
  // path (mount_id is not read).
  core::Result<std::string> Mount(Options& opts, const std::string& mount_id = std::string());
  // The reverse of Mount. A plugin unmount ends the mount of mount_id; one
  // whose id is not counted (or that gives none) ends a mount counted
  // without an id, if there is one; with no id given and none counted
  // without one, it ends the first counted id. An id not counted, when no
  // mount is counted without one, ends nothing and is no error. A recorded
  // host mount of this node is never taken down by it: only LocalUmount of
  // its directory does that.
  core::Error Umount(const Options& opts, const std::string& mount_id = std::string());
  // Ends the container engine's plugin mounts of this node, for a removal
  // that the engine asks for (it asks only for a volume none of its
  // containers uses): the mounts counted by the engine's ids and those a
  // restore counted for a held base path (DockerRestored). They end only
  // when they are all there is (no tool destination, no host mount, no mount
  // through the service API counted without an id) and no other mount
  // namespace holds the device: then the counts are dropped and the base
  // mount path is unmounted and the device detached as by the last unmount.
  // A tool destination or a host mount keeps everything as it is (the
  // removal then refuses the mounted volume); a mount of the service API or
  // a device held elsewhere refuses it here, "Volume has been mounted,
  // Umount it first", with nothing changed. Gives this node's entry as it was
  // when mounts were ended (for GivePluginMountsBack), else nothing; on an
  // error the record is unchanged.
  core::Result<std::optional<EndedPluginMounts>> EndPluginMounts();
  // Undoes EndPluginMounts after the removal failed: the base mount path is
  // mounted again and the ended counts are back, as the record was.
  void GivePluginMountsBack(const EndedPluginMounts& ended);
  // The base mount path when this node has a plugin mount, else "".
  std::string Path() const;
  // Every recorded destination of every node, keyed "<n>. Entry - Node: <node>".
  std::map<std::string, std::string> AllPath() const;
  // Rebuilds this node's attachment and mount entries from what a node
  // restore found on the node: the device and every path it is mounted at.
  // The entries the record had tell tool destinations, host mounts and the
  // plugin mounts apart; a mount unknown to the record is a tool destination
  // below the data or mount directory and is not recorded elsewhere. Plugin
  // references that no other mount namespace holds are dropped, and a base
  // mount path that nobody uses (no other mount of the device here, none in
  // another namespace) is unmounted and the device detached. Nothing else is
  // unmounted.
  core::Error RestoreMountWithDevice(const std::string& device, const std::vector<std::string>& mount_points,
                                     const std::string& fs_type);
  // Mounts the volume's device directly at a host path, and unmounts it.
  core::Error LocalMount(const std::string& device, const std::string& mount_point, const std::string& fs_type);
  core::Error LocalUmount(const std::string& mount_point);

  // The base mount path: the configured mount base directory joined with the UUID.
  std::string BaseMountPath() const;

 private:
  friend VolumePtr NewVolume(const std::string&, const std::string&, const std::string&, const std::string&);
  friend class Manager;  // marks a record it forgets

  void MarkRemoved() { removed_.store(true); }
  // Whether dir is a recorded host mount of this node.
  bool IsHostMountHere(const std::string& dir) const;

  // The volume operations of the record's instance.
  core::Result<std::shared_ptr<OperationsOfVolume>> VolumeOps() const;
  core::Error UpdateMetaDataField(const std::string& value);
  core::Error UpdateTagField(const std::string& value);
  // Node names: the configured one (Mount, Umount, Path, Attach, Detach,
  // Reset) and the node manager's (device checks, restore).
  static std::string ConfigNodeName();
  // Recomputes the mount counts of a node and of the record from the node's
  // plugin mounts and recorded destinations.
  void RecountNode(const std::string& node);
  // Sets the formatted flag from the file system lsblk found on the device,
  // or when it found none, from blkid's probe of the device itself.
  void RestoreFormatted(const std::string& device, const std::string& fs_type);
  core::Error UmountUnknownToRecord(const std::string& dest, const std::string& base, const std::string& mount_id);
  // Unmounts a base mount path that nobody uses and detaches the device
  // (restore), unless the mount table shows the device at another path by
  // now; false when the base path stays mounted.
  bool TakeDownUnusedBase(const std::string& device, const std::string& base);
  // Mounts path (a node's base mount path) again when it is not mounted;
  // whether it did.
  core::Result<bool> MountBaseIfLost(OperationsOfVolume& ops, const std::string& path, Options& opts);
  // The last user of node is gone: unmounts the base mount path, detaches
  // the device and removes the node's mount entry.
  core::Error TakeDownBase(const std::string& node, const std::string& base);
  // Removes the base mount path unless it is still mounted or the UUID is empty.
  void RemoveBaseMountPath(const std::string& base) const;

  std::string tag_;
  util::SequenceLock lock_;
  mutable std::mutex shown_mu_;  // guards shown_ only; never held while waiting for anything else
  Showing shown_;
  std::atomic<bool> removed_{false};
};

// Room kept in a volume record for what the engine adds to it after its
// create or update: the driver's ids, each node's attachment and mounts.
inline constexpr std::size_t kRecordGrowth = 64u << 10;

// Refuses, before anything is made, the create of a volume whose record the
// cluster store could not take: the record as the create would fill it from
// ns, name and opts (the texts of any size a request brings: the names, the
// metadata, the description, the mount mode, the pool), with kRecordGrowth
// to spare. A value that the create refuses is left out: the create says why.
core::Error CheckCreateFits(const std::string& ns, const std::string& name, const Options& opts);

// A new record in state 0 with its UUID, empty maps, the node manager's node
// name and a free lock.
VolumePtr NewVolume(const std::string& name, const std::string& driver_name, const std::string& instance_name,
                    const std::string& ns);

// The volume UUID: the lower-case hex SHA-1 of "<namespace>/<name>".
std::string VolumeUUID(const std::string& ns, const std::string& name);

// The local creation time: "2006-01-02 15:04:05 -0700 MST".
std::string CreatedTimeNow();

// ---- volume tag conversions ----

// A TagInfo of the volume's fields and the metadata of its snapshot (which
// must be a JSON object of texts).
core::Result<TagInfo> ConvertVolumeToVolumeTag(const Volume& vol);
// The volume's tag for backend "ls_driver"; "" for other backends and when
// none can be made.
std::string GenerateVolumeTag(const Volume& vol);
// Refuses (kInvalid), before anything is made, the create of a volume whose
// name and namespace could not fit its tag within kTagLengthLimit: even the
// shortest tag a create gives it (a one-byte pool, the size "1MB", the mount
// mode "rw", no file system yet and no metadata) would be longer. What the
// options add beyond that is the backend's to refuse.
core::Error CheckTagFits(const std::string& ns, const std::string& name);
// Writes the tag's description into the record: metadata and its snapshot,
// name, namespace, pool, file system, size, UUID, mount mode.
core::Error ConvertToVolume(const TagInfo& tag, Volume& vol);

// For tests: forgets the plugin mounts this process counted (as a restart
// of the daemon does).
void ResetCountedPluginMountsForTest();

}  // namespace volume
