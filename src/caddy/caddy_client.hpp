#pragma once

// The Caddy admin client: installs, replays and removes a guest's reverse-proxy route and TLS
// automation policy in its node's Caddy through the admin API, waits until Caddy serves the
// guest's certificate, and stops Caddy so that the node's supervision starts it again.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "caddy/caddy_documents.hpp"
#include "common/error.hpp"
#include "common/http_transport.hpp"
#include "engine/contracts.hpp"

namespace tolvin {

struct CaddySettings {
  // URL of the internal ACME directory, the issuer of every policy.
  std::string ACMEURL{};
  // PEM file of the internal CA's root(s): the policies' trusted roots and the certificate wait's trust.
  std::string CARoots{};
  // How many accounts at the internal ACME authority the policies spread over (caddy.acme_accounts):
  // above 1, each policy's issuer names its guest's account (acmeAccountEmail), so that Caddy paces
  // the orders of each account apart; 1 leaves every policy without an account, as before.
  std::int64_t ACMEAccounts = 1;
  // The configured base_domain (".apps.lan"): the accounts' emails are under it.
  std::string BaseDomain{};
  // Caddy's HTTPS listen address, ":443"; the listen address of a created srv0 and the port the wait dials.
  std::string Listen = ":443";
  // "insecure_skip_verify" of routes to https upstreams.
  bool UpstreamInsecure = false;
  // Overall limit of every admin request; zero means 10 seconds.
  Duration Timeout{};
  // The configured access policies by name: a record naming one has its route rendered behind it.
  AccessPolicies Access{};
  // Base of the certificate wait of AddRoute (certWaitLimit).
  Duration CertSettle{};
  // Whether AddRoute and RestartCaddy stop Caddy for its supervision to start it again. Caddy
  // serves a change as soon as it accepts it; the stop only costs every other site of the node its
  // connections, so it can be left out.
  bool RestartAfterChange = true;
  // A batch's certificate wait ends this long after the last certificate it saw come when no other
  // came since: the names still waiting are in Caddy's back-off after a refused order, which the
  // next configuration load starts over. Zero means 10 seconds.
  Duration CertStall{};
  // Told how long each certificate wait took (whether or not a certificate came), on the waiting thread.
  std::function<void(const std::string& node, Duration waited)> OnCertWait{};
};

// Answers read from Caddy are capped at this size; a longer one ends as an error, never as memory.
// A node's whole /config/apps is read at once by a replay: about 0.5 KB per guest.
inline constexpr std::size_t kCaddyMaxBody = 32 << 20;

// Implements RouteManager. Nothing changes after construction but Drift's memory of rendered
// records (under its own lock), so every operation may run concurrently with any other; operations on the
// same node or object are not ordered here (the engine gives each node one change at a time). Every request
// whose connection is refused (nothing was sent) is tried again every 20 ms for up to a second (Caddy
// re-opens its admin listener around every load) within its time limit, and only the wait for a restarted
// Caddy tries for its whole limit; nothing else is sent twice.
class CaddyClient final : public RouteManager {
 public:
  // Every request and dial goes through `transport` (NewCaddyClient gives it the libcurl one), each
  // attempt of a request tried again after a refused connection separately. What `wrap` makes of
  // the retrying transport is what the client uses: a wrapper sees one exchange per request (its
  // time including every attempt, its result the last attempt's). `nodes` and `settings` as
  // NewCaddyClient takes them.
  CaddyClient(const std::map<std::string, std::string>& nodes, const CaddySettings& settings,
              std::shared_ptr<const HttpTransport> transport, const TransportWrap& wrap = {});

  // RouteManager. Every operation first resolves the node's admin URL and fails with
  // "caddy URL not found for node %q" before sending or logging anything.

  // disableLocalCerts (a refusal is only logged), installRouteAndCert, WaitForCert (a failure is
  // only logged), RestartCaddy. Errors: installRouteAndCert's unchanged, "restart: %w".
  Error AddRoute(const std::string& node, const std::string& domain, const std::string& ip,
                 const std::string& port, const std::string& protocol, const std::string& routeID,
                 const std::string& tlsID) override;
  // installRouteAndCert alone, after an INFO record.
  Error ReplayRoute(const std::string& node, const std::string& domain, const std::string& ip,
                    const std::string& port, const std::string& protocol, const std::string& routeID,
                    const std::string& tlsID) override;
  // A record whose Access names no configured policy fails with "access policy %q is not
  // configured" and is left alone: no route of it is installed without its policy. For the others:
  // one INFO record per route as ReplayRoute writes it, then replayBatch. When Caddy refuses the
  // batch (answers it with a status of 400 or above, conflicts included): WARN "caddy batch refused,
  // replaying one by one" and installRouteAndCert for each record, so that each failing record gets
  // its own error. Any other failure of the batch (Caddy unreachable within the time limit, its
  // answer unreadable or of an unexpected shape, every write lost) is every record's error, so an
  // unreachable Caddy costs one time limit, not one per record.
  std::vector<Error> ReplayRoutes(const std::string& node, const std::vector<RouteRecord>& records) override;
  // As ReplayRoutes, with the removals in the same batch (one INFO "caddy remove route" each) and
  // one by one (DeleteRouteAndTLS) after a refusal: WARN "caddy batch refused, applying one by one".
  std::vector<Error> ApplyRoutes(const std::string& node, const std::vector<RouteRecord>& upserts,
                                 const std::vector<RouteRecord>& removals) override;
  // DELETE of both IDs, both always tried; 404 counts as removed. Error: "delete errors: %s".
  Error DeleteRouteAndTLS(const std::string& node, const std::string& routeID,
                          const std::string& tlsID) override;
  // Nothing at all (no request, no record) without `RestartAfterChange`. Otherwise:
  // POST /stop; a dropped connection counts as stopped. Error: "restart /stop (%d): %s". Then waits,
  // within the time limit, until a new Caddy answers: WARN "caddy not back after restart" when none
  // does, WARN "caddy lost its configuration on restart" and ErrConfigLost when it knows no object
  // `routeID` (AddRoute takes that as done: its route went in).
  Error RestartCaddy(const std::string& node, const std::string& routeID) override;
  // TLS handshakes every 500 ms until the listener presents a certificate naming `domain`.
  // Error: "cert for %s not ready after %s: %w" around the last problem.
  Error WaitForCert(const std::string& node, const std::string& domain, Duration timeout) override;
  // The same for each name not yet served, round after round; it also ends CertStall after the last
  // certificate came when none came since. Error (none served): WaitForCert's for one name, else
  // "no cert of %d names ready after %s: %w".
  Result<std::size_t> WaitForCerts(const std::string& node, const std::vector<std::string>& domains,
                                   Duration timeout) override;

  // The node's records against its Caddy by content (compareInstance): one GET of /config/apps, one
  // drift, named by the admin base URL. Errors (in the drift): the base URL's, readApps's.
  std::vector<InstanceDrift> Drift(const std::string& node, const std::vector<RouteRecord>& records) override;
  // ApplyRoutes, when `instance` is the node's admin base URL; otherwise every change fails.
  std::vector<Error> ApplyRoutesOn(const std::string& node, const std::string& instance,
                                   const std::vector<RouteRecord>& upserts,
                                   const std::vector<RouteRecord>& removals) override;
  // The name a held route of ours serves: the route `routeID`'s, else the first name (in text order)
  // of the node's routes. Errors: readApps's, "no route of node %q held".
  Result<std::string> HeldName(const std::string& node, const std::string& routeID) const;

  // Every "@id" anywhere under the node's /config/apps: one GET. An empty set when Caddy has no
  // apps (200 null, or 400 "invalid traversal path"). Errors: "GET /config/apps (%d): %s",
  // "parse /config/apps: %w" or the transport's.
  Result<std::set<std::string>> ObjectIDs(const std::string& node) const;

  // ---- building blocks of the operations above ----

  // How `apps` (the node's /config/apps as Caddy answered it, null for none) holds `records`, by
  // content (compareInstance), named by the admin base URL: Drift without its read, for a caller
  // that read the configuration already. Error (in the drift): the base URL's.
  InstanceDrift driftOf(const std::string& node, const boost::json::value& apps,
                        const std::vector<RouteRecord>& records) const;

  // The admin base URL of `node` (looked up in lower case).
  Result<std::string> baseURL(const std::string& node) const;
  // Sends `body` (JSON text; none when empty) with "Content-Type: application/json". A URL that
  // cannot be used and a request without answer are returned unchanged.
  Result<HttpResponse> doJSON(const std::string& method, const std::string& url,
                              const std::optional<std::string>& body) const;
  // The configured policy `name`: nullptr for an empty name; "access policy %q is not configured"
  // for a name the settings do not hold.
  Result<const AccessPolicy*> accessPolicy(const std::string& name) const;
  // makeRoute with the settings' upstream check, behind `access` when given.
  caddyRoute routeDocument(const std::string& domain, const std::string& ip, const std::string& port,
                           const std::string& protocol, const std::string& routeID,
                           const AccessPolicy* access = nullptr) const;
  // makePolicy with the settings' directory, roots and the account of `tlsID`'s guest.
  caddyTLSPolicy tlsPolicyDocument(const std::string& domain, const std::string& tlsID) const;

  // Whether the configuration object at `path` exists: Caddy answers 200 with a body other than
  // null. 404, 200 null and 400 "invalid traversal path" mean absent; anything else fails with
  // "GET %s (%d): %s".
  Result<bool> pathExists(const std::string& base, const std::string& path) const;

  using ParentExists = std::function<Result<bool>()>;
  using InitParent = std::function<Error()>;
  // Creates or replaces the object with "@id" `id`: PATCH in place when GET /id/<id> finds it,
  // else POST to the array at `parentPath`; when that POST is answered 500, `parentExists` says
  // the array's enclosing object is missing, and `initParent` creates it with the document inside.
  Error upsertByID(const std::string& base, const std::string& id, const std::string& parentPath,
                   const std::string& document, const ParentExists& parentExists,
                   const InitParent& initParent) const;

  // POST local_certs_disabled true. Error: "disable local_certs (%d): %s" or the transport's.
  Error disableLocalCerts(const std::string& base) const;
  // PUT the TLS app skeleton holding `policy`. Error: "init tls parent (%d): %s" or the transport's.
  Error initTLSParent(const std::string& base, const caddyTLSPolicy& policy) const;
  // PUT the srv0 skeleton holding `route`. Error: "init srv0 (%d): %s" or the transport's.
  Error initSrv0(const std::string& base, const caddyRoute& route) const;
  // POST /stop, logged under `node`; a dropped connection counts as stopped. Error:
  // "restart /stop (%d): %s".
  Error requestStop(const std::string& base, const std::string& node) const;
  // Every record's policy and route in one configuration change: reads /config/apps once, puts each
  // object in place of the one with its "@id" (later copies with that "@id" are dropped) or appends
  // it (policies and routes each in record order), and writes /config/apps back, guarded by
  // If-Match with the ETag of the read. A concurrent change (412; 409 or "key already exists" for
  // the PUT that creates /config/apps) or a write whose connection was lost makes it read and
  // write again, up to three times in all. Nothing is written when every object is already there as
  // given. Creates srv0 (listening on Listen) and the TLS app when they are missing, as the
  // initialisers do; any other shape fails ("unexpected configuration at %s"). Nothing of other
  // objects changes. Errors: "GET /config/apps: %w" (no answer or its body cut off),
  // "GET /config/apps (%d): %s", "parse /config/apps: %w", "%s /config/apps (%d): %s",
  // "configuration changed during %d attempts", "connection lost during all %d writes of
  // /config/apps: %w", "configuration changed during %d and connection lost during %d of %d
  // attempts: %w", or the write's transport error.
  Error replayBatch(const std::string& base, const std::vector<RouteRecord>& records) const;
  // replayBatch that also removes: in the same one read and one guarded write, every route and
  // policy whose "@id" is a RouteID or TLSID of `removals` is dropped (absent ones are no error)
  // before the records' objects are merged. Nothing is written when nothing changes.
  Error applyBatch(const std::string& base, const std::vector<RouteRecord>& records,
                   const std::vector<RouteRecord>& removals) const;
  // The policy, then the route (behind `access` when given), by upsertByID. Errors: "tls policy:
  // %w", "route: %w".
  Error installRouteAndCert(const std::string& node, const std::string& domain, const std::string& ip,
                            const std::string& port, const std::string& protocol, const std::string& routeID,
                            const std::string& tlsID, const AccessPolicy* access = nullptr) const;

 private:
  // ReplayRoutes and ApplyRoutes: every upsert with its access policy, in the batch and one by one.
  std::vector<Error> changeRoutes(const std::string& node, const std::vector<RouteRecord>& upserts,
                                  const std::vector<RouteRecord>& removals, const char* announce,
                                  const char* refusedWarning);
  Result<HttpResponse> send(const std::string& method, const std::string& url,
                            const std::optional<std::string>& body) const;
  // GET /config/apps: none when Caddy has no apps (400 "invalid traversal path"). Errors:
  // "GET /config/apps (%d): %s", "parse /config/apps: %w" or the transport's.
  Result<std::optional<boost::json::value>> readApps(const std::string& node) const;
  // Sends `req` as one exchange, again after a refused connection, until `deadline`.
  Result<HttpResponse> exchange(HttpRequest req, std::chrono::steady_clock::time_point deadline) const;
  // After /stop: waits until the admin API is gone and answers again.
  // ErrConfigLost when the new Caddy does not know `routeID`.
  Error awaitRestart(const std::string& base, const std::string& node, const std::string& routeID) const;

  std::map<std::string, std::string> baseURLs_;
  CaddySettings settings_;
  std::shared_ptr<const HttpTransport> transport_;
  // Drift's memory of what each record of a node renders to, replaced by each comparison of the
  // node: a record whose fields are unchanged is not rendered again.
  struct Rendered {
    std::string Print;  // the record's fields that the documents depend on
    bool Installable = true;
    std::uint64_t RouteHash = 0;
    std::uint64_t PolicyHash = 0;
  };
  mutable std::mutex renderMu_;
  mutable std::map<std::string, std::unordered_map<std::string, Rendered>> rendered_;  // node key -> route ID
};

// `nodes`: node key -> admin base URL. Keys are lower-cased; trailing "/" are removed from URLs;
// a node whose URL is empty is left out. Never fails. The client runs over the libcurl transport,
// with answers capped at kCaddyMaxBody (or over what `wrap` makes of it).
std::unique_ptr<CaddyClient> NewCaddyClient(const std::map<std::string, std::string>& nodes,
                                            const CaddySettings& settings, const TransportWrap& wrap = {});

}  // namespace tolvin
