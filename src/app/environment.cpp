/*
 * Reads environment variables, copying the text getenv returns into an owned string.
 */
#include "app/environment.hpp"

#include <cstdlib>

namespace tolvin {

std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : def;
}

}  // namespace tolvin
