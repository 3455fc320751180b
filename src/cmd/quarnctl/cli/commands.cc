/*
 * Assembles the tool's command tree and keeps it in one process-wide list, from which the
 * application record is filled. A leaf command pairs its flags with an action and, except for
 * cleanup, with a check hook that limits the length of flag values and refuses positional
 * arguments. The hooks judge length alone; missing or contradictory values are left to the
 * actions, which can report them in the command's result record. Init fills the list at start-up,
 * and Commands fills it on demand when Init has not run.
 */
#include "cmd/quarnctl/cli/commands.h"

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
  // Written without dashes and spelled as in the command's own flag list, because the hook looks
  // the value up in the context by this text.
  const char* flag;
  // Returns nothing: a check that fails does not come back, so the hook has no result to test.
  void (*check)(std::string_view cmd, std::string_view value);
};

// An entry is shared by the commands that take its flag; this one serves volume list, pool reduce,
// restore and both node commands.
constexpr FlagCheck kHostName{"hostName", utils::ArgCheckHostName};
constexpr FlagCheck kPoolName{"poolName", utils::ArgCheckPoolName};
constexpr FlagCheck kSize{"size", utils::ArgCheckSize};
constexpr FlagCheck kEnv{"env", utils::ArgCheckEnv};
constexpr FlagCheck kInstanceID{"instance-id", utils::ArgCheckInstanceID};
constexpr FlagCheck kMode{"mode", utils::ArgCheckMode};
constexpr FlagCheck kVolumeName{"volume-name", utils::ArgCheckVolumeName};

// The check hook of the command at path ("volume setup"): the length checks
// of its flags in this order (the first too long ends the process, so the
// order picks the message), then no positional arguments.
cmdline::Handler CheckHook(std::string_view cmd, std::vector<FlagCheck> checks) {
  // The closure keeps cmd as a view, so the text must live as long as the records do. Build passes
  // string literals, which last for the whole process; a name put together at run time would
  // dangle. The check list is moved in and owned by the closure.
  return [cmd, checks = std::move(checks)](Context& ctx) {
    for (const FlagCheck& c : checks) c.check(cmd, ctx.String(c.flag));
    // Reached when no check has ended the process. The 0 refuses a stray word, as in "volume list
    // foo".
    return utils::NArgCheck(cmd, 0, ctx.NArg());
  };
}

std::vector<Command>& Records() {
  // Constructed on the first call, so the list exists however early it is asked for. It starts
  // empty, which Commands takes as the sign that Init has not run.
  static std::vector<Command> commands;
  return commands;
}

std::vector<Command> Build() {
  // The fields go by position: name, help text, flags, check hook, action, subcommands. A group
  // such as this has neither hook nor action of its own. In "list" the checks start with
  // instance-id although hostName is the first flag, so when both are too long the instance-id
  // message is printed.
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
                             CheckHook("volume setup", {kEnv, kInstanceID, kMode}),
                             DoVolumeSetup,
                             {}},
                     Command{"remove",
                             "remove a volume by instance-id",
                             {Flag::String("instance-id", "remove volume by instance-id")},
                             CheckHook("volume remove", {kInstanceID}),
                             DoVolumeRemove,
                             {}},
                     Command{"list",
                             "list volume by hostname or instance-id",
                             {Flag::String("hostName", "list volume by hostname"),
                              Flag::String("instance-id", "list volume by instance-id"),
                              Flag::String("volume-name", "list volume by volume-name")},
                             CheckHook("volume list", {kInstanceID, kVolumeName, kHostName}),
                             DoVolumeList,
                             {}},
                     Command{"inspect",
                             "inspect volume by volume-name",
                             {Flag::String("instance-id", "inspect volume by instance-id"),
                              Flag::String("volume-name", "inspect volume by volume-name")},
                             CheckHook("volume inspect", {kInstanceID, kVolumeName}),
                             DoVolumeInspect,
                             {}},
                     Command{"delete",
                             "delete volume",
                             {Flag::String("instance-id", " the volume belong to instance-id"),
                              Flag::String("volume-name", " the name of volume, optional")},
                             CheckHook("volume delete", {kInstanceID, kVolumeName}),
                             DoVolumeDelete,
                             {}},
                 }};
  // The hook bounds the three lengths, poolName first; the form of the pool name and of the size
  // is tested later, in DoPoolReduce.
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
                           CheckHook("pool reduce", {kPoolName, kHostName, kSize}),
                           DoPoolReduce,
                           {}},
               }};
  // "all" is a switch with no text to measure, so hostName alone has a length check. DoRestore
  // decides that exactly one of the two was given.
  Command restore{"restore",
                  "restore data of the specified node",
                  {Flag::String("hostName", "the node to restore"), Flag::Bool("all", "is restore all nodes")},
                  CheckHook("restore", {kHostName}),
                  DoRestore,
                  {}};
  // DoCleanUp sends the opposite of "retain" as the request's Force. The default 360 equals
  // kDefaultCleanupTimeout, which DoCleanUp puts in for a timeout of 0, so change both together.
  Command cleanup{"cleanup",
                  "clean all the data which quarn managed in this node",
                  {Flag::Bool("retain",
                              "whether to keep volumes with \"retain\" delete policy (default false, delete all "
                              "volumes and pools)"),
                   Flag::Int("timeout", "timeout of quarnctl cleanup", 360)},
                  nullptr,
                  DoCleanUp,
                  {}};
  // An empty check list still leaves the refusal of positional arguments in place.
  Command healthcheck{
      "healthcheck", "check the health of quarn daemon", {}, CheckHook("healthcheck", {}), DoHealthCheck, {}};
  Command node{"node",
               "node relative operations",
               {},
               nullptr,
               nullptr,
               {
                   Command{"remove",
                           "remove the node data of hostName ",
                           {Flag::String("hostName", "hostName of node, can get through hostname command")},
                           CheckHook("node remove", {kHostName}),
                           DoNodeRemove,
                           {}},
                   Command{"rename",
                           "update to the latest hostname ",
                           {Flag::String("hostName", "the name of node, can get through hostname command")},
                           CheckHook("node rename", {kHostName}),
                           DoNodeRename,
                           {}},
               }};
  return {volume, pool, restore, cleanup, healthcheck, node};
}

}  // namespace

// Replaces the whole list without a lock, so a later call would invalidate references to records
// already handed out.
void Init() { Records() = Build(); }

const std::vector<Command>& Commands() {
  // Build returns six records, so an empty list can only mean that it has not been built.
  if (Records().empty()) Init();
  return Records();
}

}  // namespace cli
