// The errors that the files of EtcdV3Storage make alike.
#pragma once

#include "core/error.h"
#include "core/fmt.h"

namespace datastore {

// A call to etcd that failed: the store cannot be reached or cannot serve
// now, so the caller may try again later.
inline core::Error Unreachable(const core::Error& err) {
  return core::Errorf("[etcd]  %v", err).WithKind(core::ErrorKind::kUnavailable);
}

// A write asked for without a record.
inline core::Error NilObject() { return core::Error::New("invalid KV Object : nil", core::ErrorKind::kInvalid); }

// A failure that is the request's (or a stored value's) fault unless it
// says otherwise: its own kind when it has one, else kInvalid.
inline core::Error InvalidUnlessKinded(const core::Error& err) {
  return err.kind() == core::ErrorKind::kUnknown ? err.WithKind(core::ErrorKind::kInvalid) : err;
}

}  // namespace datastore
