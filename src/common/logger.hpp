#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tolvin {

// One attribute of a log record, its value already rendered as text.
struct LogAttr {
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(v) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  LogAttr(std::string_view k, I v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  LogAttr(std::string_view k, Duration d) : key(k), value(formatDuration(d)) {}

  std::string key;
  std::string value;
};

enum class LogLevel { Info, Warn, Error };

// The process-wide structured text logger: one line per record,
// `time=... level=... msg=... key=value...`. Safe for concurrent use: a line is written whole
// with one call of the sink under a lock, so lines from different threads never interleave.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to standard error with the system clock.
  Logger();
  Logger(Sink sink, Clock clock);

  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs);

  // Renders one record without the trailing line feed.
  std::string render(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const;

 private:
  Sink sink_;
  Clock clock_;
  std::mutex mu_;
};

// The default logger, held for as long as the handle lives: a logger that `setDefaultLogger`
// replaces meanwhile stays alive until every record begun through it is written.
class LoggerRef {
 public:
  explicit LoggerRef(std::shared_ptr<Logger> l) : l_(std::move(l)) {}
  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { l_->info(msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { l_->warn(msg, attrs); }
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { l_->error(msg, attrs); }
  void log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
    l_->log(level, msg, attrs);
  }

 private:
  std::shared_ptr<Logger> l_;
};

// The process default logger; a standard-error logger until `setDefaultLogger` replaces it.
// Use it within one expression (`logger().warn(...)`).
LoggerRef logger();
// Installs `l` as the process default and returns the previous one (tests restore it).
std::shared_ptr<Logger> setDefaultLogger(std::shared_ptr<Logger> l);

// A value as a log record writes it: bare, or quoted when empty or holding a blank, "=", a
// double quote or a non-printing character.
std::string logValue(std::string_view v);

// Local time as 2006-01-02T15:04:05.000+03:00 (milliseconds) or, with millis false, whole seconds.
std::string formatLocalTime(std::chrono::system_clock::time_point t, bool millis);

}  // namespace tolvin
