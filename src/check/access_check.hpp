#pragma once

// The access line of the deployment check: the configured policies, the records behind them, and
// what each Caddy instance serves in their place.

#include <optional>
#include <vector>

#include "check/check_report.hpp"
#include "check/deployment_check.hpp"
#include "check/drift_check.hpp"

namespace tolvin::checks {

// The "-" access lines, none when no policy is configured and no record names one. A failure per
// problem: each one accessPolicyProblems finds; per policy, the records behind it that a replay cannot
// install (not configured) and those installed before it changed (their digest); per instance and
// policy, the names it serves without that policy although their records have it ("<instance>
// serves <names> without access policy <policy>", from `held`). A warning per policy for records
// without a digest. One ok line when none of these is found.
std::vector<CheckLine> accessLines(const AccessPolicies& configured,
                                   const std::optional<std::vector<RouteRecord>>& records,
                                   const std::vector<const HeldDrift*>& held);

}  // namespace tolvin::checks
