#pragma once

// The automatic mode's reconciler: a level-triggered loop that, each pass, reads what should be
// published (the tagged guests of every node entry's listing) and what is (the state records, the
// managed set, each node's Caddy), decides the difference with `decide` and has the engine apply it.
// Running a pass twice changes nothing the second time; a pass with nothing to change writes
// nothing anywhere.
//
// Passes never overlap: the loop's passes, RunPass and GetPlan take one lock for their whole run
// (GetPlan therefore waits for a pass in flight). GetStatus never waits for a pass. Stop (and the
// destructor) ends the loop: a pass in flight is told to stop (nodes not yet applied are left for
// the next pass) and Stop returns once it has ended.

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "auto/decide.hpp"
#include "auto/plan.hpp"
#include "auto/sources.hpp"

namespace tolvin::autopub {

struct ReconcilerSettings {
  bool Enabled = false;                          // whether Start runs the loop
  Duration Interval = std::chrono::seconds(30);  // between the end of a pass and the next one
  Duration Resync = std::chrono::seconds(600);   // every managed guest's configuration is read again
  std::size_t ReadsAtOnce = 16;                  // guest configurations read at once in a pass
  DecisionSettings Decision;
  // Whether a node's changes end in a restart of its Caddy (caddy.restart is not "never"): only such
  // a restart shows that the Caddy keeps its configuration.
  bool RestartAfterChange = true;
  // Told, on the pass's thread, once a pass (not a plan) has read its inputs and before it applies
  // anything: tests hold a pass there to open races.
  std::function<void()> BeforeApply{};
};

class Reconciler final {
 public:
  using Clock = std::function<TimePoint()>;

  // `observer` may be null. `clock` defaults to the system clock's time at construction advanced by
  // a monotonic clock, so that a step of the wall clock makes no grace period end early.
  Reconciler(std::shared_ptr<GuestSource> guests, std::shared_ptr<CaddyView> caddy,
             std::shared_ptr<Publisher> publisher, std::shared_ptr<ManagedStore> managed,
             ReconcilerSettings settings, std::shared_ptr<PassObserver> observer = nullptr, Clock clock = {});
  ~Reconciler();
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // What a pass would do now; changes nothing outside (configurations read are kept for later
  // passes). Fails only when the managed set or the state records cannot be read, or something
  // throws ("plan failed: %s"); listing and Caddy failures are in the plan's Errors.
  Result<Plan> GetPlan();
  // Runs one pass now and tells what it did. Fails only as GetPlan does ("pass failed: %s" for a
  // throw, also logged at ERROR); the failure is also the last pass's outcome. Everything else is in
  // the report.
  Result<PassReport> RunPass();
  AutoStatus GetStatus();
  // Approves the removals the last pass held back, once: the next pass removes them when they are
  // still due, whatever the limit, and the loop runs it at once. The approval is stored at once (a
  // failure is logged, and the next pass stores it). Returns how many were approved.
  std::int64_t Release();

  // With Enabled: starts the loop, whose first pass runs at once. Without: nothing. Once only.
  void Start();
  // Ends the loop as the header describes; idempotent.
  void Stop();

 private:
  struct Inputs {
    DecisionInput input;
    bool resynced = false;
    bool lent = false;  // input.Managed is the managed set, lent by gather
  };
  // Gives the managed set lent to `inputs` back as it goes out of scope, whatever way.
  struct Lent {
    Reconciler& owner;
    Inputs& inputs;
    Lent(Reconciler& o, Inputs& i) : owner(o), inputs(i) {}
    ~Lent();
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
  };
  // Everything the decision needs, into `out`; with the pass lock held.
  Error gather(TimePoint now, Inputs& out);
  // Runs `work(i)` for every i below `count`, up to `width` at once (the calling thread among
  // them), and returns when all have returned; with the pass lock held.
  void forEachAtOnce(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& work);
  // A whole pass; never throws: a failure that throws is the pass's error, logged at ERROR.
  Result<PassReport> pass(std::stop_token stop);
  template <class Finish>
  Result<PassReport> applyPass(TimePoint now, std::stop_token stop, PassReport& report, std::int64_t& held,
                               Finish& finish);
  void loop();
  // Stores the managed set, the absent-since times and the safety state; with the pass lock held.
  Error save();

  std::shared_ptr<GuestSource> guests_;
  std::shared_ptr<CaddyView> caddy_;
  std::shared_ptr<Publisher> publisher_;
  std::shared_ptr<ManagedStore> store_;
  ReconcilerSettings settings_;
  std::shared_ptr<PassObserver> observer_;
  Clock clock_;

  std::mutex passMu_;  // one pass or plan at a time; guards the members below it
  std::optional<std::unordered_map<GuestKey, ManagedGuest>> managed_;  // loaded on first use
  SafetyState safety_;                                                 // loaded with the managed set
  SafetyState savedSafety_;                                            // as last loaded or stored
  Clusters clusters_;                                                  // of settings_.Decision.Nodes
  struct Known {
    ListedGuest Entry;  // the listing entry the configuration was read for
    GuestFacts Facts;
    std::uint64_t Pass = 0;  // the last pass that listed the guest
  };
  std::unordered_map<GuestKey, Known> known_;  // the configurations read, kept for later passes
  std::uint64_t passes_ = 0;
  std::map<GuestKey, TimePoint> absentSince_;
  std::map<std::string, std::set<std::string>> members_;  // DecisionInput::Members, kept across passes
  std::set<GuestKey> held_;                               // the removals the last pass held back
  std::optional<TimePoint> lastResync_;
  // The helpers of forEachAtOnce, started with the first pass and kept: a pass would otherwise start
  // a thread per node entry twice over.
  std::unique_ptr<boost::asio::thread_pool> helpers_;

  std::mutex statusMu_;  // guards the members below it
  std::optional<PassReport> last_;
  std::optional<TimePoint> next_;

  std::mutex loopMu_;
  std::condition_variable_any wake_;
  bool wakeNow_ = false;  // guarded by loopMu_: Release asks for a pass now
  // Set by a pass that left changes for the next wave and got in one never tried before: the loop
  // runs the next pass at once.
  std::atomic<bool> nextWave_{false};
  std::stop_source stopping_;
  std::jthread thread_;
};

}  // namespace tolvin::autopub
