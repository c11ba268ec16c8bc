#pragma once

// Access policies: who may reach a published route. The configuration names them, a guest's
// `access-<name>` tag applies one to every route of the guest, and the Caddy client renders one in
// front of the route's reverse proxy.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvin {

struct AccessPolicy {
  // IPv4 addresses ("10.0.0.7") and CIDR ranges ("10.0.0.0/24"); every other client gets 403.
  std::vector<std::string> Allow;
  // User name -> bcrypt hash as `caddy hash-password` prints it ("$2a$14$…"); never a clear text.
  std::map<std::string, std::string> BasicAuth;

  bool operator==(const AccessPolicy&) const = default;
};

// Policy name -> policy, as configured.
using AccessPolicies = std::map<std::string, AccessPolicy>;

// Whether `name` may name a policy: one or more of a-z, 0-9, "_", "+", ".", "-" (what a Proxmox VE
// tag may hold after "access-").
bool isAccessPolicyName(std::string_view name);

// Whether `text` is a dotted IPv4 address or one followed by "/0".."/32", as Caddy's remote_ip
// matcher reads it: four decimal parts 0..255 without leading zeros.
bool isIPv4Range(std::string_view text);

// Whether `text` has the form of a bcrypt hash: "$2a$", "$2b$" or "$2y$", a two-digit cost 04..31,
// "$", then 53 characters of bcrypt's base64 alphabet (./A-Za-z0-9).
bool isBcryptHash(std::string_view text);

// Every problem of `policies`, one sentence each, in name order: a name that cannot be a tag, a
// policy with neither allow nor basic_auth, an allow entry that does not parse, a user name that
// is empty or holds ":", a hash that is no bcrypt hash. The texts name the policy, the entry or the
// user, never a hash. Empty when every policy is usable.
std::vector<std::string> accessPolicyProblems(const AccessPolicies& policies);

}  // namespace tolvin
