#pragma once

// The operator's console: one HTML page, embedded into the program when it is built from
// web/console.html, and served unchanged.

#include <string_view>

#include "common/http_types.hpp"

namespace tolvin::api {

// The page's bytes, exactly as in web/console.html at build time.
std::string_view consolePage();

// Answers every method and path with 200, "Content-Type: text/html; charset=utf-8" and the page.
void HandleConsole(const HttpReq& req, HttpRes& res);

}  // namespace tolvin::api
