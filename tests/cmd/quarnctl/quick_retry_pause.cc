// A short pause between the tries of a volume's setup, for the test build of
// the tool; it replaces the product's 3 seconds at link time.
#include "cmd/quarnctl/cli/volume_commands.h"

namespace cli {

extern const int kSetupRetryPauseMs = 20;

}  // namespace cli
