#pragma once

// How long a certificate wait may take, given the configured settle time. Shared by the engine's
// replay and the Caddy client's installation, so both wait the same.

#include <chrono>
#include <limits>

#include "common/error.hpp"

namespace tolvin {

// Fifteen times `settle` (saturating instead of overflowing), but 30 seconds when that is under 5.
inline Duration certWaitLimit(Duration settle) {
  constexpr auto kMax = std::numeric_limits<Duration::rep>::max();
  Duration limit = settle.count() > kMax / 15 ? Duration(kMax) : settle * 15;
  if (limit < std::chrono::seconds(5)) limit = std::chrono::seconds(30);
  return limit;
}

}  // namespace tolvin
