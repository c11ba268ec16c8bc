#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tolvin {

// A setting written as one text or as an array of texts ("pve_url": "https://a" or ["https://a",
// "https://b"]); either way its texts, in order. One text reads and writes as a plain text; an
// empty text is an empty list.
struct TextList {
  std::vector<std::string> items;

  TextList() = default;
  TextList(std::string one) {  // NOLINT: a lone text is a list of one
    if (!one.empty()) items.push_back(std::move(one));
  }
  TextList(const char* one) : TextList(std::string(one)) {}
  TextList(std::initializer_list<std::string> many) : items(many) {}

  // The first text, or an empty one for an empty list.
  const std::string& first() const {
    static const std::string none;
    return items.empty() ? none : items.front();
  }

  bool operator==(const TextList&) const = default;
};

}  // namespace tolvin
