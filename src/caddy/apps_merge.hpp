#pragma once

// The batch replay's merge step, apart from the transport: a node's whole /config/apps as Caddy
// answered it, with our policies and routes put in by "@id". Text in, text or error out, so that
// the client and the fuzz target run the same code.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tolvin {

// One object of ours: its "@id" and its JSON document.
struct IdentifiedDocument {
  std::string id;
  std::string document;
};

struct MergedApps {
  std::string document;  // the whole /config/apps to write (compact JSON)
  bool existed = false;  // Caddy had /config/apps (write it with PATCH; otherwise PUT creates it)
  bool changed = false;  // false: /config/apps already holds every object as given
};

// `apps`: the body of GET /config/apps, or nullopt when Caddy has no /config/apps (400 "invalid
// traversal path"); "null" means none as well. Puts each document in place of the first element
// with its "@id" (later elements with that "@id" are dropped) or appends it, policies to
// tls.automation.policies and routes to http.servers.srv0.routes, each in the order given. Creates
// a missing srv0 (listening on `listen`, no routes) and a missing TLS app, and nothing else; every
// other member and element is kept as it was read. Then drops from both arrays every element whose
// "@id" is in `removals` and among no document given for that array (an "@id" both removed and
// given is put in place like any other). Without /config/apps and with no document, nothing changes. Errors:
// "parse /config/apps: %w", "unexpected configuration at %s" (an app, srv0 or an array of another shape),
// "unexpected configuration at /config/apps: it does not read back as written" (text that is not UTF-8),
// "document of %s: %w" (a document that is not JSON). Pure: safe to call concurrently.
Result<MergedApps> mergeIntoApps(std::optional<std::string_view> apps, std::string_view listen,
                                 const std::vector<IdentifiedDocument>& policies,
                                 const std::vector<IdentifiedDocument>& routes,
                                 const std::vector<std::string>& removals = {});

}  // namespace tolvin
