// The LV-tag fallback of "volume setup". Until the node's LV tags can be
// queried, no logical volume is found and the volume is created as new.
#include "cmd/quarnctl/cli/volume_commands.h"

namespace cli {

std::optional<utils::Metadata> lvTagMetadata(const std::string&) { return std::nullopt; }

}  // namespace cli
