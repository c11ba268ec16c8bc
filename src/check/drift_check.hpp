#pragma once

// The drift line of the deployment check: how each Caddy instance of an entry holds the entry's
// records, by content, and the drift items the report lists.

#include <set>
#include <string>
#include <vector>

#include "check/check_report.hpp"
#include "engine/contracts.hpp"

namespace tolvin::checks {

// How one Caddy instance holds its entry's records, from one read of its configuration.
struct HeldDrift {
  std::string Instance;  // the instance's admin URL, as configured
  InstanceDrift Drift;   // by content (CaddyClient::driftOf)
  // Every "@id" of srv0's routes and of the TLS automation policies: which half of a pair is there.
  std::set<std::string> IDs;
};

// The drift line of entry `key` and its items, from the instances that could be read (in configured
// order; each part's detail starts with "<instance>: " when the entry has several). Parts, per
// instance: "<n> objects recorded in the state file are missing from Caddy"; "<what>" for each
// record held otherwise (InstanceDrift::Difference); "<name> (<route id>) has no record" for each
// orphan. A warning, or a failure when a difference serves a name with less access control than
// recorded; ok when nothing differs. Items: "missing" for each absent object, "differs" for each
// record held otherwise (its route ID), "orphan" for each object no record names, with Instance set
// when the entry has several.
CheckLine driftLine(const std::string& key, const std::vector<HeldDrift>& held, bool several,
                    std::vector<DriftItem>& items);

}  // namespace tolvin::checks
