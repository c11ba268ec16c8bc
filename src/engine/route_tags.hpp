#pragma once

// The publishing tags of a guest beyond its main route: extra routes and an access policy. Pure:
// it reads tag texts and nothing else.

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tolvin {

// At most this many `route.` tags per guest.
inline constexpr std::size_t kMaxExtraRoutes = 16;

// One `route.<name>.<port>[.https]` tag: published as "<name>.<node><base domain>" to the guest's
// address and `Port`.
struct ExtraRoute {
  std::string Name;               // one or more of a-z, 0-9, "-"
  std::string Port;               // decimal 1..65535 without leading zeros
  std::string Protocol = "http";  // "https" for the ".https" form

  bool operator==(const ExtraRoute&) const = default;
};

struct RouteTags {
  std::vector<ExtraRoute> Routes;  // in tag order
  std::string Access;              // the policy of `access-<policy>`; empty without one

  bool operator==(const RouteTags&) const = default;
};

// Reads the `route.` and `access-` tags among `tags` (lower-case tag texts, as the Proxmox client
// splits them); every other tag is ignored. Fails, naming the tag, on a malformed `route.` tag (a
// name outside a-z, 0-9, "-", a port outside 1..65535, anything after the port but ".https"), on a
// second route with the same name, on a `route.` tag past the kMaxExtraRoutes-th, on an `access-`
// tag whose policy name is empty or holds a character a policy name cannot, and on a second
// `access-` tag naming another policy. Whether the policy is configured is the caller's question.
Result<RouteTags> readRouteTags(const std::vector<std::string>& tags);

}  // namespace tolvin
