#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tolvin {

// `s` with the ASCII letters A-Z lower-cased; every other byte unchanged, whatever the locale.
inline std::string lowerASCII(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// `m` keyed by its lower-cased keys, as every part of the service looks node keys up. Keys equal but
// for case collapse into one entry: the last of them in `m`'s order (upper case sorts first, so
// "pve1" wins over "PVE1").
template <class V>
std::map<std::string, V> byLowerKey(const std::map<std::string, V>& m) {
  std::map<std::string, V> out;
  for (const auto& [key, value] : m) out[lowerASCII(key)] = value;
  return out;
}

// `url` without its trailing slashes, so that "<base>" + "/path" has one slash between them.
inline std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace tolvin
