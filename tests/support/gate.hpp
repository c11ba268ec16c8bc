#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tolvin::testing {

// Callers that wait here until the test opens the gate, which opens it for good: a pause hook that
// holds an operation at the point where a race opens.
class Gate {
 public:
  // Waits until the gate is open.
  void pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Waits until `n` callers have come to the gate (whether or not they passed); false after 20 s.
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace tolvin::testing
