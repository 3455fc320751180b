// Start-up of the LVM backend in a process that hosts the engine: the host
// calls Init once, after the pool-driver registry and the block-device driver
// are made (see the daemon's engine start-up). The command-line tool does
// not: it runs no pool or volume operation and links none of the engine's
// managers.
#pragma once

namespace localstorage {

// Registers the pool driver "vg" with the pool-driver registry and the block
// backend factory "ls_driver" with the block-device driver; a failed
// registration (a second Init) is logged and ignored.
void Init();

}  // namespace localstorage
