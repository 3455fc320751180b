/*
 * Turns volume and pool requests into calls on the engine's manager. Each builder gives WithEngine
 * a lambda; when a request arrives, Typed decodes the body, WithEngine fetches the manager, and
 * the lambda makes the call with its own copy of the record. DoneOrFail, JsonOrFail or Reply::Json
 * shapes the answer, and StatusOf picks the status of a failed call. The handlers keep nothing
 * between requests.
 */
#include "cmd/quarn/engine_routes.h"

#include <utility>

#include "api/types/types.h"
#include "manager/manager.h"

namespace quarnd {

namespace {

using ManagerPtr = std::shared_ptr<manager::Manager>;

// A success without a record: the client closes the body unread.
Reply Done() { return Reply{200, "", false}; }

Reply Failed(const core::Error& err) { return Reply::Fail(StatusOf(err), err); }

// A handler that decodes the route's record and runs fn with the engine;
// without the engine the answer is 503 with the reason.
template <class Req>
Handler WithEngine(const Services& services, std::function<Reply(manager::Manager&, const auth::Tenant&, Req&)> fn) {
  // Copied out of services because the handler runs after this function has returned and must not
  // refer to its argument.
  ManagerSource source = services.manager;
  return Typed<Req>([source, fn = std::move(fn)](const auth::Tenant& who, const Req& req) {
    if (!source) return Reply::Fail(503, core::Error::New("the storage engine is not part of this daemon"));
    // Asked on every request, not when the route is built, so an engine that becomes ready later
    // is served by the same handler.
    auto mgr = source();
    // The status is fixed at 503 here; the error's kind is not consulted as it is for a failed
    // engine call.
    if (!mgr.ok()) return Reply::Fail(503, mgr.err());
    // Typed hands over a const record, while fn takes a mutable one. The copy lets a lambda move
    // from the request or pass it as a non-const argument.
    Req copy = req;
    return fn(**mgr, who, copy);
  });
}

template <class T>
Reply JsonOrFail(const core::Result<T>& r) {
  return r.ok() ? Reply::Json(*r) : Failed(r.err());
}

// A true error is a failure; a false one means success and gives the empty 200.
Reply DoneOrFail(const core::Error& err) { return err ? Failed(err) : Done(); }

}  // namespace

// Kinds that call for the same reaction share a status: kExists and kConflict both give 409. An
// error of kind kUnknown leaves the switch and ends as 500.
int StatusOf(const core::Error& err) {
  switch (err.kind()) {
    case core::ErrorKind::kInvalid:
      return 400;
    case core::ErrorKind::kNotFound:
      return 404;
    case core::ErrorKind::kExists:
    case core::ErrorKind::kConflict:
      return 409;
    case core::ErrorKind::kUnavailable:
      return 503;
    case core::ErrorKind::kUnknown:
      break;
  }
  return 500;
}

Handler VolumeCreateRoute(const Services& services) {
  return WithEngine<types::VolumeCreateRequest>(
      services, [](manager::Manager& m, const auth::Tenant& who, types::VolumeCreateRequest& req) {
        return DoneOrFail(m.CLICreateVolume(who, req));
      });
}

Handler VolumeRemoveRoute(const Services& services) {
  return WithEngine<types::VolumeDeleteRequest>(
      services, [](manager::Manager& m, const auth::Tenant& who, types::VolumeDeleteRequest& req) {
        return DoneOrFail(m.CLIRemoveVolume(who, req));
      });
}

Handler VolumeListRoute(const Services& services) {
  return WithEngine<types::VolumeListRequest>(
      services, [](manager::Manager& m, const auth::Tenant& who, types::VolumeListRequest& req) {
        // The local listing is turned into JSON directly, since it has no error to report; the
        // stored listing can fail and goes through JsonOrFail.
        if (req.LocalNode) return Reply::Json(m.CLIListVolume(who, req));
        return JsonOrFail(m.ListStoredVolumes(who));
      });
}

Handler VolumeInspectRoute(const Services& services) {
  return WithEngine<types::VolumeInspectRequest>(
      services, [](manager::Manager& m, const auth::Tenant& who, types::VolumeInspectRequest& req) {
        return JsonOrFail(m.CLIInspectVolume(who, req.VolumeName, req.LocalNode));
      });
}

Handler VolumeAttachRoute(const Services& services) {
  return WithEngine<types::VolumeAttachRequest>(
      services, [](manager::Manager& m, const auth::Tenant& who, types::VolumeAttachRequest& req) {
        // the device path as a JSON string
        return JsonOrFail(m.CLIAttachVolume(who, req));
      });
}

Handler VolumeDetachRoute(const Services& services) {
  return WithEngine<types::VolumeDetachRequest>(
      services, [](manager::Manager& m, const auth::Tenant& who, types::VolumeDetachRequest& req) {
        return DoneOrFail(m.CLIDetachVolume(who, req));
      });
}

Handler VolumeResetRoute(const Services& services) {
  return WithEngine<types::VolumeResetRequest>(
      services, [](manager::Manager& m, const auth::Tenant& who, types::VolumeResetRequest& req) {
        return DoneOrFail(m.ResetVolume(who, req));
      });
}

Handler VolumeActionRoute(const Services& services) {
  return WithEngine<types::VolumeActionRequest>(
      services, [](manager::Manager& m, const auth::Tenant& who, types::VolumeActionRequest& req) {
        return DoneOrFail(m.VolumeAction(who, req));
      });
}

Handler VolumeUpdateRoute(const Services& services) {
  return WithEngine<types::VolumeUpdateRequest>(
      services, [](manager::Manager& m, const auth::Tenant& who, types::VolumeUpdateRequest& req) {
        return DoneOrFail(m.CLIUpdateVolume(who, req));
      });
}

Handler VolumeMountRoute(const Services& services) {
  return WithEngine<types::VolumeMountRequest>(
      services, [](manager::Manager& m, const auth::Tenant& who, types::VolumeMountRequest& req) {
        // the mount path as a JSON string
        if (req.LocalMount) {
          // The error is tested before the path is answered, and MountPoint is read after the call
          // from the same record that was passed to it. Keep this order.
          if (core::Error err = m.LocalMountVolume(who, req)) return Failed(err);
          return Reply::Json(req.MountPoint);
        }
        // The tool's mount takes a name and options, so the directory travels as the "mountpoint"
        // option. The option is present even when the request's MountPoint is empty.
        types::PluginRequest mount{req.Name, {{"mountpoint", req.MountPoint}}};
        return JsonOrFail(m.MountVolume(who, std::move(mount)));
      });
}

Handler VolumeUmountRoute(const Services& services) {
  return WithEngine<types::VolumeUmountRequest>(
      services, [](manager::Manager& m, const auth::Tenant& who, types::VolumeUmountRequest& req) {
        // The flag chooses the side just as in VolumeMountRoute. Nothing here remembers how a
        // volume was mounted, so the caller has to send the flag that matches the mount.
        if (req.LocalMount) return DoneOrFail(m.LocalUmountVolume(who, req));
        types::PluginRequest umount{req.Name, {{"mountpoint", req.MountPoint}}};
        return DoneOrFail(m.UnmountVolume(who, std::move(umount)));
      });
}

// The pool routes leave the tenant unnamed: the engine's pool calls are made without the caller,
// unlike the volume calls.
Handler PoolCreateRoute(const Services& services) {
  return WithEngine<types::ResourcePoolRequest>(
      services, [](manager::Manager& m, const auth::Tenant&, types::ResourcePoolRequest& req) {
        // Only the pool name and the option items reach the engine; no other field of the request
        // is passed.
        return DoneOrFail(m.ResourcePoolCreate(req.ResourcePoolName, req.Opts.Items()));
      });
}

Handler PoolDeleteRoute(const Services& services) {
  return WithEngine<types::ResourcePoolRequest>(
      services, [](manager::Manager& m, const auth::Tenant&, types::ResourcePoolRequest& req) {
        return DoneOrFail(m.ResourcePoolDelete(req));
      });
}

Handler PoolExtendRoute(const Services& services) {
  return WithEngine<types::ResourcePoolRequest>(
      services, [](manager::Manager& m, const auth::Tenant&, types::ResourcePoolRequest& req) {
        // Moving is possible because req is WithEngine's copy; it must not be read after this
        // call.
        return DoneOrFail(m.ResourcePoolExtend(std::move(req)));
      });
}

Handler PoolReduceRoute(const Services& services) {
  return WithEngine<types::ResourcePoolRequest>(
      services, [](manager::Manager& m, const auth::Tenant&, types::ResourcePoolRequest& req) {
        return DoneOrFail(m.ResourcePoolReduce(std::move(req)));
      });
}

Handler PoolListRoute(const Services& services) {
  return WithEngine<types::ResourcePoolListRequest>(
      services, [](manager::Manager& m, const auth::Tenant&, types::ResourcePoolListRequest& req) {
        // The node name is passed on even when empty, and the result is answered as JSON without
        // an error path.
        return Reply::Json(m.ResourcePoolList({req.NodeName}, req.LocalNode));
      });
}

Handler PoolInspectRoute(const Services& services) {
  return WithEngine<types::ResourcePoolInspectRequest>(
      services, [](manager::Manager& m, const auth::Tenant&, types::ResourcePoolInspectRequest& req) {
        return JsonOrFail(m.ResourcePoolInspect(req, req.LocalNode));
      });
}

}  // namespace quarnd
