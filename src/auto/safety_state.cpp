#include "auto/safety_state.hpp"

#include <algorithm>

namespace tolvin::autopub {

std::int64_t recentRemovals(const SafetyState& s, TimePoint now) {
  return std::count_if(s.Removals.begin(), s.Removals.end(),
                       [&](TimePoint t) { return t > now - kRemovalWindow; });
}

std::set<GuestKey> approvedGuests(const SafetyState& s) {
  std::set<GuestKey> out;
  for (const auto& a : s.Approvals) out.insert(a.Guests.begin(), a.Guests.end());
  return out;
}

std::set<GuestKey> triedLastPass(const SafetyState& s) {
  std::set<GuestKey> out;
  for (const auto& [key, tries] : s.Changes) {
    if (tries.LastPass) out.insert(key);
  }
  return out;
}

SafetyState approve(SafetyState s, const std::set<GuestKey>& held, TimePoint now) {
  if (!held.empty()) s.Approvals.push_back({now, held});
  return s;
}

SafetyState afterPass(SafetyState s, const PassEvidence& pass) {
  std::set<GuestKey> removed, removalFailed;
  bool triedAny = false;
  for (const auto& c : pass.Applied) {
    if (c.Removal) {
      (c.Failed ? removalFailed : removed).insert(c.Key);
    } else {
      triedAny = true;
    }
  }

  if (!removed.empty()) {
    std::erase_if(s.Removals, [&](TimePoint t) { return t <= pass.Now - kRemovalWindow; });
    s.Removals.insert(s.Removals.end(), removed.size(), pass.Now);
  }

  // An approval was given for the removal due at that moment: a guest wanted again, or kept by
  // another rule, would otherwise carry it to a later removal past max_removals.
  for (auto& a : s.Approvals) {
    std::erase_if(a.Guests, [&](const GuestKey& k) {
      return removed.count(k) || !(pass.Unseen.count(k) || removalFailed.count(k));
    });
  }
  std::erase_if(s.Approvals, [](const SafetyState::Approval& a) { return a.Guests.empty(); });

  for (const auto& node : pass.CaddyWhole) s.ConfigLost.erase(node);
  for (const auto& node : pass.RestartKept) s.ConfigLost.erase(node);
  for (const auto& node : pass.RestartLost) s.ConfigLost.try_emplace(node, pass.Now);

  // Only a pass that tried something moves the waves' memory, so that a pass with nothing to do
  // leaves the state, and the file, as they were.
  if (triedAny) {
    for (auto& [key, tries] : s.Changes) tries.LastPass = false;
    for (const auto& c : pass.Applied) {
      if (c.Removal) continue;
      auto& tries = s.Changes[c.Key];
      tries.Failures = c.Failed ? tries.Failures + 1 : 0;
      tries.LastPass = true;
    }
    std::erase_if(s.Changes, [&](const auto& entry) {
      return !entry.second.LastPass && !pass.Waiting.count(entry.first);
    });
  }
  return s;
}

std::size_t clampToNow(SafetyState& s, TimePoint now) {
  std::size_t clamped = 0;
  auto clamp = [&](TimePoint& t) {
    if (t <= now) return;
    t = now;
    ++clamped;
  };
  for (auto& t : s.Removals) clamp(t);
  for (auto& a : s.Approvals) clamp(a.At);
  for (auto& [node, since] : s.ConfigLost) clamp(since);
  return clamped;
}

}  // namespace tolvin::autopub
