// The daemon's own command-line client: node information, restore, pool list
// and inspect, volume list and inspect, printed as tab-indented JSON.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "pkg/client/client.h"
#include "pkg/cmdline/cmdline.h"

namespace quarnd::client {

// Settings read when a client is built. The daemon sets the socket path
// before the commands run.
void SetSocketPath(std::string path);
const std::string& SocketPath();
inline constexpr int kConnectTimeoutSeconds = 10;
inline constexpr int kResponseHeaderTimeoutSeconds = 180;

// The authentication header from the environment: none with "QUARN_NOAUTH",
// else "X-Namespace-Id" from "QUARN_NAMESPACE", else "Authorization" from
// "QUARN_TOKEN"; "env auth not found" when none is set.
core::Result<std::optional<::client::HeaderMap>> clientAuth();
core::Result<::client::HeaderMap> useNamespaceDirect();
core::Result<::client::HeaderMap> useTokenIdentity();

core::Result<std::shared_ptr<::client::QuarnClient>> CreateQuarnClient();

// Writes the value as JSON indented with one tab per level, and a line break.
template <class T>
core::Error CliOutput(const T& v) {
  std::string text = core::json::MarshalIndent(v, "", "\t");
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return core::Error();
}

core::Result<std::string> getStringArgs(const cmdline::Context& ctx, const std::string& flag, bool required);

core::Error doNodeInfo(cmdline::Context& ctx);
core::Error doRestoreNode(cmdline::Context& ctx);
core::Error doResourcePoolList(cmdline::Context& ctx);
core::Error doResourcePoolInspect(cmdline::Context& ctx);
core::Error doVolumeList(cmdline::Context& ctx);
core::Error doVolumeInspect(cmdline::Context& ctx);

// The command values, built at process start by Init.
void Init();
const cmdline::Command& InfoCommand();
const cmdline::Command& RestoreCommand();
const std::vector<cmdline::Command>& PoolCommands();
const std::vector<cmdline::Command>& VolumeCommands();

}  // namespace quarnd::client
