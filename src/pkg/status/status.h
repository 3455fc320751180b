// The service status that the host keeps current: 1 means available.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace status {

inline constexpr int kAvailable = 1;

class QuarnStatus {
 public:
  explicit QuarnStatus(int status = 0) : status_(status) {}
  int Status() const {
    std::shared_lock<std::shared_mutex> g(mu_);
    return status_;
  }
  void SetStatus(int status) {
    std::unique_lock<std::shared_mutex> g(mu_);
    status_ = status;
  }

 private:
  mutable std::shared_mutex mu_;
  int status_;
};

// Sets the process-wide status holder (the host does this).
void SetQuarnStatus(std::shared_ptr<QuarnStatus> holder);
std::shared_ptr<QuarnStatus> GetQuarnStatus();
// The current status; 0 ("not available") while no holder is set.
int CurrentStatus();
// True when the service is available.
bool Available();
// For tests: forget the holder.
void ResetQuarnStatusForTest();

}  // namespace status
