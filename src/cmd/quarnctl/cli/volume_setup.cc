// "volume setup": request checks, the plan against the instance's volumes,
// the removal phase and the setup phase.
#include <unistd.h>

#include <exception>

#include "cmd/quarnctl/cli/commands.h"
#include "cmd/quarnctl/cli/volume_check.h"
#include "cmd/quarnctl/cli/volume_commands.h"
#include "cmd/quarnctl/utils/args.h"
#include "cmd/quarnctl/utils/node.h"
#include "cmd/quarnctl/utils/output.h"
#include "core/fmt.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "pkg/monitor/log.h"
#include "util/mount.h"
#include "util/size.h"
#include "util/waves.h"

namespace cli {

// Turns the JSON array in env into configs. An empty env is refused before decoding, and a decoded
// list is handed back only after checkUserConfig accepts it, so the later steps can count on 1 to
// kMaxVolumeNum entries whose fields match their patterns.
core::Result<std::vector<utils::UserConfig>> parseEnv(const std::string& env) {
  if (env.empty()) return core::Error::New("get env form paramete failed");
  std::vector<utils::UserConfig> cfgs;
  if (core::Error err = core::json::Unmarshal(env, cfgs)) {
    monitor::Errorf("json.Unmarshal Error.env:%#v, %#v", core::Clip(env), err);
    return err;
  }
  if (core::Error err = checkUserConfig(cfgs)) return err;
  return cfgs;
}

// Tests the count first and then the entries in request order, ending at the first failure. Within
// one entry the else-if chain reports only the first bad field, in the order it is written.
core::Error checkUserConfig(const std::vector<utils::UserConfig>& cfgs) {
  int n = static_cast<int>(cfgs.size());
  if (n < 1) {
    core::Error err = core::Errorf("real volume num (%d) can not less-than-or-equal-to 0", n);
    monitor::Errorf("%+v", err);
    return err;
  }
  if (n > kMaxVolumeNum) {
    core::Error err = core::Errorf("real volume num (%d) can not larger than MAX_VOLUME_NUM (%d)", n, kMaxVolumeNum);
    monitor::Errorf("%+v", err);
    return err;
  }
  // Mode and MountMode are optional, so their patterns are tried only on non-empty text; RegCheck
  // would refuse an empty one. An empty DeletePolicy or ContainerPath gets a message of its own,
  // while an empty Name or FsType is simply reported as invalid.
  for (const auto& c : cfgs) {
    core::Error err;
    if (!utils::RegCheck(utils::VolumeNameRegexp(), c.Name)) {
      err = core::Errorf("name \"%s\" is invalid", c.Name);
    } else if (!utils::RegCheck(utils::FsTypeRegexp(), c.FsType)) {
      err = core::Errorf("fstype \"%s\" is invalid", c.FsType);
    } else if (!util::CheckSizeString(c.Size)) {
      err = core::Errorf("size \"%s\" is invalid", c.Size);
    } else if (!utils::RegCheck(utils::VolumeTypeRegexp(), c.VolumeType)) {
      err = core::Errorf("volumeType \"%s\" is invalid", c.VolumeType);
    } else if (!c.Mode.empty() && !utils::RegCheck(utils::ModeRegexp(), c.Mode)) {
      err = core::Errorf("mode \"%s\" is invalid", c.Mode);
    } else if (!c.MountMode.empty() && !utils::RegCheck(utils::MountModeRegexp(), c.MountMode)) {
      err = core::Errorf("mountMode \"%s\" is invalid", c.MountMode);
    } else if (c.DeletePolicy.empty()) {
      err = core::Error::New("deletePolicy must be specified");
    } else if (!utils::RegCheck(utils::DeletePolicyRegexp(), c.DeletePolicy)) {
      err = core::Errorf("deletPolicy \"%s\" is invalid", c.DeletePolicy);
    } else if (c.ContainerPath.empty()) {
      err = core::Error::New("containerPath must be specified");
    }
    if (err) {
      monitor::Errorf("check user config failed, config: %+v, err: %+v", core::Clip(c), err);
      return err;
    }
  }
  return core::Error();
}

// Compares the mount path of each requested volume with the process's mount table. One matching
// mount with the option "ro" settles the answer as true for the whole request; a volume that is
// not mounted has no entry and adds nothing.
core::Result<bool> checkVolumeMountOptions(const std::vector<utils::UserConfig>& cfgs, const std::string& instance_id) {
  auto mounts = util::GetProcMounts();
  if (!mounts.ok()) return mounts.err();
  auto node = utils::GetHostname();
  if (!node.ok()) return node.err();
  for (const auto& c : cfgs) {
    // The path has to be built from the same parts as at mount time (name, instance, mode and host
    // name), because the mount table is searched by exact path.
    std::string path = utils::GenerateMountPath(utils::GenerateVolumeName(c.Name, instance_id, c.Mode, *node));
    for (const auto& m : *mounts) {
      if (m.Path != path) continue;
      for (const auto& o : m.Opts) {
        if (o == "ro") {
          monitor::Warningf("mount property of volume (%s:%s) has been changed to Read-only mode", c.Name, path);
          return true;
        }
      }
    }
  }
  return false;
}

// Asks for the volumes of the local node only and keeps those whose metadata matches the instance.
core::Result<std::vector<types::VolumeInfo>> listVolumesByInstance(const std::string& instance_id) {
  auto c = utils::NewQuarnClient("mirot", 180);
  types::VolumeListRequest req;
  req.LocalNode = true;
  auto listed = c->ListVolume(req);
  if (!listed.ok()) return listed.err();
  std::vector<types::VolumeInfo> out;
  for (const auto& v : listed->Volumes) {
    auto match = instanceMatch(v.Metadate.Items(), instance_id);
    // A failed match ends the listing instead of skipping the volume. A volume left out here would
    // look new to splitPlan if requested, and would escape the dropped list if not.
    if (!match.ok()) return match.err();
    if (*match) out.push_back(v);
  }
  return out;
}

// Brings sizes to megabytes so that splitPlan can compare them as numbers. With the 0 for
// unreadable text, a stored size that cannot be read makes a request of at least one megabyte look
// like an extension, which runVolumeSetup refuses.
int64_t getIntSizeMega(const std::string& size) {
  auto normalised = util::FormatSizeString(size);
  // A stored size that is no size text counts as nothing.
  if (!normalised.ok()) return 0;
  return util::GetMegaBytesSizeNum(*normalised);
}

// Sorts the request against the existing volumes by generated name. With a at 10 MB and b at 20 MB
// existing, a request for a at 5 MB and c at 10 MB puts a in reduced, c in unchanged and b in
// dropped. An error on one volume discards the whole plan.
core::Result<SetupPlan> splitPlan(const std::vector<utils::UserConfig>& cfgs, const std::string& instance_id,
                                  const std::vector<types::VolumeInfo>& existing, const std::string& node_name) {
  SetupPlan plan;
  // Holds pointers into existing, which must outlive this call; the plan itself receives copies of
  // the configs.
  std::vector<const types::VolumeInfo*> remaining;
  for (const auto& v : existing) remaining.push_back(&v);

  // Reads the config saved in a volume's metadata. A volume without one is an error, since neither
  // its old size nor its mode could be known.
  auto stored_config = [&](const types::VolumeInfo& v, utils::UserConfig& stored) -> core::Error {
    auto it = v.Metadate.find(utils::kMetaUserConfig);
    if (it == v.Metadate.end()) {
      return core::Errorf("volume %s of instance %s has no userCfg", v.Name, instance_id);
    }
    if (core::Error err = utils::DecodeUserConfig(it->second, stored)) {
      monitor::Errorf("unmarshal old metadata failed:%#v", err);
      return err;
    }
    return core::Error();
  };

  for (const auto& req : cfgs) {
    std::string name = utils::GenerateVolumeName(req.Name, instance_id, req.Mode, node_name);
    auto found = remaining.end();
    for (auto it = remaining.begin(); it != remaining.end(); ++it) {
      if ((*it)->Name == name) {
        found = it;
        break;
      }
    }
    if (found == remaining.end()) {
      // A volume that does not exist yet also counts as unchanged: nothing has to be removed or
      // refused for it, and the setup phase creates it.
      plan.unchanged.push_back(req);
      continue;
    }
    const types::VolumeInfo& vol = **found;
    utils::UserConfig stored;
    if (core::Error err = stored_config(vol, stored)) return err;
    // A request that conflicts with the volume's metadata ends the plan here, before the sizes are
    // compared.
    if (core::Error err = checkConsistent(name, vol.Metadate.Items(), req)) return err;
    int64_t old_mb = getIntSizeMega(stored.Size);
    int64_t new_mb = getIntSizeMega(req.Size);
    if (old_mb < new_mb) {
      plan.extended.push_back(req);
    } else if (old_mb == new_mb) {
      plan.unchanged.push_back(req);
    } else {
      plan.reduced.push_back(req);
    }
    // Taking the matched volume out leaves in remaining just the volumes nobody asked for. A
    // second request that yields the same name finds no match any more and goes to unchanged.
    remaining.erase(found);
  }
  // What is left was not requested, so the stored config is the only source for its name, mode and
  // model. The checks in runVolumeSetup on dropped volumes rest on these stored values.
  for (const types::VolumeInfo* vol : remaining) {
    utils::UserConfig stored;
    if (core::Error err = stored_config(*vol, stored)) return err;
    plan.dropped.push_back(stored);
  }
  return plan;
}

// Fetches the live inputs, the instance's local volumes and the host name, and leaves the sorting
// to splitPlan, which takes both as arguments.
core::Result<SetupPlan> spiltVolumesByType(const std::vector<utils::UserConfig>& cfgs, const std::string& instance_id) {
  auto existing = listVolumesByInstance(instance_id);
  if (!existing.ok()) return existing.err();
  auto node = utils::GetHostname();
  if (!node.ok()) return node.err();
  return splitPlan(cfgs, instance_id, *existing, *node);
}

namespace {

// Runs fn for items 0..n-1 side by side, each on a task of its own (in one
// wave), and waits for all of them; the first error a task gave (by time).
// fn lets nothing be thrown out of it.
template <class Fn>
core::Error runTasks(std::size_t n, Fn fn) {
  std::vector<util::WaveTask> tasks;
  tasks.reserve(n);
  // The tasks refer to fn without copying it, which holds because this function does not return
  // before they have ended. The index is captured by value, since i changes while the list is
  // built.
  for (std::size_t i = 0; i < n; ++i) tasks.emplace_back([&fn, i] { return fn(i); });
  return util::RunInWaves(tasks, n);
}

}  // namespace

// Removes the given volumes side by side through the remove function passed in. A failure is
// logged for its own volume and does not call off the others; the caller gets the first error
// only, ended with ";" like the messages of the setup phase.
core::Error removalPhase(const RemoveFn& remove, client::QuarnClient& c,
                         const std::vector<utils::UserConfig>& to_remove, const std::string& instance_id) {
  core::Error first = runTasks(to_remove.size(), [&](std::size_t i) {
    utils::UserConfig cfg = to_remove[i];
    // The policy is overridden on a copy, so a volume whose config says "retain" is deleted here
    // as well. Without this, a reduced volume could still be there when setup tries to create the
    // smaller one.
    cfg.DeletePolicy = utils::kDeletePolicyDelete;
    core::Error err;
    // Exceptions become errors because runTasks requires that nothing is thrown out of its
    // function.
    try {
      err = remove(c, cfg, instance_id);
    } catch (const std::exception& e) {
      err = core::Errorf("remove volume %s failed: %s", cfg.Name, e.what());
    } catch (...) {
      err = core::Errorf("remove volume %s failed", cfg.Name);
    }
    if (err) {
      monitor::Warningf("failed to remove volume, instanceID: %s, userCfg: %#v, err: %#v", instance_id, cfg, err);
    }
    return err;
  });
  if (!first) return core::Error();
  return core::Error::New(first.message() + ";");
}

// Runs the phases in a fixed order: check the request, plan, refuse what is unsupported, remove,
// set up. The refusals by plan come before the first removal, so a refused request leaves the
// volumes as they were. Each outcome prints one SetupResponse.
core::Error runVolumeSetup(const std::string& env, const std::string& instance_id, const std::string& mode_flag) {
  SetupResponse resp;
  resp.Status = "failed";
  core::Error err;
  // The lambda gives the phases a common early exit: each failure sets err and returns, and the
  // code after the lambda prints the failed response.
  [&] {
    auto cfgs_r = parseEnv(env);
    if (!cfgs_r.ok()) {
      err = cfgs_r.err();
      return;
    }
    std::vector<utils::UserConfig> cfgs = std::move(*cfgs_r);
    if (instance_id.empty()) {
      err = core::Error::New("get instance-id from parameter failed. ");
      monitor::Errorf("%+v", err);
      return;
    }
    // it becomes part of the volume names: refused before anything is made
    if (core::HasControlChar(instance_id) || !core::ValidUtf8(instance_id)) {
      err = core::Errorf(
          "invalid instance-id %q: an instance id must not contain a control character (U+0000 to U+001F, U+007F) "
          "or a byte that is not UTF-8",
          instance_id);
      monitor::Errorf("%+v", err);
      return;
    }
    std::string model = mode_flag;
    if (model.empty()) {
      model = "container";
      monitor::Infof("the mode parameter is not set to use the default value.");
    } else if (model != "pod" && model != "container") {
      err = core::Errorf("mode %s not support", model);
      monitor::Errorf("%+v", err);
      return;
    }
    monitor::Debugf("OPT:SETUP, env: %+v, instanceID: %v, model: %s, ppid: %d", cfgs, instance_id, model,
                    static_cast<int>(getppid()));
    // The model is filled in before planning, so the consistency check and the setup tasks work
    // with the same value.
    for (auto& c : cfgs) c.Model = model;

    auto ro = checkVolumeMountOptions(cfgs, instance_id);
    if (!ro.ok()) {
      err = core::Errorf("checkVolumeMountOptions failed, %+v", ro.err());
      monitor::Errorf("%+v", err);
      return;
    }
    // Must be set before the setup tasks start, because checkStatus consults needRemount() to
    // decide whether a volume is unmounted first.
    setNeedRemount(*ro);

    auto plan_r = spiltVolumesByType(cfgs, instance_id);
    if (!plan_r.ok()) {
      err = plan_r.err();
      monitor::Errorf("spilt volumes by type failed, error: %+v", err);
      return;
    }
    const SetupPlan& plan = *plan_r;
    // The first extended volume is enough to refuse the request, and only that one is named.
    if (!plan.extended.empty()) {
      err = core::Errorf("don't support vertical extend volume(%s), instanceid:%s", plan.extended.front().Name,
                         instance_id);
      monitor::Errorf("do not support vertical extend volume(%s), instanceid:%s", plan.extended.front().Name,
                      instance_id);
      return;
    }
    // A reduction is carried out by deleting the volume and creating it again, which is not
    // allowed for a shared one.
    for (const auto& r : plan.reduced) {
      if (r.Mode == utils::kVolumeModeShared) {
        err = core::Errorf("don't support vertical reduce shared volume:%s, instanceid:%s", r.Name, instance_id);
        monitor::Errorf("do not support vertical reduce shared volume(%s), instanceid:%s", r.Name, instance_id);
        return;
      }
    }
    for (const auto& d : plan.dropped) {
      if (d.Mode == utils::kVolumeModeShared) {
        err = core::Errorf("don't support horizontal reduce shared volume:%s, instanceid:%s", d.Name, instance_id);
        monitor::Errorf("don't support horizontal reduce shared volume(%s), instanceid:%s", d.Name, instance_id);
        return;
      }
      // A dropped volume may be deleted only under the model it was stored with: one stored as
      // "pod" is refused when the request says "container". A stored config with no model passes.
      if (!d.Model.empty() && d.Model != model) {
        err = core::Errorf("can't delete volume %s when do horizontal reduction because mode mismatch", d.Name);
        monitor::Errorf(
            "can't delete volume %s when do horizontal reduction: %s", d.Name,
            core::Sprintf("model mismatch: expect %s, actual %s, instance-id %s", d.Model, model, instance_id));
        return;
      }
    }

    auto c = utils::NewQuarnClient("mirot", 180);
    // Reduced volumes are removed together with the dropped ones, but they are still in cfgs, so
    // the setup phase creates them anew at the smaller size. Their old contents do not survive
    // this.
    std::vector<utils::UserConfig> to_remove = plan.reduced;
    to_remove.insert(to_remove.end(), plan.dropped.begin(), plan.dropped.end());
    // Setup starts only when every removal succeeded. Volumes already removed by then are not
    // brought back.
    if (core::Error rm = removalPhase(removeVolume, *c, to_remove, instance_id)) {
      err = rm;
      monitor::Errorf("failed to remove volume, instanceID: %s, err: %+v", instance_id, err);
      return;
    }

    // Guards both result lists, which the parallel tasks append to. The entries stand in order of
    // completion, not of the request.
    std::mutex results_mu;
    std::vector<std::string> mount_dirs;
    std::vector<std::string> volumes;
    ErrorQueue errs;
    // every failure counts: each task reports its own through the queue
    (void)runTasks(cfgs.size(), [&](std::size_t i) {
      setupVolumeTask(cfgs[i], model, results_mu, mount_dirs, volumes, errs, instance_id);
      return core::Error();
    });
    // Read after the tasks have ended, so it holds the error of each volume that failed. Two
    // failures "x" and "y" give the text "x;y;". Volumes that did succeed are left in place.
    std::vector<core::Error> failed = errs.Drain();
    if (!failed.empty()) {
      std::string text;
      for (const auto& e : failed) text += e.message() + ";";
      err = core::Error::New(text);
      monitor::Errorf("failed to setup volume, instanceID: %s, err: %+v, ppid: %d", instance_id, err,
                      static_cast<int>(getppid()));
      return;
    }
    // Each task fills just one of the lists, depending on the model, so it is enough that one of
    // them has the full count. Two volumes in container mode give 2 mount dirs and 0 volumes,
    // which passes.
    if (cfgs.size() != mount_dirs.size() && cfgs.size() != volumes.size()) {
      err = core::Errorf("volume num(%d) is not equal to mountDir num(%d) and volumes num(%d)",
                         static_cast<int>(cfgs.size()), static_cast<int>(mount_dirs.size()),
                         static_cast<int>(volumes.size()));
      monitor::Errorf("failed to setup volume, instanceID: %s, volumeMode: %s, err: %+v", instance_id, model, err);
      return;
    }
    resp.Status = "success";
    resp.MountDir = std::move(mount_dirs);
    resp.Volumes = std::move(volumes);
    utils::CliOutput(resp);
    monitor::Debugf("success to setup volume, instanceID: %s, env: %+v, ppid: %d", instance_id, cfgs,
                    static_cast<int>(getppid()));
  }();
  if (!err) return core::Error();
  resp.ErrorMsg = err.message();
  resp.MountDir.clear();
  resp.Volumes.clear();
  utils::CliOutput(resp);
  // The message has already gone out in the response, so the error carries only the exit status.
  return core::Error::Exit("", 1);
}

}  // namespace cli

namespace cli {

// Passes the flags on as they are. runVolumeSetup deals with empty values: it refuses an empty env
// or instance-id and takes an empty mode as "container".
core::Error DoVolumeSetup(cmdline::Context& ctx) {
  return runVolumeSetup(ctx.String("env"), ctx.String("instance-id"), ctx.String("mode"));
}

}  // namespace cli
