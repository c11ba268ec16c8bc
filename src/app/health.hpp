#pragma once

#include <string_view>

#include "common/http_types.hpp"

namespace tolvin {

// The service's version, carried by /health and the start line.
inline constexpr std::string_view kVersion = "1.0.0";

// The health answer's body, newline included.
inline constexpr std::string_view kHealthBody = R"({"plugin":"tolvin","status":"ok","version":"1.0.0"})"
                                                "\n";

// Answers any request, whatever its method or body, with 200, "Content-Type: application/json"
// and kHealthBody. Quick: never blocks.
void handleHealth(const HttpReq& req, HttpRes& res);

}  // namespace tolvin
