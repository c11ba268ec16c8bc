#pragma once

// What each node's Caddy instances need so as to hold the records, read off their drifts and
// indexed for the decision: per route, the instances that lack it or hold it otherwise; per guest,
// the objects of ours that an instance holds and no record names. Pure.

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "auto/sources.hpp"
#include "engine/contracts.hpp"

namespace tolvin::autopub {

// What a guest's change aimed at instances carries: routes to write (or, for orphans, to take
// away), the instances, and the plan line's reason.
struct AimedChange {
  std::vector<RouteRecord> Routes;
  std::vector<std::string> Instances;
  std::string Reason;
};

class CaddyNeeds {
 public:
  // `drift`: per node key, each instance's drift.
  explicit CaddyNeeds(const std::map<std::string, std::vector<InstanceDrift>>& drift);

  // Per node key whose every instance failed to be read: their errors (one instance: its own; several:
  // "every Caddy instance failed: <url>: <error>; …").
  const std::map<std::string, Error>& Unread() const { return unread_; }

  // The restore of `routes` (one guest's, as recorded): the routes some readable instance lacks or
  // holds otherwise, the instances that do, and why: "missing from the node's Caddy" or "differs in
  // the node's Caddy: <what>" for an entry with one instance, else "missing from <url>" or
  // "<url>: <what>", joined by "; ". None when every readable instance holds them as recorded.
  std::optional<AimedChange> restoreOf(const std::vector<RouteRecord>& routes) const;

  // The orphans, by the guest their "@id"s name (node key, VMID): the objects (a pair each), the
  // instances that hold any, and "stale in the node's Caddy, no record" or "stale on <url>, no
  // record" (joined by "; ").
  const std::map<GuestKey, AimedChange>& Orphans() const { return orphans_; }

 private:
  struct Need {
    std::string Instance;
    std::string What;  // empty: missing
    bool Several = false;
  };
  std::map<std::string, Error> unread_;
  std::unordered_map<std::string, std::vector<Need>> byRoute_;  // route ID -> the instances needing it
  std::map<GuestKey, AimedChange> orphans_;
};

}  // namespace tolvin::autopub
