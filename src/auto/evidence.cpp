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
    auto ids = in.CaddyIDs.find(node);
    if (!listed || ids == in.CaddyIDs.end() || ids->second.err) continue;
    const auto& held = ids->second.value;
    if (std::all_of(in.Records.begin(), in.Records.end(), [&](const RouteRecord& r) {
          return lowerASCII(r.Node) != node || (held.count(r.RouteID) && held.count(r.TLSID));
        })) {
      out.insert(node);
    }
  }
  return out;
}

void restartEvidence(const std::vector<NodeChanges>& work, const std::vector<NodeApplied>& applied,
                     bool restartAfterChange, PassEvidence& out) {
  for (std::size_t n = 0; n < work.size() && n < applied.size(); ++n) {
    const NodeChanges& node = work[n];
    const NodeApplied& a = applied[n];
    if (is(a.Restart, ErrConfigLost)) {
      out.RestartLost.insert(node.Node);
      continue;
    }
    if (!restartAfterChange || node.MoreToCome || a.Restart) continue;
    for (std::size_t i = 0; i < node.Changes.size() && i < a.Changes.size(); ++i) {
      const GuestChange& c = node.Changes[i];
      if (!a.Changes[i] && c.Action != GuestChange::Kind::Remove && !c.Pub.Routes.empty()) {
        out.RestartKept.insert(node.Node);
        break;
      }
    }
  }
}

}  // namespace tolvin::autopub
