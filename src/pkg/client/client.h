// The service client: every operation of the service API over HTTP/1.1 with
// JSON bodies on the daemon's Unix socket.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/types/types.h"
#include "core/error.h"
#include "pkg/httpwire/httpwire.h"

namespace client {

// An answer body handed to the caller, who reads and closes it.
using BodyPtr = std::shared_ptr<httpwire::Body>;
using HeaderMap = std::map<std::string, std::string>;

// Connection settings shared by every request of a client; fixed at construction.
struct Transport {
  // The socket to dial, asked at each dial; the address of a request is ignored.
  std::function<std::string()> socket_path;
  std::chrono::milliseconds connect_timeout{10000};
  // How long to wait for the status line and headers once the request is
  // written; zero waits without limit.
  std::chrono::milliseconds response_header_timeout{0};
  // Never ask for compressed answers (no "Accept-Encoding" goes out).
  bool disable_compression = true;
  // A dial that finds no socket file, or one that nobody listens on (a
  // daemon that is starting or restarting), is tried again until this much
  // time has passed, and then fails with the last dial's error. Zero: it
  // fails at once. Once a dial of the process has waited this long in vain,
  // later dials fail at once until one gets through again, so a command
  // against a daemon that is down waits once, not at every request.
  std::chrono::milliseconds socket_wait{0};
};

// The socket wait of the daemon's own clients (the tool, the daemon's client
// commands): a daemon that restarts listens again well within it.
inline constexpr std::chrono::milliseconds kDaemonSocketWait{5000};

class QuarnClient {
 public:
  virtual ~QuarnClient() = default;

  virtual core::Result<std::string> AttachVolume(const types::VolumeAttachRequest& req) = 0;
  virtual core::Result<types::CleanUpResponse> CleanUp(const types::CleanUpRequest& req) = 0;
  virtual core::Error CreateResourcePool(const types::ResourcePoolRequest& req) = 0;
  virtual core::Error CreateVolume(const types::VolumeCreateRequest& req) = 0;
  virtual core::Error DeleteResourcePool(const types::ResourcePoolRequest& req) = 0;
  virtual core::Error DeleteVolume(const types::VolumeDeleteRequest& req) = 0;
  virtual core::Error DetachVolume(const types::VolumeDetachRequest& req) = 0;
  virtual core::Error ExtendResourcePool(const types::ResourcePoolRequest& req) = 0;
  virtual core::Error ExtendVolume(const types::VolumeActionRequest& req) = 0;
  virtual core::Result<types::HealthCheckResponse> HealthCheck(const types::HealthCheckRequest& req) = 0;
  virtual core::Result<BodyPtr> Info() = 0;
  virtual core::Result<types::ResourcePoolInspectResponse> InspectResourcePool(
      const types::ResourcePoolInspectRequest& req) = 0;
  virtual core::Result<types::VolumeResponse> InspectVolume(const types::VolumeInspectRequest& req) = 0;
  virtual core::Result<types::ListHostNameResponse> ListHostName() = 0;
  virtual core::Result<types::ListNodeResponse> ListNode(const types::NodeListRequest& req) = 0;
  virtual core::Result<types::ResourcePoolListResponse> ListResourcePool(const types::ResourcePoolListRequest& req) = 0;
  virtual core::Result<types::ListVolumeResponse> ListVolume(const types::VolumeListRequest& req) = 0;
  virtual core::Result<std::string> MountVolume(const types::VolumeMountRequest& req) = 0;
  virtual core::Result<types::Node> NodeInfo() = 0;
  virtual core::Error ReduceResourcePool(const types::ResourcePoolRequest& req) = 0;
  virtual core::Error RegisterNode(const types::RegisterNode& req) = 0;
  virtual core::Error RemoveNode(const types::NodeRemoveRequest& req) = 0;
  virtual core::Error RenameNode(const types::NodeRenameRequest& req) = 0;
  virtual core::Error ResetVolume(const types::VolumeResetRequest& req) = 0;
  virtual core::Error Restore(const types::RestoreRequest& req) = 0;
  virtual core::Error UmountVolume(const types::VolumeUmountRequest& req) = 0;
  virtual core::Error UnregisterNode() = 0;
  virtual core::Error UpdateVolume(const types::VolumeUpdateRequest& req) = 0;
};

// The kind of a failed answer's status, read back through the daemon's one
// kind-to-status switch: 404 kNotFound, 409 kConflict (the daemon answers
// kExists with it too), 503 kUnavailable, any other 4xx kInvalid (the request
// was refused), anything else kUnknown. The client's errors carry it; their
// texts stay the answer's.
core::ErrorKind KindOfStatus(int status);

// Builds a client for the socket at addr: the caller's header map (or a new
// one) with "Context-Type" set to "application/json", the scheme "http" and
// the caller's transport.
std::shared_ptr<QuarnClient> NewQuarnClient(std::string addr, std::optional<HeaderMap> header,
                                            std::shared_ptr<const Transport> transport);

}  // namespace client
