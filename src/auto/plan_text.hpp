#pragma once

// The two forms in which the operator reads a plan: aligned text lines and JSON. The command line
// and the API write plans through these, so the two cannot drift apart.

#include <string>

#include "auto/plan.hpp"

namespace tolvin::autopub {

// One line per change, its columns (action, VMID, node, domain, reason) padded to the widest
// value, then "N changes: X publish, Y remove, ..." (the actions present, in the order publish,
// update, remove, restore, wait, hold, skip; "no changes" when the plan is empty), then one line
// "error: <text>" per entry of Errors. Every line ends in a line feed.
std::string renderPlanText(const Plan& plan);

// GET /api/plan's form: {"changes":[{"action","vmid","node","domain","reason","mac"}...],"errors":[...]}
std::string renderPlanJson(const Plan& plan);

}  // namespace tolvin::autopub
