// A fixed number of threads running submitted tasks in the order they came.
// The daemon's server submits one task per request ready to be handled; any
// thread may submit. Stop runs what is queued, then joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarnd {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  // Runs the tasks still queued, then ends the threads. Tasks submitted after
  // Stop began are run by the caller of Submit.
  void Stop();
  std::size_t size() const { return threads_.size(); }

 private:
  void Run();

  std::mutex mu_;  // guards queue_, stopping_, idle_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;  // threads waiting for a task
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quarnd
