// Names at the edge of the management operations: the checks of a volume name
// and of a namespace taken from a request, and the volume path used in logs,
// error texts and store listings. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace manager {

// The longest namespace, in bytes. A namespace stands in every key of its
// volumes' records ("volume/<ns>/<name>/<node>/value") and of their cluster
// locks, and once more in each record's value and LV tag; 1024 bytes is the
// length the tool allows a volume name, and keeps the namespace's share of a
// store write (its key counted twice, its value once: CheckRecordSize) small
// beside the room a record keeps to grow.
inline constexpr std::size_t kMaxNamespaceBytes = 1024;

// Refuses a volume name that would alias other store keys or paths, or that
// a container engine could not address: empty, ".", "..", or holding "/", a
// control character (U+0000 to U+001F, U+007F) or a byte that is not UTF-8
// (the records and tags, written as JSON, would hold another name than the
// store key). The error is of kind kInvalid and names the rule.
core::Error CheckVolumeName(const std::string& name);

// Refuses, as CheckVolumeName refuses a name, a namespace that is empty, "."
// or "..", holds "/", a control character or a byte that is not UTF-8, or is
// longer than kMaxNamespaceBytes. Kind kInvalid.
core::Error CheckNamespace(const std::string& ns);

// The checks of a request on one volume: its namespace, then its name.
core::Error CheckVolumeRef(const std::string& ns, const std::string& name);

// The namespace of a listing: empty stands for every namespace; any other
// must pass CheckNamespace.
core::Error CheckListNamespace(const std::string& ns);

// The namespace and the name joined as a path ("team/data"; "data" for an
// empty namespace).
std::string VolumePath(const std::string& ns, const std::string& name);

}  // namespace manager
