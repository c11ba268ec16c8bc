/*
 * Turns the drift found in each Caddy instance of an entry into one report line and a list of
 * items. A single pass over the instances collects the line's text parts and appends items to the
 * caller's list, while flags remember the kinds of drift seen. The fix and the severity are chosen
 * after the loop, because they depend on all instances together.
 */
#include "check/drift_check.hpp"

#include <boost/algorithm/string/join.hpp>

#include "check/check_lines.hpp"
#include "common/text.hpp"

namespace tolvin::checks {

namespace {

// The fixes, in the words of docs/troubleshooting.md.
constexpr std::string_view kFixReplay =
    "Replay the routes (console: \"Повторить маршруты\", or POST /api/replay).";
constexpr std::string_view kFixDeprovision = "Deprovision the guest each orphan belongs to.";
constexpr std::string_view kFixReplayAndDeprovision =
    "Replay the routes (console: \"Повторить маршруты\", or POST /api/replay) and deprovision the guest "
    "each orphan belongs to.";

}  // namespace

CheckLine driftLine(const std::string& key, const std::vector<HeldDrift>& held, bool several,
                    std::vector<DriftItem>& items) {
  std::vector<std::string> parts;
  bool replay = false, orphaned = false, opens = false;
  for (const HeldDrift& h : held) {
    const std::string label = several ? h.Instance + ": " : "";
    auto item = [&](const char* kind, const std::string& id, const std::string& domain) {
      items.push_back({key, kind, id, domain});
      if (several) items.back().Instance = h.Instance;
    };
    std::size_t missing = 0;
    for (const RouteRecord& r : h.Drift.Missing) {
      // A record stands for two objects, and one may still be there: with RouteID in IDs and TLSID
      // absent, this adds one item and counts 1.
      for (const std::string* id : {&r.RouteID, &r.TLSID}) {
        if (h.IDs.contains(*id)) continue;
        item("missing", *id, r.Domain);
        ++missing;
      }
    }
    if (missing > 0)
      parts.push_back(label +
                      sprintf("%d objects recorded in the state file are missing from Caddy", missing));
    for (const auto& d : h.Drift.Differs) {
      parts.push_back(label + d.What);
      item("differs", d.Record.RouteID, d.Record.Domain);
      opens = opens || d.OpensAccess;
    }
    for (const RouteRecord& o : h.Drift.Orphans) {
      parts.push_back(label + (o.Domain.empty() ? o.RouteID : sprintf("%s (%s)", o.Domain, o.RouteID)) +
                      " has no record");
      // Only the halves the instance still holds become items, the reverse of the test for missing
      // objects.
      for (const std::string* id : {&o.RouteID, &o.TLSID}) {
        if (h.IDs.contains(*id)) item("orphan", *id, o.Domain);
      }
    }
    replay = replay || missing > 0 || !h.Drift.Differs.empty();
    orphaned = orphaned || !h.Drift.Orphans.empty();
  }
  if (parts.empty()) return ok(key, "drift");
  // Every part comes from a missing object, a difference or an orphan, so when no replay is needed
  // here, an orphan was found.
  const std::string_view fix = replay && orphaned ? kFixReplayAndDeprovision
                               : replay           ? kFixReplay
                                                  : kFixDeprovision;
  const std::string detail = boost::algorithm::join(parts, "; ");
  // Missing objects and orphans never set opens, so alone they stay a warning.
  return opens ? fail(key, "drift", detail, fix) : warn(key, "drift", detail, fix);
}

}  // namespace tolvin::checks
