#pragma once

// The pve.cluster check: whether the node entries map onto Proxmox VE clusters as the service
// needs, judged from what their listings hold. Every node of a cluster lists the guests of all of
// them, so two entries of one cluster claim the same guests. Entries with different API tokens are
// different clusters, and a Proxmox node name is unique within one cluster only: two such entries
// whose names carry the node (name_scope "node") must not both have a node of one name.

#include <map>
#include <set>
#include <string>

#include "check/check_report.hpp"
#include "engine/contracts.hpp"

namespace tolvin {

// What the check read of one entry's listing.
struct EntryListing {
  std::set<std::string> Guests;  // "<node>/<type>/<vmid>" of each guest listed
  std::set<std::string> Nodes;   // the Proxmox nodes of those guests, lower case
};

// The pve.cluster line of each entry of `listings` (lower-cased key -> what its listing held; an
// entry whose listing could not be read has none), by key; `nodes` holds the settings of every
// entry under the same keys. The line fails for the later key of two entries that list the same
// guests (one cluster behind two keys), else for the later key of two name_scope "node" entries
// with different tokens whose listings both have a node of one name; it is ok otherwise.
std::map<std::string, CheckLine> checkClusters(const std::map<std::string, NodeConfig>& nodes,
                                               const std::map<std::string, EntryListing>& listings,
                                               const std::string& baseDomain);

}  // namespace tolvin
