#include "caddy/caddy_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

#include "caddy/apps_merge.hpp"
#include "caddy/tls_probe.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "engine/cert_wait.hpp"

namespace tolvin {

namespace {

constexpr const char* kPoliciesPath = "/config/apps/tls/automation/policies";
constexpr const char* kTLSAppPath = "/config/apps/tls";
constexpr const char* kRoutesPath = "/config/apps/http/servers/srv0/routes";
constexpr const char* kSrv0Path = "/config/apps/http/servers/srv0";

constexpr const char* kAppsPath = "/config/apps";
constexpr int kBatchAttempts = 3;

constexpr auto kPollInterval = std::chrono::milliseconds(500);
constexpr auto kRefusedPause = std::chrono::milliseconds(20);
// How long a restarted Caddy may not know a route yet before it counts as lost.
constexpr auto kResumeSettle = std::chrono::seconds(2);
// How long Caddy's admin listener may be away while it re-opens around a configuration load.
constexpr auto kReopen = std::chrono::seconds(1);
// Caddy answers /stop before it closes its admin listener and exits (well under 0.1 s later): until
// a connection is refused, the admin API that answers may still be the stopping process.
constexpr auto kStopGrace = std::chrono::milliseconds(500);
constexpr auto kDialLimit = std::chrono::milliseconds(200);
constexpr auto kDialPause = std::chrono::milliseconds(5);
// One connection attempt and handshake of the certificate wait takes at most this long, so a
// listener that accepts and never answers cannot hold the wait past its deadline for long.
constexpr auto kAttemptLimit = std::chrono::seconds(5);
constexpr auto kCertStall = std::chrono::seconds(10);

// Wrapped by the errors of replayBatch that are Caddy's refusal of the change (an answer of status
// 400 or above): only then does going record by record stand a chance.
const Error kBatchRefused = Error::New("caddy refused the batch");

Error refusal(const Error& err) {
  return Error::Wrap(err.text(), {err, kBatchRefused});
}

// Marks, in upsertByID's errors, Caddy's own refusal of a document: the wrapping error's text is
// what Caddy said (the "error" of its JSON answer).
const Error kDocumentRefused = Error::New("caddy refused the document");

std::string trimSpace(std::string_view s);

Error documentRefused(std::string text, const std::string& body) {
  std::string said = trimSpace(body);
  if (auto [v, err] = json::parse(body); !err && v.is_object()) {
    if (const auto* e = v.as_object().if_contains("error"); e && e->is_string())
      said = std::string(e->get_string());
  }
  return Error::Wrap(std::move(text), {Error::Wrap(std::move(said), {kDocumentRefused})});
}

// What Caddy said when it refused a document, or nothing when `err` is no such refusal.
std::optional<std::string> caddySaid(const Error& err) {
  for (const Error& cause : err.causes()) {
    for (const Error& inner : cause.causes()) {
      if (inner.sameAs(kDocumentRefused)) return cause.text();
    }
    if (auto said = caddySaid(cause)) return said;
  }
  return std::nullopt;
}

// Caddy closes and re-opens its admin listener around every configuration load; a refused
// connection sent nothing, so it is tried again, and so is a read whose connection the closing
// listener dropped (a write is upsertByID's to judge), for as long as a re-open takes (kReopen,
// within the request's time limit): a Caddy that is down fails then, not after the whole limit.
// Waiting for a restarted Caddy is awaitRestart's. It sits below any wrapping transport, which thus
// sees (and counts and times) one exchange per request, however many attempts it took.
class RefusalRetry final : public HttpTransport {
 public:
  explicit RefusalRetry(std::shared_ptr<const HttpTransport> inner) : inner_(std::move(inner)) {}

  Result<HttpResponse> send(const HttpRequest& request) const override {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + request.timeout;
    const auto retryUntil = std::min(deadline, start + kReopen);
    HttpRequest req = request;
    for (;;) {
      auto result = inner_->send(req);
      const auto now = std::chrono::steady_clock::now();
      const bool again =
          is(result.err, ErrConnectionRefused) || (req.method == "GET" && is(result.err, ErrConnectionLost));
      if (!again || now >= retryUntil) return result;
      std::this_thread::sleep_for(std::min<Duration>(kRefusedPause, retryUntil - now));
      req.timeout =
          std::max<Duration>(deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
    }
  }

  Error dial(const std::string& url, Duration limit) const override { return inner_->dial(url, limit); }

 private:
  std::shared_ptr<const HttpTransport> inner_;
};

std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool sendsBody(const std::string& method) {
  return method != "GET" && method != "DELETE" && method != "HEAD";
}

std::pair<HttpResponse, Error> unpack(Result<HttpResponse> r) {
  return {std::move(r.value), std::move(r.err)};
}

std::string headerValue(const HttpResponse& res, std::string_view name) {
  for (const auto& [k, v] : res.headers) {
    if (lowerASCII(k) == name) return v;
  }
  return {};
}

}  // namespace

CaddyClient::CaddyClient(const std::map<std::string, std::string>& nodes, const CaddySettings& settings,
                         std::shared_ptr<const HttpTransport> transport, const TransportWrap& wrap)
    : settings_(settings), transport_(std::make_shared<RefusalRetry>(std::move(transport))) {
  if (wrap) transport_ = wrap(std::move(transport_));
  if (settings_.Timeout == Duration::zero()) settings_.Timeout = std::chrono::seconds(10);
  for (const auto& [key, url] : nodes) {
    std::string base = trimTrailingSlashes(url);
    // An empty admin URL would send requests to relative paths; such a node has no Caddy to drive.
    if (base.empty()) continue;
    baseURLs_[lowerASCII(key)] = base;
  }
}

std::unique_ptr<CaddyClient> NewCaddyClient(const std::map<std::string, std::string>& nodes,
                                            const CaddySettings& settings, const TransportWrap& wrap) {
  HttpClientOptions options;
  options.maxBody = kCaddyMaxBody;
  return std::make_unique<CaddyClient>(nodes, settings, std::make_shared<HttpClient>(std::move(options)),
                                       wrap);
}

Result<std::string> CaddyClient::baseURL(const std::string& node) const {
  auto it = baseURLs_.find(lowerASCII(node));
  if (it == baseURLs_.end()) return {{}, errorf("caddy URL not found for node %q", node)};
  return {it->second, {}};
}

Result<HttpResponse> CaddyClient::send(const std::string& method, const std::string& url,
                                       const std::optional<std::string>& body) const {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  if (sendsBody(method)) req.headers.emplace_back("Content-Type", "application/json");
  return exchange(std::move(req), std::chrono::steady_clock::now() + settings_.Timeout);
}

Result<HttpResponse> CaddyClient::doJSON(const std::string& method, const std::string& url,
                                         const std::optional<std::string>& body) const {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers.emplace_back("Content-Type", "application/json");
  return exchange(std::move(req), std::chrono::steady_clock::now() + settings_.Timeout);
}

Result<HttpResponse> CaddyClient::exchange(HttpRequest req,
                                           std::chrono::steady_clock::time_point deadline) const {
  req.timeout = std::max<Duration>(deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
  return transport_->send(req);
}

Result<const AccessPolicy*> CaddyClient::accessPolicy(const std::string& name) const {
  if (name.empty()) return {nullptr, {}};
  auto it = settings_.Access.find(name);
  if (it == settings_.Access.end()) return {nullptr, errorf("access policy %q is not configured", name)};
  return {&it->second, {}};
}

caddyRoute CaddyClient::routeDocument(const std::string& domain, const std::string& ip,
                                      const std::string& port, const std::string& protocol,
                                      const std::string& routeID, const AccessPolicy* access) const {
  return makeRoute(domain, ip, port, protocol, routeID, settings_.UpstreamInsecure, access);
}

caddyTLSPolicy CaddyClient::tlsPolicyDocument(const std::string& domain, const std::string& tlsID) const {
  return makePolicy(domain, tlsID, settings_.ACMEURL, settings_.CARoots,
                    acmeAccountEmail(tlsID, settings_.ACMEAccounts, settings_.BaseDomain));
}

Result<bool> CaddyClient::pathExists(const std::string& base, const std::string& path) const {
  auto [res, err] = send("GET", base + path, std::nullopt);
  if (err) return {false, err};
  if (res.status == 404) return {false, {}};
  if (res.status == 200) {
    // Caddy 2.6 answers 200 null for a key missing under an existing object.
    std::string body = trimSpace(res.body);
    if (body.empty() && res.bodyErr) return {false, res.bodyErr};
    return {body != "null", {}};
  }
  // ... and 400 when an ancestor of the path is missing.
  if (res.status == 400 && res.body.find("invalid traversal path") != std::string::npos) return {false, {}};
  return {false, errorf("GET %s (%d): %s", path, res.status, res.body)};
}

Error CaddyClient::upsertByID(const std::string& base, const std::string& id, const std::string& parentPath,
                              const std::string& document, const ParentExists& parentExists,
                              const InitParent& initParent) const {
  const std::string idURL = sprintf("%s/id/%s", base, id);
  auto [found, getErr] = send("GET", idURL, std::nullopt);
  if (getErr) return errorf("GET %s: %w", id, getErr);

  // Caddy re-opens its admin endpoint around every load and may drop a connection the old one had
  // just taken: a write lost that way may or may not have been applied. It is sent again only where
  // that cannot make a second object: a PATCH replaces in place, and a POST goes again only when
  // Caddy does not know the object's @id.
  if (found.status == 200) {
    // Caddy's PUT by ID inserts a copy next to the object; PATCH replaces it in place.
    if (auto err = checkHttpUrl(idURL)) return errorf("build request: %w", err);
    auto [res, err] = send("PATCH", idURL, document);
    if (is(err, ErrConnectionLost)) std::tie(res, err) = unpack(send("PATCH", idURL, document));
    if (err) return err;
    if (res.status < 400) return {};
    return documentRefused(sprintf("PATCH %s (%d): %s", id, res.status, res.body), res.body);
  }
  if (found.status != 404) return errorf("GET %s (%d): %s", id, found.status, found.body);

  const std::string arrayURL = base + parentPath;
  if (auto err = checkHttpUrl(arrayURL)) return errorf("build request: %w", err);
  auto [res, err] = send("POST", arrayURL, document);
  if (is(err, ErrConnectionLost)) {
    auto [now, nowErr] = send("GET", idURL, std::nullopt);
    if (!nowErr && now.status == 200) return {};
    if (!nowErr && now.status == 404) std::tie(res, err) = unpack(send("POST", arrayURL, document));
  }
  if (err) return err;
  if (res.status == 500 && initParent) {
    if (parentExists) {
      auto [exists, checkErr] = parentExists();
      if (checkErr) return errorf("parent check before init: %w", checkErr);
      if (exists) {
        return documentRefused(
            sprintf("POST %s (%d): parent already exists, init skipped to avoid clobber: %s", parentPath,
                    res.status, res.body),
            res.body);
      }
    }
    // The new parent already holds the document: posting it again would add a second copy.
    return initParent();
  }
  if (res.status < 400) return {};
  return documentRefused(sprintf("POST %s (%d): %s", parentPath, res.status, res.body), res.body);
}

Error CaddyClient::disableLocalCerts(const std::string& base) const {
  auto [res, err] = doJSON("POST", base + "/config/apps/tls/local_certs_disabled", "true");
  if (err) return err;
  if (res.status < 400) return {};
  return errorf("disable local_certs (%d): %s", res.status, res.body);
}

Error CaddyClient::initTLSParent(const std::string& base, const caddyTLSPolicy& policy) const {
  auto [res, err] = doJSON("PUT", base + kTLSAppPath, tlsAppSkeleton(policy));
  if (err) return err;
  if (res.status < 400) return {};
  return errorf("init tls parent (%d): %s", res.status, res.body);
}

Error CaddyClient::initSrv0(const std::string& base, const caddyRoute& route) const {
  auto [res, err] = doJSON("PUT", base + kSrv0Path, serverSkeleton(settings_.Listen, route));
  if (err) return err;
  if (res.status < 400) return {};
  return errorf("init srv0 (%d): %s", res.status, res.body);
}

Error CaddyClient::installRouteAndCert(const std::string& node, const std::string& domain,
                                       const std::string& ip, const std::string& port,
                                       const std::string& protocol, const std::string& routeID,
                                       const std::string& tlsID, const AccessPolicy* access) const {
  // A named variable, not a structured binding: clang 14 (the fuzz build) cannot capture bindings.
  const Result<std::string> resolved = baseURL(node);
  if (resolved.err) return resolved.err;
  const std::string& base = resolved.value;

  const caddyTLSPolicy policy = tlsPolicyDocument(domain, tlsID);
  Error err = upsertByID(
      base, tlsID, kPoliciesPath, json::encode(policy), [&] { return pathExists(base, kTLSAppPath); },
      [&] { return initTLSParent(base, policy); });
  if (err) {
    // Caddy's own reason (a second policy for the host, say) is what the operator needs.
    if (auto said = caddySaid(err)) return errorf("caddy refused the TLS policy: %s", *said);
    return errorf("tls policy: %w", err);
  }

  // The route's host match on the TLS server is what has Caddy obtain and serve the certificate,
  // under the policy above; no separate automate request is needed.
  const caddyRoute route = routeDocument(domain, ip, port, protocol, routeID, access);
  err = upsertByID(
      base, routeID, kRoutesPath, json::encode(route), [&] { return pathExists(base, kSrv0Path); },
      [&] { return initSrv0(base, route); });
  if (err) return errorf("route: %w", err);
  return {};
}

Error CaddyClient::AddRoute(const std::string& node, const std::string& domain, const std::string& ip,
                            const std::string& port, const std::string& protocol, const std::string& routeID,
                            const std::string& tlsID) {
  auto [base, baseErr] = baseURL(node);
  if (baseErr) return baseErr;
  logger().info("caddy add route", {{"domain", domain}, {"node", node}});

  // Caddy has no such switch (it refuses it in every version); the refusal changes nothing.
  if (auto err = disableLocalCerts(base))
    logger().warn("disable local_certs failed", {{"node", node}, {"err", err}});

  if (auto err = installRouteAndCert(node, domain, ip, port, protocol, routeID, tlsID)) return err;
  logger().info("caddy route installed, waiting for cert before restart", {{"domain", domain}});

  if (auto err = WaitForCert(node, domain, certWaitLimit(settings_.CertSettle))) {
    logger().warn("cert poll failed, restarting anyway", {{"domain", domain}, {"err", err}});
  }
  // A lost configuration is logged where it is found; the provisioning itself went through.
  if (auto err = RestartCaddy(node, routeID); err && !is(err, ErrConfigLost))
    return errorf("restart: %w", err);
  logger().info("caddy add route done", {{"domain", domain}});
  return {};
}

Error CaddyClient::ReplayRoute(const std::string& node, const std::string& domain, const std::string& ip,
                               const std::string& port, const std::string& protocol,
                               const std::string& routeID, const std::string& tlsID) {
  logger().info("caddy replay route", {{"domain", domain}, {"route_id", routeID}});
  return installRouteAndCert(node, domain, ip, port, protocol, routeID, tlsID);
}

Error CaddyClient::replayBatch(const std::string& base, const std::vector<RouteRecord>& records) const {
  return applyBatch(base, records, {});
}

Error CaddyClient::applyBatch(const std::string& base, const std::vector<RouteRecord>& records,
                              const std::vector<RouteRecord>& removals) const {
  std::vector<std::string> gone;
  for (const auto& r : removals) {
    gone.push_back(r.RouteID);
    gone.push_back(r.TLSID);
  }
  std::vector<IdentifiedDocument> policies, routes;
  for (const auto& r : records) {
    policies.push_back({r.TLSID, json::encode(tlsPolicyDocument(r.Domain, r.TLSID))});
    // changeRoutes passes only records whose policy is configured.
    const AccessPolicy* access = accessPolicy(r.Access.value_or("")).value;
    routes.push_back({r.RouteID, json::encode(routeDocument(r.Domain, r.TargetIP, r.TargetPort, r.Protocol,
                                                            r.RouteID, access))});
  }
  const std::string url = base + kAppsPath;
  if (auto err = checkHttpUrl(url)) return errorf("build request: %w", err);

  int changed = 0, lost = 0;
  Error lastLost;
  for (int attempt = 0; attempt < kBatchAttempts; ++attempt) {
    auto [got, getErr] = send("GET", url, std::nullopt);
    if (getErr) return errorf("GET %s: %w", kAppsPath, getErr);
    if (got.bodyErr) return errorf("GET %s: %w", kAppsPath, got.bodyErr);
    // Caddy 2.6 answers 200 null for a missing key under an existing object, 400 when an ancestor is missing.
    const bool noAncestor = got.status == 400 && got.body.find("invalid traversal path") != std::string::npos;
    if (got.status != 200 && !noAncestor)
      return refusal(errorf("GET %s (%d): %s", kAppsPath, got.status, got.body));

    auto [merged, mergeErr] =
        mergeIntoApps(noAncestor ? std::nullopt : std::optional<std::string_view>(got.body), settings_.Listen,
                      policies, routes, gone);
    if (mergeErr) return mergeErr;
    if (!merged.changed) return {};

    HttpRequest req;
    req.url = url;
    req.body = std::move(merged.document);
    req.headers.emplace_back("Content-Type", "application/json");
    // The ETag names the path and a hash of what the read saw: Caddy refuses the change with 412
    // when anything under /config/apps changed since. Without an ancestor there is nothing to
    // guard: PUT creates /config/apps only when it still does not exist.
    if (const std::string etag = headerValue(got, "etag"); !etag.empty() && got.status == 200) {
      req.headers.emplace_back("If-Match", etag);
    }
    req.method = merged.existed ? "PATCH" : "PUT";
    const std::string method = req.method;
    auto [res, err] = exchange(std::move(req), std::chrono::steady_clock::now() + settings_.Timeout);
    // A lost write may or may not have been applied: the next read tells.
    if (is(err, ErrConnectionLost)) {
      ++lost;
      lastLost = err;
      continue;
    }
    if (err) return err;
    // 412: the configuration changed since the read. A PUT finds /config/apps made meanwhile: 409,
    // or (Caddy 2.6) an error naming the key that already exists.
    if (res.status == 412 ||
        (method == "PUT" && (res.status == 409 || (res.status >= 400 && res.body.find("key already exists") !=
                                                                            std::string::npos)))) {
      ++changed;
      continue;
    }
    if (res.status < 400) return {};
    return refusal(errorf("%s %s (%d): %s", method, kAppsPath, res.status, res.body));
  }
  // Caddy answered, if only with conflicts: the records one by one need no read of the whole.
  if (lost == 0) return refusal(errorf("configuration changed during %d attempts", kBatchAttempts));
  if (changed == 0)
    return errorf("connection lost during all %d writes of %s: %w", kBatchAttempts, kAppsPath, lastLost);
  return refusal(errorf("configuration changed during %d and connection lost during %d of %d attempts: %w",
                        changed, lost, kBatchAttempts, lastLost));
}

std::vector<Error> CaddyClient::ReplayRoutes(const std::string& node,
                                             const std::vector<RouteRecord>& records) {
  return changeRoutes(node, records, {}, "caddy replay route", "caddy batch refused, replaying one by one");
}

std::vector<Error> CaddyClient::changeRoutes(const std::string& node, const std::vector<RouteRecord>& upserts,
                                             const std::vector<RouteRecord>& removals, const char* announce,
                                             const char* refusedWarning) {
  std::vector<Error> errs(upserts.size() + removals.size());
  // A route without its policy would publish what the policy keeps closed: such a record stays out,
  // in the batch and one by one alike.
  std::vector<RouteRecord> usable;
  std::vector<const AccessPolicy*> policies;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < upserts.size(); ++i) {
    auto [policy, err] = accessPolicy(upserts[i].Access.value_or(""));
    if (err) {
      errs[i] = err;
      continue;
    }
    usable.push_back(upserts[i]);
    policies.push_back(policy);
    at.push_back(i);
  }
  for (std::size_t i = 0; i < removals.size(); ++i) at.push_back(upserts.size() + i);
  if (at.empty()) return errs;
  for (const auto& r : usable) logger().info(announce, {{"domain", r.Domain}, {"route_id", r.RouteID}});
  for (const auto& r : removals)
    logger().info("caddy remove route", {{"domain", r.Domain}, {"route_id", r.RouteID}});
  auto fail = [&](const Error& err) {
    for (std::size_t i : at) errs[i] = err;
    return errs;
  };
  auto [base, baseErr] = baseURL(node);
  if (baseErr) return fail(baseErr);
  Error batchErr = applyBatch(base, usable, removals);
  if (!batchErr) return errs;
  // Without Caddy's answer (unreachable, the answer unreadable) one record at a time would meet the
  // same failure once per record, each after its own time limit.
  if (!is(batchErr, kBatchRefused)) return fail(batchErr);
  logger().warn(refusedWarning, {{"node", node}, {"err", batchErr}});
  for (std::size_t k = 0; k < usable.size(); ++k) {
    const RouteRecord& r = usable[k];
    errs[at[k]] = installRouteAndCert(node, r.Domain, r.TargetIP, r.TargetPort, r.Protocol, r.RouteID,
                                      r.TLSID, policies[k]);
  }
  for (std::size_t i = 0; i < removals.size(); ++i) {
    errs[upserts.size() + i] = DeleteRouteAndTLS(node, removals[i].RouteID, removals[i].TLSID);
  }
  return errs;
}

Result<std::optional<boost::json::value>> CaddyClient::readApps(const std::string& node) const {
  auto [base, baseErr] = baseURL(node);
  if (baseErr) return {{}, baseErr};
  auto [got, err] = send("GET", base + kAppsPath, std::nullopt);
  if (err) return {{}, err};
  if (got.bodyErr) return {{}, errorf("GET %s: %w", kAppsPath, got.bodyErr)};
  if (got.status == 400 && got.body.find("invalid traversal path") != std::string::npos) return {};
  if (got.status != 200) return {{}, errorf("GET %s (%d): %s", kAppsPath, got.status, trimSpace(got.body))};
  auto [apps, parseErr] = json::parse(got.body);
  if (parseErr) return {{}, errorf("parse %s: %w", kAppsPath, parseErr)};
  return {std::move(apps), {}};
}

std::vector<Error> CaddyClient::ApplyRoutes(const std::string& node, const std::vector<RouteRecord>& upserts,
                                            const std::vector<RouteRecord>& removals) {
  return changeRoutes(node, upserts, removals, "caddy apply route",
                      "caddy batch refused, applying one by one");
}

std::vector<Error> CaddyClient::ApplyRoutesOn(const std::string& node, const std::string& instance,
                                              const std::vector<RouteRecord>& upserts,
                                              const std::vector<RouteRecord>& removals) {
  if (auto [base, err] = baseURL(node); !err && base != instance) {
    return std::vector<Error>(upserts.size() + removals.size(),
                              errorf("caddy instance %q not found for node %q", instance, node));
  }
  return ApplyRoutes(node, upserts, removals);
}

Error CaddyClient::DeleteRouteAndTLS(const std::string& node, const std::string& routeID,
                                     const std::string& tlsID) {
  auto [base, baseErr] = baseURL(node);
  if (baseErr) return baseErr;
  std::vector<std::string> problems;
  for (const std::string& id : {routeID, tlsID}) {
    const std::string url = sprintf("%s/id/%s", base, id);
    if (auto err = checkHttpUrl(url)) {
      problems.push_back(sprintf("%s: %v", id, err));
      continue;
    }
    auto [res, err] = send("DELETE", url, std::nullopt);
    // Removing an object twice is no harm (404 counts as removed).
    if (is(err, ErrConnectionLost)) std::tie(res, err) = unpack(send("DELETE", url, std::nullopt));
    if (err) {
      problems.push_back(sprintf("%s: %v", id, err));
    } else if (res.status >= 400 && res.status != 404) {
      problems.push_back(sprintf("%s: HTTP %d", id, res.status));
    }
  }
  if (problems.empty()) return {};
  return errorf("delete errors: %s", boost::algorithm::join(problems, "; "));
}

Error CaddyClient::RestartCaddy(const std::string& node, const std::string& routeID) {
  auto [base, baseErr] = baseURL(node);
  if (baseErr) return baseErr;
  if (!settings_.RestartAfterChange) return {};
  if (auto err = requestStop(base, node)) return err;
  return awaitRestart(base, node, routeID);
}

Error CaddyClient::requestStop(const std::string& base, const std::string& node) const {
  logger().info("caddy restart (POST /stop)", {{"node", node}});
  auto [res, err] = doJSON("POST", base + "/stop", std::nullopt);
  if (err) {
    logger().info("caddy /stop transport error (expected, process is dying)", {{"node", node}, {"err", err}});
  } else if (res.status >= 400) {
    return errorf("restart /stop (%d): %s", res.status, res.body);
  } else if (res.bodyErr) {
    logger().info("caddy /stop body read error (expected, process is dying)",
                  {{"node", node}, {"err", res.bodyErr}});
  }
  return {};
}

Error CaddyClient::awaitRestart(const std::string& base, const std::string& node,
                                const std::string& routeID) const {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + settings_.Timeout;
  const auto goneBy = start + std::min<Duration>(kStopGrace, settings_.Timeout);
  while (std::chrono::steady_clock::now() < goneBy) {
    if (is(transport_->dial(base, kDialLimit), ErrConnectionRefused)) break;
    std::this_thread::sleep_for(kDialPause);
  }

  // The new Caddy may take the whole limit to listen: refusals are tried again until then.
  HttpRequest probe;
  probe.url = base + (routeID.empty() ? std::string("/config/admin") : "/id/" + routeID);
  auto [res, err] = exchange(probe, deadline);
  // A new Caddy may answer before it has indexed the configuration it resumes: a 404 counts once it
  // lasts.
  const auto settled = std::min(deadline, std::chrono::steady_clock::now() + kResumeSettle);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const bool refused = is(err, ErrConnectionRefused) && now < deadline;
    const bool unknown = !err && !routeID.empty() && res.status == 404 && now < settled;
    if (!refused && !unknown) break;
    std::this_thread::sleep_for(
        std::min<Duration>(refused ? kRefusedPause : kPollInterval / 5, deadline - now));
    std::tie(res, err) = unpack(exchange(probe, deadline));
  }
  if (err) {
    logger().warn("caddy not back after restart",
                  {{"node", node},
                   {"waited", formatDuration(std::chrono::round<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start))},
                   {"err", err}});
  } else if (!routeID.empty() && res.status == 404) {
    logger().warn("caddy lost its configuration on restart",
                  {{"node", node},
                   {"route_id", routeID},
                   {"hint", "start caddy with --resume so that it restores its last configuration"}});
    return ErrConfigLost;
  }
  return {};
}

Error CaddyClient::WaitForCert(const std::string& node, const std::string& domain, Duration timeout) {
  return WaitForCerts(node, {domain}, timeout).err;
}

Result<std::size_t> CaddyClient::WaitForCerts(const std::string& node,
                                              const std::vector<std::string>& domains, Duration timeout) {
  auto [base, baseErr] = baseURL(node);
  if (baseErr) return {0, baseErr};
  auto [host, parseErr] = urlHost(base);
  if (parseErr) return {0, errorf("parse base url: %w", parseErr)};
  // The port of Caddy's listener, whatever address form `caddy.listen` names it with (":443",
  // "127.0.0.2:443", "[::]:443", "tcp/:443").
  std::string port = settings_.Listen.substr(settings_.Listen.rfind(':') + 1);
  if (port.empty()) port = "443";

  std::vector<X509Ptr> roots;
  if (!settings_.CARoots.empty()) {
    auto [pem, readErr] = readFile(settings_.CARoots);
    if (readErr) {
      logger().warn("cert roots unreadable, falling back to insecure check",
                    {{"path", settings_.CARoots}, {"err", readErr}});
    } else {
      roots = parseCertificates(pem);
      if (roots.empty()) {
        logger().warn("cert roots parse failed, falling back to insecure check",
                      {{"path", settings_.CARoots}});
      }
    }
  }
  const TlsProber prober(std::move(roots));

  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + timeout;
  auto waited = [&] {
    if (settings_.OnCertWait) {
      settings_.OnCertWait(node,
                           std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started));
    }
  };
  const Duration stall = settings_.CertStall > Duration::zero() ? settings_.CertStall : kCertStall;
  std::vector<std::string> waiting = domains;
  std::size_t served = 0;
  auto lastServed = started;
  auto over = [&](std::chrono::steady_clock::time_point now) {
    return now >= deadline || (served > 0 && now - lastServed >= stall);
  };
  Error last;
  while (!waiting.empty()) {
    for (std::size_t i = 0; i < waiting.size();) {
      const auto now = std::chrono::steady_clock::now();
      if (over(now)) break;
      const Duration attemptLimit =
          std::min<Duration>(kAttemptLimit, std::chrono::duration_cast<Duration>(deadline - now));
      auto [leaf, err] = prober.handshake(host, port, waiting[i], attemptLimit);
      if (!err && certMatches(leaf.get(), waiting[i])) {
        ++served;
        lastServed = std::chrono::steady_clock::now();
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      last = err ? err : errorf("connected but cert does not match %s", waiting[i]);
      ++i;
    }
    if (waiting.empty() || over(std::chrono::steady_clock::now())) break;
    std::this_thread::sleep_for(std::min<Duration>(
        kPollInterval, std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now())));
  }
  waited();
  if (served > 0 || domains.empty()) return {served, {}};
  if (!last) last = Error::New("no attempt made");
  if (domains.size() == 1) {
    return {0, errorf("cert for %s not ready after %s: %w", domains.front(), formatDuration(timeout), last)};
  }
  return {0, errorf("no cert of %d names ready after %s: %w", domains.size(), formatDuration(timeout), last)};
}

}  // namespace tolvin
