/*
 * Holds back the steps beyond each node's name limit: it first marks them by index, then rebuilds
 * the step list in its original order and turns the marked ones' plan lines into waits.
 */
#include "auto/waves.hpp"

#include "common/text.hpp"

namespace tolvin::autopub {

void leaveForNextWaves(Decision& d, std::size_t namesAtOnce, const std::set<GuestKey>& tried) {
  if (namesAtOnce == 0) return;
  std::vector<char> left(d.Steps.size(), 0);
  // The steps come by node: each node's run in turn, the changes not tried last pass first.
  for (std::size_t begin = 0, end = 0; begin < d.Steps.size(); begin = end) {
    while (end < d.Steps.size() && d.Steps[end].Key.Node == d.Steps[begin].Key.Node) ++end;
    std::vector<std::size_t> order;
    for (bool again : {false, true}) {
      for (std::size_t i = begin; i < end; ++i) {
        if (d.Steps[i].Change.Action != GuestChange::Kind::Remove &&
            (tried.count(d.Steps[i].Key) > 0) == again)
          order.push_back(i);
      }
    }
    // Starts again for each run, so a node whose steps were not adjacent would get the limit
    // twice.
    std::size_t given = 0;
    for (std::size_t i : order) {
      const std::size_t names = d.Steps[i].Change.Pub.Routes.size();
      // With a limit of 5 and changes of 3, 4 and 2 names, the 4 is left but the 2 still goes.
      // While nothing is given, even a change above the limit goes.
      if (given > 0 && given + names > namesAtOnce) {
        left[i] = 1;
      } else {
        given += names;
      }
    }
  }
  std::vector<Step> going;
  going.reserve(d.Steps.size());
  for (std::size_t i = 0; i < d.Steps.size(); ++i) {
    if (!left[i]) {
      going.push_back(std::move(d.Steps[i]));
      continue;
    }
    PlanChange& line = d.Plan.Changes[d.Steps[i].PlanIndex];
    line.Reason = sprintf("%s; in the next wave (%d names per node at once)", line.Reason, namesAtOnce);
    line.Action = "wait";
    ++d.Waiting;
    d.WaitingKeys.insert(d.Steps[i].Key);
    d.MoreWaves.insert(line.Node);
  }
  d.Steps = std::move(going);
}

}  // namespace tolvin::autopub
