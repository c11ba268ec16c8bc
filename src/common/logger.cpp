/*
 * Turns a message and its attributes into one key=value line and hands it to a sink, which by
 * default writes to standard error. The three level methods all go through log, which renders the
 * record and then holds the logger's own mutex for the sink call. The process default lives in a
 * separate slot with its own mutex. Callers get a shared handle to it, so the slot can be replaced
 * while a record is still being written.
 */
#include "common/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace tolvin {

namespace {

void writeStderr(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // One call may take just part of the line, so the loop goes on from where it stopped. An
    // interrupted call is retried; another error drops the rest silently.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::shared_ptr<Logger>& defaultSlot() {
  static std::shared_ptr<Logger> slot = std::make_shared<Logger>();
  return slot;
}

std::mutex& defaultMu() {
  static std::mutex mu;
  return mu;
}

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

Logger::Logger() : Logger(writeStderr, [] { return std::chrono::system_clock::now(); }) {}

Logger::Logger(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {}

void Logger::info(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log(LogLevel::Info, msg, attrs);
}
void Logger::warn(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log(LogLevel::Warn, msg, attrs);
}
void Logger::error(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log(LogLevel::Error, msg, attrs);
}

void Logger::log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  // Rendering happens before the lock, so a custom clock can be called from several threads at
  // once, and lines may reach the sink slightly out of time order.
  std::string line = render(level, msg, attrs);
  line += '\n';
  std::lock_guard lock(mu_);
  sink_(line);
}

std::string Logger::render(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  std::string line;
  line.reserve(96 + msg.size());
  line += "time=";
  line += formatLocalTime(clock_(), true);
  line += " level=";
  line += levelName(level);
  line += " msg=";
  line += logValue(msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += logValue(a.key);
    line += '=';
    line += logValue(a.value);
  }
  return line;
}

LoggerRef logger() {
  std::lock_guard lock(defaultMu());
  return LoggerRef(defaultSlot());
}

std::shared_ptr<Logger> setDefaultLogger(std::shared_ptr<Logger> l) {
  std::lock_guard lock(defaultMu());
  auto old = defaultSlot();
  defaultSlot() = std::move(l);
  return old;
}

std::string logValue(std::string_view v) {
  bool needs = v.empty();
  for (char c : v) {
    if (c == ' ' || c == '=' || c == '"') {
      needs = true;
      break;
    }
  }
  if (!needs && !isPrintable(v)) needs = true;
  return needs ? quote(v) : std::string(v);
}

std::string formatLocalTime(std::chrono::system_clock::time_point t, bool millis) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // Rounding down keeps the milliseconds within 0 to 999 even before 1970: -1500 ms gives -2
  // seconds and 500 ms.
  auto secs = floor<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (millis) {
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ms));
    out += buf;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is already kept, so hours and minutes divide a positive number: -12600 seconds
    // becomes "-03:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

}  // namespace tolvin
