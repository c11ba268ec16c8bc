#pragma once

// One log shared by the fakes of the four engine collaborators, so that a test compares the
// whole sequence of calls, and the place where faults are injected: the call with a given index,
// or every call of a given operation, returns an injected error.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tolvin::fakes {

class CallLog {
 public:
  // Records "Op(arg1, arg2)" and returns the error injected for it, if any.
  Error record(const std::string& op, const std::vector<std::string>& args = {}) {
    std::string call = op + "(";
    for (std::size_t i = 0; i < args.size(); ++i) call += (i ? ", " : "") + args[i];
    call += ")";
    std::lock_guard lock(mu_);
    std::size_t index = calls_.size();
    calls_.push_back(std::move(call));
    if (failIndex_ && *failIndex_ == index) return failErr_;
    if (auto it = failOps_.find(op); it != failOps_.end()) return it->second;
    return {};
  }

  // The call with this 0-based index fails with `err`.
  void failAt(std::size_t index, Error err) {
    std::lock_guard lock(mu_);
    failIndex_ = index;
    failErr_ = std::move(err);
  }
  // Every call of `op` fails with `err`.
  void failOn(const std::string& op, Error err) {
    std::lock_guard lock(mu_);
    failOps_[op] = std::move(err);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    failIndex_.reset();
    failOps_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<std::size_t> failIndex_;
  Error failErr_;
  std::map<std::string, Error> failOps_;
};

// Records through `log` when there is one (benchmarks run without).
inline Error record(CallLog* log, const std::string& op, const std::vector<std::string>& args = {}) {
  return log ? log->record(op, args) : Error{};
}

}  // namespace tolvin::fakes
