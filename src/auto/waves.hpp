#pragma once

// The waves of a pass: a node's Caddy is given a limited number of names to publish or restore at
// once, so that its certificate orders reach the authority in batches it serves; the others wait
// for the next pass.

#include <cstddef>
#include <set>

#include "auto/decide.hpp"

namespace tolvin::autopub {

// Leaves for the next wave, per node of `d`, the publications, updates and restores beyond
// `namesAtOnce` names (0: no limit). A guest's names go together, a node's first change always
// goes, and removals are neither counted nor left. The changes of `tried` (the last pass tried
// them) come after the node's others: a change that fails, or comes back, on every pass never
// keeps the guests behind it waiting. A change left becomes a "wait" line, its reason ending
// "; in the next wave (<n> names per node at once)"; its step goes, and Waiting,
// WaitingKeys and MoreWaves count it.
void leaveForNextWaves(Decision& d, std::size_t namesAtOnce, const std::set<GuestKey>& tried);

}  // namespace tolvin::autopub
