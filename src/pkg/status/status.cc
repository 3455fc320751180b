/*
 * Keeps the process-wide status holder behind a mutex; readers copy the shared pointer under the
 * lock and query the holder after releasing it, so a replaced holder lives until its last reader
 * finishes.
 */
#include "pkg/status/status.h"

#include <mutex>

namespace status {

namespace {
std::mutex g_mu;
std::shared_ptr<QuarnStatus> g_holder;
}  // namespace

void SetQuarnStatus(std::shared_ptr<QuarnStatus> holder) {
  std::lock_guard<std::mutex> g(g_mu);
  g_holder = std::move(holder);
}

std::shared_ptr<QuarnStatus> GetQuarnStatus() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_holder;
}

int CurrentStatus() {
  auto h = GetQuarnStatus();
  return h ? h->Status() : 0;
}

bool Available() { return CurrentStatus() == kAvailable; }

void ResetQuarnStatusForTest() { SetQuarnStatus(nullptr); }

}  // namespace status
