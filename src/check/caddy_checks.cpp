/*
 * Judges the Caddy instances of an entry and folds their results into one set of lines. For each
 * instance, checkCaddy reads the configuration and fills the lines and the drift, and probeServed
 * stores the certificate serial or the error. caddyLines then merges the lines by check name and,
 * for several instances, has storageLine compare the serials. InstanceOutcome carries the data
 * between these steps: its `url` must be set first, and the checks and probes must be done before
 * the merge.
 */
#include "check/caddy_checks.hpp"

#include <algorithm>
#include <boost/algorithm/string/join.hpp>

#include "caddy/caddy_documents.hpp"
#include "check/check_lines.hpp"
#include "common/text.hpp"

namespace tolvin::checks {

namespace {

// The fixes, in the words of docs/troubleshooting.md, one sentence each.
constexpr std::string_view kFixCaddyReach =
    "Bind the admin endpoint to the address in `caddy_url` and set `tolvin_host` in the node's nftables "
    "table to the address Tolvin's host connects from (node guide, step 5).";
constexpr std::string_view kFixCaddyHost =
    "Use exactly the bound address of the admin endpoint in `caddy_url`.";
constexpr std::string_view kFixCaddyResume =
    "Run the node's Caddy as `caddy-api.service` (`--resume`, node guide, step 5), then replay (console: "
    "\"Повторить маршруты\", or POST /api/replay).";
constexpr std::string_view kFixSrv0 =
    "Give the node's Caddy the server srv0 of deploy/caddy-node.json, listening on `caddy.listen` with "
    "\"routes\": [] (node guide, step 5).";
constexpr std::string_view kFixSrv0Port =
    "Let srv0 listen on the port of `caddy.listen` (any address on that port will do): the ACME "
    "authority's TLS-ALPN validation reaches the node there.";
constexpr std::string_view kFixTLSApp =
    "Give the tls app \"automation\": {\"policies\": []}, or remove the tls app so that provisioning "
    "creates it.";
constexpr std::string_view kFixCaddyStorage =
    "Give every instance the `storage` of deploy/caddy-node-shared.json on a file system they all mount "
    "(docs/failover.md).";
constexpr std::string_view kFixInstanceTLS =
    "Bring that instance's Caddy back: it must serve HTTPS on the port of `caddy.listen` at the host of "
    "its `caddy_url` (docs/failover.md).";
constexpr std::string_view kFixNothingServed = "Check again once a guest of the entry is published.";

constexpr const char* kConfigPath = "/config/";

// Whether a Caddy listen address ("[network/]host:port[-port]") takes connections on the port of
// `listen` (caddy.listen, "[host]:port"). Unix sockets and placeholders are on no port.
bool listensOnPort(const std::string& address, const std::string& listen) {
  // Accepts one to five digits and nothing else, so stoul can neither throw nor overflow. A
  // placeholder or an empty port gives no number, and the address then counts as not listening.
  auto number = [](std::string_view text) -> std::optional<unsigned long> {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return std::stoul(std::string(text));
  };
  // Takes what follows the last colon: "[::]:443" gives 443. Without a colon rfind returns npos,
  // and adding 1 wraps to 0, so a bare "443" is read whole.
  const auto want = number(std::string_view(listen).substr(listen.rfind(':') + 1));
  std::string_view addr = address;
  if (const auto slash = addr.find('/'); slash != std::string_view::npos) {
    // The prefix test also covers variants such as "unix+h2c". Other networks, such as "tcp", are
    // cut off and the rest is read as host and port.
    if (addr.substr(0, slash).starts_with("unix")) return false;
    addr.remove_prefix(slash + 1);
  }
  // The last colon is the one before the port, since an IPv6 host contains colons of its own.
  const auto colon = addr.rfind(':');
  if (!want || colon == std::string_view::npos) return false;
  const std::string_view ports = addr.substr(colon + 1);
  const auto dash = ports.find('-');
  // A single port is treated as a range of one. For "tcp/[::1]:8000-8010" the bounds are 8000 and
  // 8010, so a wanted port of 8005 matches and 8011 does not.
  const auto first = number(ports.substr(0, dash));
  const auto last = dash == std::string_view::npos ? first : number(ports.substr(dash + 1));
  return first && last && *first <= *want && *want <= *last;
}

// caddy.storage of an entry with several instances, from the certificate each serves for `name`.
CheckLine storageLine(const std::string& key, const std::vector<InstanceOutcome>& each,
                      const std::string& name) {
  if (name.empty()) {
    return warn(key, "caddy.storage",
                "no name is recorded on this entry, so the certificates its instances serve cannot be "
                "compared",
                kFixNothingServed);
  }
  Problems p;
  // A vector, not a map, so that groups and the instances in them are reported in the order of
  // `each`.
  std::vector<std::pair<std::string, std::vector<std::string>>> bySerial;  // serial -> instances
  for (const auto& instance : each) {
    // An instance that was not asked adds neither a serial nor a problem, unlike one that was
    // asked and failed.
    if (!instance.served) continue;
    if (instance.served->err) {
      p.found.push_back(
          warn(key, "caddy.storage", sprintf("%s: %v", instance.url, instance.served->err), kFixInstanceTLS));
      continue;
    }
    auto same = std::find_if(bySerial.begin(), bySerial.end(),
                             [&](const auto& s) { return s.first == instance.served->value; });
    if (same == bySerial.end()) same = bySerial.insert(bySerial.end(), {instance.served->value, {}});
    same->second.push_back(instance.url);
  }
  // Serials A, A and B from three instances form two groups, reported as "u1 and u2 serial A; u3
  // serial B". A single group, or none at all, is no failure. The failure is put ahead of the
  // handshake warnings already collected.
  if (bySerial.size() > 1) {
    std::vector<std::string> parts;
    for (const auto& [serial, instances] : bySerial)
      parts.push_back(sprintf("%s serial %s", boost::algorithm::join(instances, " and "), serial));
    // Instances that share a storage serve the one certificate it holds.
    p.found.insert(p.found.begin(),
                   fail(key, "caddy.storage",
                        sprintf("the instances serve %s under different certificates, so they do not share "
                                "one storage: %s",
                                name, boost::algorithm::join(parts, "; ")),
                        kFixCaddyStorage));
  }
  return p.line(key, "caddy.storage");
}

}  // namespace

void checkCaddy(const std::string& key, const CaddyClient& caddy, const std::string& listen,
                const std::optional<std::vector<RouteRecord>>& records, InstanceOutcome& out) {
  // Each return from here to the parsed configuration leaves `held` unset and adds at most a
  // caddy.admin line, because nothing further can be judged without the configuration.
  auto [base, baseErr] = caddy.baseURL(key);
  if (baseErr) return;  // the node's config line says caddy_url is missing
  auto [res, err] = caddy.doJSON("GET", base + kConfigPath, std::nullopt);
  if (err) return out.lines.push_back(fail(key, "caddy.admin", err.text(), kFixCaddyReach));
  // Tested before the body error, so a refusal is reported by its status even if its body was cut
  // short. A 403 shows that the endpoint was reached, hence the separate fix.
  if (res.status >= 400) {
    return out.lines.push_back(fail(key, "caddy.admin",
                                    tolvin::sprintf("GET %s (%d): %s", kConfigPath, res.status, res.body),
                                    res.status == 403 ? kFixCaddyHost : kFixCaddyReach));
  }
  if (res.bodyErr) return out.lines.push_back(fail(key, "caddy.admin", res.bodyErr.text(), kFixCaddyReach));
  auto [config, perr] = json::parse(res.body);
  if (perr) {
    return out.lines.push_back(fail(key, "caddy.admin",
                                    tolvin::sprintf("GET %s: the answer is not JSON: %v", kConfigPath, perr),
                                    kFixCaddyReach));
  }
  out.lines.push_back(ok(key, "caddy.admin"));

  std::vector<RouteRecord> mine;
  if (records) {
    for (const auto& r : *records) {
      // Only the record's node name is lowered, so `key` must already be in lower case or no
      // record will match.
      if (lowerASCII(r.Node) == key) mine.push_back(r);
    }
  }
  // These point into `config`, which must stay alive and unchanged while they are used. Null
  // stands for a part that is absent, and the branches below tell the cases apart.
  const auto* apps = member(&config, "apps");
  const auto* http = member(apps, "http");
  const auto* srv0 = member(member(http, "servers"), "srv0");
  const auto* routes = member(srv0, "routes");
  if (!http) {
    // A Caddy without an http app is normal as long as no route is recorded on the node. Unknown
    // records also leave `mine` empty and so give ok here.
    if (mine.empty()) {
      out.lines.push_back(ok(key, "caddy.srv0"));
    } else {
      // Every route of the node is down, and automatic mode holds its restores until Caddy keeps
      // its configuration across a restart.
      out.lines.push_back(
          fail(key, "caddy.srv0",
               sprintf("Caddy has no http app, yet the state file records %d routes on this node: "
                       "it lost its configuration",
                       mine.size()),
               kFixCaddyResume));
    }
  } else if (!srv0) {
    out.lines.push_back(fail(key, "caddy.srv0", "the http app has no server srv0", kFixSrv0));
  } else {
    // srv0 receives the routes whatever it listens on; caddy.listen only creates a missing srv0 and
    // names the port the certificate wait dials, so a listener off that port is worth a warning.
    Problems p;
    if (!routes || !routes->is_array()) {
      p.found.push_back(
          fail(key, "caddy.srv0",
               "srv0 has no \"routes\" array: provisioning fails with \"init skipped to avoid clobber\"",
               kFixSrv0));
    }
    const auto* listens = member(srv0, "listen");
    // One matching address is enough: with caddy.listen "[::]:443", a srv0 on ":80" and ":443"
    // passes. Entries that are not strings are passed over, and a missing or malformed list counts
    // as no match.
    bool onPort = false;
    if (listens && listens->is_array()) {
      for (const auto& l : listens->get_array())
        onPort = onPort || (l.is_string() && listensOnPort(std::string(l.get_string()), listen));
    }
    if (!onPort) {
      p.found.push_back(
          warn(key, "caddy.srv0",
               sprintf("srv0 listens on %s, none on the port of caddy.listen %q, which the "
                       "certificate wait dials",
                       listens ? boost::json::serialize(*listens) : std::string("nothing"), listen),
               kFixSrv0Port));
    }
    out.lines.push_back(p.line(key, "caddy.srv0"));
  }

  const auto* tls = member(apps, "tls");
  const auto* policies = member(member(tls, "automation"), "policies");
  // A missing tls app is fine. Only one that exists without the policies array is a failure.
  if (tls && (!policies || !policies->is_array())) {
    out.lines.push_back(
        fail(key, "caddy.tls",
             "the tls app has no automation policies array: provisioning fails with \"init skipped to "
             "avoid clobber\"",
             kFixTLSApp));
  } else {
    out.lines.push_back(ok(key, "caddy.tls"));
  }

  // Leaves `held` unset when the records are unknown. Known records with none on this node still
  // produce a HeldDrift, so the two cases stay distinct.
  if (!records) return;
  HeldDrift held{out.url, caddy.driftOf(key, apps ? *apps : boost::json::value(), mine), {}};
  // Collects the ids of the routes and of the TLS policies together. A missing array is replaced
  // by a JSON null.
  for (const auto* array : {routes, policies}) {
    for (auto& id : objectIDs(array ? *array : boost::json::value())) held.IDs.insert(std::move(id));
  }
  out.held = std::move(held);
}

void probeServed(const std::string& name, const std::string& listen, const ServedSerial& served,
                 Duration limit, InstanceOutcome& out) {
  auto [host, err] = urlHost(out.url);
  if (err) {
    // An unusable URL is stored as the outcome of the probe, so the storage comparison reports
    // this instance instead of treating it as not asked.
    out.served = Result<std::string>{{}, err};
    return;
  }
  // The port of Caddy's listener, whatever address form caddy.listen names it with.
  std::string port = listen.substr(listen.rfind(':') + 1);
  if (port.empty()) port = "443";
  auto [serial, serr] = served(host, port, name, limit);
  if (serr) {
    out.served =
        Result<std::string>{{}, errorf("no TLS handshake with %s:%s for %s: %w", host, port, name, serr)};
  } else {
    out.served = Result<std::string>{std::move(serial), {}};
  }
}

std::vector<CheckLine> caddyLines(const std::string& key, const std::vector<InstanceOutcome>& each,
                                  const std::optional<std::string>& probed) {
  // Orders the statuses so that they can be compared: a failure outranks a warning, and anything
  // else ranks lowest.
  auto rank = [](const std::string& status) {
    return status == kCheckFail ? 2 : status == kCheckWarn ? 1 : 0;
  };
  const bool several = each.size() > 1;
  std::vector<CheckLine> out;
  for (const auto& instance : each) {
    for (const auto& line : instance.lines) {
      // Lines merge by check name, in the order the names first appear. If the first instance has
      // only a failed caddy.admin, the second one's caddy.srv0 still gets its own line.
      auto same =
          std::find_if(out.begin(), out.end(), [&](const CheckLine& l) { return l.Check == line.Check; });
      // Every merged line starts as ok and can only get worse.
      if (same == out.end()) same = out.insert(out.end(), ok(key, line.Check));
      if (line.Status == kCheckOK) continue;
      // Details of all instances that are not ok are joined with "; ", each preceded by its URL
      // when there are several: "u1: no srv0; u3: timeout".
      same->Detail += (same->Detail.empty() ? "" : "; ") + (several ? instance.url + ": " : "") + line.Detail;
      // The comparison is strict, so the fix comes from the first instance with the worst status.
      // With a warning, then two failures, it is the first failure's fix, while the detail lists
      // all three.
      if (rank(line.Status) > rank(same->Status)) {
        same->Status = line.Status;
        same->Fix = line.Fix;
      }
    }
  }
  // An unset `probed` skips the comparison altogether, whereas an empty name is passed on and
  // becomes a warning.
  if (several && probed) out.push_back(storageLine(key, each, *probed));
  return out;
}

}  // namespace tolvin::checks
