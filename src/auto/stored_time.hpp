#pragma once

// The stored form of the times auto.json keeps: RFC 3339 in UTC, to the second
// ("2027-01-15T08:00:00Z").

#include <chrono>
#include <optional>
#include <string>

namespace tolvin::autopub {

std::string storedTime(std::chrono::system_clock::time_point t);

// None unless `text` is exactly that form.
std::optional<std::chrono::system_clock::time_point> parseStoredTime(const std::string& text);

}  // namespace tolvin::autopub
