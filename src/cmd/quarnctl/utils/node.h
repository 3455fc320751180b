// How the tool builds its service client and learns the local node's name.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "pkg/client/client.h"

namespace utils {

// The daemon's socket path, asked anew whenever it is needed.
using SockPathFunc = std::function<std::string()>;

// How long the tool waits for a daemon socket that is missing or refuses
// (client::Transport::socket_wait): a daemon that restarts listens again
// well within it.
inline constexpr std::chrono::milliseconds kSocketWait{5000};

// A service client for the daemon socket that sock_path names: header
// "X-Namespace-Id" = ns when ns is not empty, "Context-Type" =
// "application/json", a 10-second connect time-out and the given
// response-header time-out in seconds. The socket is dialled at the path
// sock_path gives at the moment of dialling; while it is missing or refuses
// (the daemon restarts), the dial is tried again for up to kSocketWait.
std::shared_ptr<client::QuarnClient> NewQuarnClientAt(const SockPathFunc& sock_path, const std::string& ns,
                                                      int seconds);
// The name under which the daemon knows the local node.
core::Result<std::string> GetHostnameAt(const SockPathFunc& sock_path);
// The node name of the first node whose alias name is alias ("" when none).
core::Result<std::string> GetActualNodeNameAt(const SockPathFunc& sock_path, const std::string& alias, bool all);

// The same for the data directory's socket (GetSockPath).
std::shared_ptr<client::QuarnClient> NewQuarnClient(const std::string& ns, int seconds);
core::Result<std::string> GetHostname();
core::Result<std::string> GetActualNodeName(const std::string& alias, bool all);

}  // namespace utils
