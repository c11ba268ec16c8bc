/*
 * Compares the configured access policies with the recorded routes and with what the instances
 * serve, and turns the differences into check lines. Records are first sorted by policy digest
 * into three groups, and drift that opens access is grouped by instance and policy. Lines are
 * written only after that, so one line covers all names of a group. Failures come before the
 * digest warnings, and the ok line is added only when nothing else was. The function works on its
 * arguments alone and keeps nothing between calls.
 */
#include "check/access_check.hpp"

#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <map>

#include "caddy/caddy_documents.hpp"
#include "check/check_lines.hpp"
#include "engine/access_policy.hpp"

namespace tolvin::checks {

namespace {

// The fixes, in the words of docs/troubleshooting.md, one sentence each.
constexpr std::string_view kFixAccess =
    "Correct the policy under `access` in the configuration: IPv4 addresses or CIDR ranges in `allow`, "
    "hashes printed by `caddy hash-password` in `basic_auth` (docs/configuration.md).";
constexpr std::string_view kFixAccessMissing =
    "Configure the policy under `access` again, or remove its `access-` tag from the guests and provision "
    "them again.";
constexpr std::string_view kFixAccessChanged =
    "Install the policy as configured: POST /api/replay (or provision the guests again); with automatic "
    "mode on, its next pass does it (docs/operations.md, Changing an access policy).";

std::string listOf(const std::vector<std::string>& names) {
  return boost::algorithm::join(names, ", ");
}

}  // namespace

std::vector<CheckLine> accessLines(const AccessPolicies& configured,
                                   const std::optional<std::vector<RouteRecord>>& records,
                                   const std::vector<const HeldDrift*>& held) {
  // A recorded route behind a policy the configuration no longer has cannot be installed again.
  std::map<std::string, std::vector<std::string>> unconfigured;  // policy -> recorded names
  // A route installed under another form of its policy (edited since, or rendered otherwise) still
  // serves that form; one recorded without a digest may.
  std::map<std::string, std::vector<std::string>> changed, undigested;  // policy -> recorded names
  std::map<std::string, std::string> digests;
  // Each policy is digested once here, and the map also serves as the set of configured names for
  // the records below.
  for (const auto& [name, policy] : configured) digests[name] = accessDigest(policy);
  // Without records the three groups stay empty, but the configuration and the drift in `held` are
  // still judged.
  if (records) {
    for (const auto& r : *records) {
      if (!r.Access) continue;
      auto digest = digests.find(*r.Access);
      // The missing policy is tested first because it leaves no digest to compare with. If
      // "office" now has digest B, a record with digest A is changed, one with B is fine and one
      // without a digest is undigested.
      if (digest == digests.end()) {
        unconfigured[*r.Access].push_back(r.Domain);
      } else if (!r.AccessDigest) {
        undigested[*r.Access].push_back(r.Domain);
      } else if (*r.AccessDigest != digest->second) {
        changed[*r.Access].push_back(r.Domain);
      }
    }
  }
  // What the records say is one thing; an instance that serves a name without its policy lets
  // everyone in whatever they say.
  std::vector<std::pair<std::pair<std::string, std::string>, std::vector<std::string>>> open;
  // The pointers are followed without a test, so the caller must pass no null ones.
  for (const HeldDrift* h : held) {
    for (const auto& d : h->Drift.Differs) {
      if (!d.OpensAccess || !d.Record.Access) continue;
      const std::pair<std::string, std::string> at{h->Instance, *d.Record.Access};
      auto same = std::find_if(open.begin(), open.end(), [&](const auto& o) { return o.first == at; });
      // A vector searched by key keeps the groups in the order the drift was found. insert returns
      // an iterator to the new element, so `same` stays valid even if the vector was reallocated.
      if (same == open.end()) same = open.insert(open.end(), {at, {}});
      same->second.push_back(d.Record.Domain);
    }
  }
  std::vector<CheckLine> lines;
  // Returns no line, not an ok one, when access policies play no part. `changed` and `undigested`
  // need no test here, as their entries exist only for configured policies.
  if (configured.empty() && unconfigured.empty() && open.empty()) return lines;
  for (const auto& p : accessPolicyProblems(configured)) lines.push_back(fail("-", "access", p, kFixAccess));
  for (const auto& [policy, names] : unconfigured) {
    lines.push_back(fail("-", "access",
                         sprintf("access policy %q is not configured, but the state file records %s behind "
                                 "it: a replay cannot install them",
                                 policy, listOf(names)),
                         kFixAccessMissing));
  }
  for (const auto& [policy, names] : changed) {
    lines.push_back(fail("-", "access",
                         sprintf("access policy %q changed since %s went in: Caddy still serves the old form",
                                 policy, listOf(names)),
                         kFixAccessChanged));
  }
  for (const auto& [at, names] : open) {
    lines.push_back(fail("-", "access",
                         sprintf("%s serves %s without access policy %q", at.first, listOf(names), at.second),
                         kFixAccessChanged));
  }
  for (const auto& [policy, names] : undigested) {
    lines.push_back(
        warn("-", "access",
             sprintf("access policy %q: %s recorded without the form installed, which may be older", policy,
                     listOf(names)),
             kFixAccessChanged));
  }
  // Warnings count too: a single record without a digest is enough to leave out the ok line.
  if (lines.empty()) lines.push_back(ok("-", "access"));
  return lines;
}

}  // namespace tolvin::checks
