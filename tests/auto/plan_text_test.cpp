/*
 * Checks a plan's two renderings, aligned text for people and compact JSON, against exact strings.
 */
#include "auto/plan_text.hpp"

#include <gtest/gtest.h>

namespace tolvin::autopub {
namespace {

TEST(PlanText, AlignedLinesThenASummary) {
  Plan plan;
  // The skipped guest has no domain, so its row shows that an empty cell is still padded to the
  // column's width.
  plan.Changes = {{"publish", 110, "pve1", "bc:24:11:00:01:10", "web.pve1.lan", "tagged"},
                  {"skip", 1105, "pve1", "", "", "no port tag and not a Caddy server"},
                  {"remove", 7, "pve2", "bc:24:11:00:00:07", "old.pve2.lan", "gone from the listing"}};
  plan.Errors = {"pve3: timeout"};
  // Rows keep the plan's order, while the summary lists its actions alphabetically: publish,
  // remove, skip.
  EXPECT_EQ(renderPlanText(plan),
            "publish  110   pve1  web.pve1.lan  tagged\n"
            "skip     1105  pve1                no port tag and not a Caddy server\n"
            "remove   7     pve2  old.pve2.lan  gone from the listing\n"
            "3 changes: 1 publish, 1 remove, 1 skip\n"
            "error: pve3: timeout\n");
  EXPECT_EQ(renderPlanText({}), "no changes\n");
  // The MAC appears here but not in the text.
  EXPECT_EQ(renderPlanJson({{plan.Changes[0]}, {}}),
            R"({"changes":[{"action":"publish","vmid":110,"node":"pve1","domain":"web.pve1.lan",)"
            R"("reason":"tagged","mac":"bc:24:11:00:01:10"}],"errors":[]})");
}

}  // namespace
}  // namespace tolvin::autopub
