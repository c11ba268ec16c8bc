/*
 * Answers health requests from a compile-time constant, leaving the status at its default.
 */
#include "app/health.hpp"

namespace tolvin {

void handleHealth(const HttpReq&, HttpRes& res) {
  res.set(http::field::content_type, "application/json");
  res.body() = kHealthBody;
}

}  // namespace tolvin
