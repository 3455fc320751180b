/*
 * Runs each function on its own thread, with a done flag that lets Spawn join ended threads
 * without waiting for a running function.
 */
#include "pkg/datastore/task_group.h"

namespace datastore {

void TaskGroup::Spawn(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

void TaskGroup::JoinAll() {
  // Tasks are joined without mu_, since a running one may call Spawn; the loop repeats until no
  // newly spawned task is left.
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard<std::mutex> g(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
}

}  // namespace datastore
