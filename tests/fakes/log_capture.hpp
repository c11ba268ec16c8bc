#pragma once

// Installs a process default logger that writes into memory, with a fixed clock and the UTC zone,
// and restores the previous logger and zone when it goes.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger.hpp"
#include "support/env_guard.hpp"

namespace tolvin::fakes {

class LogCapture {
 public:
  // 2025-03-01T11:05:09Z
  static constexpr std::int64_t kUnixSeconds = 1740827109;
  static constexpr const char* kTime = "2025-03-01T11:05:09.000Z";

  LogCapture() {
    // The sink owns what it writes to: a thread still logging through the replaced logger never
    // writes into a capture that is gone.
    auto out = out_;
    auto mu = mu_;
    previous_ = setDefaultLogger(std::make_shared<Logger>(
        [out, mu](std::string_view line) {
          std::lock_guard lock(*mu);
          *out += line;
        },
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kUnixSeconds)); }));
  }
  ~LogCapture() { setDefaultLogger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far, without their line feeds.
  std::vector<std::string> lines() const {
    std::lock_guard lock(*mu_);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < out_->size()) {
      std::size_t nl = out_->find('\n', start);
      if (nl == std::string::npos) nl = out_->size();
      out.push_back(out_->substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  // The lines without their "time=... " prefix, each starting at "level=".
  std::vector<std::string> records() const {
    std::vector<std::string> out = lines();
    for (auto& l : out) {
      auto sp = l.find(' ');
      if (sp != std::string::npos) l.erase(0, sp + 1);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(*mu_);
    out_->clear();
  }

 private:
  testing::EnvGuard zone_{"TZ", "UTC0"};
  std::shared_ptr<std::string> out_ = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<Logger> previous_;
};

}  // namespace tolvin::fakes
