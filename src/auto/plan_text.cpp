/*
 * Renders a plan for the operator, as text by measuring every row before writing any, then adding
 * a summary and the errors, and as JSON through the Fields lists.
 */
#include "auto/plan_text.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "auto/plan_json.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace tolvin {

namespace json {}  // namespace json

namespace autopub {

std::string renderPlanText(const Plan& plan) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& c : plan.Changes)
    rows.push_back({c.Action, std::to_string(c.VMID), c.Node, c.Domain, c.Reason});
  // One width per cell pushed above; a sixth cell would need a larger count here, or the loop
  // below writes past the end.
  std::vector<std::size_t> width(5, 0);
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      std::string cell = r[i];
      // Pads all but the last cell: VMIDs 7 and 101 give width 3, so 7 gains two spaces before the
      // separator.
      if (i + 1 < r.size()) cell.resize(width[i], ' ');
      line += (i ? "  " : "") + cell;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  if (plan.Changes.empty()) {
    out += "no changes\n";
  } else {
    std::string summary;
    // An action missing from this list still counts in the total but goes unnamed in the summary.
    for (const char* action : {"publish", "update", "remove", "restore", "wait", "hold", "skip"}) {
      const auto n = std::count_if(plan.Changes.begin(), plan.Changes.end(),
                                   [&](const PlanChange& c) { return c.Action == action; });
      if (n > 0)
        summary += sprintf("%s%d %s", summary.empty() ? "" : ", ", static_cast<std::int64_t>(n), action);
    }
    // Two publishes and one hold give "3 changes: 2 publish, 1 hold".
    out += sprintf("%d %s: %s\n", static_cast<std::int64_t>(plan.Changes.size()),
                   plan.Changes.size() == 1 ? "change" : "changes", summary);
  }
  // Outside the branch, so errors also follow "no changes".
  for (const auto& e : plan.Errors) out += "error: " + e + "\n";
  return out;
}

std::string renderPlanJson(const Plan& plan) {
  return json::encode(plan);
}

}  // namespace autopub

}  // namespace tolvin
