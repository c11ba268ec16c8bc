/*
 * Runs the whole deployment check and gathers its lines into one report. The settings and the
 * state file are judged first, in sequence, because the Caddy, certificate and DNS checks need the
 * recorded routes. The network checks then run in parallel, one thread per question, each writing
 * to a result slot prepared beforehand. When all threads have joined, the report is assembled in a
 * fixed order, so its layout does not depend on which answer came first. All access to the machine
 * and the network goes through the `CheckSeams` passed in, which `NewCheckSeams` fills with the
 * real clients.
 */
#include "check/deployment_check.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "caddy/caddy_client.hpp"
#include "caddy/tls_probe.hpp"
#include "check/access_check.hpp"
#include "check/caddy_checks.hpp"
#include "check/check_lines.hpp"
#include "check/cluster_check.hpp"
#include "check/drift_check.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "engine/naming.hpp"
#include "proxmox/pve_client.hpp"
#include "state/state_store.hpp"

namespace tolvin {

namespace {

// The fixes, in the words of docs/troubleshooting.md, one sentence each.
constexpr std::string_view kFixConfigLoad =
    "The error names the member: correct its value or type in the file named by CONFIG_PATH.";
constexpr std::string_view kFixDuplicateKeys =
    "Keep one entry per node: keys that differ only in case collapse into one entry.";
constexpr std::string_view kFixStateFile =
    "Restore the state file named by STATE_FILE from a backup or repair its JSON: Tolvin never "
    "overwrites a file it cannot read.";
// Both %s: the state file's directory.
constexpr std::string_view kFixStateDir =
    "Give %s to the user the host runs Tolvin as (`systemctl show -p User,Group quensel` names them): "
    "`install -d -m 0750 -o <user> -g <group> %s` (node guide, step 6); then check as that user: "
    "`runuser -u <user> -- tolvin check` with the service's environment.";
constexpr std::string_view kFixStateAsRoot =
    "Run the check as the user the host runs Tolvin as: `runuser -u <user> -- tolvin check` with the "
    "service's environment, <user> from `systemctl show -p User quensel` (node guide, step 6).";
constexpr std::string_view kFixHostReach = "Check `quensel_url` from Tolvin's machine.";
constexpr std::string_view kFixHostKey = "Let the host pass `QUENSEL_KEY`, or fix `quensel_key`.";
constexpr std::string_view kFixPveReach =
    "Check `pve_url` and the node's certificate with `curl --cacert` as in the node guide, step 6.";
constexpr std::string_view kFixPveNotJSON = "Add `/api2/json` to `pve_url`.";
constexpr std::string_view kFixPveToken =
    "Set `pve_token_id` and `pve_secret` to the token of the node guide, step 2.";
constexpr std::string_view kFixPveGuests =
    "Grant `PVEAuditor` on `/vms` to both the user and the token (`pveum acl modify /vms --users "
    "tolvin@pve --roles PVEAuditor`, the same with `--tokens 'tolvin@pve!tolvin'`).";
constexpr std::string_view kFixRoots = "Copy the CA root to `caddy.ca_roots` on Tolvin's machine too.";
constexpr std::string_view kFixACME =
    "Check `curl --cacert` with `caddy.ca_roots` against `acme_url` from this machine: the authority "
    "must answer and `acme_url` must name it by a name its certificate covers (node guide, steps 3 to 5).";

using checks::fail;
using checks::ok;
using checks::Problems;
using checks::warn;

// The addresses an entry's subnet spans, [first, first + size); none when it is unusable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> subnetRange(const std::string& subnet);

// Text with a slash is judged by `subnetRange`; the rest must be exactly three decimal octets. The
// loop runs while `pos <= size`, so a trailing dot still yields one more, empty part: "10.20.30"
// counts three octets and passes, while "10.20.30." and the empty string fail on an empty part.
bool validSubnet(const std::string& subnet) {
  if (subnet.find('/') != std::string::npos) return subnetRange(subnet).has_value();
  std::size_t octets = 0, pos = 0;
  while (pos <= subnet.size()) {
    std::size_t end = subnet.find('.', pos);
    if (end == std::string::npos) end = subnet.size();
    const std::string part = subnet.substr(pos, end - pos);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    // At most three digits get this far, so `stoi` cannot throw or overflow; "256" is what this
    // line turns away.
    if (std::stoi(part) > 255) return false;
    ++octets;
    pos = end + 1;
  }
  return octets == 3;
}

// Gives the range as 64-bit numbers with an exclusive end, so that ranges can be compared directly
// and the end of the highest network does not wrap round to zero.
std::optional<std::pair<std::uint64_t, std::uint64_t>> subnetRange(const std::string& subnet) {
  if (auto [net, err] = parseGuestNetwork(subnet); err) {
    return std::nullopt;
  } else if (net) {
    return std::pair<std::uint64_t, std::uint64_t>{net->Base, net->Base + net->size()};
  }
  if (!validSubnet(subnet)) return std::nullopt;
  std::uint64_t first = 0;
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = subnet.find('.', pos);
    first = (first << 8) | std::stoul(subnet.substr(pos, end - pos));
    pos = end + 1;
  }
  return std::pair<std::uint64_t, std::uint64_t>{first << 8, (first << 8) + 256};
}

// The global line is reported once at the top and the others at the head of each node's block.
// `nodes` must have a line for every key that `byLowerKey` yields, because `checkDeployment`
// fetches them with `at`.
struct ConfigLines {
  CheckLine global;
  std::map<std::string, CheckLine> nodes;  // lower-cased key -> line
};

// Judges the settings alone, with no request sent. Problems are collected rather than returned at
// the first one, so a single run names everything wrong with an entry; `Problems::line` then
// merges them, and one failure among warnings makes the merged line a failure.
ConfigLines checkConfig(const Deployment& d) {
  ConfigLines lines;
  Problems global;
  if (auto err = checkHttpUrl(d.QuenselURL)) {
    global.found.push_back(fail("-", "config", sprintf("quensel_url: %v", err),
                                "Set `quensel_url` to the host's API, such as http://127.0.0.1:8080/api."));
  }
  if (auto err = checkHttpUrl(d.ACMEURL)) {
    global.found.push_back(fail("-", "config", sprintf("caddy.acme_url: %v", err),
                                "Set `caddy.acme_url` to the ACME directory of the internal authority."));
  }
  // The search starts from the right because an IPv6 listen address has colons of its own:
  // "[::1]:443" gives port "443". With no colon, or nothing after it, the port is empty and the
  // line fails. Only digits are tested here, not the range of the port.
  const std::size_t colon = d.Listen.rfind(':');
  const std::string port = colon == std::string::npos ? "" : d.Listen.substr(colon + 1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    global.found.push_back(fail("-", "config",
                                sprintf("caddy.listen %q is not an address with a port", d.Listen),
                                "Set `caddy.listen` to srv0's listen address, such as \":443\"."));
  }
  // The leading dot matters because zones are built by plain concatenation: node "n1" with "lan"
  // gives "n1lan" instead of "n1.lan". Names are still published in that form, hence a warning and
  // not a failure.
  if (d.BaseDomain.empty() || d.BaseDomain.front() != '.') {
    global.found.push_back(warn("-", "config",
                                sprintf("base_domain %q does not start with \".\": names are published as "
                                        "<name>.<node>%s",
                                        d.BaseDomain, d.BaseDomain),
                                "Set `base_domain` with its leading dot, such as \".lan\"."));
  }
  if (d.Nodes.empty()) {
    global.found.push_back(fail("-", "config", "no node is configured",
                                "Add one entry per standalone host, or one per cluster."));
  }
  // Lower-cased key -> the key, as written, of the entry the service uses.
  std::map<std::string, std::string> written;
  // Mapping each key to itself lets `byLowerKey` choose among keys that differ only in case
  // exactly as it does for the settings in `checkDeployment`. The message and the per-node checks
  // below therefore speak of the entry that is really used.
  for (const auto& entry : d.Nodes) written.emplace(entry.first, entry.first);
  const std::map<std::string, std::string> used = byLowerKey(written);
  std::map<std::string, std::string> seen;
  for (const auto& [key, node] : d.Nodes) {
    // `emplace` keeps the first spelling, so with three equal keys the second and the third are
    // each reported against the first.
    auto [it, fresh] = seen.emplace(lowerASCII(key), key);
    if (!fresh) {
      global.found.push_back(
          fail("-", "config",
               sprintf("node keys %q and %q are equal when lower-cased; the service uses %q", it->second, key,
                       used.at(it->first)),
               kFixDuplicateKeys));
    }
  }
  lines.global = global.line("-", "config");

  for (const auto& [k, key] : used) {
    const NodeConfig& node = d.Nodes.at(key);
    Problems p;
    if (!validSubnet(node.Subnet)) {
      p.found.push_back(fail(k, "config",
                             sprintf("nodes.%s.subnet %q is neither three dotted octets 0-255 nor a network "
                                     "a.b.c.d/16 to /24",
                                     key, node.Subnet),
                             sprintf("Fix `nodes.%s.subnet`, such as 10.20.30 or 10.20.28.0/22.", key)));
    }
    // Two entries over one network would give one address to two guests.
    for (const auto& [otherLower, other] : used) {
      // `used` is ordered by lower-cased key, so stopping at the entry's own key compares each
      // pair once and puts the overlap on the later entry.
      if (otherLower >= k) break;
      auto mine = subnetRange(node.Subnet), theirs = subnetRange(d.Nodes.at(other).Subnet);
      if (mine && theirs && mine->first < theirs->second && theirs->first < mine->second) {
        p.found.push_back(fail(k, "config",
                               sprintf("nodes.%s.subnet %s overlaps nodes.%s.subnet %s", key, node.Subnet,
                                       other, d.Nodes.at(other).Subnet),
                               "Give each entry a network of its own: one cluster is one entry."));
      }
    }
    // An empty list is tested as one empty URL, so an entry without an address goes through
    // `checkHttpUrl` instead of passing because the loop had nothing to do. The Caddy list below
    // is treated the same way.
    for (const auto& url : node.PveURLs.items.empty() ? std::vector<std::string>{""} : node.PveURLs.items) {
      if (auto err = checkHttpUrl(url)) {
        p.found.push_back(
            fail(k, "config", sprintf("nodes.%s.pve_url: %v", key, err),
                 "Set `pve_url` to the node's API, such as https://10.20.0.11:8006/api2/json."));
      }
    }
    for (const auto& url :
         node.CaddyURLs.items.empty() ? std::vector<std::string>{""} : node.CaddyURLs.items) {
      if (auto err = checkHttpUrl(url)) {
        p.found.push_back(
            fail(k, "config", sprintf("nodes.%s.caddy_url: %v", key, err),
                 "Set `caddy_url` to the node's Caddy admin endpoint, such as http://10.20.30.2:2019."));
      }
    }
    if (node.PveTokenID.empty() || node.PveSecret.empty()) {
      p.found.push_back(
          fail(k, "config", sprintf("nodes.%s has no pve_token_id or no pve_secret", key), kFixPveToken));
    }
    lines.nodes.emplace(k, p.line(k, "config"));
  }
  return lines;
}

// The state store over the check's machine; everything but reading fails, so nothing is written.
class ReadOnlyFiles final : public FileSystem {
 public:
  // The wrapper shares ownership of the local system, so it stays valid for as long as the store
  // holds it. Reads go to that system; the single error from `refused` answers every call that
  // would change the disk.
  explicit ReadOnlyFiles(std::shared_ptr<LocalSystem> local) : local_(std::move(local)) {}
  Result<std::string> ReadFile(const std::string& path) override { return local_->readFile(path); }
  Error CreateDirs(const std::string&, mode_t) override { return refused(); }
  Error RemoveFile(const std::string&) override { return refused(); }
  Result<std::unique_ptr<WritableFile>> CreateFile(const std::string&, mode_t) override {
    return {{}, refused()};
  }
  Error Rename(const std::string&, const std::string&) override { return refused(); }
  Error SyncDir(const std::string&) override { return refused(); }

 private:
  static Error refused() { return Error::New("the check writes nothing"); }
  std::shared_ptr<LocalSystem> local_;
};

// `records` tells two cases apart: no value means the state could not be read and the routes are
// unknown, while an empty vector means that nothing is recorded. Later checks depend on the
// difference.
struct StateOutcome {
  CheckLine line;
  std::optional<std::vector<RouteRecord>> records;
};

// Loads the records first and then tests whether the directory can be written. Once loading has
// succeeded, every return passes the records on, even with a failing line, so that a permission
// problem does not also take the drift and DNS checks their input.
StateOutcome checkState(const Deployment& d, const CheckSeams& s) {
  auto store = NewStateStore(d.StatePath, std::make_shared<ReadOnlyFiles>(s.local),
                             [] { return std::chrono::system_clock::now(); });
  auto [records, err] = store->Load();
  if (err) return {fail("-", "state", sprintf("%s: %v", d.StatePath, err), kFixStateFile), std::nullopt};
  // The service writes the state file and its journal as the host's user; the check can only test
  // the user it runs as, and root passes every permission test.
  const std::string dir = parentDir(d.StatePath);
  const ProcessUser user = s.local->effectiveUser();
  // The write test comes before the question about root because a failure is conclusive for any
  // user, as on a read-only file system. Only a success needs a second look when root runs the
  // check.
  if (auto werr = s.local->checkWritable(dir)) {
    return {
        fail("-", "state", sprintf("the state directory takes no new file from user %s: %v", user.name, werr),
             sprintf(kFixStateDir, dir, dir)),
        std::move(records)};
  }
  if (user.root) {
    // The service made the state file: when root owns it, root is the service's user, and the test
    // above is the service's own.
    auto [owner, ownerErr] = s.local->fileOwner(d.StatePath);
    // An owner that cannot be read proves nothing, so that case falls through to the warning below
    // together with a file owned by another user.
    if (!ownerErr && owner.root) return {ok("-", "state"), std::move(records)};
    return {warn("-", "state",
                 sprintf("tested as user %s, whom permissions do not stop: whether the service's user can "
                         "write to %s is unknown",
                         user.name, dir),
                 kFixStateAsRoot),
            std::move(records)};
  }
  return {ok("-", "state"), std::move(records)};
}

// One GET with the API key tests both the address and the key. A transport error or another error
// status points to the URL, while 401 and 403 show that the host was reached and refused the key.
// Any status below 400 passes; the body is used only in error messages.
CheckLine checkHost(const Deployment& d, const HttpTransport& t) {
  HttpRequest req;
  req.url = trimTrailingSlashes(d.QuenselURL) + "/hosts";
  req.headers = {{"X-API-Key", d.QuenselKey}};
  req.timeout = d.Timeout;
  if (auto err = checkHttpUrl(req.url))
    return fail("-", "host", sprintf("quensel_url: %v", err), kFixHostReach);
  auto [res, err] = t.send(req);
  if (err) return fail("-", "host", sprintf("quensel connection error: %v", err), kFixHostReach);
  if (res.status == 401 || res.status == 403) {
    return fail("-", "host", sprintf("quensel API error (%d): %s", res.status, res.body), kFixHostKey);
  }
  if (res.status >= 400) {
    return fail("-", "host", sprintf("quensel API error (%d): %s", res.status, res.body), kFixHostReach);
  }
  return ok("-", "host");
}

// The roots come first because the real ACME client verifies the authority against this same file.
// When it is unreadable or holds no certificate, one `ca.roots` line is returned and no ACME
// request is made, since its failure would only repeat the same cause.
std::vector<CheckLine> checkRootsAndACME(const Deployment& d, const CheckSeams& s) {
  auto [pem, err] = s.local->readFile(d.CARoots);
  if (err) return {fail("-", "ca.roots", err.text(), kFixRoots)};
  if (parseCertificates(pem).empty()) {
    return {fail("-", "ca.roots", sprintf("%s holds no PEM certificate", d.CARoots), kFixRoots)};
  }
  std::vector<CheckLine> lines{ok("-", "ca.roots")};
  HttpRequest req;
  req.url = d.ACMEURL;
  req.timeout = d.Timeout;
  if (auto uerr = checkHttpUrl(req.url)) {
    lines.push_back(fail("-", "acme.directory", sprintf("acme_url: %v", uerr), kFixACME));
    return lines;
  }
  auto [res, serr] = s.acme->send(req);
  if (serr) {
    lines.push_back(fail("-", "acme.directory", serr.text(), kFixACME));
  } else if (res.status >= 400) {
    lines.push_back(fail("-", "acme.directory", sprintf("GET %s: HTTP %d", d.ACMEURL, res.status), kFixACME));
  } else {
    lines.push_back(ok("-", "acme.directory"));
  }
  return lines;
}

// Filled by several threads without a lock: `checkPve` writes `pve` and `listing`, the DNS task
// writes `dns`, and the Caddy tasks write to the elements of `caddy`. That vector must keep its
// size while they run, because they hold pointers into it.
struct NodeOutcome {
  std::vector<CheckLine> pve;                  // pve.api, pve.token, pve.guests
  std::optional<EntryListing> listing;         // what the listing names, when it was read
  std::vector<checks::InstanceOutcome> caddy;  // one per Caddy instance, in configured order
  std::optional<CheckLine> dns;
};

// Asks every API address of the entry; the first that answers is judged for the token and the
// guests. With several addresses, each that does not answer is a warning, and all of them a failure.
void checkPve(const std::string& key, const NodeConfig& node, const Deployment& d, const HttpTransport& t,
              NodeOutcome& out) {
  const auto urls = node.PveURLs.items.empty() ? std::vector<std::string>{""} : node.PveURLs.items;
  std::optional<HttpResponse> answer;
  std::vector<std::string> down;
  // The loop goes on after the first answer so that `down` names every silent address. Any HTTP
  // status counts as an answer, errors included: if the first address returns 500 and the second
  // 200, the 500 is judged.
  for (const auto& url : urls) {
    HttpRequest req;
    req.url = trimTrailingSlashes(url) + "/cluster/resources";
    req.headers = {{"Authorization", sprintf("PVEAPIToken=%s=%s", node.PveTokenID, node.PveSecret)}};
    req.timeout = d.Timeout;
    Result<HttpResponse> sent;
    if (auto err = checkHttpUrl(req.url)) {
      sent.err = errorf("pve_url: %w", err);
    } else {
      sent = t.send(req);
    }
    if (sent.err) {
      down.push_back(urls.size() == 1 ? sent.err.text() : sprintf("%s: %v", url, sent.err));
    } else if (!answer) {
      answer = std::move(sent.value);
    }
  }
  // With no answer, each address has added an entry to `down`, so `front` is there to be read. A
  // single address is reported without its URL in front.
  if (!answer) {
    out.pve.push_back(fail(
        key, "pve.api",
        urls.size() == 1 ? down.front() : "every API address failed: " + boost::algorithm::join(down, "; "),
        kFixPveReach));
    return;
  }
  // The API answers: ok, or a warning naming each address that does not.
  auto answers = [&] {
    // `down` is complete by now, so the counts follow from it: three addresses with one silent
    // give "2 of 3 API addresses answer".
    if (down.empty()) return ok(key, "pve.api");
    return warn(key, "pve.api",
                sprintf("%s (%d of %d API addresses answer)", boost::algorithm::join(down, "; "),
                        urls.size() - down.size(), urls.size()),
                "Bring that node's API back, or take its address out of `pve_url`.");
  };
  const HttpResponse& res = *answer;
  if (res.status == 401 || res.status == 403) {
    // A refused token proves that the API itself works, so `pve.api` gets its own good line or
    // warning and only `pve.token` fails. The failures below concern `pve.api` and say nothing of
    // the token, so no `pve.token` line is added for them.
    out.pve.push_back(answers());
    out.pve.push_back(
        fail(key, "pve.token", sprintf("pve GET /cluster/resources: HTTP %d", res.status), kFixPveToken));
    return;
  }
  if (res.status >= 400) {
    out.pve.push_back(fail(key, "pve.api", sprintf("pve GET /cluster/resources: HTTP %d", res.status),
                           res.status == 404 ? kFixPveNotJSON : kFixPveReach));
    return;
  }
  if (res.bodyErr) {
    out.pve.push_back(fail(key, "pve.api", res.bodyErr.text(), kFixPveReach));
    return;
  }
  auto [guests, perr] = parseGuestListing(res.body);
  // A success status does not prove that the API answered: a URL without its API path can return a
  // web page. Only a body that parses leads on to the good lines for the API and the token.
  if (perr) {
    out.pve.push_back(fail(key, "pve.api",
                           sprintf("the answer was not the JSON API: parse cluster resources: %v", perr),
                           kFixPveNotJSON));
    return;
  }
  out.pve.push_back(answers());
  out.pve.push_back(ok(key, "pve.token"));
  if (guests.empty()) {
    out.pve.push_back(
        warn(key, "pve.guests",
             "the token sees no guest: Proxmox VE answers with node entries only when the ACL is missing",
             kFixPveGuests));
  } else {
    out.pve.push_back(ok(key, "pve.guests"));
  }
  // The listing is stored even when it is empty, which records that it was read; after an early
  // return it stays unset. Guests are keyed like "pve1/qemu/101", so entries of one cluster
  // produce equal sets. Node names are lower-cased so that the clash test ignores case.
  EntryListing listing;
  for (const auto& g : guests) {
    listing.Guests.insert(sprintf("%s/%s/%d", g.Node, g.Type, g.VMID));
    listing.Nodes.insert(lowerASCII(g.Node));
  }
  out.listing = std::move(listing);
}

// The host of a URL, without user, port and IPv6 brackets.
bool isAddress(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are thrown
  // away; only whether parsing succeeded counts.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Tests whether the entry's published names resolve to where its Caddy answers, and returns at the
// first name that does not, so a node gets at most one DNS line. It has none when the host of
// `caddy_url` cannot be read.
std::optional<CheckLine> checkDNS(const std::string& key, const NodeConfig& node, const Deployment& d,
                                  const std::optional<std::vector<RouteRecord>>& records,
                                  LocalSystem& local) {
  // One deadline covers all lookups of the entry, so many names cannot multiply the timeout. Once
  // it has passed, `left` still gives one millisecond, never zero or a negative limit.
  const auto deadline = std::chrono::steady_clock::now() + d.Timeout;
  auto left = [&] {
    return std::max<Duration>(deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
  };
  // Published names are "<name>.<node><base_domain>", base_domain with its leading dot.
  const std::string zone = key + d.BaseDomain;
  std::vector<std::pair<std::string, std::string>> names;  // name, its zone
  if (records) {
    for (const auto& r : *records) {
      // Each recorded name is paired with what follows its first dot, the zone a wildcard line
      // would cover: "app.n1.lan" goes with "n1.lan". A name without a dot is its own zone.
      // Repeated pairs are dropped so that no name is looked up twice.
      if (lowerASCII(r.Node) != key || r.Domain.empty()) continue;
      const auto dot = r.Domain.find('.');
      std::pair<std::string, std::string> n{r.Domain,
                                            dot == std::string::npos ? r.Domain : r.Domain.substr(dot + 1)};
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
    }
  }
  // A made-up name under the node's zone tests the wildcard line itself.
  if (names.empty()) names.emplace_back("tolvin-check." + zone, zone);

  // One configured instance with a virtual address also takes this branch, since its names should
  // point to the floating address and not to the instance.
  if (node.CaddyURLs.items.size() > 1 || !node.VirtualAddress.empty()) {
    // The names point at the floating address, which no caddy_url names; one instance's own address
    // would not follow a failover.
    std::vector<std::string> own;
    for (const auto& url : node.CaddyURLs.items) own.push_back(urlHost(url).value);
    const std::string floating = node.VirtualAddress.empty() ? "<the floating address>" : node.VirtualAddress;
    for (const auto& [name, nameZone] : names) {
      const auto fix = sprintf(
          "Add `address=/%s/%s` to /etc/dnsmasq.d/tolvin-names.conf and restart dnsmasq (docs/failover.md).",
          nameZone, floating);
      auto [addrs, err] = local.resolve(name, left());
      if (err) return warn(key, "dns", sprintf("%s does not resolve: %v", name, err), fix);
      // With a known floating address the test is positive: it must be among the results. Without
      // one, the code can only rule out the instances' own addresses, and the suggested line
      // carries a placeholder in its place.
      if (!node.VirtualAddress.empty()) {
        if (std::find(addrs.begin(), addrs.end(), node.VirtualAddress) != addrs.end()) continue;
        std::string got;
        for (const auto& a : addrs) got += (got.empty() ? "" : ", ") + a;
        return warn(
            key, "dns",
            sprintf("%s resolves to %s, not to the floating address %s", name, got, node.VirtualAddress),
            fix);
      }
      for (const auto& a : addrs) {
        if (std::find(own.begin(), own.end(), a) != own.end()) {
          return warn(
              key, "dns",
              sprintf("%s resolves to %s, the address of one Caddy instance, not the floating address", name,
                      a),
              fix);
        }
      }
    }
    return ok(key, "dns");
  }
  const std::string caddyHost = urlHost(node.CaddyURLs.first()).value;
  if (caddyHost.empty()) return std::nullopt;  // the node's config line says caddy_url is unusable
  // When `caddy_url` holds a host name, its resolved addresses replace the name, because the
  // lookups below return addresses and would never equal it.
  std::vector<std::string> expected{caddyHost};
  if (!isAddress(caddyHost)) {
    auto [addrs, err] = local.resolve(caddyHost, left());
    if (err) {
      return warn(key, "dns", sprintf("the host of caddy_url does not resolve: %v", err),
                  sprintf("Make %s resolve on this machine, or name the Caddy by its address in `caddy_url`.",
                          caddyHost));
    }
    expected = addrs;
  }
  for (const auto& [name, nameZone] : names) {
    auto [addrs, err] = local.resolve(name, left());
    const auto fix = sprintf(
        "Add `address=/%s/%s` to /etc/dnsmasq.d/tolvin-names.conf and restart dnsmasq (node guide, step 4).",
        nameZone, expected.front());
    if (err)
      return warn(key, "dns", sprintf("%s does not resolve to the node's Caddy %s: %v", name, caddyHost, err),
                  fix);
    const bool hit = std::any_of(addrs.begin(), addrs.end(), [&](const std::string& a) {
      return std::find(expected.begin(), expected.end(), a) != expected.end();
    });
    if (!hit) {
      std::string got;
      for (const auto& a : addrs) got += (got.empty() ? "" : ", ") + a;
      return warn(key, "dns", sprintf("%s resolves to %s, not to the node's Caddy %s", name, got, caddyHost),
                  fix);
    }
  }
  return ok(key, "dns");
}

}  // namespace

// Each target has its own client because the TLS, proxy and size settings differ. Only the ACME
// client is given the deployment's CA roots, so its request also tests that the authority's
// certificate chains to them.
CheckSeams NewCheckSeams(const Deployment& d) {
  CheckSeams s;
  HttpClientOptions pve;
  pve.verifyTls = !d.PveInsecureSkipVerify;
  pve.proxyFromEnv = false;
  s.pve = std::make_shared<HttpClient>(pve);
  s.quensel = std::make_shared<HttpClient>();
  HttpClientOptions caddy;
  caddy.maxBody = kCaddyMaxBody;
  s.caddy = std::make_shared<HttpClient>(caddy);
  HttpClientOptions acme;
  acme.caFile = d.CARoots;
  s.acme = std::make_shared<HttpClient>(acme);
  s.local = std::make_shared<PosixLocalSystem>();
  // Unverified: which certificate an instance serves is the question, not whether this machine
  // trusts it.
  auto prober = std::make_shared<const TlsProber>(std::vector<X509Ptr>{});
  // The prober is captured as a shared pointer by value, so it outlives this function with each
  // copy of the callable. The handshake yields the leaf certificate, and its serial number is all
  // that is returned for comparison.
  s.served = [prober](const std::string& host, const std::string& port, const std::string& name,
                      Duration limit) -> Result<std::string> {
    auto [leaf, err] = prober->handshake(host, port, name, limit);
    if (err) return {{}, err};
    if (!leaf) return {{}, Error::New("no certificate presented")};
    return {certSerial(leaf.get()), {}};
  };
  return s;
}

// Without loaded settings nothing else can be checked, so the report consists of this one failure.
// Going through `add` is what turns `OK` to false.
CheckReport configLoadFailure(const std::string& path, const Error& err) {
  CheckReport report;
  report.add(fail("-", "config", sprintf("%s: %v", path, err), kFixConfigLoad));
  return report;
}

// Prepares one result slot per question, fills the slots in parallel, then reads them out.
// Failures become lines of the report, and one failing check does not stop the others.
CheckReport checkDeployment(const Deployment& d, const CheckSeams& s) {
  CheckReport report;
  ConfigLines config = checkConfig(d);
  // The state file is local and read first: the Caddy and DNS checks need its records.
  StateOutcome state = checkState(d, s);

  // Lower-cased key -> settings, the entry the clients keep.
  const std::map<std::string, NodeConfig> nodes = byLowerKey(d.Nodes);
  std::map<std::string, NodeOutcome> outcomes;
  // One client per instance position: the first instance of every entry, then the second of those
  // with two or more, and so on.
  std::vector<std::map<std::string, std::string>> caddyURLs;
  // The name whose certificate each instance of an entry with several is asked for: the entry's
  // first recorded one; empty when it has none, none when the records are unknown.
  std::map<std::string, std::optional<std::string>> probed;
  std::size_t count = 2;
  for (const auto& [key, node] : nodes) {
    const auto& urls = node.CaddyURLs.items.empty() ? std::vector<std::string>{""} : node.CaddyURLs.items;
    // Instances are grouped by position: if entry a has two URLs and b has one, position 0 holds a
    // and b and position 1 holds only a. The slots in `outcomes` are added in the same order, so
    // one index serves both. No slot is added after this loop.
    if (caddyURLs.size() < urls.size()) caddyURLs.resize(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
      caddyURLs[i].emplace(key, urls[i]);
      outcomes[key].caddy.push_back({urls[i], {}, {}, {}});
    }
    if (state.records && urls.size() > 1) {
      // A named variable, not the binding: clang 14 refuses to capture bindings.
      const std::string& entry = key;
      auto named = std::find_if(state.records->begin(), state.records->end(), [&](const RouteRecord& r) {
        return lowerASCII(r.Node) == entry && !r.Domain.empty();
      });
      probed[key] = named == state.records->end() ? "" : named->Domain;
    }
    // Per entry, one task for Proxmox, one for DNS and one or two for each instance. Two instances
    // with a recorded name make 2 + 2 * 2 = 6; a single instance makes 3. The `[]` also creates an
    // empty value for entries not set above, which the later calls of `at` depend on.
    count += 2 + urls.size() * (probed[key].value_or("").empty() ? 1 : 2);
  }
  // Rendered as the service renders them, or every record would differ.
  CaddySettings caddySettings;
  caddySettings.ACMEURL = d.ACMEURL;
  caddySettings.CARoots = d.CARoots;
  caddySettings.ACMEAccounts = d.ACMEAccounts;
  caddySettings.BaseDomain = d.BaseDomain;
  caddySettings.Listen = d.Listen;
  caddySettings.UpstreamInsecure = d.UpstreamInsecure;
  caddySettings.Timeout = d.Timeout;
  caddySettings.Access = d.Access;
  std::vector<std::unique_ptr<const CaddyClient>> caddys;
  for (const auto& urls : caddyURLs)
    caddys.push_back(std::make_unique<const CaddyClient>(urls, caddySettings, s.caddy));

  // These are declared outside the block because the threads write to them. The threads join when
  // `tasks` is destroyed at the closing brace, so results may be read only after it.
  CheckLine host;
  std::vector<CheckLine> roots;
  {
    // Reserved up front: the count is known, and g++ 12 at -O3 misreads the growth of an empty
    // vector of jthreads as an access out of bounds (-Warray-bounds).
    std::vector<std::jthread> tasks;
    tasks.reserve(count);
    tasks.emplace_back([&] { host = checkHost(d, *s.quensel); });
    tasks.emplace_back([&] { roots = checkRootsAndACME(d, s); });
    for (auto& entry : outcomes) {
      const std::string& k = entry.first;
      NodeOutcome& out = entry.second;
      const NodeConfig& node = nodes.at(k);
      tasks.emplace_back([&] { checkPve(k, node, d, *s.pve, out); });
      for (std::size_t i = 0; i < out.caddy.size(); ++i) {
        // The pointer and the index are captured by value because both belong to this pass of the
        // loop and are gone before the thread need start. `k`, `out` and `node` are references to
        // map elements, which stay in place. Both tasks of an instance get the same slot, so they
        // must write to different members.
        auto* each = &out.caddy[i];
        tasks.emplace_back(
            [&, i, each] { checks::checkCaddy(k, *caddys[i], d.Listen, state.records, *each); });
        if (std::string name = probed.at(k).value_or(""); !name.empty()) {
          tasks.emplace_back([&, each, name = std::move(name)] {
            checks::probeServed(name, d.Listen, s.served, d.Timeout, *each);
          });
        }
      }
      tasks.emplace_back([&] { out.dns = checkDNS(k, node, d, state.records, *s.local); });
    }
  }

  report.add(std::move(config.global));
  // These are pointers into `outcomes`, not copies, so `accessLines` has to run before the last
  // loop moves the held drift out.
  std::vector<const checks::HeldDrift*> held;
  for (const auto& [key, out] : outcomes) {
    for (const auto& instance : out.caddy) {
      if (instance.held) held.push_back(&*instance.held);
    }
  }
  for (auto& l : checks::accessLines(d.Access, state.records, held)) report.add(std::move(l));
  report.add(state.line);
  report.add(host);
  for (auto& l : roots) report.add(std::move(l));
  // Entries whose listing was not read are left out. `checkClusters` then has no line for them,
  // which is why the loop below looks the line up with `find` and not `at`.
  std::map<std::string, EntryListing> listings;
  for (const auto& [key, out] : outcomes) {
    if (out.listing) listings.emplace(key, *out.listing);
  }
  std::map<std::string, CheckLine> clusters = checkClusters(nodes, listings, d.BaseDomain);
  // Each node's lines stay together, nodes in key order: settings, Proxmox, cluster, Caddy, DNS,
  // drift. Lines are moved out as they are added, so every outcome is used up here.
  for (auto& [key, out] : outcomes) {
    report.add(std::move(config.nodes.at(key)));
    for (auto& l : out.pve) report.add(std::move(l));
    if (auto line = clusters.find(key); line != clusters.end()) report.add(std::move(line->second));
    for (auto& l : checks::caddyLines(key, out.caddy, probed.at(key))) report.add(std::move(l));
    if (out.dns) report.add(std::move(*out.dns));
    std::vector<checks::HeldDrift> entryHeld;
    for (auto& instance : out.caddy) {
      // Moving comes after `caddyLines`, which still reads the complete slots. Instances that hold
      // no drift result are passed over, and an entry where none has one gets no drift line. The
      // flag passed below counts configured instances, not those that answered.
      if (instance.held) entryHeld.push_back(std::move(*instance.held));
    }
    if (!entryHeld.empty()) report.add(checks::driftLine(key, entryHeld, out.caddy.size() > 1, report.Drift));
  }
  return report;
}

}  // namespace tolvin
