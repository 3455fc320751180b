// The process-wide state of the store's port probe (EtcdV3Storage's
// getClientPorts and checkClientReconnect).
#pragma once

#include <string>

namespace datastore {

// The connection state the last probe found: 2 connections seen, 1 none
// found, 0 netstat could not run. For tests: reset, and run another
// program in place of netstat.
int StoreConnectionState();
// The ports remembered by the first probe of a watch; later probes compare
// with them.
std::string RememberedClientPorts();
void ResetClientPortsForTest();
void SetNetstatPathForTest(const std::string& path);

}  // namespace datastore
