// The handlers of the five cluster-message types and their installation into
// the message package's handler table. Each runs on the receiver's task.
//
// They live with the daemon, which builds the engine, rather than in the
// message package or in src/manager: they run the management operations
// (src/manager), the node restore (src/restore, itself built over
// src/manager) and the volume manager (src/volume), so only a layer above
// all three can hold them without an arrow pointing back up. The message
// package keeps the receiver and the table; whoever wires an engine installs
// the handlers that reach it.
#pragma once

namespace quarnd {

// Fills the message package's handler table with the handlers of the five types. The
// daemon calls it once at start (InitPackages), before any receiver starts;
// so does a test that builds an engine with the real handlers.
void InstallMessageHandlers();

}  // namespace quarnd
