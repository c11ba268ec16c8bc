#include "api/console.hpp"

#include <cstddef>

namespace tolvin::api {

namespace embedded {
// Defined in the source generated from web/console.html.
extern const unsigned char kConsolePage[];
extern const std::size_t kConsolePageSize;
}  // namespace embedded

std::string_view consolePage() {
  return {reinterpret_cast<const char*>(embedded::kConsolePage), embedded::kConsolePageSize};
}

void HandleConsole(const HttpReq&, HttpRes& res) {
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body().assign(consolePage());
}

}  // namespace tolvin::api
