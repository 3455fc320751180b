// Checks of "volume setup" that compare a request with what is stored.
#pragma once

#include <string_view>

#include "cmd/quarnctl/utils/volume_config.h"
#include "core/error.h"

namespace cli {

// Compares the configuration stored in a volume's metadata with the request:
// fsType, volumeType, mode, deletePolicy, mountMode (as mount options) and the
// model. Metadata without a readable configuration passes.
core::Error checkConsistent(std::string_view volume_name, const utils::Metadata& meta,
                            const utils::UserConfig& requested);

// Whether two mount-option texts name the same options: blanks do not count,
// a repeated option counts once.
bool mountOptionsAgree(std::string_view stored, std::string_view requested);

// The process-wide remount flag of a setup run.
bool needRemount();
void setNeedRemount(bool value);

}  // namespace cli
