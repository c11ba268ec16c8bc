#pragma once

// The reconciler's one decision: from what the listings, the guest configurations, the state
// records, the managed set and each node's Caddy say, the plan and the changes that carry it out.
// Pure: no clock, no I/O; the same inputs give the same plan.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "auto/clusters.hpp"
#include "auto/plan.hpp"
#include "auto/sources.hpp"
#include "engine/publication.hpp"

namespace tolvin::autopub {

struct DecisionSettings {
  std::string Tag = "publish";  // the opt-in tag, lower case
  Duration RemoveAfter = std::chrono::seconds(300);
  std::int64_t MaxRemovals = 10;            // removals within any hour, the pass's own included
  std::map<std::string, NodeConfig> Nodes;  // lower-cased node keys
  PublicationSettings Publication;
  // Per pass and node, the names of publications and restores given to its Caddy (0: no limit);
  // the others wait for the next pass.
  std::size_t NamesAtOnce = 0;
};

// One node entry's listing: its guests, or why it could not be had.
struct NodeListing {
  std::string Node;  // node key, lower case
  Error Err;
  std::vector<ListedGuest> Guests;
};

struct DecisionInput {
  std::vector<NodeListing> Listings;                         // one per node entry, in key order
  std::unordered_map<GuestKey, Result<GuestFacts>> Details;  // the configurations read (or kept) this pass
  std::vector<RouteRecord> Records;                          // the state file
  std::unordered_map<GuestKey, ManagedGuest> Managed;
  // Per node key: how each Caddy instance of it holds the node's records; absent: not read.
  std::map<std::string, std::vector<InstanceDrift>> CaddyDrift;
  std::map<GuestKey, TimePoint> AbsentSince;  // when each managed guest was first seen gone or untagged
  // Per node entry: the Proxmox nodes (lower case) its last good listing held. While an entry's
  // listing fails, no guest of those nodes (of any, when none are known) is newly published on
  // another entry of its cluster: the failed entry may be the one that holds it.
  std::map<std::string, std::set<std::string>> Members;
  // Removals applied within the last hour: they count against MaxRemovals with this pass's.
  std::int64_t RecentRemovals = 0;
  // Held removals the operator approved: removed when due, whatever the limit.
  std::set<GuestKey> Released;
  // Node entries whose Caddy lost its configuration on its last restart: a restore there would
  // end in a restart that loses it again, so restores are held until it keeps it.
  std::set<std::string> ConfigLost;
  // Address -> MAC (lower case) of the host's entries; read when a guest with several network
  // devices may be adopted, whose publication by hand used the MAC of any of them.
  std::unordered_map<std::string, std::string> HostMACs;
  // The changes the last pass tried (they failed, or went in and came back): within their node they
  // go behind the others in the waves of NamesAtOnce.
  std::set<GuestKey> TriedLastPass;
  TimePoint Now;
};

// One change to apply, with the plan line it carries out and the managed entry it leaves behind.
struct Step {
  GuestKey Key;
  GuestChange Change;
  std::optional<ManagedGuest> Managed;  // after success: this entry; none: the entry goes
  std::size_t PlanIndex = 0;
};

struct Decision {
  autopub::Plan Plan;
  std::vector<Step> Steps;                    // by node key, then VMID
  std::map<GuestKey, ManagedGuest> Adopted;   // published by hand, tagged: managed from now on
  std::map<GuestKey, TimePoint> AbsentSince;  // the timers for the next pass
  std::int64_t Held = 0;                      // removals held back by MaxRemovals
  std::set<GuestKey> HeldKeys;                // their guests
  std::int64_t Waiting = 0;                   // changes left for the next wave by NamesAtOnce
  std::set<GuestKey> WaitingKeys;             // their guests
  std::set<std::string> MoreWaves;            // the node keys they are on
  // Managed guests, not wanted, whose removal the pass could not judge: a listing of their cluster
  // failed, or their entry's is empty.
  std::set<GuestKey> Unseen;
};

// Whether `tags` (a raw tag text) holds `tag`, compared without case.
bool hasTag(const std::string& tags, const std::string& tag);

// The guests of `listings` as the decision attributes them: each guest to the node entry of its
// `managed` entry when that entry's listing holds it, else to the first listing (node entry) of its
// cluster that holds it. A guest's identity is its cluster (`clusters`), Proxmox node (without
// case), type and VMID: entries of one cluster list the same guests, and another cluster's guest
// of the same node name and VMID is another guest. The pointers point into `listings`.
std::vector<std::pair<GuestKey, const ListedGuest*>> attributeGuests(
    const std::vector<NodeListing>& listings, const std::unordered_map<GuestKey, ManagedGuest>& managed,
    const Clusters& clusters);

Decision decide(const DecisionInput& in, const DecisionSettings& settings);

}  // namespace tolvin::autopub
