#include "cmd/quarnctl/cli/commands.h"

#include <map>
#include <string_view>
#include <vector>

#include "cmd/quarnctl/utils/args.h"

namespace cli {

namespace {

using cmdline::Command;
using cmdline::Context;
using cmdline::Flag;

// A length check of one flag: the flag's name and the check that prints the
// flag's length message and ends the process when the value is too long.
struct FlagCheck {
  const char* flag;
  void (*check)(std::string_view cmd, std::string_view value);
};

constexpr FlagCheck kHostName{"hostName", utils::ArgCheckHostName};
constexpr FlagCheck kPoolName{"poolName", utils::ArgCheckPoolName};
constexpr FlagCheck kSize{"size", utils::ArgCheckSize};
constexpr FlagCheck kEnv{"env", utils::ArgCheckEnv};
constexpr FlagCheck kInstanceID{"instance-id", utils::ArgCheckInstanceID};
constexpr FlagCheck kMode{"mode", utils::ArgCheckMode};
constexpr FlagCheck kVolumeName{"volume-name", utils::ArgCheckVolumeName};

// The check hook of each command that has one: the length checks of its
// flags in this order (the first too long ends the process, so the order
// picks the message), then no positional arguments.
const std::map<std::string_view, std::vector<FlagCheck>>& CheckTable() {
  static const std::map<std::string_view, std::vector<FlagCheck>> table = {
      {"healthcheck", {}},
      {"restore", {kHostName}},
      {"node remove", {kHostName}},
      {"node rename", {kHostName}},
      {"pool reduce", {kPoolName, kHostName, kSize}},
      {"volume setup", {kEnv, kInstanceID, kMode}},
      {"volume remove", {kInstanceID}},
      {"volume list", {kInstanceID, kVolumeName, kHostName}},
      {"volume inspect", {kInstanceID, kVolumeName}},
      {"volume delete", {kInstanceID, kVolumeName}},
  };
  return table;
}

// The check hook of the command named by its path ("volume setup"), from the
// table.
cmdline::Handler CheckHook(std::string_view cmd) {
  const std::vector<FlagCheck>& checks = CheckTable().at(cmd);
  return [cmd, &checks](Context& ctx) {
    for (const FlagCheck& c : checks) c.check(cmd, ctx.String(c.flag));
    return utils::NArgCheck(cmd, 0, ctx.NArg());
  };
}

std::vector<Command>& Records() {
  static std::vector<Command> commands;
  return commands;
}

std::vector<Command> Build() {
  Command volume{"volume",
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
                             CheckHook("volume setup"),
                             DoVolumeSetup,
                             {}},
                     Command{"remove",
                             "remove a volume by instance-id",
                             {Flag::String("instance-id", "remove volume by instance-id")},
                             CheckHook("volume remove"),
                             DoVolumeRemove,
                             {}},
                     Command{"list",
                             "list volume by hostname or instance-id",
                             {Flag::String("hostName", "list volume by hostname"),
                              Flag::String("instance-id", "list volume by instance-id"),
                              Flag::String("volume-name", "list volume by volume-name")},
                             CheckHook("volume list"),
                             DoVolumeList,
                             {}},
                     Command{"inspect",
                             "inspect volume by volume-name",
                             {Flag::String("instance-id", "inspect volume by instance-id"),
                              Flag::String("volume-name", "inspect volume by volume-name")},
                             CheckHook("volume inspect"),
                             DoVolumeInspect,
                             {}},
                     Command{"delete",
                             "delete volume",
                             {Flag::String("instance-id", " the volume belong to instance-id"),
                              Flag::String("volume-name", " the name of volume, optional")},
                             CheckHook("volume delete"),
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
                           CheckHook("pool reduce"),
                           DoPoolReduce,
                           {}},
               }};
  Command restore{"restore",
                  "restore data of the specified node",
                  {Flag::String("hostName", "the node to restore"), Flag::Bool("all", "is restore all nodes")},
                  CheckHook("restore"),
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
      "healthcheck", "check the health of quarn daemon", {}, CheckHook("healthcheck"), DoHealthCheck, {}};
  Command node{"node",
               "node relative operations",
               {},
               nullptr,
               nullptr,
               {
                   Command{"remove",
                           "remove the node data of hostName ",
                           {Flag::String("hostName", "hostName of node, can get through hostname command")},
                           CheckHook("node remove"),
                           DoNodeRemove,
                           {}},
                   Command{"rename",
                           "update to the latest hostname ",
                           {Flag::String("hostName", "the name of node, can get through hostname command")},
                           CheckHook("node rename"),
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
