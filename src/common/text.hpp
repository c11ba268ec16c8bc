#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// A Proxmox VE tag list as its own parser reads one: ',' and ';' count as blanks, the pieces
// between blanks are the tags, each lower-cased (tags compare without case). Empty pieces are dropped.
inline std::vector<std::string> splitTags(std::string_view text) {
  auto separator = [](char c) {
    return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && separator(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !separator(text[i])) ++i;
    if (i > start) pieces.push_back(lowerASCII(text.substr(start, i - start)));
  }
  return pieces;
}

}  // namespace tolvin
