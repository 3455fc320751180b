// The pause after a failed try of a volume's setup. Kept alone in this file:
// a test build of the tool links its own definition instead.
#include "cmd/quarnctl/cli/volume_commands.h"

namespace cli {

extern const int kSetupRetryPauseMs = 3000;

}  // namespace cli
