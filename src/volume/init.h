// Start-up of the volume package: the host calls Init once, before the
// volume drivers register (see the daemon's engine start-up).
#pragma once

namespace volume {

// Makes the volume driver registry.
void Init();

}  // namespace volume
