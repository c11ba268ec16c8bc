// The batch replay's merge (mergeIntoApps): a node's /config/apps of any shape, with some of our
// policies and routes. It ends in a clean error, or in a well-formed document that holds each of
// our objects once, as given, and keeps every other member and element exactly as it was read
// (as our JSON layer writes it); merging that document again changes nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "caddy/apps_merge.hpp"
#include "common/json.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace tolvin;

const std::vector<IdentifiedDocument> kPolicies = {
    {"tls-105-pve1",
     R"({"@id":"tls-105-pve1","issuers":[{"ca":"https://acme.internal:9000/acme/acme/directory","module":"acme"}],"subjects":["web.pve1.lan"]})"},
    {"tls-106-pve1", R"({"@id":"tls-106-pve1","subjects":["db.pve1.lan"]})"},
};
const std::vector<IdentifiedDocument> kRoutes = {
    {"proxy-105-pve1",
     R"({"@id":"proxy-105-pve1","handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"10.20.30.7:80"}]}],"match":[{"host":["web.pve1.lan"]}],"terminal":true})"},
    {"proxy-106-pve1", R"({"@id":"proxy-106-pve1","match":[{"host":["db.pve1.lan"]}]})"},
};

const boost::json::object* objectIn(const boost::json::object* o, std::string_view key) {
  const auto* v = o ? o->if_contains(key) : nullptr;
  return v ? v->if_object() : nullptr;
}
boost::json::object* objectIn(boost::json::object* o, std::string_view key) {
  auto* v = o ? o->if_contains(key) : nullptr;
  return v ? v->if_object() : nullptr;
}

bool nullOrAbsent(const boost::json::object* o, std::string_view key) {
  const auto* v = o ? o->if_contains(key) : nullptr;
  return !v || v->is_null();
}

// Removes the elements with one of `ids` from the array at `key` of `o`; returns the removed ones.
std::vector<boost::json::value> takeOurs(boost::json::object* o, std::string_view key,
                                         const std::set<std::string>& ids) {
  std::vector<boost::json::value> taken;
  auto* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_array()) return taken;
  boost::json::array kept;
  for (auto& el : v->get_array()) {
    const auto* id = el.is_object() ? el.get_object().if_contains("@id") : nullptr;
    if (id && id->is_string() && ids.count(std::string(id->get_string()))) {
      taken.push_back(el);
    } else {
      kept.push_back(el);
    }
  }
  v->get_array() = std::move(kept);
  return taken;
}

// What is not ours in `doc`: without our elements, and without the containers the merge creates
// where `input` had none or null (the TLS app, http, its servers, srv0).
struct Foreign {
  std::string text;
  std::vector<boost::json::value> policies, routes;
};

// Ours are counted per array: an element of one array that carries the "@id" of a document given
// for the other is foreign to it, as the merge treats it.
Foreign foreign(boost::json::value doc, const boost::json::value& input,
                const std::set<std::string>& policyIDs, const std::set<std::string>& routeIDs) {
  Foreign f;
  if (doc.is_null()) doc.emplace_object();
  boost::json::object* root = doc.if_object();
  f.policies = takeOurs(objectIn(objectIn(root, "tls"), "automation"), "policies", policyIDs);
  f.routes = takeOurs(objectIn(objectIn(objectIn(root, "http"), "servers"), "srv0"), "routes", routeIDs);
  const boost::json::object* inRoot = input.if_object();
  const boost::json::object* inHttp = objectIn(inRoot, "http");
  const boost::json::object* inServers = objectIn(inHttp, "servers");
  if (root) {
    if (nullOrAbsent(inRoot, "tls")) root->erase("tls");
    if (nullOrAbsent(inRoot, "http")) {
      root->erase("http");
    } else if (auto* http = objectIn(root, "http"); http && inHttp && nullOrAbsent(inHttp, "servers")) {
      http->erase("servers");
    } else if (auto* servers = objectIn(http, "servers");
               servers && inServers && nullOrAbsent(inServers, "srv0")) {
      servers->erase("srv0");
    }
  }
  f.text = json::encode(doc);
  return f;
}

std::vector<IdentifiedDocument> pick(const std::vector<IdentifiedDocument>& all, unsigned mask) {
  std::vector<IdentifiedDocument> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (mask & (1u << i)) out.push_back(all[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silenceLogger();
  FuzzedDataProvider fdp(data, size);
  const bool noApps = fdp.ConsumeBool();
  const auto policies = pick(kPolicies, fdp.ConsumeIntegralInRange<unsigned>(0, 3));
  const auto routes = pick(kRoutes, fdp.ConsumeIntegralInRange<unsigned>(0, 3));
  // Objects to remove, of all four "@id"s (an "@id" both removed and given ends as given).
  std::vector<std::string> removals;
  const unsigned removeMask = fdp.ConsumeIntegralInRange<unsigned>(0, 15);
  for (const auto& d : pick(kPolicies, removeMask & 3u)) removals.push_back(d.id);
  for (const auto& d : pick(kRoutes, removeMask >> 2)) removals.push_back(d.id);
  const std::string text = fdp.ConsumeRemainingBytesAsString();
  const std::optional<std::string_view> apps = noApps ? std::nullopt : std::optional<std::string_view>(text);

  auto [merged, err] = mergeIntoApps(apps, ":443", policies, routes, removals);
  if (err) {
    FUZZ_CHECK(!err.text().empty());
    return 0;
  }
  boost::json::value input;
  if (apps) {
    auto parsed = json::parse(*apps);
    FUZZ_CHECK(!parsed.err);  // a document the merge accepted is JSON
    input = std::move(parsed.value);
  }
  FUZZ_CHECK(merged.existed == !input.is_null());
  if (!merged.changed) {
    // Without /config/apps, only a merge with nothing to put in leaves it missing.
    FUZZ_CHECK(merged.existed || (policies.empty() && routes.empty()));
    FUZZ_CHECK(merged.document.empty());
    return 0;
  }
  auto [out, outErr] = json::parse(merged.document);
  FUZZ_CHECK(!outErr);
  FUZZ_CHECK(out.is_object());

  std::set<std::string> policyIDs, routeIDs;
  for (const auto& d : policies) policyIDs.insert(d.id);
  for (const auto& d : routes) routeIDs.insert(d.id);
  // A removal leaves neither array, whichever it names.
  policyIDs.insert(removals.begin(), removals.end());
  routeIDs.insert(removals.begin(), removals.end());
  // Every foreign member and element is kept as read; each of ours is there once, as given.
  const Foreign before = foreign(input, input, policyIDs, routeIDs);
  const Foreign after = foreign(out, input, policyIDs, routeIDs);
  FUZZ_CHECK(before.text == after.text);
  auto same = [](const std::vector<boost::json::value>& got, const std::vector<IdentifiedDocument>& want) {
    if (got.size() != want.size()) return false;
    for (const auto& d : want) {
      const auto doc = json::parse(d.document).value;
      if (std::count(got.begin(), got.end(), doc) != 1) return false;
    }
    return true;
  };
  FUZZ_CHECK(same(after.policies, policies));
  FUZZ_CHECK(same(after.routes, routes));

  // Merging the result again changes nothing.
  auto [again, againErr] = mergeIntoApps(merged.document, ":443", policies, routes, removals);
  FUZZ_CHECK(!againErr);
  FUZZ_CHECK(again.existed && !again.changed);
  return 0;
}
