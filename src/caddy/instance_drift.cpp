/*
 * Finds where the JSON configuration held by a Caddy instance departs from a list of records,
 * without changing either. heldObjects indexes the held routes and policies by "@id" as pointers
 * into the parsed configuration, so that document must stay alive and unmodified until
 * compareInstance has returned. compareInstance looks up each installable record there and
 * compares canonical hashes first; a route is rendered and described field by field only after its
 * hash differs. What is left over, named by no record, is then grouped into orphans.
 */
#include "caddy/instance_drift.hpp"

#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <map>
#include <set>
#include <unordered_set>

#include "common/text.hpp"
#include "engine/object_ids.hpp"

namespace tolvin {

namespace {

// Null in gives null out, as does a value that is not an object or lacks the key, so calls nest
// into a path without a check at each step.
const boost::json::value* member(const boost::json::value* v, std::string_view key) {
  const auto* o = v ? v->if_object() : nullptr;
  return o ? o->if_contains(key) : nullptr;
}

// The view points into the JSON value. A missing value and a non-string both read as empty text.
std::string_view textOf(const boost::json::value* v) {
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

const boost::json::value* first(const boost::json::value* v) {
  const auto* a = v ? v->if_array() : nullptr;
  return a && !a->empty() ? &a->front() : nullptr;
}

// The reverse proxy a route ends in: its own handler, or the last one inside its subroute.
const boost::json::value* reverseProxy(const boost::json::value& route) {
  // Overwritten at each match, so the last proxy in document order wins, at whatever subroute
  // depth.
  const boost::json::value* found = nullptr;
  // A lambda cannot name itself, so it is handed itself as `self` to recurse into nested
  // subroutes.
  auto visit = [&](const boost::json::value* handlers, auto&& self) -> void {
    const auto* list = handlers ? handlers->if_array() : nullptr;
    if (!list) return;
    for (const auto& h : *list) {
      const std::string_view kind = textOf(member(&h, "handler"));
      if (kind == "reverse_proxy") found = &h;
      if (kind != "subroute") continue;
      if (const auto* routes = member(&h, "routes"); routes && routes->is_array()) {
        for (const auto& r : routes->get_array()) self(member(&r, "handle"), self);
      }
    }
  };
  visit(member(&route, "handle"), visit);
  return found;
}

// Reads the first host of the first matcher only; a route without one gives an empty string.
std::string hostOf(const boost::json::value& route) {
  return std::string(textOf(first(member(first(member(&route, "match")), "host"))));
}

std::string dialOf(const boost::json::value* proxy) {
  return std::string(textOf(member(first(member(proxy, "upstreams")), "dial")));
}

std::string protocolOf(const boost::json::value* proxy) {
  if (!proxy) return "none";
  // The presence of the "tls" key decides, not its content: an empty object there still means
  // https.
  return member(member(proxy, "transport"), "tls") ? "https" : "http";
}

// What the two "@id"s of a pair share: "X" of "proxy-X" and "tls-X".
std::string pairKey(std::string_view id) {
  // "proxy-7" and "tls-7" both give "7"; an id with neither prefix is its own key.
  if (id.starts_with("proxy-")) return std::string(id.substr(6));
  if (id.starts_with("tls-")) return std::string(id.substr(4));
  return std::string(id);
}

// `node` must already be lower case, since only the owner's side is lowered here. Elements without
// a recognised "@id" are skipped.
void collect(const boost::json::value* array, std::string_view node,
             std::unordered_map<std::string_view, const boost::json::value*>& into) {
  const auto* list = array ? array->if_array() : nullptr;
  if (!list) return;
  into.reserve(list->size());
  for (const auto& element : *list) {
    const std::string_view id = textOf(member(&element, "@id"));
    auto owner = objectOwner(id);
    if (!owner || lowerASCII(owner->Node) != node) continue;
    // try_emplace leaves an existing entry alone, which keeps the first of several elements with
    // one "@id".
    into.try_emplace(id, &element);
  }
}

// Called once the route hashes differ. `opens` is only ever set here, never cleared when access
// matches, so the caller passes it in as false.
std::string describe(const RouteRecord& record, const boost::json::value& held,
                     const boost::json::value& want, const AccessOfRoute& accessOf, bool& opens) {
  std::vector<std::string> parts;
  const std::string heldHost = hostOf(held);
  if (heldHost != record.Domain) parts.push_back(sprintf("name %s, recorded %s", heldHost, record.Domain));
  const boost::json::value* heldProxy = reverseProxy(held);
  const boost::json::value* wantProxy = reverseProxy(want);
  const std::string heldDial = dialOf(heldProxy), wantDial = dialOf(wantProxy);
  if (heldDial != wantDial) parts.push_back(sprintf("target %s, recorded %s", heldDial, wantDial));
  const std::string heldProtocol = protocolOf(heldProxy), wantProtocol = protocolOf(wantProxy);
  if (heldProtocol != wantProtocol)
    parts.push_back(sprintf("protocol %s, recorded %s", heldProtocol, wantProtocol));
  const std::string recorded = record.Access.value_or("none");
  // Without an accessOf callback the access cannot be named, so it counts as "other" and is
  // reported as a difference.
  const std::string served = accessOf ? accessOf(record, held) : std::string("other");
  // The gates are compared as well as the names, because a route can resolve to the recorded
  // policy's name while its handlers differ. For a policy "staff" that reads "access staff
  // (another form), recorded staff".
  if (served != recorded || routeGate(held) != routeGate(want)) {
    parts.push_back(sprintf("access %s, recorded %s",
                            served == recorded ? served + " (another form)" : served, recorded));
    // Set for a mismatch of name or of form alike, but not for a record without a policy: extra
    // gating there opens nothing.
    opens = recorded != "none";
  }
  // The hash covers the whole route, so it can differ in a field that none of the checks above
  // reads.
  if (parts.empty()) parts.push_back("route differs");
  return boost::algorithm::join(parts, ", ");
}

}  // namespace

boost::json::value routeGate(const boost::json::value& route) {
  const boost::json::value* subroute = nullptr;
  if (const auto* handlers = member(&route, "handle"); handlers && handlers->is_array()) {
    for (const auto& h : handlers->get_array()) {
      // No break: with several subroutes among the top-level handlers, the last one is used.
      if (textOf(member(&h, "handler")) == "subroute") subroute = &h;
    }
  }
  const boost::json::value* routes = member(subroute, "routes");
  if (!routes || !routes->is_array()) return nullptr;
  boost::json::array gate;
  for (const auto& r : routes->get_array()) {
    // The proxies are erased from a copy; the held configuration stays as it was read.
    boost::json::value copy = r;
    if (auto* o = copy.if_object()) {
      if (auto* handle = o->if_contains("handle"); handle && handle->is_array()) {
        auto& list = handle->get_array();
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [](const boost::json::value& h) {
                                    return textOf(member(&h, "handler")) == "reverse_proxy";
                                  }),
                   list.end());
      }
    }
    gate.push_back(std::move(copy));
  }
  return gate;
}

HeldObjects heldObjects(const boost::json::value& apps, std::string_view node) {
  HeldObjects out;
  const std::string key = lowerASCII(std::string(node));
  // Each absent level yields null and collect ignores null, so a null or partial `apps` gives
  // empty maps.
  collect(member(member(member(member(&apps, "http"), "servers"), "srv0"), "routes"), key, out.Routes);
  collect(member(member(member(&apps, "tls"), "automation"), "policies"), key, out.Policies);
  return out;
}

// Recomputing wanted hashes with this same function is what makes them comparable; any change to
// the walk changes both sides.
std::uint64_t canonicalHash(const boost::json::value& v) {
  // FNV-1a over a walk with the members of each object in key order.
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&](const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  };
  auto walk = [&](const boost::json::value& x, auto&& self) -> void {
    const char kind = static_cast<char>(x.kind());
    switch (x.kind()) {
      case boost::json::kind::object: {
        mix("{", 1);
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(x.get_object().size());
        for (const auto& m : x.get_object()) members.push_back(&m);
        // Pointers are sorted instead of the members, which leaves the value untouched and copies
        // nothing. Arrays below keep their order, as it is significant.
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        for (const auto* m : members) {
          mix(m->key().data(), m->key().size());
          mix(":", 1);
          self(m->value(), self);
        }
        mix("}", 1);
        return;
      }
      case boost::json::kind::array:
        mix("[", 1);
        for (const auto& e : x.get_array()) self(e, self);
        mix("]", 1);
        return;
      case boost::json::kind::string:
        mix(&kind, 1);
        mix(x.get_string().data(), x.get_string().size());
        mix("\"", 1);
        return;
      case boost::json::kind::int64:
      case boost::json::kind::uint64:
      case boost::json::kind::double_: {
        // 80 stored as int64, uint64 or double becomes the same 80.0, hence the same bytes.
        const double d = x.to_number<double>();
        mix("#", 1);
        mix(&d, sizeof d);
        return;
      }
      default: {
        // The kind byte keeps null apart from false, whose second byte is also 0.
        mix(&kind, 1);
        const bool b = x.is_bool() && x.get_bool();
        mix(&b, 1);
        return;
      }
    }
  };
  walk(v, walk);
  return h;
}

InstanceDrift compareInstance(const HeldObjects& held, const std::vector<WantedRecord>& wanted,
                              const RenderRecord& render, const AccessOfRoute& accessOf) {
  InstanceDrift out;
  std::unordered_set<std::string_view> named;
  named.reserve(2 * wanted.size());
  for (const auto& w : wanted) {
    // Named before the Installable check, so objects held for a record that cannot be installed
    // are not reported as orphans.
    named.insert(w.Record.RouteID);
    named.insert(w.Record.TLSID);
    if (!w.Installable) continue;
    auto route = held.Routes.find(w.Record.RouteID);
    auto policy = held.Policies.find(w.Record.TLSID);
    // One absent half is enough: a route held without its policy makes the record Missing, and the
    // half that is there is not compared.
    if (route == held.Routes.end() || policy == held.Policies.end()) {
      out.Missing.push_back(w.Record);
      continue;
    }
    const bool routeSame = canonicalHash(*route->second) == w.RouteHash;
    const bool policySame = canonicalHash(*policy->second) == w.PolicyHash;
    if (routeSame && policySame) continue;
    InstanceDrift::Difference d{w.Record, {}, false};
    std::string what;
    // When only the policy differs, nothing is rendered and the text is just the domain and "tls
    // policy differs".
    if (!routeSame)
      what = describe(w.Record, *route->second, render(w.Record).first, accessOf, d.OpensAccess);
    if (!policySame) what += (what.empty() ? "" : ", ") + std::string("tls policy differs");
    d.What = w.Record.Domain + " " + what;
    out.Differs.push_back(std::move(d));
  }
  // Orphans by pair, in "@id" order: a route and its policy are one orphan.
  std::map<std::string, RouteRecord> orphans;
  // Finds or creates the pair's entry; an empty RouteID marks a new one. Both ids are filled in
  // even if only one half is held: a lone "tls-7" gives "proxy-7" and "tls-7".
  auto orphan = [&](std::string_view id) -> RouteRecord& {
    RouteRecord& r = orphans[pairKey(id)];
    if (r.RouteID.empty()) {
      const std::string k = pairKey(id);
      r.RouteID = "proxy-" + k;
      r.TLSID = "tls-" + k;
      if (auto owner = objectOwner(id)) r.Node = owner->Node;
    }
    return r;
  };
  // Routes go first so that the domain comes from the route's host; the policy's first subject
  // only fills in an empty one.
  for (const auto& [id, route] : held.Routes) {
    if (!named.contains(id)) orphan(id).Domain = hostOf(*route);
  }
  for (const auto& [id, policy] : held.Policies) {
    if (named.contains(id)) continue;
    RouteRecord& r = orphan(id);
    if (r.Domain.empty()) r.Domain = std::string(textOf(first(member(policy, "subjects"))));
  }
  // The ordered map gives a stable order that the unordered held maps could not.
  for (auto& [key, r] : orphans) out.Orphans.push_back(std::move(r));
  return out;
}

}  // namespace tolvin
