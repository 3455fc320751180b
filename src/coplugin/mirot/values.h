// Values shared with the mirot platform's co-plugin.
#pragma once

#include <deque>
#include <mutex>

#include "core/error.h"

namespace mirot {

// A queue of boolean values with room for a fixed number of them.
class BoolQueue {
 public:
  explicit BoolQueue(std::size_t room) : room_(room) {}
  // False when the queue is full.
  bool TryPush(bool v);
  // False when the queue is empty.
  bool TryPop(bool* v);

 private:
  std::mutex mu_;
  std::size_t room_;
  std::deque<bool> items_;
};

struct Values {
  core::Error ErrInternal;
  core::Error ErrNoIPFromMaster;
  core::Error ErrOpenHostInfo;
  BoolQueue* First = nullptr;
  BoolQueue* Second = nullptr;
};

// Makes the values once; called at process start.
void Init();
const Values& Get();

}  // namespace mirot
