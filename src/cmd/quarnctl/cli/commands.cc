#include "cmd/quarnctl/cli/commands.h"

#include "cmd/quarnctl/utils/args.h"

namespace cli {

namespace {

using cmdline::Command;
using cmdline::Context;
using cmdline::Flag;

// Check hooks: the length checks of the command's flags, in order, then no
// positional arguments.
core::Error checkHealthCheck(Context& ctx) { return utils::NArgCheck("healthcheck", 0, ctx.NArg()); }

core::Error checkRestore(Context& ctx) {
  utils::ArgCheckHostName("restore", ctx.String("hostName"));
  return utils::NArgCheck("restore", 0, ctx.NArg());
}

core::Error checkNodeRemove(Context& ctx) {
  utils::ArgCheckHostName("node remove", ctx.String("hostName"));
  return utils::NArgCheck("node remove", 0, ctx.NArg());
}

core::Error checkNodeRename(Context& ctx) {
  utils::ArgCheckHostName("node rename", ctx.String("hostName"));
  return utils::NArgCheck("node rename", 0, ctx.NArg());
}

core::Error checkPoolReduce(Context& ctx) {
  utils::ArgCheckPoolName("pool reduce", ctx.String("poolName"));
  utils::ArgCheckHostName("pool reduce", ctx.String("hostName"));
  utils::ArgCheckSize("pool reduce", ctx.String("size"));
  return utils::NArgCheck("pool reduce", 0, ctx.NArg());
}

core::Error checkVolumeSetup(Context& ctx) {
  utils::ArgCheckEnv("volume setup", ctx.String("env"));
  utils::ArgCheckInstanceID("volume setup", ctx.String("instance-id"));
  utils::ArgCheckMode("volume setup", ctx.String("mode"));
  return utils::NArgCheck("volume setup", 0, ctx.NArg());
}

core::Error checkVolumeRemove(Context& ctx) {
  utils::ArgCheckInstanceID("volume remove", ctx.String("instance-id"));
  return utils::NArgCheck("volume remove", 0, ctx.NArg());
}

core::Error checkVolumeList(Context& ctx) {
  utils::ArgCheckInstanceID("volume list", ctx.String("instance-id"));
  utils::ArgCheckVolumeName("volume list", ctx.String("volume-name"));
  utils::ArgCheckHostName("volume list", ctx.String("hostName"));
  return utils::NArgCheck("volume list", 0, ctx.NArg());
}

core::Error checkVolumeInspect(Context& ctx) {
  utils::ArgCheckInstanceID("volume inspect", ctx.String("instance-id"));
  utils::ArgCheckVolumeName("volume inspect", ctx.String("volume-name"));
  return utils::NArgCheck("volume inspect", 0, ctx.NArg());
}

core::Error checkVolumeDelete(Context& ctx) {
  utils::ArgCheckInstanceID("volume delete", ctx.String("instance-id"));
  utils::ArgCheckVolumeName("volume delete", ctx.String("volume-name"));
  return utils::NArgCheck("volume delete", 0, ctx.NArg());
}

std::vector<Command>& Records() {
  static std::vector<Command> commands;
  return commands;
}

std::vector<Command> Build() {
  Command volume{
      "volume",
      "volume relative operations",
      {},
      nullptr,
      nullptr,
      {
          Command{"setup",
                  "setup a volume by env string and instance-id",
                  {Flag::String("env", "setup volume from the env param"),
                   Flag::String("instance-id", "setup volume from the instance-id param"),
                   Flag::String("mode", "setup volume from the mode param")},
                  checkVolumeSetup,
                  DoVolumeSetup,
                  {}},
          Command{"remove",
                  "remove a volume by instance-id",
                  {Flag::String("instance-id", "remove volume by instance-id")},
                  checkVolumeRemove,
                  DoVolumeRemove,
                  {}},
          Command{"list",
                  "list volume by hostname or instance-id",
                  {Flag::String("hostName", "list volume by hostname"),
                   Flag::String("instance-id", "list volume by instance-id"),
                   Flag::String("volume-name", "list volume by volume-name")},
                  checkVolumeList,
                  DoVolumeList,
                  {}},
          Command{"inspect",
                  "inspect volume by volume-name",
                  {Flag::String("instance-id", "inspect volume by instance-id"),
                   Flag::String("volume-name", "inspect volume by volume-name")},
                  checkVolumeInspect,
                  DoVolumeInspect,
                  {}},
          Command{"delete",
                  "delete volume",
                  {Flag::String("instance-id", " the volume belong to instance-id"),
                   Flag::String("volume-name", " the name of volume, optional")},
                  checkVolumeDelete,
                  DoVolumeDelete,
                  {}},
      }};
  Command pool{"pool",
               "pool relative operations",
               {},
               nullptr,
               nullptr,
               {
                   Command{"reduce",
                           "reduce specified size of a pool",
                           {Flag::String("poolName", "the pool to reduce specified size"),
                            Flag::String("hostName", "the node which pool located"),
                            Flag::String("size", "the size to reduce, only support MB,GB unit")},
                           checkPoolReduce,
                           DoPoolReduce,
                           {}},
               }};
  Command restore{"restore",
                  "restore data of the specified node",
                  {Flag::String("hostName", "the node to restore"), Flag::Bool("all", "is restore all nodes")},
                  checkRestore,
                  DoRestore,
                  {}};
  Command cleanup{"cleanup",
                  "clean all the data which quarn managed in this node",
                  {Flag::Bool("retain",
                              "whether to keep volumes with \"retain\" delete policy (default false, delete all "
                              "volumes and pools)"),
                   Flag::Int("timeout", "timeout of quarnctl cleanup", 360)},
                  nullptr,
                  DoCleanUp,
                  {}};
  Command healthcheck{
      "healthcheck", "check the health of quarn daemon", {}, checkHealthCheck, DoHealthCheck, {}};
  Command node{"node",
               "node relative operations",
               {},
               nullptr,
               nullptr,
               {
                   Command{"remove",
                           "remove the node data of hostName ",
                           {Flag::String("hostName", "hostName of node, can get through hostname command")},
                           checkNodeRemove,
                           DoNodeRemove,
                           {}},
                   Command{"rename",
                           "update to the latest hostname ",
                           {Flag::String("hostName", "the name of node, can get through hostname command")},
                           checkNodeRename,
                           DoNodeRename,
                           {}},
               }};
  return {volume, pool, restore, cleanup, healthcheck, node};
}

}  // namespace

void Init() { Records() = Build(); }

const std::vector<Command>& Commands() {
  if (Records().empty()) Init();
  return Records();
}

}  // namespace cli
