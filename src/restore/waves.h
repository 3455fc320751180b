// Runs the items of a restore resource on tasks of their own, in waves: at
// most batch items at a time, and a wave starts only when the previous one
// has completely finished. Called by the resources' Restore on the restore
// run's thread; the item tasks share the first-error cell, guarded by its
// mutex.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/error.h"
#include "util/waves.h"

namespace restore {

// The largest number of items restored at the same time.
inline constexpr std::size_t restoreBatchSize = 32;

// One item: its error, none on success. An empty function is an item that
// is skipped (it keeps its position in the waves).
using RestoreTask = util::WaveTask;

// Before the item at each position that is a multiple of batch, waits for
// every item started so far; each item runs on a task of its own. Returns
// the first error an item gave (by time), none when all succeeded.
inline core::Error RunInWaves(const std::vector<RestoreTask>& items, std::size_t batch = restoreBatchSize) {
  return util::RunInWaves(items, batch);
}

}  // namespace restore
