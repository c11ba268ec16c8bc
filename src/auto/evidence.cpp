/*
 * Turns a pass's inputs and results into two kinds of proof about a node entry: that its Caddy
 * holds every record, and that a restart kept or lost its configuration. Where the data is
 * incomplete, a node is left out and not judged.
 */
#include "auto/evidence.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace tolvin::autopub {

std::set<std::string> caddyHoldsEveryRecord(const DecisionInput& in, const std::set<std::string>& nodes,
                                            const Clusters& clusters) {
  std::set<std::string> out;
  for (const auto& node : nodes) {
    const bool listed = std::none_of(in.Listings.begin(), in.Listings.end(), [&](const NodeListing& l) {
      return l.Err && clusterOf(clusters, l.Node) == clusterOf(clusters, node);
    });
    // Every instance read, and none lacks a record of the node (each was compared with all of them).
    auto drift = in.CaddyDrift.find(node);
    // The empty check matters: all_of is true for an empty range, so a node with no instance read
    // would otherwise count as complete.
    if (!listed || drift == in.CaddyDrift.end() || drift->second.empty()) continue;
    if (std::all_of(drift->second.begin(), drift->second.end(),
                    [](const InstanceDrift& d) { return !d.Err && d.Missing.empty(); })) {
      out.insert(node);
    }
  }
  return out;
}

void restartEvidence(const std::vector<NodeChanges>& work, const std::vector<NodeApplied>& applied,
                     bool restartAfterChange, PassEvidence& out) {
  // The shorter list bounds the loop, so work without a result gives no evidence.
  for (std::size_t n = 0; n < work.size() && n < applied.size(); ++n) {
    const NodeChanges& node = work[n];
    const NodeApplied& a = applied[n];
    if (is(a.Restart, ErrConfigLost)) {
      out.RestartLost.insert(node.Node);
      continue;
    }
    // A restart error other than ErrConfigLost proves neither outcome, so the node enters neither
    // set.
    if (!restartAfterChange || node.MoreToCome || a.Restart) continue;
    for (std::size_t i = 0; i < node.Changes.size() && i < a.Changes.size(); ++i) {
      const GuestChange& c = node.Changes[i];
      // No error at index i means that change went in; with a failed publish at 0 and an applied
      // update with one route at 1, the node is inserted at i = 1.
      if (!a.Changes[i] && c.Action != GuestChange::Kind::Remove && !c.Pub.Routes.empty()) {
        out.RestartKept.insert(node.Node);
        break;
      }
    }
  }
}

}  // namespace tolvin::autopub
