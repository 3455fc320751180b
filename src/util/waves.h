// Runs independent items on tasks of their own, in waves: at most batch
// items at a time, and a wave starts only when the previous one has
// completely finished. Called on the caller's thread, which waits for every
// item; the items share the first-error cell, guarded by its mutex.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/error.h"

namespace util {

// One item: its error, none on success. An empty function is an item that
// is skipped (it keeps its position in the waves).
using WaveTask = std::function<core::Error()>;

// Before the item at each position that is a multiple of batch, waits for
// every item started so far; each item runs on a task of its own (on the
// caller's thread when no task can be had). Returns the first error an item
// gave (by time), none when all succeeded.
core::Error RunInWaves(const std::vector<WaveTask>& items, std::size_t batch);

}  // namespace util
