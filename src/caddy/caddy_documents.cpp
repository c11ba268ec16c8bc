/*
 * Builds the route and TLS policy documents as structs and encodes them to JSON text where a
 * skeleton or a digest needs it. makeRoute puts the subroute from guarded around the reverse proxy
 * when there is an access policy, and accessDigest hashes that same rendering, so a change in
 * either function shows in the digest. The functions share no state and work from their arguments
 * alone.
 */
#include "caddy/caddy_documents.hpp"

#include <openssl/evp.h>

#include <map>
#include <system_error>

#include "common/error.hpp"
#include "engine/object_ids.hpp"

namespace tolvin {

namespace {

// The order of the routes is the protection: the terminal deny route comes first, so a refused
// client reaches neither the password check nor the proxy. A policy with no ranges and no users
// leaves a subroute that only proxies.
caddySubroute guarded(caddyReverseProxy proxy, const AccessPolicy& access) {
  caddySubroute sub;
  if (!access.Allow.empty()) {
    caddySubrouteRoute deny;
    caddyNotMatch outside;
    // Negated, so the deny route matches a client outside all the ranges; one inside falls through
    // to the next route.
    outside.Not.push_back(caddyIPMatch{caddyRemoteIP{access.Allow}});
    deny.Match = std::vector<caddyNotMatch>{std::move(outside)};
    deny.Handle.push_back(caddyStaticResponse{});
    deny.Terminal = true;
    sub.Routes.push_back(std::move(deny));
  }
  caddySubrouteRoute pass;
  if (!access.BasicAuth.empty()) {
    caddyAuthentication auth;
    // The map iterates in user order, so the document is the same for the same policy.
    for (const auto& [user, hash] : access.BasicAuth)
      auth.Providers.HTTPBasic.Accounts.push_back({user, hash});
    // Handlers run in list order, so authentication has to be added before the proxy.
    pass.Handle.push_back(std::move(auth));
  }
  pass.Handle.push_back(std::move(proxy));
  sub.Routes.push_back(std::move(pass));
  return sub;
}

}  // namespace

caddyRoute makeRoute(const std::string& domain, const std::string& ip, const std::string& port,
                     const std::string& protocol, const std::string& routeID, bool upstreamInsecure,
                     const AccessPolicy* access) {
  caddyReverseProxy proxy;
  if (protocol == "https") proxy.Transport.TLS = caddyTLS{upstreamInsecure};
  proxy.Upstreams.push_back({sprintf("%s:%s", ip, port)});
  caddyRoute route;
  route.ID = routeID;
  if (access) {
    route.Handle.push_back(guarded(std::move(proxy), *access));
  } else {
    route.Handle.push_back(std::move(proxy));
  }
  route.Match.push_back({{domain}});
  return route;
}

std::string accessDigest(const AccessPolicy& access) {
  // The other arguments are fixed, so records with different targets under one policy share a
  // digest.
  const std::string text = json::encode(makeRoute("", "", "", "http", "", false, &access));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The loop below reads eight bytes, hence the length check; a failed digest gives an empty text.
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1 || len < 8) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 8; ++i) {
    // High half first: the byte 0x3f becomes "3" and then "f".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

caddyTLSPolicy makePolicy(const std::string& domain, const std::string& tlsID, const std::string& acmeURL,
                          const std::string& caRoots, const std::string& email) {
  caddyIssuer issuer;
  issuer.CA = acmeURL;
  if (!email.empty()) issuer.Email = email;
  issuer.TrustedRootsPEMFiles = {caRoots};
  caddyTLSPolicy policy;
  policy.ID = tlsID;
  policy.Issuers.push_back(std::move(issuer));
  policy.Subjects = {domain};
  return policy;
}

std::string acmeAccountEmail(std::string_view tlsID, std::int64_t accounts, std::string_view baseDomain) {
  if (accounts <= 1) return {};
  // A policy's ID only: a route's names the same guest but is no policy.
  const auto owner = tlsID.starts_with("tls-") ? objectOwner(tlsID) : std::nullopt;
  // A missing owner or a negative VMID counts as 0, which keeps the remainder from going negative.
  // VMID 105 with 4 accounts gives 105 % 4 = 1, so "acme-1@".
  const std::int64_t vmid = owner && owner->VMID >= 0 ? owner->VMID : 0;
  while (!baseDomain.empty() && baseDomain.front() == '.') baseDomain.remove_prefix(1);
  return sprintf("acme-%d@%s", vmid % accounts, baseDomain);
}

std::string tlsAppSkeleton(const caddyTLSPolicy& policy) {
  std::string list = "[";
  list += json::encode(policy);
  list += ']';
  std::map<std::string, json::RawJson> policies{{"policies", {std::move(list)}}};
  std::map<std::string, json::RawJson> app{{"automation", {json::encode(policies)}}};
  return json::encode(app);
}

std::string serverSkeleton(const std::string& listen, const caddyRoute& route) {
  std::map<std::string, json::RawJson> server{
      {"listen", {json::encode(std::vector<std::string>{listen})}},
      {"routes", {"[" + json::encode(route) + "]"}},
  };
  return json::encode(server);
}

std::vector<std::string> objectIDs(const boost::json::value& array) {
  std::vector<std::string> ids;
  if (!array.is_array()) return ids;
  for (const auto& el : array.get_array()) {
    const boost::json::value* id = el.is_object() ? el.get_object().if_contains("@id") : nullptr;
    // An element without a text "@id" still takes its place, so index i here is index i in the
    // array.
    ids.push_back(id && id->is_string() ? std::string(id->get_string()) : std::string());
  }
  return ids;
}

}  // namespace tolvin
