#pragma once

#include <string_view>

#include "common/http_types.hpp"
#include "common/version.hpp"

namespace tolvin {

// The health answer's body, newline included.
inline constexpr std::string_view kHealthBody =
    R"({"plugin":"tolvin","status":"ok","version":")" TOLVIN_VERSION "\"}\n";

// Answers any request, whatever its method or body, with 200, "Content-Type: application/json"
// and kHealthBody. Quick: never blocks.
void handleHealth(const HttpReq& req, HttpRes& res);

}  // namespace tolvin
