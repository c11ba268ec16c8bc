#pragma once

// What the safety state learns from a pass, read off its inputs and what applying it did.

#include <set>
#include <string>
#include <vector>

#include "auto/clusters.hpp"
#include "auto/decide.hpp"
#include "auto/safety_state.hpp"

namespace tolvin::autopub {

// The node entries of `nodes` whose Caddy the pass read (`in`), every listing of their cluster
// read too, and found holding both objects of every route recorded on them.
std::set<std::string> caddyHoldsEveryRecord(const DecisionInput& in, const std::set<std::string>& nodes,
                                            const Clusters& clusters);

// Into `out`, what the restarts of `work` (applied as `applied`, index for index) showed: a node
// restarted (with `restartAfterChange`, after its last wave) once a change with routes other than a
// removal went in, and no restart error, kept the route the restart probed; one whose restart
// error wraps ErrConfigLost lost it.
void restartEvidence(const std::vector<NodeChanges>& work, const std::vector<NodeApplied>& applied,
                     bool restartAfterChange, PassEvidence& out);

}  // namespace tolvin::autopub
