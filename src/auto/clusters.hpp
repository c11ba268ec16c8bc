#pragma once

// Which node entries are one Proxmox VE cluster. Every node of a cluster lists the guests of all of
// them, so entries of one cluster share the guests' attribution; a Proxmox node name, and a VMID,
// are unique within one cluster only. Entries configured with one API token (the same
// pve_token_id and pve_secret: a token's secret is made per cluster) are one cluster; entries with
// different tokens are clusters of their own.

#include <map>
#include <string>

#include "engine/contracts.hpp"

namespace tolvin::autopub {

// Per node key of `nodes` (lower case): the first key, in key order, of the entries of its cluster.
using Clusters = std::map<std::string, std::string>;

Clusters clustersOf(const std::map<std::string, NodeConfig>& nodes);

// The cluster of node key `node`: a key not in `clusters` is a cluster of its own.
const std::string& clusterOf(const Clusters& clusters, const std::string& node);

}  // namespace tolvin::autopub
