/*
 * Compares each entry's listing with those of the entries before it in key order, so a conflict
 * between two entries lands on the later one. An identical guest set is taken as proof of one
 * cluster and outranks a clash of node names. Each listing gets exactly one line; a listing key
 * that the settings lack makes the lookup throw.
 */
#include "check/cluster_check.hpp"

#include <algorithm>
#include <optional>

#include "common/text.hpp"

namespace tolvin {

namespace {

// The fixes, in the words of docs/troubleshooting.md.
constexpr std::string_view kFixPveCluster =
    "One entry per standalone host, or one entry per cluster (node guide, \"Before you start\").";
constexpr std::string_view kFixNodeNames =
    "Set `name_scope` to \"entry\" on one of the two entries (its names then carry its key), or rename one "
    "of the nodes.";

// An unset scope counts as "node", so entries that leave it out take part in the name clash test.
bool namedByNode(const NodeConfig& node) {
  return node.NameScope.empty() || node.NameScope == "node";
}

bool sameToken(const NodeConfig& a, const NodeConfig& b) {
  return a.PveTokenID == b.PveTokenID && a.PveSecret == b.PveSecret;
}

// A Proxmox node both listings have, when there is one.
std::optional<std::string> sharedNode(const EntryListing& a, const EntryListing& b) {
  for (const auto& n : a.Nodes) {
    if (b.Nodes.count(n)) return n;
  }
  return std::nullopt;
}

}  // namespace

std::map<std::string, CheckLine> checkClusters(const std::map<std::string, NodeConfig>& nodes,
                                               const std::map<std::string, EntryListing>& listings,
                                               const std::string& baseDomain) {
  std::map<std::string, CheckLine> out;
  for (auto it = listings.begin(); it != listings.end(); ++it) {
    const auto& [key, listing] = *it;
    const NodeConfig& node = nodes.at(key);
    // A cluster's every node lists the same guests; the first key in order claims them all.
    std::optional<std::string> twin;
    std::optional<std::pair<std::string, std::string>> clash;  // the other entry, the node
    for (auto other = listings.begin(); other != it; ++other) {
      // Two empty listings would compare equal, so without the emptiness test two entries whose
      // tokens see no guest would be reported as one cluster.
      if (!listing.Guests.empty() && other->second.Guests == listing.Guests) twin = other->first;
      const NodeConfig& theirs = nodes.at(other->first);
      // This skips the name clash only; the twin test above has already run for this pair. Equal
      // tokens are read as one cluster, where a shared node name is no collision. Once a clash is
      // found it is kept, so the line names the first conflicting entry in key order.
      if (clash || sameToken(node, theirs) || !namedByNode(node) || !namedByNode(theirs)) continue;
      if (auto shared = sharedNode(listing, other->second)) clash = {{other->first, *shared}};
    }
    if (twin) {
      out.emplace(key, CheckLine{key, "pve.cluster", std::string(kCheckFail),
                                 sprintf("%s and %s list the same guests: one Proxmox VE cluster behind two "
                                         "keys, and %s claims the guests of both",
                                         *twin, key, *twin),
                                 std::string(kFixPveCluster)});
    } else if (clash) {
      const auto& [other, shared] = *clash;
      out.emplace(key,
                  CheckLine{key, "pve.cluster", std::string(kCheckFail),
                            sprintf("%s and %s are two clusters (their API tokens differ) that both have "
                                    "a node %s: with name_scope \"node\" their names <name>.%s%s and "
                                    "host files collide",
                                    other, key, shared, shared, baseDomain),
                            std::string(kFixNodeNames)});
    } else {
      out.emplace(key, CheckLine{key, "pve.cluster", std::string(kCheckOK), "", ""});
    }
  }
  return out;
}

}  // namespace tolvin
