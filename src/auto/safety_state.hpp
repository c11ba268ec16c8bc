#pragma once

// What gates the reconciler beyond the inputs of the moment: the removals of the last hour, the
// operator's approvals, the holds with the evidence that ends them, and the waves' memory of the
// changes they tried. One value, stored with the managed set; the functions below are pure and
// change it only from what a pass saw and did. A pass that could not look (a failed listing, a
// failed Caddy read) proves nothing: what it could not see changes none of it.

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "auto/guest_key.hpp"

namespace tolvin::autopub {

using TimePoint = std::chrono::system_clock::time_point;

// The removals that max_removals counts: those within this time before a pass.
inline constexpr std::chrono::hours kRemovalWindow{1};

struct SafetyState {
  // When each removal went in; those older than kRemovalWindow are dropped when one is added.
  std::vector<TimePoint> Removals{};

  // Held removals the operator approved at one moment. A guest leaves its approval once removed,
  // wanted again, or no longer due for removal where the pass could see it; an approval that covers
  // no guest goes.
  struct Approval {
    TimePoint At{};
    std::set<GuestKey> Guests{};

    bool operator==(const Approval&) const = default;
  };
  std::vector<Approval> Approvals{};

  // Node entries whose Caddy lost its configuration on a restart, and since when. Their restores are
  // held until a restart keeps the route it probed, or a read of their Caddy finds every record.
  std::map<std::string, TimePoint> ConfigLost{};

  // The waves' memory of the publications, updates and restores tried and not yet done.
  struct Tries {
    std::int64_t Failures = 0;  // tries in a row that failed
    bool LastPass = false;      // tried by the last pass that applied any such change

    bool operator==(const Tries&) const = default;
  };
  std::map<GuestKey, Tries> Changes{};

  bool operator==(const SafetyState&) const = default;
};

// What one pass saw and did, as the safety state learns from it.
struct PassEvidence {
  TimePoint Now{};
  // Every change the pass applied, and whether it failed (one it could not apply, stopped, failed).
  struct Change {
    GuestKey Key{};
    bool Removal = false;
    bool Failed = false;
  };
  std::vector<Change> Applied{};
  // The changes it left for the next wave.
  std::set<GuestKey> Waiting{};
  // Managed guests, not wanted, whose removal it could not judge: a listing of their cluster failed,
  // or their entry's was empty.
  std::set<GuestKey> Unseen{};
  // Node entries whose Caddy it read, with every listing of their cluster, and found holding every
  // route their records hold.
  std::set<std::string> CaddyWhole{};
  // Node entries restarted after a change, the route the restart probed kept; and those whose
  // restart lost it.
  std::set<std::string> RestartKept{};
  std::set<std::string> RestartLost{};
};

// The removals of `s` within kRemovalWindow before `now`.
std::int64_t recentRemovals(const SafetyState& s, TimePoint now);

// Every guest an approval of `s` covers.
std::set<GuestKey> approvedGuests(const SafetyState& s);

// The changes the last pass that applied any publication, update or restore tried: failed, or went
// in (and, planned again, came back).
std::set<GuestKey> triedLastPass(const SafetyState& s);

// `s` with one approval, at `now`, of the `held` removals; `s` unchanged when none is held.
SafetyState approve(SafetyState s, const std::set<GuestKey>& held, TimePoint now);

// `s` after a pass:
// - each removal that went in counts from `pass.Now`;
// - a guest leaves its approval unless the pass could not see it (Unseen) or its removal failed;
// - a config-lost hold ends with a restart that kept its probe (RestartKept) or a whole Caddy
//   (CaddyWhole), and begins with a restart that lost it, since `pass.Now`;
// - when the pass applied a publication, update or restore: each tried is the last pass's, its
//   failures in a row counted; those neither tried nor waiting are forgotten.
SafetyState afterPass(SafetyState s, const PassEvidence& pass);

// Brings every time of `s` later than `now` (stored while the clock was ahead) back to `now`;
// returns how many it changed.
std::size_t clampToNow(SafetyState& s, TimePoint now);

}  // namespace tolvin::autopub
