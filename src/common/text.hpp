#pragma once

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

// `url` without its trailing slashes, so that "<base>" + "/path" has one slash between them.
inline std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace tolvin
