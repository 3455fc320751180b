// The process-wide state of the store's port probe (EtcdV3Storage's
// getClientPorts and checkClientReconnect).
#pragma once

#include <string>

namespace datastore {

// The probe runs "/usr/bin/netstat -annop" through the host seam: a test
// answers it with a util::ScopedEnv of its own.
//
// The connection state the last probe found: 2 connections seen, 1 none
// found, 0 netstat could not run.
int StoreConnectionState();
// The ports remembered by the first probe of a watch; later probes compare
// with them.
std::string RememberedClientPorts();
// For tests: back to the state of a process that has not probed yet.
void ResetClientPortsForTest();

}  // namespace datastore
