// The routes of the service API that the engine's management operations
// serve: decoding the request record, calling the handler with the caller,
// and the answer (the handler's record, or its error text unchanged with a
// status chosen by the error's kind). Called on the server's worker threads.
#pragma once

#include "cmd/quarn/router.h"
#include "core/error.h"

namespace quarnd {

// The status of a failed engine call: 400 for a refused request, 404 for a
// missing thing, 409 for an existing or conflicting one, 503 when a peer or
// the engine is not reachable, 500 otherwise.
int StatusOf(const core::Error& err);

// The handlers of the volume routes. A mount or unmount with "localMount"
// set is a host mount of the volume's device; otherwise the tool's mount of
// the volume at its directory. "/volumes/list" without "localnode" answers
// the stored volumes of the caller's namespace on every node.
Handler VolumeCreateRoute(const Services& services);
Handler VolumeRemoveRoute(const Services& services);
Handler VolumeListRoute(const Services& services);
Handler VolumeInspectRoute(const Services& services);
Handler VolumeAttachRoute(const Services& services);
Handler VolumeDetachRoute(const Services& services);
Handler VolumeResetRoute(const Services& services);
Handler VolumeActionRoute(const Services& services);
Handler VolumeUpdateRoute(const Services& services);
Handler VolumeMountRoute(const Services& services);
Handler VolumeUmountRoute(const Services& services);

// The handlers of the pool routes.
Handler PoolCreateRoute(const Services& services);
Handler PoolDeleteRoute(const Services& services);
Handler PoolExtendRoute(const Services& services);
Handler PoolReduceRoute(const Services& services);
Handler PoolListRoute(const Services& services);
Handler PoolInspectRoute(const Services& services);

}  // namespace quarnd
