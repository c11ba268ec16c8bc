#pragma once

// The JSON documents the Caddy client writes into a node's Caddy configuration. Each record is
// written compact, its members in declaration order; the parent skeletons are string-keyed maps
// and so write their keys sorted.

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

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

struct caddyHandler {
  std::string Handler = "reverse_proxy";
  caddyTransport Transport;
  std::vector<caddyUpstream> Upstreams;
};

struct caddyMatch {
  std::vector<std::string> Host;
};

struct caddyRoute {
  std::string ID;
  std::vector<caddyHandler> Handle;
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
// "https", its certificate check switched off when `upstreamInsecure`.
caddyRoute makeRoute(const std::string& domain, const std::string& ip, const std::string& port,
                     const std::string& protocol, const std::string& routeID, bool upstreamInsecure);

// An automation policy for `domain` alone, issued by the ACME directory `acmeURL` with the HTTP
// challenge disabled and the one trusted root file `caRoots` (an empty path stays one empty entry).
caddyTLSPolicy makePolicy(const std::string& domain, const std::string& tlsID, const std::string& acmeURL,
                          const std::string& caRoots);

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
struct Fields<caddyHandler> {
  static constexpr std::string_view name = "caddyHandler";
  static constexpr auto list =
      std::make_tuple(field("handler", &caddyHandler::Handler), field("transport", &caddyHandler::Transport),
                      field("upstreams", &caddyHandler::Upstreams));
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
      std::make_tuple(field("ca", &caddyIssuer::CA), field("challenges", &caddyIssuer::Challenges),
                      field("module", &caddyIssuer::Module),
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
