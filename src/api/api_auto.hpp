#pragma once

// Automatic mode as the API sees it: exactly the four operations the handlers of /api/plan,
// /api/auto/run, /api/auto/release and /api/auto call. The assembly adapts the reconciler to it; tests put a
// fake in its place. The ApiServer may be built without one (automatic mode not assembled): then those three
// routes answer 503 {"error":"automatic mode is not available"}.
//
// Implementations must accept concurrent calls: the HTTP server runs each request on a task of
// its own and the API layer takes no lock.
//
// The JSON forms of the records below are written here too, once, for the API and the command
// line (`tolvin plan --json`) alike. Every form follows the API's conventions (compact, members in
// the order shown, "<", ">" and "&" escaped); the callers add the final line feed.
//
// A plan line ("mac" is empty when unknown; "reason" may be empty for publish, update, remove and
// restore):
//   {"action":"publish","vmid":105,"node":"pve1","domain":"web.pve1.lan","reason":"","mac":"bc:.."}
// A plan ("changes" and "errors" are always arrays; an error is "<node>: <text>"):
//   {"changes":[<plan line>,...],"errors":["pve2: ..."]}
// A pass report (outcome "ok" or "failed"; "changes" the lines it applied and held):
//   {"start":"<RFC 3339>","duration_ms":812,"outcome":"ok","error":"","changes":[<plan line>,...]}
// The status ("last" is null before the first pass, "next" null while automatic mode is off):
//   {"enabled":true,"last":{"start":"..","duration_ms":812,"outcome":"ok","error":""},"next":"<RFC 3339>"}

#include <cstdint>
#include <string>

#include "auto/plan.hpp"
#include "common/error.hpp"

namespace tolvin::api {

class ApiAuto {
 public:
  virtual ~ApiAuto() = default;

  // What a pass would do now, computed read-only (no Caddy write, no host call, no state change),
  // whether or not automatic mode is enabled: the operator's dry run. A node entry whose listing
  // or Caddy read failed is a text in `Plan::Errors`, not an error; the error is for a plan that
  // cannot be computed at all (the state file cannot be read, say). May take as long as one
  // listing of every node entry.
  virtual Result<autopub::Plan> GetPlan() = 0;

  // Runs one pass now and returns what it did. A pass in flight is waited for first (passes never
  // overlap), and the run takes its node turns like any other operation. A pass that ran but
  // failed in part is a report with outcome "failed" and its error text, not an error; the error
  // is for a pass that could not run at all (shutting down, say). The API calls it only while
  // `GetStatus().Enabled` holds: with automatic mode off nothing may change.
  virtual Result<autopub::PassReport> RunPass() = 0;

  // The loop's status, at once: never waits for a pass in flight.
  virtual autopub::AutoStatus GetStatus() = 0;

  // Approves the removals the last pass held back (once; the next pass, run at once, removes those
  // still due) and tells how many. Waits for a pass in flight.
  virtual std::int64_t Release() = 0;
};

// The JSON forms above, without the final line feed.
std::string encodePlan(const autopub::Plan& plan);
std::string encodePassReport(const autopub::PassReport& report);
std::string encodeAutoStatus(const autopub::AutoStatus& status);

}  // namespace tolvin::api
