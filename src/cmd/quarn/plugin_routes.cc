#include "cmd/quarn/plugin_routes.h"

#include <map>
#include <optional>
#include <utility>

#include "api/types/types.h"
#include "core/json.h"
#include "core/strings.h"
#include "manager/manager.h"

namespace quarnd {

namespace {

using Opts = std::map<std::string, std::string>;

// The records of the protocol, with its key names.
struct DockerRequest {
  std::string Name;
  Opts Opts_;
  std::string ID;
  QUARN_RECORD(DockerRequest, "plugin.Request", QUARN_FIELD(Name, "Name"), QUARN_FIELD(Opts_, "Opts"),
               QUARN_FIELD(ID, "ID"));
};

// The engine reads CreatedAt as an RFC 3339 time; left out when unknown
// (the engine then shows the zero time).
struct DockerVolume {
  std::string Name;
  std::string Mountpoint;
  std::string CreatedAt;
  QUARN_RECORD(DockerVolume, "plugin.Volume", QUARN_FIELD(Name, "Name"),
               QUARN_FIELD(Mountpoint, "Mountpoint", core::json::kOmitEmpty),
               QUARN_FIELD(CreatedAt, "CreatedAt", core::json::kOmitEmpty));
};

struct ErrAnswer {
  std::string Err;
  QUARN_RECORD(ErrAnswer, "plugin.ErrAnswer", QUARN_FIELD(Err, "Err"));
};

struct MountAnswer {
  std::string Mountpoint;
  std::string Err;
  QUARN_RECORD(MountAnswer, "plugin.MountAnswer", QUARN_FIELD(Mountpoint, "Mountpoint"), QUARN_FIELD(Err, "Err"));
};

struct GetAnswer {
  std::optional<DockerVolume> Volume;
  std::string Err;
  QUARN_RECORD(GetAnswer, "plugin.GetAnswer", QUARN_FIELD(Volume, "Volume", core::json::kOmitEmpty),
               QUARN_FIELD(Err, "Err"));
};

struct ListAnswer {
  std::vector<DockerVolume> Volumes;
  std::string Err;
  QUARN_RECORD(ListAnswer, "plugin.ListAnswer", QUARN_FIELD(Volumes, "Volumes"), QUARN_FIELD(Err, "Err"));
};

struct ActivateAnswer {
  std::vector<std::string> Implements;
  QUARN_RECORD(ActivateAnswer, "plugin.ActivateAnswer", QUARN_FIELD(Implements, "Implements"));
};

struct Capability {
  std::string Scope;
  QUARN_RECORD(Capability, "plugin.Capability", QUARN_FIELD(Scope, "Scope"));
};

struct CapabilitiesAnswer {
  Capability Capabilities;
  QUARN_RECORD(CapabilitiesAnswer, "plugin.CapabilitiesAnswer", QUARN_FIELD(Capabilities, "Capabilities"));
};

// The text of a failure in "Err": never empty, as an empty one reads as
// success.
std::string ErrText(const core::Error& err) { return err ? FailureText(err) : ""; }

// A request of the protocol: the decoded record, the engine and the caller
// (in the configured namespace when the request names none). A body that is
// not the record, or an engine that is not up, is answered in fail.
using Step = std::function<Reply(manager::Manager&, const auth::Tenant&, DockerRequest&)>;

Handler Run(const PluginServices& services, std::function<Reply(const std::string&)> fail, Step step) {
  return [services, fail = std::move(fail), step = std::move(step)](const auth::Tenant& who, const std::string& body) {
    DockerRequest req;
    // the container engine may send no body where it has nothing to say
    if (!core::TrimSpace(body).empty()) {
      if (core::Error err = core::json::Decode(body, req)) return fail(ErrText(err));
    }
    if (!services.manager) return fail("the storage engine is not part of this daemon");
    auto mgr = services.manager();
    if (!mgr.ok()) return fail(ErrText(mgr.err()));
    auth::Tenant caller = who;
    if (caller.Namespace().empty()) caller.SetNamespace(services.ns);
    return step(**mgr, caller, req);
  };
}

// An answer of the protocol: status 200 when its "Err" is empty, else
// kFailed with the same body. The container engine reads "Err" whatever the
// status; podman reads an error only from an answer whose status is not 200
// and takes any 200 for success.
constexpr int kFailed = 500;

template <class T>
Reply Answer(const T& record) {
  Reply reply = Reply::Json(record);
  if (!record.Err.empty()) reply.status = kFailed;
  return reply;
}

Reply Err(const core::Error& err) { return Answer(ErrAnswer{ErrText(err)}); }

std::function<Reply(const std::string&)> ErrOnly() {
  return [](const std::string& text) { return Answer(ErrAnswer{text}); };
}

}  // namespace

std::vector<Route> BuildPluginRoutes(const PluginServices& services) {
  Handler activate = [](const auth::Tenant&, const std::string&) {
    return Reply::Json(ActivateAnswer{{"VolumeDriver"}});
  };
  Handler capabilities = [](const auth::Tenant&, const std::string&) {
    return Reply::Json(CapabilitiesAnswer{Capability{"local"}});
  };
  Handler create = Run(services, ErrOnly(), [](manager::Manager& m, const auth::Tenant& who, DockerRequest& req) {
    return Err(m.CreateVolume(who, types::PluginRequest{req.Name, req.Opts_}).err());
  });
  Handler remove = Run(services, ErrOnly(), [](manager::Manager& m, const auth::Tenant& who, DockerRequest& req) {
    return Err(m.RemoveVolume(who, types::PluginRequest{req.Name, {}}));
  });
  auto mount_fail = [](const std::string& text) { return Answer(MountAnswer{"", text}); };
  Handler mount = Run(services, mount_fail, [](manager::Manager& m, const auth::Tenant& who, DockerRequest& req) {
    auto path = m.MountVolume(who, types::PluginRequest{req.Name, {}, req.ID});
    return Answer(path.ok() ? MountAnswer{*path, ""} : MountAnswer{"", ErrText(path.err())});
  });
  Handler unmount = Run(services, ErrOnly(), [](manager::Manager& m, const auth::Tenant& who, DockerRequest& req) {
    return Err(m.UnmountVolume(who, types::PluginRequest{req.Name, {}, req.ID}));
  });
  Handler path = Run(services, mount_fail, [](manager::Manager& m, const auth::Tenant& who, DockerRequest& req) {
    auto got = m.VolumePath(who, types::PluginRequest{req.Name, {}});
    return Answer(got.ok() ? MountAnswer{*got, ""} : MountAnswer{"", ErrText(got.err())});
  });
  auto get_fail = [](const std::string& text) { return Answer(GetAnswer{std::nullopt, text}); };
  Handler get = Run(services, get_fail, [](manager::Manager& m, const auth::Tenant& who, DockerRequest& req) {
    types::PluginGetVolumeResponse got = m.GetVolume(who, types::PluginGetVolume{req.Name});
    GetAnswer answer{std::nullopt, got.Err};
    // the engine names it with its namespace; the container engine knows it by its own name
    if (got.Volume) answer.Volume = DockerVolume{req.Name, got.Volume->Mountpoint, got.Volume->CreatedAt};
    return Answer(answer);
  });
  auto list_fail = [](const std::string& text) { return Answer(ListAnswer{{}, text}); };
  Handler list = Run(services, list_fail, [](manager::Manager& m, const auth::Tenant& who, DockerRequest&) {
    types::PluginListVolumeResponse got = m.DockerListVolume(who);
    ListAnswer answer{{}, got.Err};
    for (const auto& v : got.Volumes) answer.Volumes.push_back(DockerVolume{v.Name, v.Mountpoint, v.CreatedAt});
    // a store that cannot be read gives an empty list and no "Err"
    return Answer(answer);
  });
  return {
      {"POST", "/Plugin.Activate", "Plugin.Activate", activate},
      {"POST", "/VolumeDriver.Create", "VolumeDriver.Create", create},
      {"POST", "/VolumeDriver.Remove", "VolumeDriver.Remove", remove},
      {"POST", "/VolumeDriver.Mount", "VolumeDriver.Mount", mount},
      {"POST", "/VolumeDriver.Unmount", "VolumeDriver.Unmount", unmount},
      {"POST", "/VolumeDriver.Path", "VolumeDriver.Path", path},
      {"POST", "/VolumeDriver.Get", "VolumeDriver.Get", get},
      {"POST", "/VolumeDriver.List", "VolumeDriver.List", list},
      {"POST", "/VolumeDriver.Capabilities", "VolumeDriver.Capabilities", capabilities},
  };
}

}  // namespace quarnd
