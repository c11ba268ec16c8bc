// The reads of the Caddy client: what a node's Caddy holds, by "@id" and by content.

#include "caddy/caddy_client.hpp"
#include "caddy/instance_drift.hpp"
#include "common/text.hpp"

namespace tolvin {

namespace {

// Answers what a node's Caddy holds from the apps configuration that readApps gives. ObjectIDs
// walks the whole tree for "@id" texts, HeldName picks a host name out of the held routes, and
// Drift passes the configuration to driftOf, which renders the wanted records to hashes and has
// compareInstance set them against the held objects. The hashes stay in rendered_ per node,
// guarded by renderMu_, which is held for the lookup and the replacement but not while rendering.
// A failed read comes back as an error, apart from a node that holds nothing.
void collectIDs(const boost::json::value& v, std::set<std::string>& ids) {
  if (const auto* o = v.if_object()) {
    for (const auto& [key, member] : *o) {
      if (key == "@id" && member.is_string()) ids.insert(std::string(member.get_string()));
      collectIDs(member, ids);
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) collectIDs(e, ids);
  }
}

// Goes through text, encoding the document and parsing it again, so that a document struct becomes
// the same kind of JSON tree as the held configuration and can be hashed and compared like it.
template <class T>
boost::json::value asValue(const T& document) {
  return json::parse(json::encode(document)).value;
}

}  // namespace

Result<std::set<std::string>> CaddyClient::ObjectIDs(const std::string& node) const {
  auto [apps, err] = readApps(node);
  if (err) return {{}, err};
  std::set<std::string> ids;
  // No apps and no error means an empty set: the node was read and holds nothing.
  if (apps) collectIDs(*apps, ids);
  return {std::move(ids), {}};
}

std::vector<InstanceDrift> CaddyClient::Drift(const std::string& node,
                                              const std::vector<RouteRecord>& records) {
  auto [apps, err] = readApps(node);
  // A failed read still gives one element, with the error in it, so the caller does not mistake it
  // for a node without drift.
  if (err) return {InstanceDrift{.Instance = baseURL(node).value, .Err = err}};
  return {driftOf(node, apps ? *apps : boost::json::value(), records)};
}

InstanceDrift CaddyClient::driftOf(const std::string& node, const boost::json::value& apps,
                                   const std::vector<RouteRecord>& records) const {
  auto [base, baseErr] = baseURL(node);
  if (baseErr) return InstanceDrift{.Instance = base, .Err = baseErr};
  const HeldObjects held = heldObjects(apps, node);
  auto render = [this](const RouteRecord& r) -> std::pair<boost::json::value, boost::json::value> {
    auto [access, accessErr] = accessPolicy(r.Access.value_or(""));
    return {asValue(routeDocument(r.Domain, r.TargetIP, r.TargetPort, r.Protocol, r.RouteID, access)),
            asValue(tlsPolicyDocument(r.Domain, r.TLSID))};
  };
  // What a record renders to changes only with the record: the hashes are kept from the last
  // comparison of the node, so that a pass renders only records that changed since.
  auto fingerprint = [](const RouteRecord& r) {
    // The line breaks keep neighbouring fields apart, and "-" for no policy differs from "+" for
    // an empty policy name. RouteID is left out because it is the key the print is stored under.
    return r.Domain + '\n' + r.TargetIP + '\n' + r.TargetPort + '\n' + r.Protocol + '\n' + r.TLSID + '\n' +
           (r.Access ? "+" + *r.Access : std::string("-"));
  };
  const std::string key = lowerASCII(node);
  std::vector<WantedRecord> wanted;
  wanted.reserve(records.size());
  std::vector<std::string> prints;
  prints.reserve(records.size());
  std::vector<std::size_t> fresh;
  {
    std::lock_guard lock(renderMu_);
    // For a node not compared before, this makes an empty entry, so each of its records counts as
    // fresh.
    const auto& cache = rendered_[key];
    for (const auto& r : records) {
      prints.push_back(fingerprint(r));
      WantedRecord& w = wanted.emplace_back(WantedRecord{r});
      auto it = cache.find(r.RouteID);
      if (it != cache.end() && it->second.Print == prints.back()) {
        w.Installable = it->second.Installable;
        w.RouteHash = it->second.RouteHash;
        w.PolicyHash = it->second.PolicyHash;
      } else {
        fresh.push_back(wanted.size() - 1);
      }
    }
  }
  // Runs without the lock, so another comparison need not wait for the rendering; two at once may
  // render the same record twice, and the later one's map stays.
  for (std::size_t i : fresh) {
    WantedRecord& w = wanted[i];
    // A record whose policy is not configured is never installed: it is only named.
    w.Installable = !accessPolicy(w.Record.Access.value_or("")).err;
    if (!w.Installable) continue;
    auto [route, policy] = render(w.Record);
    w.RouteHash = canonicalHash(route);
    w.PolicyHash = canonicalHash(policy);
  }
  {
    // Built from this call's records alone, so entries of records that are gone drop out. Of two
    // records with one RouteID the later is kept.
    std::unordered_map<std::string, Rendered> next;
    next.reserve(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const WantedRecord& w = wanted[i];
      next.insert_or_assign(w.Record.RouteID,
                            Rendered{std::move(prints[i]), w.Installable, w.RouteHash, w.PolicyHash});
    }
    std::lock_guard lock(renderMu_);
    rendered_[key] = std::move(next);
  }
  // Names the policy a held route carries: the record is rendered under each configured policy
  // until the gates are equal. Only the gate is compared, so a changed target does not hide the
  // policy.
  auto accessOf = [this](const RouteRecord& r, const boost::json::value& route) -> std::string {
    const boost::json::value gate = routeGate(route);
    if (gate.is_null()) return "none";
    for (const auto& [name, policy] : settings_.Access) {
      if (routeGate(asValue(
              routeDocument(r.Domain, r.TargetIP, r.TargetPort, r.Protocol, r.RouteID, &policy))) == gate)
        return name;
    }
    return "other";
  };
  InstanceDrift drift = compareInstance(held, wanted, render, accessOf);
  drift.Instance = std::move(base);
  return drift;
}

Result<std::string> CaddyClient::HeldName(const std::string& node, const std::string& routeID) const {
  auto [apps, err] = readApps(node);
  if (err) return {{}, err};
  const HeldObjects held = apps ? heldObjects(*apps, node) : HeldObjects{};
  auto hostOf = [](const boost::json::value& route) -> std::string {
    const auto* match = route.as_object().if_contains("match");
    if (!match || !match->is_array() || match->get_array().empty()) return {};
    const auto* host = match->get_array().front().is_object()
                           ? match->get_array().front().get_object().if_contains("host")
                           : nullptr;
    if (!host || !host->is_array() || host->get_array().empty() || !host->get_array().front().is_string())
      return {};
    return std::string(host->get_array().front().get_string());
  };
  if (auto it = held.Routes.find(routeID); it != held.Routes.end()) {
    if (auto name = hostOf(*it->second); !name.empty()) return {name, {}};
  }
  std::string first;
  // The smallest name wins, so the answer does not depend on the order of the routes: with "b.lan"
  // and "a.lan" held it is "a.lan".
  for (const auto& [id, route] : held.Routes) {
    auto name = hostOf(*route);
    if (!name.empty() && (first.empty() || name < first)) first = name;
  }
  if (first.empty()) return {{}, errorf("no route of node %q held", node)};
  return {first, {}};
}

}  // namespace tolvin
