#pragma once

// Sets or removes one environment variable for its lifetime and restores it afterwards. The time
// zone is read again on both changes, so a guard on TZ takes effect at once.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tolvin::testing {

class EnvGuard {
 public:
  // `value` null: the variable is removed.
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  EnvGuard(const char* name, const std::string& value) : EnvGuard(name, value.c_str()) {}
  ~EnvGuard() { set(old_ ? old_->c_str() : nullptr); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  void set(const char* value) {
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
    ::tzset();
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tolvin::testing
