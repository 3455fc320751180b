// The volume commands of quarnctl: setup, remove, delete, list and inspect,
// and the steps they are made of.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/types/types.h"
#include "cmd/quarnctl/utils/volume.h"
#include "cmd/quarnctl/utils/volume_config.h"
#include "core/error.h"
#include "core/json.h"
#include "pkg/client/client.h"
#include "volume/tag.h"

namespace cli {

// ---- volume setup -------------------------------------------------------------

struct SetupResponse {
  std::string Status;
  std::vector<std::string> MountDir;
  std::vector<std::string> Volumes;
  std::string ErrorMsg;
  QUARN_RECORD(SetupResponse, "cli.SetupResponse", QUARN_FIELD(Status, "status"), QUARN_FIELD(MountDir, "mountdir"),
               QUARN_FIELD(Volumes, "volumes"), QUARN_FIELD(ErrorMsg, "errorMsg"));
};

// Most volumes one setup may ask for.
inline constexpr int kMaxVolumeNum = 15;

// Tries of one volume's setup, and the pause after each failed try.
inline constexpr int kSetupVolumeTries = 3;
// The pause in milliseconds (3 seconds); defined in its own file so that a
// test build of the tool can link a shorter one.
extern const int kSetupRetryPauseMs;

// The plan of a setup: requested volumes against the instance's existing ones.
struct SetupPlan {
  std::vector<utils::UserConfig> reduced;
  std::vector<utils::UserConfig> dropped;
  std::vector<utils::UserConfig> extended;
  std::vector<utils::UserConfig> unchanged;
};

// The errors of one phase, in order of arrival.
class ErrorQueue {
 public:
  void Send(core::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    errs_.push_back(std::move(err));
  }
  std::vector<core::Error> Drain() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(errs_);
  }

 private:
  std::mutex mu_;
  std::vector<core::Error> errs_;
};

// The action of "volume setup" on its three flags. Prints the result and
// returns an exit-coder error with status 1 on failure.
core::Error runVolumeSetup(const std::string& env, const std::string& instance_id, const std::string& mode);

core::Result<std::vector<utils::UserConfig>> parseEnv(const std::string& env);
core::Error checkUserConfig(const std::vector<utils::UserConfig>& cfgs);
core::Result<bool> checkVolumeMountOptions(const std::vector<utils::UserConfig>& cfgs, const std::string& instance_id);
// Whether a listed volume's metadata names the instance; a list of
// instances that does not decode is an error (and logged).
core::Result<bool> instanceMatch(const utils::Metadata& meta, const std::string& instance_id);
core::Result<std::vector<types::VolumeInfo>> listVolumesByInstance(const std::string& instance_id);
core::Result<SetupPlan> spiltVolumesByType(const std::vector<utils::UserConfig>& cfgs, const std::string& instance_id);
// The comparison of spiltVolumesByType over the instance's volumes on the node.
core::Result<SetupPlan> splitPlan(const std::vector<utils::UserConfig>& cfgs, const std::string& instance_id,
                                  const std::vector<types::VolumeInfo>& existing, const std::string& node_name);
int64_t getIntSizeMega(const std::string& size);

// ---- per-volume setup ------------------------------------------------------------

// Sets up one volume with up to three tries; reports a failure only through
// the queue; never throws.
void setupVolumeTask(utils::UserConfig cfg, const std::string& model, std::mutex& results_mu,
                     std::vector<std::string>& mount_dirs, std::vector<std::string>& volumes, ErrorQueue& errs,
                     const std::string& instance_id);
// The same with the setup of one try given.
using SetupFn = std::function<core::Result<std::string>(utils::UserConfig&, const std::string&)>;
void setupVolumeTaskWith(const SetupFn& setup, utils::UserConfig cfg, const std::string& model, std::mutex& results_mu,
                         std::vector<std::string>& mount_dirs, std::vector<std::string>& volumes, ErrorQueue& errs,
                         const std::string& instance_id);
// The removal phase: one task per configuration (its delete policy forced to
// "delete"), all at once; the first error that a task reports, followed by
// ";". Tasks never throw.
using RemoveFn = std::function<core::Error(client::QuarnClient&, utils::UserConfig, const std::string&)>;
core::Error removalPhase(const RemoveFn& remove, client::QuarnClient& c,
                         const std::vector<utils::UserConfig>& to_remove, const std::string& instance_id);
core::Result<std::string> setupVolume(utils::UserConfig& cfg, const std::string& instance_id);
// The volume tag of the node's logical volumes that names this volume, or
// none; tags that are no volume tag or do not parse are passed over.
std::optional<volume::TagInfo> getLvWithVolume(const std::string& volume_name);
// The metadata of that tag (empty when the tag has none).
std::optional<utils::Metadata> lvTagMetadata(const std::string& volume_name);
core::Result<int> checkStatus(client::QuarnClient& c, const types::VolumeResponse& answer, utils::Volume& v,
                              const std::string& instance_id);
core::Error setupVolumeByStatus(client::QuarnClient& c, utils::Volume& v, int status, const utils::Metadata* meta);

// ---- volume remove and delete ------------------------------------------------------

struct RemoveResponse {
  std::string Status;
  std::string ErrorMsg;
  QUARN_RECORD(RemoveResponse, "cli.RemoveResponse", QUARN_FIELD(Status, "status"), QUARN_FIELD(ErrorMsg, "errorMsg"));
};

struct VolumeDeleteResponse {
  std::string Status;
  std::string ErrorMsg;
  QUARN_RECORD(VolumeDeleteResponse, "cli.VolumeDeleteResponse", QUARN_FIELD(Status, "status"),
               QUARN_FIELD(ErrorMsg, "errorMsg"));
};

core::Error runVolumeRemove(const std::string& instance_id);
core::Error runVolumeDelete(const std::string& instance_id, const std::string& volume_name);
core::Result<std::vector<types::VolumeInfo>> listVolumeByInstance(client::QuarnClient& c,
                                                                  const std::string& instance_id);
core::Error removeVolume(client::QuarnClient& c, utils::UserConfig cfg, const std::string& instance_id);
core::Result<utils::UserConfig> getUserCfg(const types::VolumeInfo& vol);
core::Result<std::vector<std::string>> getIdsFromMeta(const utils::Metadata& meta);
core::Error doVolumeDel(const std::string& instance_id, const std::string& volume_name);

// ---- volume list and inspect -------------------------------------------------------

struct VolumeCtlListInfo {
  std::string Name;
  std::string Size;
  types::TextMap Metadata;
  QUARN_RECORD(VolumeCtlListInfo, "cli.VolumeCtlListInfo", QUARN_FIELD(Name, "name"), QUARN_FIELD(Size, "size"),
               QUARN_FIELD(Metadata, "metadata"));
};

struct VolumeCtlListResponse {
  std::vector<VolumeCtlListInfo> Volumes;
  QUARN_RECORD(VolumeCtlListResponse, "cli.VolumeCtlListResponse", QUARN_FIELD(Volumes, "volumes"));
};

struct VolumeCtlInspectInfo {
  std::string VolumeName;
  std::string Size;
  std::string FSType;
  std::string DrivePath;
  types::TextMap MountPoint;
  std::string CreatedTime;
  types::TextMap Metadata;
  QUARN_RECORD(VolumeCtlInspectInfo, "cli.VolumeCtlInspectInfo", QUARN_FIELD(VolumeName, "volumeName"),
               QUARN_FIELD(Size, "size"), QUARN_FIELD(FSType, "fsType"), QUARN_FIELD(DrivePath, "device"),
               QUARN_FIELD(MountPoint, "mountpoint"), QUARN_FIELD(CreatedTime, "createdTime"),
               QUARN_FIELD(Metadata, "metadata"));
};

struct VolumeCtlInspectResponse {
  std::vector<VolumeCtlInspectInfo> Volumes;
  QUARN_RECORD(VolumeCtlInspectResponse, "cli.VolumeCtlInspectResponse", QUARN_FIELD(Volumes, "volumes"));
};

struct CtlListResponse {
  std::string Status;
  std::string ErrorMsg;
  QUARN_RECORD(CtlListResponse, "cli.CtlListResponse", QUARN_FIELD(Status, "status"),
               QUARN_FIELD(ErrorMsg, "errorMsg"));
};

struct CtlInspectResponse {
  std::string Status;
  std::string ErrorMsg;
  QUARN_RECORD(CtlInspectResponse, "cli.CtlInspectResponse", QUARN_FIELD(Status, "status"),
               QUARN_FIELD(ErrorMsg, "errorMsg"));
};

core::Error runVolumeList(const std::string& instance_id, const std::string& volume_name, const std::string& host_name);
core::Error runVolumeInspect(const std::string& instance_id, const std::string& volume_name);
core::Result<VolumeCtlListResponse> listAllVolumesByHostname(client::QuarnClient& c, const std::string& host_name);
core::Result<VolumeCtlListResponse> listAllVolumesByInstance(client::QuarnClient& c, const std::string& instance_id);
core::Result<VolumeCtlListResponse> listSpecialVolumeByInstance(client::QuarnClient& c, const std::string& instance_id,
                                                                const std::string& volume_name);
core::Result<VolumeCtlInspectResponse> inspectSpecialVolumeByInstance(client::QuarnClient& c,
                                                                      const std::string& instance_id,
                                                                      const std::string& volume_name);
VolumeCtlListResponse convertToCtlInfo(const std::vector<types::VolumeInfo>& vols);

}  // namespace cli
