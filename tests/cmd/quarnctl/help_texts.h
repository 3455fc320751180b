// The help texts of the tool, byte for byte.
#pragma once

#include <map>
#include <string>

namespace quarnctl_test {

// Holds the expected help output as constant strings, one for the tool itself and one for each
// command, so that a test can compare a whole text at once. Each raw literal starts right after
// its opening parenthesis and ends with a line break, so neither a leading blank line nor a
// missing final newline would match. Spaces count too: descriptions start two columns after the
// longest entry, and a longer name moves its whole block. A command's summary stands both in its
// parent's list and in its own NAME line, so a change of wording must be made in both. Being
// inline, the strings are one object each across all including sources.
inline const std::string kAppHelp = R"(NAME:
   quarnctl - A client for MIROT to manager volumes

USAGE:
   quarnctl [global options] command [command options] [arguments...]

VERSION:
   1.0.0

AUTHOR:
   quarn developers

COMMANDS:
   volume       volume relative operations
   pool         pool relative operations
   restore      restore data of the specified node
   cleanup      clean all the data which quarn managed in this node
   healthcheck  check the health of quarn daemon
   node         node relative operations
   help, h      Shows a list of commands or help for one command

GLOBAL OPTIONS:
   --debug, -d    Enable debug level log with client or not
   --help, -h     show help
   --version, -v  print the version
)";

inline const std::string kVolumeHelp = R"(NAME:
   quarnctl volume - volume relative operations

USAGE:
   quarnctl volume command [command options] [arguments...]

COMMANDS:
   setup    setup a volume by env string and instance-id
   remove   remove a volume by instance-id
   list     list volume by hostname or instance-id
   inspect  inspect volume by volume-name
   delete   delete volume
   help, h  Shows a list of commands or help for one command

OPTIONS:
   --help, -h  show help
)";

inline const std::string kPoolHelp = R"(NAME:
   quarnctl pool - pool relative operations

USAGE:
   quarnctl pool command [command options] [arguments...]

COMMANDS:
   reduce   reduce specified size of a pool
   help, h  Shows a list of commands or help for one command

OPTIONS:
   --help, -h  show help
)";

// The remove and rename summaries end in a blank before the line break, here and again in the NAME
// lines of their own texts. An editor that strips trailing whitespace would change the expected
// bytes.
inline const std::string kNodeHelp = R"(NAME:
   quarnctl node - node relative operations

USAGE:
   quarnctl node command [command options] [arguments...]

COMMANDS:
   remove   remove the node data of hostName 
   rename   update to the latest hostname 
   help, h  Shows a list of commands or help for one command

OPTIONS:
   --help, -h  show help
)";

inline const std::string kSetupHelp = R"(NAME:
   quarnctl volume setup - setup a volume by env string and instance-id

USAGE:
   quarnctl volume setup [command options] [arguments...]

OPTIONS:
   --env value          setup volume from the env param
   --instance-id value  setup volume from the instance-id param
   --mode value         setup volume from the mode param
   --help, -h           show help
)";

inline const std::string kRemoveHelp = R"(NAME:
   quarnctl volume remove - remove a volume by instance-id

USAGE:
   quarnctl volume remove [command options] [arguments...]

OPTIONS:
   --instance-id value  remove volume by instance-id
   --help, -h           show help
)";

inline const std::string kListHelp = R"(NAME:
   quarnctl volume list - list volume by hostname or instance-id

USAGE:
   quarnctl volume list [command options] [arguments...]

OPTIONS:
   --hostName value     list volume by hostname
   --instance-id value  list volume by instance-id
   --volume-name value  list volume by volume-name
   --help, -h           show help
)";

inline const std::string kInspectHelp = R"(NAME:
   quarnctl volume inspect - inspect volume by volume-name

USAGE:
   quarnctl volume inspect [command options] [arguments...]

OPTIONS:
   --instance-id value  inspect volume by instance-id
   --volume-name value  inspect volume by volume-name
   --help, -h           show help
)";

// The two value options have three spaces before their descriptions, which puts these one column
// to the right of "show help". Realigning them would change the expected text.
inline const std::string kDeleteHelp = R"(NAME:
   quarnctl volume delete - delete volume

USAGE:
   quarnctl volume delete [command options] [arguments...]

OPTIONS:
   --instance-id value   the volume belong to instance-id
   --volume-name value   the name of volume, optional
   --help, -h           show help
)";

// The unit may be left out or shortened: the maintenance tests expect 2 to be sent as 2GB and 512m
// as 512MB, while 0 and 012g are refused.
inline const std::string kReduceHelp = R"(NAME:
   quarnctl pool reduce - reduce specified size of a pool

USAGE:
   quarnctl pool reduce [command options] [arguments...]

OPTIONS:
   --poolName value  the pool to reduce specified size
   --hostName value  the node which pool located
   --size value      the size to reduce, only support MB,GB unit
   --help, -h        show help
)";

// The two selectors exclude each other and one of them is required; --all is a plain switch, hence
// no "value" after it.
inline const std::string kRestoreHelp = R"(NAME:
   quarnctl restore - restore data of the specified node

USAGE:
   quarnctl restore [command options] [arguments...]

OPTIONS:
   --hostName value  the node to restore
   --all             is restore all nodes
   --help, -h        show help
)";

// The quotes around retain need no escape in a raw literal; only a closing parenthesis directly
// followed by a quote would end it. The default of 360 is plain text here and does not follow the
// tool's setting. Without --retain the request carries force true, with it force false.
inline const std::string kCleanupHelp = R"(NAME:
   quarnctl cleanup - clean all the data which quarn managed in this node

USAGE:
   quarnctl cleanup [command options] [arguments...]

OPTIONS:
   --retain         whether to keep volumes with "retain" delete policy (default false, delete all volumes and pools)
   --timeout value  timeout of quarnctl cleanup (default: 360)
   --help, -h       show help
)";

// No option but help, as the check takes its input from the pid file in the data directory and the
// name of the process recorded there.
inline const std::string kHealthcheckHelp = R"(NAME:
   quarnctl healthcheck - check the health of quarn daemon

USAGE:
   quarnctl healthcheck [command options] [arguments...]

OPTIONS:
   --help, -h  show help
)";

inline const std::string kNodeRemoveHelp = R"(NAME:
   quarnctl node remove - remove the node data of hostName 

USAGE:
   quarnctl node remove [command options] [arguments...]

OPTIONS:
   --hostName value  hostName of node, can get through hostname command
   --help, -h        show help
)";

// The name given must equal the machine's own hostname, otherwise the command fails before it
// sends a request.
inline const std::string kNodeRenameHelp = R"(NAME:
   quarnctl node rename - update to the latest hostname 

USAGE:
   quarnctl node rename [command options] [arguments...]

OPTIONS:
   --hostName value  the name of node, can get through hostname command
   --help, -h        show help
)";

inline const std::string kHelpCommandHelp = R"(NAME:
   quarnctl help - Shows a list of commands or help for one command

USAGE:
   quarnctl help [command options] [arguments...]

OPTIONS:
   --help, -h  show help
)";

}  // namespace quarnctl_test
