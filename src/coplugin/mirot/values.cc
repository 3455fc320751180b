/*
 * Holds one process-wide set of error values and two single-slot queues, filled once by Init and
 * read through Get; before Init, Get returns empty errors and null queue pointers.
 */
#include "coplugin/mirot/values.h"

namespace mirot {

bool BoolQueue::TryPush(bool v) {
  std::lock_guard<std::mutex> g(mu_);
  if (items_.size() >= room_) return false;
  items_.push_back(v);
  return true;
}

bool BoolQueue::TryPop(bool* v) {
  std::lock_guard<std::mutex> g(mu_);
  if (items_.empty()) return false;
  *v = items_.front();
  items_.pop_front();
  return true;
}

namespace {
Values& Storage() {
  static Values values;
  return values;
}
}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Static storage keeps the queues alive after the lambda returns, since Values holds only
    // pointers to them.
    static BoolQueue first(1);
    static BoolQueue second(1);
    Values& v = Storage();
    v.ErrInternal = core::Error::New("internel error");
    v.ErrNoIPFromMaster = core::Error::New("can not find ip from response of mirot master");
    v.ErrOpenHostInfo = core::Error::New("open hostinfo.ini failed");
    v.First = &first;
    v.Second = &second;
  });
}

const Values& Get() { return Storage(); }

}  // namespace mirot
