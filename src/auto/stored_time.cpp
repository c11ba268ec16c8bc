/*
 * Converts a time point to UTC text in whole seconds and back, with unreadable text giving
 * nullopt.
 */
#include "auto/stored_time.hpp"

#include <cstdio>
#include <ctime>

namespace tolvin::autopub {

std::string storedTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parseStoredTime(const std::string& text) {
  std::tm tm{};
  char zone = 0;
  int consumed = 0;
  // %n stores the length read without counting among the 7 conversions, so comparing it with the
  // size refuses trailing text.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &zone, &consumed) != 7 ||
      zone != 'Z' || static_cast<std::size_t>(consumed) != text.size()) {
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0: 2027-01 becomes 127 and 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::time_t secs = timegm(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace tolvin::autopub
