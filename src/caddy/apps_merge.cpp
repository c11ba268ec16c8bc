#include "caddy/apps_merge.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "caddy/caddy_documents.hpp"
#include "common/json.hpp"

namespace tolvin {

namespace {

constexpr const char* kAppsPath = "/config/apps";
constexpr const char* kPoliciesPath = "/config/apps/tls/automation/policies";
constexpr const char* kRoutesPath = "/config/apps/http/servers/srv0/routes";

// The object or array under `key`, created when absent; null when something else stands there.
boost::json::object* objectAt(boost::json::object& parent, std::string_view key) {
  boost::json::value* v = parent.if_contains(key);
  if (!v || v->is_null()) return &parent[key].emplace_object();
  return v->if_object();
}
boost::json::object* existingObject(boost::json::object* parent, std::string_view key) {
  if (!parent) return nullptr;
  boost::json::value* v = parent->if_contains(key);
  return v ? v->if_object() : nullptr;
}
boost::json::value* existingArray(boost::json::object* parent, std::string_view key) {
  if (!parent) return nullptr;
  boost::json::value* v = parent->if_contains(key);
  return v && v->is_array() ? v : nullptr;
}
bool absent(const boost::json::object& parent, std::string_view key) {
  const boost::json::value* v = parent.if_contains(key);
  return !v || v->is_null();
}

using Parsed = std::vector<std::pair<std::string, boost::json::value>>;

Result<Parsed> parseDocuments(const std::vector<IdentifiedDocument>& docs) {
  Parsed out;
  out.reserve(docs.size());
  for (const auto& d : docs) {
    auto [value, err] = json::parse(d.document);
    if (err) return {{}, errorf("document of %s: %w", d.id, err)};
    out.emplace_back(d.id, std::move(value));
  }
  return {std::move(out), {}};
}

// Puts each document in place of the first element with its "@id", drops later elements with that
// "@id", and appends the documents without such an element in their order. Returns whether
// anything changed.
bool mergeByID(boost::json::value& array, const Parsed& docs) {
  const std::vector<std::string> have = objectIDs(array);
  std::unordered_map<std::string, std::size_t> want;  // "@id" -> its document (the last one given)
  for (std::size_t k = 0; k < docs.size(); ++k) want[docs[k].first] = k;

  boost::json::array& elements = array.get_array();
  boost::json::array merged(elements.storage());
  merged.reserve(elements.size() + docs.size());
  std::unordered_set<std::string> placed;
  bool changed = false;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto it = have[i].empty() ? want.end() : want.find(have[i]);
    if (it == want.end()) {
      merged.push_back(std::move(elements[i]));
    } else if (placed.insert(have[i]).second) {
      const boost::json::value& doc = docs[it->second].second;
      changed = changed || elements[i] != doc;
      merged.push_back(doc);
    } else {
      changed = true;
    }
  }
  for (std::size_t k = 0; k < docs.size(); ++k) {
    if (want[docs[k].first] != k || !placed.insert(docs[k].first).second) continue;
    merged.push_back(docs[k].second);
    changed = true;
  }
  elements = std::move(merged);
  return changed;
}

// Drops every element whose "@id" is in `ids`. Returns whether anything was dropped.
bool removeByID(boost::json::value& array, const std::unordered_set<std::string>& ids) {
  if (ids.empty()) return false;
  const std::vector<std::string> have = objectIDs(array);
  boost::json::array& elements = array.get_array();
  boost::json::array kept(elements.storage());
  kept.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (have[i].empty() || !ids.count(have[i])) kept.push_back(std::move(elements[i]));
  }
  const bool changed = kept.size() != elements.size();
  elements = std::move(kept);
  return changed;
}

}  // namespace

Result<MergedApps> mergeIntoApps(std::optional<std::string_view> text, std::string_view listen,
                                 const std::vector<IdentifiedDocument>& policyDocs,
                                 const std::vector<IdentifiedDocument>& routeDocs,
                                 const std::vector<std::string>& removals) {
  auto [policies, policyErr] = parseDocuments(policyDocs);
  if (policyErr) return {{}, policyErr};
  auto [routes, routeErr] = parseDocuments(routeDocs);
  if (routeErr) return {{}, routeErr};

  boost::json::value apps;
  if (text) {
    auto [parsed, parseErr] = json::parse(*text);
    if (parseErr) return {{}, errorf("parse %s: %w", kAppsPath, parseErr)};
    // Everything not ours goes back as read, so a document our writer cannot reproduce (text that
    // is not UTF-8, written back as U+FFFD) is refused rather than changed.
    if (json::parse(json::encode(parsed)).value != parsed) {
      return {{}, errorf("unexpected configuration at %s: it does not read back as written", kAppsPath)};
    }
    apps = std::move(parsed);
  }
  MergedApps out;
  out.existed = !apps.is_null();
  // Nothing to remove from, nothing to add.
  if (!out.existed && policyDocs.empty() && routeDocs.empty()) return {std::move(out), {}};
  if (!out.existed) apps.emplace_object();
  boost::json::object* root = apps.if_object();
  if (!root) return {{}, errorf("unexpected configuration at %s", kAppsPath)};

  // What the initialisers would create, and nothing else: a missing srv0, a missing TLS app.
  boost::json::object* http = objectAt(*root, "http");
  boost::json::object* servers = http ? objectAt(*http, "servers") : nullptr;
  if (servers && absent(*servers, "srv0")) {
    boost::json::object& srv0 = (*servers)["srv0"].emplace_object();
    srv0["listen"] = boost::json::array{boost::json::value(listen)};
    srv0["routes"].emplace_array();
  }
  if (absent(*root, "tls"))
    (*root)["tls"].emplace_object()["automation"].emplace_object()["policies"].emplace_array();
  boost::json::value* routeArray = existingArray(existingObject(servers, "srv0"), "routes");
  boost::json::value* policyArray =
      existingArray(existingObject(existingObject(root, "tls"), "automation"), "policies");
  if (!routeArray) return {{}, errorf("unexpected configuration at %s", kRoutesPath)};
  if (!policyArray) return {{}, errorf("unexpected configuration at %s", kPoliciesPath)};
  // An object both removed and given is replaced in place, not dropped and appended again.
  auto goneFrom = [&removals](const std::vector<IdentifiedDocument>& given) {
    std::unordered_set<std::string> gone(removals.begin(), removals.end());
    for (const auto& d : given) gone.erase(d.id);
    return gone;
  };
  const bool policiesRemoved = removeByID(*policyArray, goneFrom(policyDocs));
  const bool routesRemoved = removeByID(*routeArray, goneFrom(routeDocs));
  const bool policiesChanged = mergeByID(*policyArray, policies) || policiesRemoved;
  const bool routesChanged = mergeByID(*routeArray, routes) || routesRemoved;
  out.changed = !out.existed || policiesChanged || routesChanged;
  if (out.changed) out.document = json::encode(apps);
  return {std::move(out), {}};
}

}  // namespace tolvin
