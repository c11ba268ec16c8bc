/*
 * Parses an object ID from left to right: the prefix, the VMID, then the separator that tells a
 * main route from an extra one. A step that does not match yields no owner, and isGuestObjectID
 * only asks whether an owner came out.
 */
#include "engine/object_ids.hpp"

#include <charconv>

namespace tolvin {

std::optional<ObjectOwner> objectOwner(std::string_view id) {
  std::string_view rest;
  if (id.starts_with("proxy-")) {
    rest = id.substr(6);
  } else if (id.starts_with("tls-")) {
    rest = id.substr(4);
  } else {
    return std::nullopt;
  }
  // makeIDs writes the VMID with %d, so a negative one keeps its sign.
  std::size_t end = !rest.empty() && rest.front() == '-' ? 1 : 0;
  const std::size_t start = end;
  while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
  // Needs a digit and something after the separator: "proxy-105-" leaves "105-", where end + 1 is
  // 4, the whole length, so it is refused.
  if (end == start || end + 1 >= rest.size()) return std::nullopt;
  std::int64_t vmid = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, vmid);
  if (ec != std::errc() || ptr != rest.data() + end) return std::nullopt;
  ObjectOwner owner{vmid, {}, {}};
  if (rest[end] == '-') {
    owner.Node = std::string(rest.substr(end + 1));
    return owner;
  }
  if (rest[end] != '.') return std::nullopt;
  const std::string_view named = rest.substr(end + 1);
  const std::size_t dot = named.find('.');
  // The first dot ends the route name, so later dots stay in the node key: "proxy-105.web.pve.lan"
  // gives "web" and "pve.lan".
  if (dot == 0 || dot == std::string_view::npos || dot + 1 >= named.size()) return std::nullopt;
  for (char c : named.substr(0, dot)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  }
  owner.Route = std::string(named.substr(0, dot));
  owner.Node = std::string(named.substr(dot + 1));
  return owner;
}

bool isGuestObjectID(std::string_view id) {
  return objectOwner(id).has_value();
}

}  // namespace tolvin
