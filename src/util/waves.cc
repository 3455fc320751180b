#include "util/waves.h"

#include <mutex>
#include <system_error>
#include <thread>

namespace util {

namespace {

// The first error of the items: the test and the write under one lock, so
// exactly the first failure survives.
class FirstError {
 public:
  void Offer(const core::Error& err) {
    if (!err) return;
    std::lock_guard<std::mutex> g(mu_);
    if (!first_) first_ = err;
  }
  core::Error Get() {
    std::lock_guard<std::mutex> g(mu_);
    return first_;
  }

 private:
  std::mutex mu_;
  core::Error first_;
};

}  // namespace

core::Error RunInWaves(const std::vector<WaveTask>& items, std::size_t batch) {
  if (batch == 0) batch = 1;
  FirstError first;
  std::vector<std::thread> wave;
  auto wait = [&] {
    for (auto& t : wave) t.join();
    wave.clear();
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i % batch == 0) wait();
    if (!items[i]) continue;
    try {
      wave.emplace_back([&first, &item = items[i]] { first.Offer(item()); });
    } catch (const std::system_error&) {
      first.Offer(items[i]());  // no task to be had: the item runs here
    }
  }
  wait();
  return first.Get();
}

}  // namespace util
