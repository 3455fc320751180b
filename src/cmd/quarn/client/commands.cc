/*
 * Holds the client's commands and the steps behind them. Init fills one static table, and each
 * handler in it is a step wrapped by Reported. A step checks its flags and arguments, builds a
 * client with CreateQuarnClient, makes one request and prints the outcome. The client takes its
 * socket path from SetSocketPath and its identity from the environment, so both must be in place
 * before a step runs, and Init must run before the command accessors are of use.
 */
#include "cmd/quarn/client/commands.h"

#include <cstdlib>

#include "api/types/types.h"
#include "core/fmt.h"
#include "pkg/monitor/log.h"
#include "util/flag.h"

namespace quarnd::client {

namespace {

// A function-local static is built on first use, so the path can be set at any point of process
// start without depending on the order of static initialisation.
std::string& SocketPathSetting() {
  static std::string path;
  return path;
}

// Unset and set-but-empty both come back as an empty string, so the callers treat an empty
// variable as missing.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Runs the step; a failure is printed as the error record, its text unchanged.
cmdline::Handler Reported(core::Error (*step)(cmdline::Context&)) {
  // The handler returns no error even when the step failed, because the failure has already been
  // printed here. The message goes in as an argument of "%s", so a percent sign inside it is not
  // read as a format.
  return [step](cmdline::Context& ctx) -> core::Error {
    if (core::Error err = step(ctx)) types::ResponseError("%s", err.message());
    return core::Error();
  };
}

struct Commands {
  cmdline::Command info;
  cmdline::Command restore;
  std::vector<cmdline::Command> pool;
  std::vector<cmdline::Command> volume;
};

Commands& Storage() {
  static Commands commands;
  return commands;
}

}  // namespace

void SetSocketPath(std::string path) { SocketPathSetting() = std::move(path); }
const std::string& SocketPath() { return SocketPathSetting(); }

// The error tells clientAuth to try the next source; it reaches the user only when the token is
// missing too.
core::Result<::client::HeaderMap> useNamespaceDirect() {
  std::string ns = Env("QUARN_NAMESPACE");
  if (ns.empty()) return core::Error::New("env auth not found");
  return ::client::HeaderMap{{"X-Namespace-Id", ns}};
}

core::Result<::client::HeaderMap> useTokenIdentity() {
  std::string token = Env("QUARN_TOKEN");
  if (token.empty()) return core::Error::New("env auth not found");
  return ::client::HeaderMap{{"Authorization", token}};
}

// The first source that is set wins and the headers are not combined: with both a namespace and a
// token in the environment, only X-Namespace-Id is sent. QUARN_NOAUTH counts with any non-empty
// value, even "0", and yields an empty header map rather than an error.
core::Result<std::optional<::client::HeaderMap>> clientAuth() {
  if (!Env("QUARN_NOAUTH").empty()) return std::optional<::client::HeaderMap>(::client::HeaderMap{});
  auto ns = useNamespaceDirect();
  if (ns.ok()) return std::optional<::client::HeaderMap>(*ns);
  auto token = useTokenIdentity();
  if (token.ok()) return std::optional<::client::HeaderMap>(*token);
  return token.err();
}

core::Result<std::shared_ptr<::client::QuarnClient>> CreateQuarnClient() {
  auto transport = std::make_shared<::client::Transport>();
  // The path is copied into the callback, so a later SetSocketPath affects only clients built
  // after it.
  std::string sock = SocketPath();
  transport->socket_path = [sock] { return sock; };
  transport->connect_timeout = std::chrono::seconds(kConnectTimeoutSeconds);
  // This wait is longer than the largest restore timeout the daemon's configuration accepts, 170
  // seconds, so a slow restore can end with the daemon's own error.
  transport->response_header_timeout = std::chrono::seconds(kResponseHeaderTimeoutSeconds);
  transport->disable_compression = true;
  transport->socket_wait = ::client::kDaemonSocketWait;  // a restarting daemon is waited for
  auto auth = clientAuth();
  if (!auth.ok()) {
    // the error text names no secret: only which variables were missing
    monitor::Errorf("clientAuth error:%+v", auth.err());
    return auth.err();
  }
  ::client::HeaderMap header = auth->value_or(::client::HeaderMap{});
  header["Context-Type"] = "application/json";
  return ::client::NewQuarnClient(sock, std::move(header), std::move(transport));
}

// A non-empty flag name makes the flag the only source, and positional arguments are then ignored;
// an empty one selects the first positional argument. When the value is not required, a missing
// one is returned as an empty string and not as an error.
core::Result<std::string> getStringArgs(const cmdline::Context& ctx, const std::string& flag, bool required) {
  std::string value;
  if (!flag.empty()) {
    auto v = util::GetStringFlag(ctx, flag, false);
    if (!v.ok()) return v.err();
    value = *v;
  } else if (ctx.NArg() > 0) {
    value = ctx.Args()[0];
  }
  if (required && value.empty()) return core::Error::New("volume name must be specified");
  return value;
}

core::Error doNodeInfo(cmdline::Context&) {
  auto cli = CreateQuarnClient();
  if (!cli.ok()) return cli.err();
  auto node = (*cli)->NodeInfo();
  if (!node.ok()) return node.err();
  return CliOutput(*node);
}

// The host name is not checked here: an empty one goes into the request as it is. The confirmation
// is printed only after the request succeeded.
core::Error doRestoreNode(cmdline::Context& ctx) {
  auto name = util::GetStringFlag(ctx, "hostname", false);
  if (!name.ok()) return name.err();
  auto cli = CreateQuarnClient();
  if (!cli.ok()) return cli.err();
  types::RestoreRequest req;
  req.NodeName = *name;
  if (core::Error err = (*cli)->Restore(req)) return err;
  std::string text = core::Sprintf("Restore node (%s) done\n", *name);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return core::Error();
}

// The node name is optional here, unlike in the inspect step, and is sent even when empty.
core::Error doResourcePoolList(cmdline::Context& ctx) {
  auto node = util::GetStringFlag(ctx, "node-name", false);
  if (!node.ok()) return node.err();
  bool memory = ctx.Bool("memory");
  auto cli = CreateQuarnClient();
  if (!cli.ok()) return cli.err();
  types::ResourcePoolListRequest req;
  req.NodeName = *node;
  req.LocalNode = memory;
  auto res = (*cli)->ListResourcePool(req);
  if (!res.ok()) return res.err();
  return CliOutput(*res);
}

// Both names are checked before the client is built, so a missing one is reported even when the
// authentication variables are absent. With both missing, the pool is the one named.
core::Error doResourcePoolInspect(cmdline::Context& ctx) {
  auto node = util::GetStringFlag(ctx, "node-name", false);
  if (!node.ok()) return node.err();
  auto pool = util::GetStringFlag(ctx, "pool-name", false);
  if (!pool.ok()) return pool.err();
  if (pool->empty()) return core::Error::New("pool name must be specified");
  if (node->empty()) return core::Error::New("node name must be specified");
  bool memory = ctx.Bool("memory");
  auto cli = CreateQuarnClient();
  if (!cli.ok()) return cli.err();
  types::ResourcePoolInspectRequest req;
  req.ResourcePoolName = *pool;
  req.NodeName = *node;
  req.LocalNode = memory;
  auto res = (*cli)->InspectResourcePool(req);
  if (!res.ok()) return res.err();
  return CliOutput(*res);
}

core::Error doVolumeList(cmdline::Context& ctx) {
  // A list takes no positional arguments, so a stray volume name is refused instead of being
  // ignored.
  if (ctx.NArg() > 0) return core::Error::New("listParam duplicate");
  auto cli = CreateQuarnClient();
  if (!cli.ok()) return cli.err();
  types::VolumeListRequest req;
  req.LocalNode = ctx.Bool("memory");
  auto res = (*cli)->ListVolume(req);
  if (!res.ok()) return res.err();
  return CliOutput(*res);
}

core::Error doVolumeInspect(cmdline::Context& ctx) {
  // Only a surplus is refused here; with no argument at all, getStringArgs reports that the name
  // must be specified.
  if (ctx.NArg() > 1) return core::Error::New("volume name duplicate");
  auto name = getStringArgs(ctx, "", true);
  if (!name.ok()) return name.err();
  bool memory = ctx.Bool("memory");
  auto cli = CreateQuarnClient();
  if (!cli.ok()) return cli.err();
  types::VolumeInspectRequest req;
  req.VolumeName = *name;
  req.LocalNode = memory;
  auto res = (*cli)->InspectVolume(req);
  if (!res.ok()) return res.err();
  return CliOutput(*res);
}

// Flag names are matched as plain strings, so a name declared here must stay equal to the one its
// step reads, such as "node-name" or "memory". Calling this again assigns new vectors, which can
// invalidate references to their earlier elements.
void Init() {
  using cmdline::Command;
  using cmdline::Flag;
  Commands& c = Storage();
  c.info = Command{"info", "Dump information for current node", {}, nullptr, Reported(doNodeInfo), {}};
  c.restore = Command{"restore",
                      "restore data between node and etcd",
                      {Flag::String("hostname", "the name of node")},
                      nullptr,
                      Reported(doRestoreNode),
                      {}};
  c.pool = {
      Command{"list",
              "list all pool: list [node_name]",
              {Flag::String("node-name", "list all pool on node"), Flag::Bool("memory", "list pools in memory")},
              nullptr,
              Reported(doResourcePoolList),
              {}},
      Command{"inspect",
              "inspect the pool: list [pool_name] [node_name]",
              {Flag::String("node-name", "inspect the pool on node"), Flag::String("pool-name", "inspect the pool"),
               Flag::Bool("memory", "inspect pool in memory")},
              nullptr,
              Reported(doResourcePoolInspect),
              {}},
  };
  c.volume = {
      Command{"list",
              "list all managed volumes",
              {Flag::String("driver", "Ask for driver specific info of volumes"),
               Flag::Bool("memory", "list volumes in memory")},
              nullptr,
              Reported(doVolumeList),
              {}},
      Command{"inspect",
              "inspect a certain volume: inspect <volume>",
              {Flag::Bool("memory", "inspect volume in memory")},
              nullptr,
              Reported(doVolumeInspect),
              {}},
  };
}

// The accessors return references into the static table, which stay valid for the life of the
// process but show empty commands until Init has run.
const cmdline::Command& InfoCommand() { return Storage().info; }
const cmdline::Command& RestoreCommand() { return Storage().restore; }
const std::vector<cmdline::Command>& PoolCommands() { return Storage().pool; }
const std::vector<cmdline::Command>& VolumeCommands() { return Storage().volume; }

}  // namespace quarnd::client
