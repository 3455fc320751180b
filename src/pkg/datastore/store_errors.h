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

}  // namespace datastore
