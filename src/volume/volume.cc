/*
 * Implements the basic part of the volume record: making it, reading its status word and sizes,
 * publishing a copy for listings, finding its driver instance and converting it to and from a
 * volume tag. A record starts in NewVolume; its holder works on it between VolLock and VolUnLock,
 * and the unlock refreshes the copy that Shown and Listed read under a mutex of their own.
 * Per-node maps are looked up here by the configured node name.
 */
#include "volume/volume.h"

#include <chrono>

#include "configs/config.h"
#include "core/fmt.h"
#include "core/path.h"
#include "core/time.h"
#include "pkg/clustermanager/nodes/nodes.h"
#include "pkg/monitor/log.h"
#include "util/exec.h"
#include "util/mount.h"
#include "util/sha1.h"
#include "util/size.h"
#include "volume/options.h"
#include "volume/registry.h"
#include "volume/state.h"

namespace volume {

std::string VolumeUUID(const std::string& ns, const std::string& name) { return util::Sha1Hex(ns + "/" + name); }

std::string CreatedTimeNow() { return core::FormatLocalDateTimeZone(std::chrono::system_clock::now()); }

// The UUID depends on namespace and name alone, so the same pair gets the same UUID on every node.
// Status 0 and the empty maps come from the member initialisers.
VolumePtr NewVolume(const std::string& name, const std::string& driver_name, const std::string& instance_name,
                    const std::string& ns) {
  auto vol = std::make_shared<Volume>();
  vol->VolumeName = name;
  vol->Drivername = driver_name;
  vol->Instancename = instance_name;
  vol->Namespace = ns;
  vol->UUID = VolumeUUID(ns, name);
  vol->NodeName = nodes::GetNodeName();
  return vol;
}

int Volume::Status() const { return StateOf(VolumeStatus); }
// Only the low byte changes: the word 0x101 (created, formatted) with state 2 becomes 0x102.
void Volume::SetStatus(int state) { VolumeStatus = WithState(VolumeStatus, state); }
bool Volume::Formated() const { return FormattedOf(VolumeStatus); }
void Volume::SetFormated() { VolumeStatus = WithFormatted(VolumeStatus, true); }
void Volume::ClearFormated() { VolumeStatus = WithFormatted(VolumeStatus, false); }

// An empty result is not remembered as final: the next call generates again. Once tag_ holds text
// it is returned without another look at the fields it was made from.
const std::string& Volume::GetTag() {
  if (tag_.empty()) tag_ = GenerateVolumeTag(*this);
  return tag_;
}

// Uses find, as indexing would add an empty attachment for a node that has none.
std::string Volume::GetDrivePath() const {
  auto it = VolumeAttach.find(ConfigNodeName());
  return it == VolumeAttach.end() ? std::string() : it->second.RawBlockDevice;
}

int64_t Volume::Size() const { return SizeInGB(VolumeSize); }

int64_t Volume::MegaBytesSize() const { return util::GetMegaBytesSizeNum(VolumeSize); }

std::string Volume::GetMetaData() const {
  auto it = MetaData.find(kOptMetaData);
  return it == MetaData.end() ? std::string("{}") : it->second;
}

// Builds the new copy under the record's lock alone and takes shown_mu_ just for the swap, so a
// listing waits for no more than that. The initialiser is positional and must follow the member
// order of Showing.
void Volume::VolUnLock() {
  // Read while the lock is still held, so the copy is never torn.
  Showing fresh{Namespace, VolumeName, Drivername, VolumeSize, MetaDataSnapshot, {}, {}};
  const std::string node = ConfigNodeName();
  if (auto it = VolumeMp.find(node); it != VolumeMp.end()) {
    if (!it->second.MountPath.empty()) fresh.Mounts.push_back(it->second.MountPath);
    if (it->second.MountPoint) {
      for (const auto& [dest, unused] : *it->second.MountPoint) fresh.Mounts.push_back(dest);
    }
  }
  if (auto it = LocalMountPoint.find(node); it != LocalMountPoint.end()) {
    for (const auto& [dir, unused] : it->second.MountPoint) fresh.HostMounts.push_back(dir);
  }
  {
    std::lock_guard<std::mutex> g(shown_mu_);
    // The previous copy moves into fresh and is freed when the function returns, outside
    // shown_mu_.
    std::swap(shown_, fresh);
  }
  // Must come after the swap: otherwise the next holder could publish a newer copy first and this
  // older one would overwrite it.
  lock_.Unlock();
}

Volume::Showing Volume::Shown() const {
  std::lock_guard<std::mutex> g(shown_mu_);
  return shown_;
}

// Reads the removed flag and the copy without the record's lock. An empty name in the copy is
// taken as the sign that no unlock has published one yet.
std::optional<Volume::Showing> Volume::Listed() const {
  if (Removed()) return std::nullopt;
  Showing shown = Shown();
  if (shown.VolumeName.empty()) return std::nullopt;
  return shown;
}

std::string Volume::ConfigNodeName() {
  auto config = configs::GConfig();
  return config ? config->NodeName() : std::string();
}

std::string Volume::BaseMountPath() const {
  auto config = configs::GConfig();
  return core::path::Join(config ? config->MountPoint() : std::string(), UUID);
}

void Volume::RemoveBaseMountPath(const std::string& base) const {
  // Without a UUID the base path would be the mount base directory itself,
  // which holds the other volumes' directories.
  if (UUID.empty()) {
    monitor::Warnf("volume %s:%s has no uuid, base mount path %s is kept", Namespace, VolumeName, base);
    return;
  }
  util::RmDir(base);
}

// The registry's mutex is held only inside GetInstance; the instance is asked after that call has
// returned.
core::Result<std::shared_ptr<OperationsOfVolume>> Volume::VolumeOps() const {
  if (Instancename.empty()) {
    return core::Error::New(core::Sprintf("Volume driver %s is empty", Instancename), core::ErrorKind::kInvalid);
  }
  core::Result<DriverInstancePtr> inst = GetInstance(Instancename);
  if (!inst.ok()) return inst.err();
  return (*inst)->VolumeOps();
}

// Two fields change name on the way: the pool becomes VolumeType and the UUID becomes LvName;
// ConvertToVolume maps them back. Metadata is parsed from the snapshot text, not taken from the
// MetaData map, so a snapshot that does not parse fails the conversion.
core::Result<TagInfo> ConvertVolumeToVolumeTag(const Volume& vol) {
  TagInfo info;
  info.Name = vol.VolumeName;
  info.Namespace = vol.Namespace;
  info.VolumeType = vol.VolumePool;
  info.FsType = vol.FsType;
  info.Size = vol.VolumeSize;
  info.LvName = vol.UUID;
  info.MountMode = vol.MountMode;
  // A volume made without metadata (a plugin or API create) has none to
  // carry: its tag holds the empty object, so that its LV is still found.
  if (vol.MetaDataSnapshot.empty()) {
    info.MetaData.emplace();
    return info;
  }
  core::Result<std::map<std::string, std::string>> metadata = ParseMetaData(vol.MetaDataSnapshot);
  if (!metadata.ok()) return metadata.err();
  info.MetaData = std::move(*metadata);
  return info;
}

// Conversion errors end as an empty string here, so a caller cannot tell them from a backend that
// has no tag.
std::string GenerateVolumeTag(const Volume& vol) {
  if (vol.Drivername != kBackendLocalStorage) return std::string();
  core::Result<TagInfo> info = ConvertVolumeToVolumeTag(vol);
  if (!info.ok()) return std::string();
  core::Result<std::string> tag = info->genVolumeTag();
  return tag.ok() ? *tag : std::string();
}

core::Error CheckTagFits(const std::string& ns, const std::string& name) {
  // Builds a real tag instead of estimating its length, so characters that JSON escapes count at
  // their stored size. The values follow the member order of TagInfo.
  TagInfo shortest{name, ns, "p", "", "1MB", VolumeUUID(ns, name), "rw", std::map<std::string, std::string>()};
  core::Result<std::string> tag = shortest.genVolumeTag();
  if (!tag.ok()) return tag.err();
  // The prefix and dot take 6 bytes and Base64 grows in steps of 4: 2994 bytes of JSON make 3992 +
  // 6 = 3998 and pass, 2995 make 4002 and are refused.
  if (tag->size() <= kTagLengthLimit) return core::Error();
  return core::Error::New(core::Sprintf("the name and namespace of %d bytes do not fit in the volume's LV tag: its tag "
                                        "would have at least %d bytes, at most %d are allowed",
                                        static_cast<uint64_t>(ns.size() + name.size()),
                                        static_cast<uint64_t>(tag->size()), static_cast<uint64_t>(kTagLengthLimit)),
                          core::ErrorKind::kInvalid);
}

// Overwrites just the fields a tag carries; driver, instance, status, attachments and mounts stay
// as they were.
core::Error ConvertToVolume(const TagInfo& tag, Volume& vol) {
  // Absent metadata becomes an empty map, so the record no longer tells null from {}. The map is
  // set first because the snapshot on the next line is made from it.
  vol.MetaData = tag.MetaData.value_or(std::map<std::string, std::string>());
  vol.MetaDataSnapshot = MetaDataText(vol.MetaData);
  vol.VolumeName = tag.Name;
  vol.Namespace = tag.Namespace;
  vol.VolumePool = tag.VolumeType;
  vol.FsType = tag.FsType;
  vol.VolumeSize = tag.Size;
  vol.UUID = tag.LvName;
  vol.MountMode = tag.MountMode;
  return core::Error();
}

}  // namespace volume
