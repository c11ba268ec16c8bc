#pragma once

// The one JSON form of a plan line and a plan, for the API and the command line alike.

#include "auto/plan.hpp"
#include "common/json.hpp"

namespace tolvin::json {

template <>
struct Fields<autopub::PlanChange> {
  static constexpr std::string_view name = "PlanChange";
  // The documented members first, in their documented order; "mac" was added after them, and
  // "error" is there only on a change a pass failed to apply.
  static constexpr auto list = std::make_tuple(
      field("action", &autopub::PlanChange::Action), field("vmid", &autopub::PlanChange::VMID),
      field("node", &autopub::PlanChange::Node), field("domain", &autopub::PlanChange::Domain),
      field("reason", &autopub::PlanChange::Reason), field("mac", &autopub::PlanChange::MAC),
      field("error", &autopub::PlanChange::Error));
};

template <>
struct Fields<autopub::Plan> {
  static constexpr std::string_view name = "Plan";
  static constexpr auto list =
      std::make_tuple(field("changes", &autopub::Plan::Changes), field("errors", &autopub::Plan::Errors));
};

}  // namespace tolvin::json
