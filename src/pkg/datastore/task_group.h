// The threads of one owner (the store's health loop, keep-alives and
// watches), joined when the owner ends.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace datastore {

// Spawn and JoinAll may be called from any thread; a task may spawn another.
// Spawn joins the tasks that have ended, so a long-lived owner does not keep
// a thread object per task it ever ran.
class TaskGroup {
 public:
  ~TaskGroup() { JoinAll(); }
  void Spawn(std::function<void()> fn);
  // Joins every task, those spawned meanwhile included.
  void JoinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

}  // namespace datastore
