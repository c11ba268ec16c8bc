#pragma once

// The JSON documents the Caddy client writes into a node's Caddy configuration. Each record is
// written compact, its members in declaration order; the parent skeletons are string-keyed maps
// and so write their keys sorted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "engine/access_policy.hpp"

namespace tolvin {

struct caddyTLS {
  bool InsecureSkipVerify = false;
};

struct caddyTransport {
  std::string Protocol = "http";
  // Present only for upstreams spoken to over TLS.
  std::optional<caddyTLS> TLS;
};

struct caddyUpstream {
  std::string Dial;
};

struct caddyReverseProxy {
  std::string Handler = "reverse_proxy";
  caddyTransport Transport;
  std::vector<caddyUpstream> Upstreams;
};

// ---- access: a subroute in front of the reverse proxy ----

struct caddyStaticResponse {
  std::string Handler = "static_response";
  std::int64_t StatusCode = 403;
};

struct caddyBasicAccount {
  std::string Username;
  std::string Password;  // the bcrypt hash itself, as `caddy hash-password` prints it
};

struct caddyHashAlgorithm {
  std::string Algorithm = "bcrypt";
};

// Caddy's cache of checked passwords with its defaults: without it every request pays a full
// bcrypt check (about 1.7 s of CPU at cost 14), with it only a password's first use does.
struct caddyHashCache {};

struct caddyHTTPBasic {
  std::vector<caddyBasicAccount> Accounts;
  caddyHashAlgorithm Hash;
  caddyHashCache HashCache;
};

struct caddyAuthProviders {
  caddyHTTPBasic HTTPBasic;
};

struct caddyAuthentication {
  std::string Handler = "authentication";
  caddyAuthProviders Providers;
};

struct caddyRemoteIP {
  std::vector<std::string> Ranges;
};

struct caddyIPMatch {
  caddyRemoteIP RemoteIP;
};

struct caddyNotMatch {
  std::vector<caddyIPMatch> Not;
};

using caddyInnerHandler = std::variant<caddyStaticResponse, caddyAuthentication, caddyReverseProxy>;

struct caddySubrouteRoute {
  std::optional<std::vector<caddyNotMatch>> Match;
  std::vector<caddyInnerHandler> Handle;
  std::optional<bool> Terminal;
};

struct caddySubroute {
  std::string Handler = "subroute";
  std::vector<caddySubrouteRoute> Routes;
};

// ---- the route ----

using caddyRouteHandler = std::variant<caddyReverseProxy, caddySubroute>;

struct caddyMatch {
  std::vector<std::string> Host;
};

struct caddyRoute {
  std::string ID;
  std::vector<caddyRouteHandler> Handle;
  std::vector<caddyMatch> Match;
};

struct caddyHTTPChallenge {
  bool Disabled = true;
};

struct caddyChallenges {
  caddyHTTPChallenge HTTP;
};

struct caddyIssuer {
  std::string CA;
  // The ACME account at the authority; absent for Caddy's one account without an email.
  std::optional<std::string> Email{};
  caddyChallenges Challenges;
  std::string Module = "acme";
  std::vector<std::string> TrustedRootsPEMFiles;
};

struct caddyTLSPolicy {
  std::string ID;
  std::vector<caddyIssuer> Issuers;
  std::vector<std::string> Subjects;
};

// A reverse-proxy route from `domain` to ip:port; a TLS transport only when `protocol` is exactly
// "https", its certificate check switched off when `upstreamInsecure`. Without `access` the route's
// handler is the reverse proxy itself. With it, a subroute: first, when the policy allows ranges, a
// 403 for every client outside them (terminal); then, when it has users, HTTP basic
// authentication with bcrypt (accounts in user order) before the reverse proxy.
caddyRoute makeRoute(const std::string& domain, const std::string& ip, const std::string& port,
                     const std::string& protocol, const std::string& routeID, bool upstreamInsecure,
                     const AccessPolicy* access = nullptr);

// The digest of the policy as makeRoute renders it (16 hex digits of a SHA-256): it changes when
// the policy changes, or the way it is rendered, so a route installed under an older form is found.
std::string accessDigest(const AccessPolicy& access);

// An automation policy for `domain` alone, issued by the ACME directory `acmeURL` with the HTTP
// challenge disabled and the one trusted root file `caRoots` (an empty path stays one empty entry);
// its issuer names the account `email` when it is not empty, and no account otherwise.
caddyTLSPolicy makePolicy(const std::string& domain, const std::string& tlsID, const std::string& acmeURL,
                          const std::string& caRoots, const std::string& email = {});

// The account at the internal ACME authority of the guest whose policy is `tlsID`
// ("tls-<vmid>-<node key>" or "tls-<vmid>.<route>.<node key>"), one of `accounts`:
// "acme-<k>@<baseDomain without its leading dots>", k = VMID mod `accounts`; an ID of another form
// takes k = 0. Empty when `accounts` is 1 or less, so that the policy names no account. Caddy
// paces orders per directory and account (10 per sliding 10 s), so N accounts give N paces.
std::string acmeAccountEmail(std::string_view tlsID, std::int64_t accounts, std::string_view baseDomain);

// {"automation":{"policies":[policy]}}
std::string tlsAppSkeleton(const caddyTLSPolicy& policy);
// {"listen":[listen],"routes":[route]}
std::string serverSkeleton(const std::string& listen, const caddyRoute& route);

// The "@id" of each element of a Caddy configuration array, by position: empty for an element
// that is no object or has no text "@id". A value that is no array gives an empty list.
std::vector<std::string> objectIDs(const boost::json::value& array);

namespace json {

template <>
struct Fields<caddyTLS> {
  static constexpr std::string_view name = "caddyTLS";
  static constexpr auto list = std::make_tuple(field("insecure_skip_verify", &caddyTLS::InsecureSkipVerify));
};

template <>
struct Fields<caddyTransport> {
  static constexpr std::string_view name = "caddyTransport";
  static constexpr auto list =
      std::make_tuple(field("protocol", &caddyTransport::Protocol), field("tls", &caddyTransport::TLS));
};

template <>
struct Fields<caddyUpstream> {
  static constexpr std::string_view name = "caddyUpstream";
  static constexpr auto list = std::make_tuple(field("dial", &caddyUpstream::Dial));
};

template <>
struct Fields<caddyReverseProxy> {
  static constexpr std::string_view name = "caddyReverseProxy";
  static constexpr auto list = std::make_tuple(field("handler", &caddyReverseProxy::Handler),
                                               field("transport", &caddyReverseProxy::Transport),
                                               field("upstreams", &caddyReverseProxy::Upstreams));
};

template <>
struct Fields<caddyStaticResponse> {
  static constexpr std::string_view name = "caddyStaticResponse";
  static constexpr auto list = std::make_tuple(field("handler", &caddyStaticResponse::Handler),
                                               field("status_code", &caddyStaticResponse::StatusCode));
};

template <>
struct Fields<caddyBasicAccount> {
  static constexpr std::string_view name = "caddyBasicAccount";
  static constexpr auto list = std::make_tuple(field("username", &caddyBasicAccount::Username),
                                               field("password", &caddyBasicAccount::Password));
};

template <>
struct Fields<caddyHashAlgorithm> {
  static constexpr std::string_view name = "caddyHashAlgorithm";
  static constexpr auto list = std::make_tuple(field("algorithm", &caddyHashAlgorithm::Algorithm));
};

template <>
struct Fields<caddyHashCache> {
  static constexpr std::string_view name = "caddyHashCache";
  static constexpr auto list = std::make_tuple();
};

template <>
struct Fields<caddyHTTPBasic> {
  static constexpr std::string_view name = "caddyHTTPBasic";
  static constexpr auto list =
      std::make_tuple(field("accounts", &caddyHTTPBasic::Accounts), field("hash", &caddyHTTPBasic::Hash),
                      field("hash_cache", &caddyHTTPBasic::HashCache));
};

template <>
struct Fields<caddyAuthProviders> {
  static constexpr std::string_view name = "caddyAuthProviders";
  static constexpr auto list = std::make_tuple(field("http_basic", &caddyAuthProviders::HTTPBasic));
};

template <>
struct Fields<caddyAuthentication> {
  static constexpr std::string_view name = "caddyAuthentication";
  static constexpr auto list = std::make_tuple(field("handler", &caddyAuthentication::Handler),
                                               field("providers", &caddyAuthentication::Providers));
};

template <>
struct Fields<caddyRemoteIP> {
  static constexpr std::string_view name = "caddyRemoteIP";
  static constexpr auto list = std::make_tuple(field("ranges", &caddyRemoteIP::Ranges));
};

template <>
struct Fields<caddyIPMatch> {
  static constexpr std::string_view name = "caddyIPMatch";
  static constexpr auto list = std::make_tuple(field("remote_ip", &caddyIPMatch::RemoteIP));
};

template <>
struct Fields<caddyNotMatch> {
  static constexpr std::string_view name = "caddyNotMatch";
  static constexpr auto list = std::make_tuple(field("not", &caddyNotMatch::Not));
};

template <>
struct Fields<caddySubrouteRoute> {
  static constexpr std::string_view name = "caddySubrouteRoute";
  static constexpr auto list = std::make_tuple(field("match", &caddySubrouteRoute::Match),
                                               field("handle", &caddySubrouteRoute::Handle),
                                               field("terminal", &caddySubrouteRoute::Terminal));
};

template <>
struct Fields<caddySubroute> {
  static constexpr std::string_view name = "caddySubroute";
  static constexpr auto list =
      std::make_tuple(field("handler", &caddySubroute::Handler), field("routes", &caddySubroute::Routes));
};

template <>
struct Fields<caddyMatch> {
  static constexpr std::string_view name = "caddyMatch";
  static constexpr auto list = std::make_tuple(field("host", &caddyMatch::Host));
};

template <>
struct Fields<caddyRoute> {
  static constexpr std::string_view name = "caddyRoute";
  static constexpr auto list =
      std::make_tuple(field("@id", &caddyRoute::ID), field("handle", &caddyRoute::Handle),
                      field("match", &caddyRoute::Match));
};

template <>
struct Fields<caddyHTTPChallenge> {
  static constexpr std::string_view name = "caddyHTTPChallenge";
  static constexpr auto list = std::make_tuple(field("disabled", &caddyHTTPChallenge::Disabled));
};

template <>
struct Fields<caddyChallenges> {
  static constexpr std::string_view name = "caddyChallenges";
  static constexpr auto list = std::make_tuple(field("http", &caddyChallenges::HTTP));
};

template <>
struct Fields<caddyIssuer> {
  static constexpr std::string_view name = "caddyIssuer";
  static constexpr auto list =
      std::make_tuple(field("ca", &caddyIssuer::CA), field("email", &caddyIssuer::Email),
                      field("challenges", &caddyIssuer::Challenges), field("module", &caddyIssuer::Module),
                      field("trusted_roots_pem_files", &caddyIssuer::TrustedRootsPEMFiles));
};

template <>
struct Fields<caddyTLSPolicy> {
  static constexpr std::string_view name = "caddyTLSPolicy";
  static constexpr auto list =
      std::make_tuple(field("@id", &caddyTLSPolicy::ID), field("issuers", &caddyTLSPolicy::Issuers),
                      field("subjects", &caddyTLSPolicy::Subjects));
};

}  // namespace json

}  // namespace tolvin
