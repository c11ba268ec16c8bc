/*
 * Turns each instance's drift into two lookups, one by route ID and one by guest, plus the errors
 * of nodes where no instance could be read. The constructor does all the indexing, and the lookups
 * don't change afterwards. restoreOf then matches a guest's recorded routes against the route
 * index, so one change can cover several routes and instances.
 */
#include "auto/caddy_needs.hpp"

#include <algorithm>
#include <boost/algorithm/string/join.hpp>

#include "common/text.hpp"
#include "engine/object_ids.hpp"

namespace tolvin::autopub {

namespace {

void addOnce(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

CaddyNeeds::CaddyNeeds(const std::map<std::string, std::vector<InstanceDrift>>& drift) {
  for (const auto& [node, instances] : drift) {
    const bool several = instances.size() > 1;
    // The emptiness test is needed because all_of is true for an empty list, and front() below
    // needs an element.
    if (!instances.empty() &&
        std::all_of(instances.begin(), instances.end(), [](const InstanceDrift& d) { return bool(d.Err); })) {
      if (!several) {
        unread_[node] = instances.front().Err;
      } else {
        std::vector<std::string> texts;
        std::vector<Error> causes;
        for (const auto& d : instances) {
          texts.push_back(d.Instance + ": " + d.Err.text());
          causes.push_back(d.Err);
        }
        unread_[node] = Error::Wrap("every Caddy instance failed: " + boost::algorithm::join(texts, "; "),
                                    std::move(causes));
      }
      continue;
    }
    for (const auto& d : instances) {
      // An instance that failed beside a readable one adds no needs here and does not appear in
      // unread_.
      if (d.Err) continue;
      for (const auto& r : d.Missing) byRoute_[r.RouteID].push_back({d.Instance, {}, several});
      for (const auto& r : d.Differs) byRoute_[r.Record.RouteID].push_back({d.Instance, r.What, several});
      for (const auto& o : d.Orphans) {
        auto owner = objectOwner(o.RouteID);
        if (!owner) continue;
        // The node comes from the drift's key and only the VMID from the ID; one route stale on
        // two instances gives one route and two instances.
        AimedChange& change = orphans_[{lowerASCII(node), owner->VMID}];
        if (std::none_of(change.Routes.begin(), change.Routes.end(),
                         [&](const RouteRecord& r) { return r.RouteID == o.RouteID; }))
          change.Routes.push_back(o);
        addOnce(change.Instances, d.Instance);
      }
    }
    // Runs once the node's instances are all indexed, since the reason names each holder.
    for (auto& [key, change] : orphans_) {
      if (key.Node != lowerASCII(node) || !change.Reason.empty()) continue;
      std::vector<std::string> reasons;
      for (const auto& instance : change.Instances) {
        reasons.push_back(several ? sprintf("stale on %s, no record", instance)
                                  : std::string("stale in the node's Caddy, no record"));
      }
      change.Reason = boost::algorithm::join(reasons, "; ");
    }
  }
}

std::optional<AimedChange> CaddyNeeds::restoreOf(const std::vector<RouteRecord>& routes) const {
  AimedChange out;
  std::vector<std::string> reasons;
  for (const auto& route : routes) {
    auto it = byRoute_.find(route.RouteID);
    if (it == byRoute_.end()) continue;
    out.Routes.push_back(route);
    // With several instances, a route missing from A and differing on B gives "missing from A; B:
    // <what>"; a second route missing from A adds no text.
    for (const auto& need : it->second) {
      addOnce(out.Instances, need.Instance);
      if (need.What.empty()) {
        addOnce(reasons, need.Several ? "missing from " + need.Instance : "missing from the node's Caddy");
      } else {
        addOnce(reasons, need.Several ? need.Instance + ": " + need.What
                                      : "differs in the node's Caddy: " + need.What);
      }
    }
  }
  if (out.Routes.empty()) return std::nullopt;
  out.Reason = boost::algorithm::join(reasons, "; ");
  return out;
}

}  // namespace tolvin::autopub
