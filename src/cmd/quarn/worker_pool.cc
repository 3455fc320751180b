/*
 * Runs submitted tasks on a fixed set of threads that take them from one first-in, first-out queue
 * under mu_.
 */
#include "cmd/quarn/worker_pool.h"

#include <utility>

namespace quarnd {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock<std::mutex> g(mu_);
  if (stopping_) {
    // Unlocked first, since the task may itself call Submit.
    g.unlock();
    task();
    return;
  }
  queue_.push_back(std::move(task));
  // At idle_ 0 no wake-up is needed: a busy worker rechecks the queue before it waits.
  bool wake = idle_ > 0;
  g.unlock();
  if (wake) cv_.notify_one();
}

void WorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Run() {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      cv_.wait(g);
      --idle_;
    }
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    g.unlock();
    task();
    // Destroys the task's captures while mu_ is free, not during a later wait.
    task = nullptr;
    g.lock();
  }
}

}  // namespace quarnd
