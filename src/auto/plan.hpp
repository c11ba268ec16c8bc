#pragma once

// What automatic mode would do or did: the plan a pass computes (and, for a run, applies), and the
// status of the loop. One value serves the operator's dry run (GET /api/plan, `tolvin plan`) and the
// pass itself, so what the operator sees is what a pass applies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tolvin::autopub {

// One line of a plan. Action is one of "publish" (a new tagged guest), "update" (port, protocol
// or name changed), "remove" (gone or untagged for the whole grace period), "restore" (recorded but
// missing from its node's Caddy), "wait" (a removal within its grace period), "hold" (a removal held
// back by the removal limit) and "skip" (a tagged guest that cannot be published).
struct PlanChange {
  std::string Action;
  std::int64_t VMID = 0;
  std::string Node;    // node key (lower case)
  std::string MAC;     // the guest's MAC (lower case) when known; empty otherwise
  std::string Domain;  // published name; empty when none can be computed
  std::string Reason;  // why, in a short English phrase; always set for "skip", "wait" and "hold"
  // In a pass's report only: why applying the change failed; none when it succeeded.
  std::optional<std::string> Error = std::nullopt;

  bool operator==(const PlanChange&) const = default;
};

struct Plan {
  std::vector<PlanChange> Changes;  // by node key, then VMID, then action
  // One text per node entry whose listing (or Caddy read) failed: "<node>: <error>". Nothing is
  // removed on such a node entry's behalf while it is listed here.
  std::vector<std::string> Errors;

  bool operator==(const Plan&) const = default;
};

// What one pass did.
struct PassReport {
  std::string Start;                // RFC 3339, local time with offset
  Duration Elapsed{};               // how long the pass took
  std::string Outcome;              // "ok" (every listing read, every change applied) or "failed"
  std::string Error;                // empty when "ok": the listing failures and failed changes, joined
  std::vector<PlanChange> Applied;  // the changes the pass made (and "hold" lines), in plan order

  bool operator==(const PassReport&) const = default;
};

struct AutoStatus {
  bool Enabled = false;
  std::optional<PassReport> Last;  // none before the first pass
  std::string NextPass;            // RFC 3339; empty when automatic mode is off
};

// Told of what passes do, on the pass's thread; it must not fail or block long.
class PassObserver {
 public:
  virtual ~PassObserver() = default;
  // Each change a pass applied ("publish", "update", "remove", "restore"), with its error (empty
  // on success) and how long applying it took (the changes of one node share one Caddy load: each
  // is told that node's time).
  virtual void ChangeApplied(const PlanChange& change, const Error& err, Duration elapsed) = 0;
  // Each pass as it ends; `report.Applied` holds the "hold" lines of removals held back, and
  // `heldRemovals` counts them (0 when none).
  virtual void PassDone(const PassReport& report, std::int64_t heldRemovals) = 0;
};

}  // namespace tolvin::autopub
