// The safety state as tables: the state and what a pass saw and did in, the state after it out; and
// the evidence a pass gives it, read off its inputs and what applying it did.

#include "auto/safety_state.hpp"

#include <gtest/gtest.h>

#include "auto/evidence.hpp"

namespace tolvin::autopub {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

const TimePoint kNow = TimePoint(std::chrono::seconds(1'800'000'000));
// Four guests of one node, so that a single case can give each a different fate.
const GuestKey k110{"pve1", 110}, k111{"pve1", 111}, k112{"pve1", 112}, k113{"pve1", 113};

// Each row runs afterPass once and compares the whole resulting state, so a member the row doesn't
// name must come out empty.
TEST(SafetyState, AfterAPass) {
  using Tries = SafetyState::Tries;
  // Differs from kNow so that a kept time can be told from one set by this pass.
  const TimePoint earlier = kNow - minutes(10);
  struct Case {
    std::string name;
    SafetyState before;
    PassEvidence pass;
    SafetyState want;
  };
  // An Applied entry reads guest, whether it was a removal, whether it failed. A Changes value
  // reads failures in a row, then whether the last pass tried it. In the row on the tried, k110
  // fails again and goes from 2 to 3, k111 waits and keeps its 1 but loses the mark, k112 was
  // neither tried nor waiting and is dropped, and k113 succeeds and enters with 0. In the first
  // row the removal of two hours ago goes, while the one of 30 minutes ago stays beside the new
  // one.
  const std::vector<Case> cases = {
      {"a removal counts from the pass, and one older than the hour goes",
       {.Removals = {kNow - hours(2), kNow - minutes(30)}},
       {.Now = kNow, .Applied = {{k110, true, false}}},
       {.Removals = {kNow - minutes(30), kNow}}},
      {"a failed removal counts nothing and keeps its approval",
       {.Approvals = {{earlier, {k110}}}},
       {.Now = kNow, .Applied = {{k110, true, true}}},
       {.Approvals = {{earlier, {k110}}}}},
      {"an approval goes with its removal, and stays for a guest the pass could not see",
       {.Approvals = {{earlier, {k110, k111}}}},
       {.Now = kNow, .Applied = {{k110, true, false}}, .Unseen = {k111}},
       {.Removals = {kNow}, .Approvals = {{earlier, {k111}}}}},
      {"an approval goes once its guest is wanted again, or no longer due",
       {.Approvals = {{earlier, {k110}}, {kNow, {k111}}}},
       {.Now = kNow},
       {}},
      {"a pass that could not look changes no hold",
       {.ConfigLost = {{"pve1", earlier}}},
       {.Now = kNow, .Unseen = {k110}},
       {.ConfigLost = {{"pve1", earlier}}}},
      {"a hold ends with a whole Caddy, or a restart that kept its probe",
       {.ConfigLost = {{"pve1", earlier}, {"pve2", earlier}, {"pve3", earlier}}},
       {.Now = kNow, .CaddyWhole = {"pve1"}, .RestartKept = {"pve2"}},
       {.ConfigLost = {{"pve3", earlier}}}},
      {"a restart that lost the configuration begins a hold; one held keeps its time",
       {.ConfigLost = {{"pve1", earlier}}},
       {.Now = kNow, .RestartLost = {"pve1", "pve2"}},
       {.ConfigLost = {{"pve1", earlier}, {"pve2", kNow}}}},
      {"the tried are the last pass's with their failures in a row; a waiting one keeps its count",
       {.Changes = {{k110, {2, true}}, {k111, {1, true}}, {k112, {0, true}}}},
       {.Now = kNow, .Applied = {{k110, false, true}, {k113, false, false}}, .Waiting = {k111}},
       {.Changes = {{k110, {3, true}}, {k111, {1, false}}, {k113, {0, true}}}}},
      {"a pass that tried no publication, update or restore leaves the tries",
       {.Changes = {{k110, Tries{1, true}}}},
       {.Now = kNow, .Applied = {{k112, true, false}}},
       {.Removals = {kNow}, .Changes = {{k110, Tries{1, true}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(afterPass(c.before, c.pass), c.want);
  }
}

TEST(SafetyState, WhatAPassIsGivenOfIt) {
  // The removals straddle the hour: the one 61 minutes old is out, while those 59 minutes old and
  // of this moment count, which makes 2.
  SafetyState s{.Removals = {kNow - minutes(61), kNow - minutes(59), kNow},
                .Approvals = {{kNow, {k110}}, {kNow, {k111}}},
                .Changes = {{k112, {1, true}}, {k113, {0, false}}}};
  EXPECT_EQ(recentRemovals(s, kNow), 2);
  // The guests of separate approvals are joined into one set.
  EXPECT_EQ(approvedGuests(s), (std::set<GuestKey>{k110, k111}));
  // k113 has an entry but its mark is false, so having a count isn't enough to be listed.
  EXPECT_EQ(triedLastPass(s), std::set<GuestKey>{k112});
  EXPECT_EQ(approve(s, {}, kNow), s) << "nothing held, nothing approved";
  // A new approval goes to the end of the list with the time it was given.
  EXPECT_EQ(approve(s, {k112}, kNow).Approvals.back(), (SafetyState::Approval{kNow, {k112}}));
}

// A clock that was ahead when the times were stored: they count from now.
TEST(SafetyState, TimesInTheFutureAreClampedToNow) {
  // Three times lie ahead, one in each list. The removal five minutes back and the hold at exactly
  // kNow must stay as they are and not be counted.
  SafetyState s{.Removals = {kNow - minutes(5), kNow + hours(3)},
                .Approvals = {{kNow + minutes(1), {k110}}},
                .ConfigLost = {{"pve1", kNow + hours(1)}, {"pve2", kNow}}};
  // The state is changed in place, and the result is the number of times moved, here 3.
  EXPECT_EQ(clampToNow(s, kNow), 3u);
  EXPECT_EQ(s, (SafetyState{.Removals = {kNow - minutes(5), kNow},
                            .Approvals = {{kNow, {k110}}},
                            .ConfigLost = {{"pve1", kNow}, {"pve2", kNow}}}));
  // A second call finds nothing ahead any more, so clamping again does no harm.
  EXPECT_EQ(clampToNow(s, kNow), 0u);
}

// Whether a pass saw a node's Caddy hold every record: only a Caddy read, with every listing of its
// cluster, proves it.
TEST(SafetyEvidence, ACaddyHoldsEveryRecordOnlyWhereThePassCouldLook) {
  const RouteRecord web{"web.pve1.lan",   "10.1.7.12",    "80",   "http",
                        "proxy-110-pve1", "tls-110-pve1", "pve1", ""};
  const RouteRecord other{"db.pve2.lan",    "10.1.8.13",    "80",   "http",
                          "proxy-111-pve2", "tls-111-pve2", "pve2", ""};
  // The two configurations differ only in their secret, which is enough to make two clusters: pve0
  // and pve1 share one, pve2 is alone in the other.
  NodeConfig a, b;
  a.PveTokenID = b.PveTokenID = "tolvin@pve!tolvin";
  a.PveSecret = "s1";
  b.PveSecret = "s2";
  const Clusters clusters = clustersOf({{"pve0", a}, {"pve1", a}, {"pve2", b}});
  // setup alters an input in which pve1's Caddy is whole, so each row shows the effect of one
  // change.
  struct Case {
    std::string name;
    std::function<void(DecisionInput&)> setup;
    std::set<std::string> want;
  };
  // An empty want means the pass has no proof, which covers both a record known to be missing and
  // a Caddy or listing that couldn't be read. A failed listing of pve0 spoils the proof for pve1,
  // as they share a cluster, but one of pve2 doesn't.
  const std::vector<Case> cases = {
      {"every record in it, another entry's missing", [](DecisionInput&) {}, {"pve1"}},
      {"a record missing", [&](DecisionInput& in) { in.CaddyDrift["pve1"][0].Missing = {web}; }, {}},
      {"a record missing from the second instance",
       [&](DecisionInput& in) {
         // The first instance stays complete, so this row shows that one whole instance doesn't
         // vouch for the others.
         in.CaddyDrift["pve1"].push_back({"http://b:2019", {}});
         in.CaddyDrift["pve1"][1].Missing = {web};
       },
       {}},
      {"the Caddy read failed",
       [](DecisionInput& in) {
         // Missing stays empty here, so the error alone must keep the node from passing as whole.
         in.CaddyDrift["pve1"][0].Err = Error::New("caddy GET /config/apps: timeout");
       },
       {}},
      {"its Caddy not read", [](DecisionInput& in) { in.CaddyDrift.erase("pve1"); }, {}},
      {"a listing of its cluster failed",
       [](DecisionInput& in) { in.Listings[0].Err = Error::New("timeout"); },
       {}},
      {"a listing of another cluster failed",
       [](DecisionInput& in) { in.Listings[2].Err = Error::New("timeout"); },
       {"pve1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no setup carries over to the next.
    DecisionInput in;
    // The rows pick listings by position: 0 is pve0 and 2 is pve2.
    in.Listings = {{"pve0", {}, {}}, {"pve1", {}, {}}, {"pve2", {}, {}}};
    in.Records = {web, other};
    in.CaddyDrift["pve1"] = {{"http://a:2019", {}}};
    in.CaddyDrift["pve2"] = {{"http://c:2019", {}}};
    // pve2 lacks its own record in every row, which must not count against pve1.
    in.CaddyDrift["pve2"][0].Missing = {other};
    c.setup(in);
    EXPECT_EQ(caddyHoldsEveryRecord(in, {"pve1"}, clusters), c.want);
  }
}

TEST(SafetyEvidence, WhatARestartShows) {
  const Publication pub{
      "10.1.7.12",
      "/d/pve1x07.conf",
      "web",
      "web.pve1.lan",
      false,
      {{"web.pve1.lan", "10.1.7.12", "80", "http", "proxy-110-pve1", "tls-110-pve1", "pve1", ""}}};
  // Both changes carry the same MAC and publication, so only their kind can explain a different
  // result.
  const GuestChange publish{GuestChange::Kind::Publish, "aa:00:00:00:00:10", pub, std::nullopt};
  const GuestChange remove{GuestChange::Kind::Remove, "aa:00:00:00:00:10", pub, std::nullopt};
  // With kept and lost both empty, the restart proves nothing either way, and afterPass is then
  // given no reason to begin or end a hold.
  struct Case {
    std::string name;
    NodeChanges work;
    NodeApplied applied;
    bool restarts = true;
    std::set<std::string> kept, lost;
  };
  // Serves as a failed change in one row and as a failed restart in another. Neither is
  // ErrConfigLost, so neither counts as a lost configuration.
  const Error down = Error::New("caddy down");
  // The work names the node, its changes and whether a wave is still to come. The applied part
  // holds one error per change, empty on success, then the restart's own error. ErrConfigLost is
  // wrapped in the second row, so it has to be found inside another error.
  const std::vector<Case> cases = {
      {"a publication went in and the restart kept it", {"pve1", {publish}}, {{{}}, {}}, true, {"pve1"}, {}},
      {"the restart lost it",
       {"pve1", {publish}},
       {{{}}, errorf("restart pve1: %w", ErrConfigLost)},
       true,
       {},
       {"pve1"}},
      {"no restart under caddy.restart never", {"pve1", {publish}}, {{{}}, {}}, false, {}, {}},
      {"a wave still to come: not restarted yet", {"pve1", {publish}, true}, {{{}}, {}}, true, {}, {}},
      {"nothing went in", {"pve1", {publish}}, {{down}, {}}, true, {}, {}},
      {"a removal probes nothing", {"pve1", {remove}}, {{{}}, {}}, true, {}, {}},
      {"the restart failed otherwise", {"pve1", {publish}}, {{{}}, down}, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassEvidence out;
    // The evidence is written into out, which starts empty for each row.
    restartEvidence({c.work}, {c.applied}, c.restarts, out);
    EXPECT_EQ(out.RestartKept, c.kept);
    EXPECT_EQ(out.RestartLost, c.lost);
  }
}

}  // namespace
}  // namespace tolvin::autopub
