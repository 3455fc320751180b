// The message package's own cluster-store client and the store steps on a
// node's message records: reading a record, and creating the node's lock,
// message and result records when absent. Callable from any thread; the
// client is made once per process under the package's store mutex.
#pragma once

#include <string>

#include "core/error.h"
#include "pkg/clustermanager/message/records.h"
#include "pkg/datastore/datastore.h"

namespace message {

// The package's store, made on first use from the service configuration
// (store settings, store name, lock time-out); null when it cannot be made
// (logged; the next call tries again).
datastore::DatastorePtr getDataStore();

// Reads the stored record of rec's node and type into rec, which thereby
// gets the stored revision as its index.
core::Error loadMessage(ClusterMessageStore& rec);
// Creates the unlocked lock record daemon/message/<node>/lock when absent.
core::Error ensureLockExist(const ClusterMessageStore& rec);
// Writes rec when no record of its node and type is stored (create-only, so
// a record written meanwhile by another writer is never overwritten).
core::Error ensureValueExist(ClusterMessageStore& rec);

// The timings of the store that getDataStore makes (the store's defaults
// until set); tests shorten them. Takes effect for a store made afterwards.
void SetDataStoreOptions(const datastore::StoreOptions& options);
// For tests: makes the given store the package's store.
void SetDataStoreForTest(datastore::DatastorePtr store);
// For tests: closes and forgets the package's store and its timings.
void ResetDataStoreForTest();

}  // namespace message
