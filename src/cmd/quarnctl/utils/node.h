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
// (client::Transport::socket_wait).
inline constexpr std::chrono::milliseconds kSocketWait = client::kDaemonSocketWait;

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

// A registered node found by its host name (alias name).
struct HostNode {
  std::string node_name;  // empty when no node has the host name
  bool online = false;    // listed by the daemon's node list (empty list type)
};
// Looks the host name up in the daemon's node list (an empty list type): the
// first node listed with that alias name is the node to address, whatever
// its status text says. Only when none is listed does it list every
// registered node (list type "all"), to tell a node that is offline from a
// host name that no node has. The daemon's error when it cannot list the
// nodes (its store not answering included), so that a failed look-up never
// reads as an unknown host.
core::Result<HostNode> LookupHostAt(const SockPathFunc& sock_path, const std::string& alias);
// The node name of the online node with the host name, or why there is
// none: the look-up's error, "node %s not exist" (kNotFound) or "the node %s
// is offline" (kUnavailable), each naming the host name.
core::Result<std::string> OnlineNodeOfHostAt(const SockPathFunc& sock_path, const std::string& alias);

// The same for the data directory's socket (GetSockPath).
std::shared_ptr<client::QuarnClient> NewQuarnClient(const std::string& ns, int seconds);
core::Result<std::string> GetHostname();
core::Result<std::string> GetActualNodeName(const std::string& alias, bool all);
core::Result<HostNode> LookupHost(const std::string& alias);
core::Result<std::string> OnlineNodeOfHost(const std::string& alias);

}  // namespace utils
