/*
 * Groups node entries by equal API token ID and secret, naming each group by its first key.
 */
#include "auto/clusters.hpp"

#include <utility>

namespace tolvin::autopub {

Clusters clustersOf(const std::map<std::string, NodeConfig>& nodes) {
  Clusters out;
  std::map<std::pair<std::string, std::string>, std::string> first;  // token -> its first key
  for (const auto& [key, node] : nodes) {
    out.emplace(key, first.try_emplace({node.PveTokenID, node.PveSecret}, key).first->second);
  }
  return out;
}

// May return a reference to `node` itself, so the argument must outlive the result.
const std::string& clusterOf(const Clusters& clusters, const std::string& node) {
  auto c = clusters.find(node);
  return c == clusters.end() ? node : c->second;
}

}  // namespace tolvin::autopub
