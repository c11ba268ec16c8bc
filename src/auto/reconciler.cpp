#include "auto/reconciler.hpp"

#include <algorithm>
#include <atomic>
#include <boost/algorithm/string/join.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <latch>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "auto/evidence.hpp"
#include "auto/stored_time.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"

namespace tolvin::autopub {

namespace {

// Whether the listing entry changed in a way that may change the guest's configuration reading.
bool entryChanged(const ListedGuest& a, const ListedGuest& b) {
  return a.Tags != b.Tags || a.Node != b.Node || a.Status != b.Status || a.Name != b.Name;
}

Reconciler::Clock monotonicClock() {
  const auto wall = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  return [wall, start] {
    return wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      std::chrono::steady_clock::now() - start);
  };
}

}  // namespace

Reconciler::Reconciler(std::shared_ptr<GuestSource> guests, std::shared_ptr<CaddyView> caddy,
                       std::shared_ptr<Publisher> publisher, std::shared_ptr<ManagedStore> managed,
                       ReconcilerSettings settings, std::shared_ptr<PassObserver> observer, Clock clock)
    : guests_(std::move(guests)),
      caddy_(std::move(caddy)),
      publisher_(std::move(publisher)),
      store_(std::move(managed)),
      settings_(std::move(settings)),
      observer_(std::move(observer)),
      clock_(clock ? std::move(clock) : monotonicClock()) {
  settings_.Decision.Tag = lowerASCII(settings_.Decision.Tag);
  clusters_ = clustersOf(settings_.Decision.Nodes);
}

Reconciler::~Reconciler() {
  Stop();
  if (helpers_) helpers_->join();
}

void Reconciler::forEachAtOnce(std::size_t count, std::size_t width,
                               const std::function<void(std::size_t)>& work) {
  const std::size_t helpers = std::min(width, count) > 1 ? std::min(width, count) - 1 : 0;
  if (helpers > 0 && !helpers_) {
    // As many as the widest use (every node entry's listing at once) needs.
    helpers_ = std::make_unique<boost::asio::thread_pool>(
        std::max(settings_.Decision.Nodes.size(), settings_.ReadsAtOnce));
  }
  std::atomic<std::size_t> next{0};
  // The first failure of any item; the others still run, and every helper counts down on every way
  // out, so the wait below always ends and nothing outlives this frame.
  std::mutex failedMu;
  std::exception_ptr failed;
  auto run = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        work(i);
      } catch (...) {
        std::lock_guard lock(failedMu);
        if (!failed) failed = std::current_exception();
      }
    }
  };
  std::latch done(static_cast<std::ptrdiff_t>(helpers));
  for (std::size_t h = 0; h < helpers; ++h) {
    try {
      boost::asio::post(*helpers_, [&] {
        run();
        done.count_down();
      });
    } catch (...) {
      // Not handed over: this thread does their share.
      done.count_down(static_cast<std::ptrdiff_t>(helpers - h));
      break;
    }
  }
  run();
  done.wait();
  if (failed) std::rethrow_exception(failed);
}

void Reconciler::Start() {
  if (!settings_.Enabled || thread_.joinable()) return;
  {
    std::lock_guard lock(statusMu_);
    next_ = clock_();
  }
  thread_ = std::jthread([this] { loop(); });
}

void Reconciler::Stop() {
  stopping_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Reconciler::loop() {
  const std::stop_token stop = stopping_.get_token();
  while (!stop.stop_requested()) {
    pass(stop);  // never throws: a pass's failure is its report's
    if (nextWave_.exchange(false)) {
      std::lock_guard lock(statusMu_);
      next_ = clock_();
      continue;
    }
    {
      std::lock_guard lock(statusMu_);
      next_ = clock_() + std::chrono::duration_cast<std::chrono::system_clock::duration>(settings_.Interval);
    }
    std::unique_lock lock(loopMu_);
    wake_.wait_for(lock, stop, settings_.Interval, [this] { return wakeNow_; });
    wakeNow_ = false;
  }
}

AutoStatus Reconciler::GetStatus() {
  std::lock_guard lock(statusMu_);
  AutoStatus s;
  s.Enabled = settings_.Enabled;
  s.Last = last_;
  if (settings_.Enabled && next_) s.NextPass = formatLocalTime(*next_, false);
  return s;
}

std::int64_t Reconciler::Release() {
  std::int64_t approved = 0;
  {
    std::lock_guard lock(passMu_);
    approved = static_cast<std::int64_t>(held_.size());
    safety_ = approve(std::move(safety_), std::exchange(held_, {}), clock_());
    if (approved > 0) {
      if (auto err = save()) logger().warn("auto approval not saved", {{"err", err}});
    }
  }
  if (approved > 0) {
    logger().info("auto removals released", {{"count", approved}});
    std::lock_guard lock(loopMu_);
    wakeNow_ = true;
    wake_.notify_all();
  }
  return approved;
}

Result<Plan> Reconciler::GetPlan() {
  std::lock_guard lock(passMu_);
  Inputs inputs;
  Lent lent(*this, inputs);
  try {
    if (auto err = gather(clock_(), inputs)) return {{}, err};
    return {decide(inputs.input, settings_.Decision).Plan, {}};
  } catch (const std::exception& e) {
    return {{}, errorf("plan failed: %s", e.what())};
  }
}

Reconciler::Lent::~Lent() {
  if (owner.managed_ && inputs.lent) *owner.managed_ = std::move(inputs.input.Managed);
  inputs.lent = false;
}

Result<PassReport> Reconciler::RunPass() {
  return pass(stopping_.get_token());
}

Error Reconciler::gather(TimePoint now, Inputs& out) {
  if (!managed_) {
    auto [stored, err] = store_->Load();
    if (err) return errorf("load managed guests: %w", err);
    managed_.emplace();
    // A time stored while the clock was ahead would hold a removal, or end a grace period, late or
    // never: it counts from now, and the first pass stores it so.
    savedSafety_ = stored.Safety;
    std::size_t clamped = clampToNow(stored.Safety, now);
    safety_ = std::move(stored.Safety);
    for (auto& m : stored.Guests) {
      const GuestKey key{m.Node, m.VMID};
      if (m.AbsentSince) {
        if (auto since = parseStoredTime(*m.AbsentSince)) {
          if (*since > now) ++clamped;
          absentSince_[key] = std::min(*since, now);
        } else {
          logger().warn("absent-since time unreadable, grace period starts again",
                        {{"node", m.Node}, {"vmid", m.VMID}, {"err", Error::New(*m.AbsentSince)}});
        }
        m.AbsentSince.reset();
      }
      managed_->emplace(key, std::move(m));
    }
    if (clamped > 0) logger().warn("stored times in the future, counted from now", {{"count", clamped}});
  }
  DecisionInput& in = out.input;
  in.Now = now;
  auto [records, recordsErr] = publisher_->Records();
  if (recordsErr) return errorf("load state: %w", recordsErr);
  in.Records = std::move(records);
  // Lent to the decision and taken back after it by Lent, on every way out (passes hold the lock):
  // copying thousands of publications every pass would cost more than the decision itself.
  in.Managed = std::move(*managed_);
  out.lent = true;
  in.AbsentSince = absentSince_;
  in.RecentRemovals = recentRemovals(safety_, now);
  in.Released = approvedGuests(safety_);
  for (const auto& [node, since] : safety_.ConfigLost) in.ConfigLost.insert(node);
  in.TriedLastPass = triedLastPass(safety_);

  // One listing per node entry, all at once.
  std::vector<std::string> keys;
  for (const auto& [key, node] : settings_.Decision.Nodes) keys.push_back(key);
  in.Listings.resize(keys.size());
  forEachAtOnce(keys.size(), keys.size(), [&](std::size_t i) {
    auto [guests, err] = guests_->ListGuests(keys[i]);
    in.Listings[i] = {keys[i], err, std::move(guests)};
  });

  // The guests as the decision attributes them, and which of them need their configuration read.
  bool allListed = true;
  for (const auto& l : in.Listings) {
    allListed = allListed && !l.Err;
    if (l.Err) continue;
    std::set<std::string>& nodes = members_[l.Node];
    nodes.clear();
    for (const auto& g : l.Guests) nodes.insert(lowerASCII(g.Node));
  }
  in.Members = members_;
  ++passes_;
  out.resynced = !lastResync_ || now - *lastResync_ >= settings_.Resync;
  std::vector<std::pair<GuestKey, const ListedGuest*>> reads;
  std::set<std::string> caddyNodes;
  const auto attributed = attributeGuests(in.Listings, in.Managed, clusters_);
  in.Details.reserve(attributed.size());
  for (const auto& [key, g] : attributed) {
    auto cached = known_.find(key);
    if (cached != known_.end()) cached->second.Pass = passes_;
    if (g->Template || !hasTag(g->Tags, settings_.Decision.Tag)) continue;
    if (caddyNodes.empty() || *caddyNodes.rbegin() != key.Node) caddyNodes.insert(key.Node);
    const bool fresh = cached != known_.end() && !entryChanged(cached->second.Entry, *g);
    if (fresh && !(out.resynced && in.Managed.count(key))) {
      in.Details.emplace(key, Result<GuestFacts>{cached->second.Facts, {}});
    } else {
      reads.emplace_back(key, g);
    }
  }
  std::sort(reads.begin(), reads.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Result<GuestFacts>> read(reads.size());
  forEachAtOnce(reads.size(), settings_.ReadsAtOnce, [&](std::size_t i) {
    const auto& [key, g] = reads[i];
    read[i] = guests_->ReadGuest(key.Node, g->Node, g->Type, g->VMID);
  });
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const auto& [key, g] = reads[i];
    if (read[i].err) {
      known_.erase(key);
    } else {
      known_.insert_or_assign(key, Known{*g, read[i].value, passes_});
    }
    in.Details.emplace(key, std::move(read[i]));
  }
  if (out.resynced) lastResync_ = now;
  // A configuration is kept while its guest is listed.
  if (allListed) std::erase_if(known_, [&](const auto& k) { return k.second.Pass != passes_; });

  // The host's entries, for the adoption of a guest with several devices (which MAC was published).
  const bool severalMACs = std::any_of(in.Details.begin(), in.Details.end(), [&](const auto& d) {
    return !d.second.err && d.second.value.MACs.size() > 1 && !in.Managed.count(d.first);
  });
  if (severalMACs) {
    auto [hosts, hostsErr] = publisher_->Hosts();
    if (hostsErr) {
      logger().warn("host entries unreadable, guests with several devices adopted by their first MAC",
                    {{"err", hostsErr}});
    }
    for (const auto& h : hosts) in.HostMACs.emplace(h.Ip, lowerASCII(h.Mac));
  }

  // Each node's Caddy once, where a route is or may be published.
  for (const auto& [key, m] : in.Managed) {
    if (!m.Pub.Routes.empty()) caddyNodes.insert(key.Node);
  }
  // Each instance is compared with every record of its node, so that what a removal left behind on
  // an instance that missed it shows too; so is a node with no record left, whose last removal an
  // instance may have missed.
  for (const auto& [key, node] : settings_.Decision.Nodes) {
    if (!node.CaddyURLs.items.empty()) caddyNodes.insert(key);
  }
  std::map<std::string, std::vector<RouteRecord>> nodeRecords;
  for (const auto& r : in.Records) {
    std::string node = lowerASCII(r.Node);
    caddyNodes.insert(node);
    nodeRecords[std::move(node)].push_back(r);
  }
  std::erase_if(caddyNodes, [&](const std::string& node) { return !settings_.Decision.Nodes.count(node); });
  std::vector<std::string> caddyKeys(caddyNodes.begin(), caddyNodes.end());
  for (const auto& node : caddyKeys) nodeRecords.try_emplace(node);
  std::vector<std::vector<InstanceDrift>> drift(caddyKeys.size());
  forEachAtOnce(caddyKeys.size(), caddyKeys.size(),
                [&](std::size_t i) { drift[i] = caddy_->Drift(caddyKeys[i], nodeRecords.at(caddyKeys[i])); });
  for (std::size_t i = 0; i < caddyKeys.size(); ++i) in.CaddyDrift.emplace(caddyKeys[i], std::move(drift[i]));
  return {};
}

Result<PassReport> Reconciler::pass(std::stop_token stop) {
  std::lock_guard lock(passMu_);
  const TimePoint now = clock_();
  const auto started = std::chrono::steady_clock::now();
  PassReport report;
  report.Start = formatLocalTime(now, false);
  std::int64_t held = 0;
  auto finish = [&](Error fatal) -> Result<PassReport> {
    report.Elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
    if (fatal) {
      report.Outcome = "failed";
      report.Error = fatal.text();
    }
    {
      std::lock_guard status(statusMu_);
      last_ = report;
    }
    if (observer_) observer_->PassDone(report, held);
    if (fatal) return {{}, fatal};
    return {report, {}};
  };

  try {
    return applyPass(now, stop, report, held, finish);
  } catch (const std::exception& e) {
    Error err = errorf("pass failed: %s", e.what());
    logger().error("auto pass failed", {{"err", err}});
    return finish(err);
  }
}

template <class Finish>
Result<PassReport> Reconciler::applyPass(TimePoint now, std::stop_token stop, PassReport& report,
                                         std::int64_t& held, Finish& finish) {
  Decision decision;
  PassEvidence evidence{now};
  {
    Inputs inputs;
    Lent lent(*this, inputs);
    if (auto err = gather(now, inputs)) return finish(err);
    decision = decide(inputs.input, settings_.Decision);
    evidence.CaddyWhole = caddyHoldsEveryRecord(inputs.input, inputs.input.ConfigLost, clusters_);
  }
  if (settings_.BeforeApply) settings_.BeforeApply();

  std::vector<std::string> problems = decision.Plan.Errors;
  std::vector<NodeChanges> work;
  std::vector<std::pair<std::size_t, std::size_t>> at;  // per step: node index, change index
  for (const auto& s : decision.Steps) {
    // A node with a wave to come is restarted (caddy.restart "always") after its last wave only.
    if (work.empty() || work.back().Node != s.Key.Node)
      work.push_back({s.Key.Node, {}, decision.MoreWaves.contains(s.Key.Node)});
    at.emplace_back(work.size() - 1, work.back().Changes.size());
    work.back().Changes.push_back(s.Change);
  }
  std::vector<NodeApplied> applied;
  const auto applyStarted = std::chrono::steady_clock::now();
  if (!work.empty()) applied = publisher_->Apply(work, stop);
  applied.resize(work.size());
  const Duration applyTime =
      std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - applyStarted);

  bool managedChanged = false;
  bool progressed = false;  // a change never tried before went in
  for (std::size_t k = 0; k < decision.Steps.size(); ++k) {
    const Step& s = decision.Steps[k];
    const PlanChange& change = decision.Plan.Changes[s.PlanIndex];
    const auto [n, j] = at[k];
    Error err = j < applied[n].Changes.size() ? applied[n].Changes[j] : Error::New("not applied");
    const bool removal = s.Change.Action == GuestChange::Kind::Remove;
    evidence.Applied.push_back({s.Key, removal, bool(err)});
    progressed = progressed || (!err && !removal && !safety_.Changes.count(s.Key));
    if (err) {
      problems.push_back(sprintf("%s %d on %s: %v", change.Action, change.VMID, change.Node, err));
    } else if (s.Managed) {
      auto [it, added] = managed_->try_emplace(s.Key, *s.Managed);
      if (added || it->second != *s.Managed) {
        it->second = *s.Managed;
        managedChanged = true;
      }
    } else {
      managedChanged = managed_->erase(s.Key) > 0 || managedChanged;
    }
    if (observer_) observer_->ChangeApplied(change, err, applyTime);
    report.Applied.push_back(change);
    if (err) report.Applied.back().Error = err.text();
  }
  for (const NodeApplied& a : applied) {
    if (a.Restart) problems.push_back(a.Restart.text());
  }
  restartEvidence(work, applied, settings_.RestartAfterChange, evidence);
  evidence.Unseen = decision.Unseen;
  evidence.Waiting = decision.WaitingKeys;
  SafetyState next = afterPass(safety_, evidence);
  for (const auto& [node, since] : next.ConfigLost) {
    if (!safety_.ConfigLost.count(node))
      logger().warn("auto restores held: caddy loses its configuration on restart", {{"node", node}});
  }
  safety_ = std::move(next);
  for (const auto& [key, m] : decision.Adopted) {
    if (managed_->emplace(key, m).second) managedChanged = true;
  }
  for (const auto& c : decision.Plan.Changes) {
    if (c.Action == "hold") report.Applied.push_back(c);
  }
  std::stable_sort(report.Applied.begin(), report.Applied.end(),
                   [](const PlanChange& a, const PlanChange& b) {
                     return a.Node != b.Node ? a.Node < b.Node : a.VMID < b.VMID;
                   });
  held_ = decision.HeldKeys;
  const bool timersChanged = decision.AbsentSince != absentSince_;
  absentSince_ = std::move(decision.AbsentSince);
  if (managedChanged || timersChanged || safety_ != savedSafety_) {
    if (auto err = save()) problems.push_back(sprintf("save managed guests: %v", err));
  }
  // The next wave at once only when this one got in a change not tried before: changes that fail,
  // or come back, on every pass (their Caddy down, a route it keeps losing) would otherwise have the
  // loop run pass after pass without pause.
  if (decision.Waiting > 0) {
    logger().info("auto names left for the next wave", {{"count", decision.Waiting}});
    nextWave_ = progressed;
  }
  held = decision.Held;
  if (held > 0)
    logger().warn("auto removals held back", {{"count", held}, {"max", settings_.Decision.MaxRemovals}});

  report.Outcome = problems.empty() ? "ok" : "failed";
  report.Error = boost::algorithm::join(problems, "; ");
  return finish({});
}

Error Reconciler::save() {
  std::vector<ManagedGuest> all;
  all.reserve(managed_->size());
  for (const auto& [key, m] : *managed_) {
    all.push_back(m);
    if (auto since = absentSince_.find(key); since != absentSince_.end())
      all.back().AbsentSince = storedTime(since->second);
  }
  // Stored by node key and VMID, so that the file changes only where a guest changed.
  std::sort(all.begin(), all.end(), [](const ManagedGuest& a, const ManagedGuest& b) {
    return std::tie(a.Node, a.VMID) < std::tie(b.Node, b.VMID);
  });
  if (auto err = store_->Save({std::move(all), safety_})) return err;
  savedSafety_ = safety_;
  return {};
}

}  // namespace tolvin::autopub
