/*
 * Makes the several Caddy instances of a node act as one route manager. A change runs on the
 * instances in parallel through onEach and succeeds when at least one took it; the others are
 * reported through missed, and allFailed builds the error when none did. touched_, guarded by mu_,
 * remembers which instances took a change, and RestartCaddy takes that set and restarts them one
 * after another while the others serve. A node with a single instance mostly gets plain
 * pass-through calls, without this bookkeeping.
 */
#include "caddy/caddy_instances.hpp"

#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/logger.hpp"
#include "common/text.hpp"

namespace tolvin {

namespace {

// Runs `f` for every instance at once (the first on the calling thread) and gives each result in
// instance order. Where no thread can be started, that instance's turn runs here afterwards.
template <class F>
auto onEach(const std::vector<CaddyInstance>& instances, F&& f) {
  using R = decltype(f(instances.front()));
  // Sized before any thread starts, so each thread writes its own element and nothing moves. The
  // result type must be default constructible and not bool, whose vector packs elements together.
  std::vector<R> out(instances.size());
  std::vector<std::size_t> inline_;
  {
    // The threads join at the end of this block, so their results are complete, and the captured
    // references still valid, before the rest runs.
    std::vector<std::jthread> threads;
    threads.reserve(instances.size());
    for (std::size_t i = 1; i < instances.size(); ++i) {
      try {
        threads.emplace_back([&, i] { out[i] = f(instances[i]); });
      } catch (const std::system_error&) {
        inline_.push_back(i);
      }
    }
    // Needs at least one instance: the callers return earlier for a node that has none.
    out[0] = f(instances[0]);
  }
  for (auto i : inline_) out[i] = f(instances[i]);
  return out;
}

// Gives instances() something to refer to for an unknown node, since it returns a reference.
const std::vector<CaddyInstance> kNone;

}  // namespace

CaddyInstances::CaddyInstances(std::map<std::string, std::vector<CaddyInstance>> nodes,
                               CaddyInstancesSettings settings)
    : settings_(std::move(settings)) {
  for (auto& [key, instances] : nodes) {
    // A node with an empty list is dropped and so looks the same as an unknown one. Keys that
    // differ only in case fall together, and the later in map order wins: "PVE" sorts before
    // "pve", so the list of "pve" stays.
    if (!instances.empty()) nodes_[lowerASCII(key)] = std::move(instances);
  }
}

const std::vector<CaddyInstance>& CaddyInstances::instances(const std::string& node) const {
  auto it = nodes_.find(lowerASCII(node));
  return it == nodes_.end() ? kNone : it->second;
}

// Reports and nothing more: the caller's result stays a success, because another instance took the
// change or still serves.
void CaddyInstances::missed(const std::string& node, const CaddyInstance& instance, const std::string& what,
                            const Error& err) const {
  logger().warn("caddy instance missed a change",
                {{"node", lowerASCII(node)}, {"instance", instance.URL}, {"change", what}, {"err", err}});
  if (settings_.OnMissed) settings_.OnMissed(lowerASCII(node), instance.URL, what, err);
}

// Marks the instance for the node's next RestartCaddy. It is a set, so many changes still cost one
// restart.
void CaddyInstances::touched(const std::string& node, const std::string& instance) const {
  std::lock_guard lock(mu_);
  touched_[lowerASCII(node)].insert(instance);
}

// Expects one error per instance, in the same order, and moves the causes out of the list. The
// text names each instance by its URL.
Error CaddyInstances::allFailed(const std::vector<CaddyInstance>& instances, std::vector<Error> errors) {
  std::vector<std::string> texts;
  std::vector<Error> causes;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    if (!errors[i]) continue;  // left out, not failed
    texts.push_back(instances[i].URL + ": " + errors[i].text());
    causes.push_back(std::move(errors[i]));
  }
  return Error::Wrap("every Caddy instance failed: " + boost::algorithm::join(texts, "; "),
                     std::move(causes));
}

// With one instance its error is returned as it is and nothing is marked, as RestartCaddy does not
// consult touched_ then. With three of which one fails, the result is no error, two marked
// instances and one report.
template <class Call>
Error CaddyInstances::change(const std::string& node, const std::string& what, Call call) const {
  const auto& all = instances(node);
  if (all.empty()) return errorf("caddy URL not found for node %q", node);
  if (all.size() == 1) return call(*all.front().Routes);
  auto errors = onEach(all, [&](const CaddyInstance& i) { return call(*i.Routes); });
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!errors[i]) touched(node, all[i].URL);
  }
  if (std::all_of(errors.begin(), errors.end(), [](const Error& e) { return bool(e); })) {
    return allFailed(all, std::move(errors));
  }
  // Reached only when at least one instance took the change.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (errors[i]) missed(node, all[i], what, errors[i]);
  }
  return {};
}

// Decides for each record separately: results[i][r] is the answer of instance i for record r, and
// out[r] is an error only when every instance failed that record.
template <class Call>
std::vector<Error> CaddyInstances::changeEach(const std::string& node, std::size_t count, Call call) const {
  const auto& all = instances(node);
  if (all.empty()) return std::vector<Error>(count, errorf("caddy URL not found for node %q", node));
  if (all.size() == 1) return call(*all.front().Routes);
  auto results = onEach(all, [&](const CaddyInstance& i) { return call(*i.Routes); });
  std::vector<Error> out(count);
  for (std::size_t r = 0; r < count; ++r) {
    std::vector<Error> each;
    // An answer with fewer entries than records counts as failed for those it leaves out.
    for (const auto& result : results)
      each.push_back(r < result.size() ? result[r] : Error::New("no answer"));
    if (std::all_of(each.begin(), each.end(), [](const Error& e) { return bool(e); })) {
      out[r] = allFailed(all, std::move(each));
    }
  }
  // One record taken is enough to need a restart, even when the others failed.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (std::any_of(results[i].begin(), results[i].end(), [](const Error& e) { return !e; }))
      touched(node, all[i].URL);
  }
  // An instance missed the records another instance took.
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::int64_t failed = 0;
    const Error* first = nullptr;
    for (std::size_t r = 0; r < count && r < results[i].size(); ++r) {
      // A record that failed everywhere is already an error in the result, so it is not counted as
      // missed here.
      if (!results[i][r] || out[r]) continue;
      ++failed;
      if (!first) first = &results[i][r];
    }
    // One report per instance, with the first error standing for the rest: 2 failures among 5
    // records give "2 of 5 changes".
    if (first) missed(node, all[i], sprintf("%d of %d changes", failed, count), *first);
  }
  return out;
}

Error CaddyInstances::DeleteRouteAndTLS(const std::string& node, const std::string& routeID,
                                        const std::string& tlsID) {
  return change(node, "remove " + routeID,
                [&](RouteManager& r) { return r.DeleteRouteAndTLS(node, routeID, tlsID); });
}

Error CaddyInstances::ReplayRoute(const std::string& node, const std::string& domain, const std::string& ip,
                                  const std::string& port, const std::string& protocol,
                                  const std::string& routeID, const std::string& tlsID) {
  return change(node, "install " + routeID, [&](RouteManager& r) {
    return r.ReplayRoute(node, domain, ip, port, protocol, routeID, tlsID);
  });
}

std::vector<Error> CaddyInstances::ReplayRoutes(const std::string& node,
                                                const std::vector<RouteRecord>& records) {
  return changeEach(node, records.size(), [&](RouteManager& r) { return r.ReplayRoutes(node, records); });
}

std::vector<Error> CaddyInstances::ApplyRoutes(const std::string& node,
                                               const std::vector<RouteRecord>& upserts,
                                               const std::vector<RouteRecord>& removals) {
  return changeEach(node, upserts.size() + removals.size(),
                    [&](RouteManager& r) { return r.ApplyRoutes(node, upserts, removals); });
}

// Installs the route on all instances, waits for the certificate, then restarts. The order
// matters, because the installation marks the instances that the restart picks up. A failed
// certificate wait is only logged, while a failed installation ends the call before any restart.
Error CaddyInstances::AddRoute(const std::string& node, const std::string& domain, const std::string& ip,
                               const std::string& port, const std::string& protocol,
                               const std::string& routeID, const std::string& tlsID) {
  const auto& all = instances(node);
  if (all.size() == 1) return all.front().Routes->AddRoute(node, domain, ip, port, protocol, routeID, tlsID);
  logger().info("caddy add route", {{"domain", domain}, {"node", node}});
  if (auto err = ReplayRoute(node, domain, ip, port, protocol, routeID, tlsID)) return err;
  if (auto err = WaitForCert(node, domain, settings_.CertWait)) {
    logger().warn("cert poll failed, restarting anyway", {{"domain", domain}, {"err", err}});
  }
  if (auto err = RestartCaddy(node, routeID); err && !is(err, ErrConfigLost))
    return errorf("restart: %w", err);
  logger().info("caddy add route done", {{"domain", domain}});
  return {};
}

// Restarts the marked instances one at a time. Each needs all the others serving before it is
// stopped, and has to be back and serving before the next one's turn.
Error CaddyInstances::RestartCaddy(const std::string& node, const std::string& routeID) {
  const auto& all = instances(node);
  if (all.empty()) return errorf("caddy URL not found for node %q", node);
  if (all.size() == 1) return all.front().Routes->RestartCaddy(node, routeID);
  std::set<std::string> due;
  {
    std::lock_guard lock(mu_);
    // Taken and emptied in one step under the lock, so a change that arrives during the restarts
    // goes into a new set and waits for the next call. With nothing marked, no instance is
    // restarted.
    due = std::exchange(touched_[lowerASCII(node)], {});
  }
  // Those not restarted after all wait for the next restart.
  auto putBack = [&](std::size_t from) {
    // Adds to the set instead of replacing it, since other calls may have marked instances in the
    // meantime.
    std::lock_guard lock(mu_);
    for (std::size_t j = from; j < all.size(); ++j) {
      if (due.contains(all[j].URL)) touched_[lowerASCII(node)].insert(all[j].URL);
    }
  };
  // An instance without a Serves check counts as serving.
  auto serves = [&](const CaddyInstance& instance, Duration limit) {
    return instance.Serves ? instance.Serves(node, routeID, limit) : Error{};
  };
  std::vector<Error> errors(all.size());
  bool restarted = false;
  bool notBack = false;
  bool settle = false;  // an instance was restarted and the next one waits for keepalived's rise
  for (std::size_t i = 0; i < all.size(); ++i) {
    const CaddyInstance& instance = all[i];
    if (!due.contains(instance.URL)) continue;
    // Waits before the next restart and not after the last one, so the final instance adds no
    // delay.
    if (settle && settings_.RestartSettle > Duration::zero())
      std::this_thread::sleep_for(settings_.RestartSettle);
    settle = false;
    std::optional<std::pair<std::size_t, Error>> notServing;
    // Asks all other instances, marked or not, and stops at the first that does not serve. With
    // two instances, one being down keeps the other from being restarted.
    for (std::size_t j = 0; j < all.size() && !notServing; ++j) {
      if (j == i) continue;
      if (auto err = serves(all[j], settings_.ServingNow)) notServing = {{j, err}};
    }
    if (notServing) {
      logger().warn("caddy restart held: another instance is not serving",
                    {{"node", lowerASCII(node)},
                     {"instance", instance.URL},
                     {"other", all[notServing->first].URL},
                     {"err", notServing->second}});
      for (std::size_t j = i; j < all.size(); ++j) {
        if (due.contains(all[j].URL))
          errors[j] = errorf("not restarted: %s is not serving", all[notServing->first].URL);
      }
      // Includes the current instance, which has not been stopped yet.
      putBack(i);
      break;
    }
    Error err = instance.Routes->RestartCaddy(node, routeID);
    if (err && !is(err, ErrConfigLost)) {
      // Not stopped: it still serves, or it was down already; the next one may go.
      errors[i] = err;
      continue;
    }
    // Back takes two steps: the configuration can be read again, then the route is served within
    // ServeLimit. A lost configuration skips both and goes straight to the handling below.
    Error back = err ? err : instance.ObjectIDs(node).err;
    if (!back) back = serves(instance, settings_.ServeLimit);
    if (!back) {
      restarted = true;
      settle = true;
      continue;
    }
    logger().warn("caddy restarts stopped", {{"node", lowerASCII(node)},
                                             {"instance", instance.URL},
                                             {"err", back},
                                             {"left", static_cast<std::int64_t>(all.size() - i - 1)}});
    if (is(back, ErrConfigLost)) return errorf("%s: %w", instance.URL, back);
    notBack = true;
    errors[i] = errorf("not back: %w", back);
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      if (due.contains(all[j].URL)) errors[j] = Error::New("not restarted: the one before is not back");
    }
    // Starts after the current instance, which has already had its restart.
    putBack(i + 1);
    break;
  }
  // Only a stopped instance that is not back fails the restart: one that was down or held still
  // serves what it had, and what it missed is restarted with its next change.
  if (!restarted && notBack) return allFailed(all, std::move(errors));
  // Partial trouble is reported but gives no error: if the first of three comes back and the
  // second does not, the second and third are reported and the call succeeds.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (errors[i]) missed(node, all[i], "restart", errors[i]);
  }
  return {};
}

std::vector<InstanceDrift> CaddyInstances::Drift(const std::string& node,
                                                 const std::vector<RouteRecord>& records) {
  const auto& all = instances(node);
  if (all.empty()) return {InstanceDrift{{}, errorf("caddy URL not found for node %q", node)}};
  auto drifts = onEach(all, [&](const CaddyInstance& i) {
    std::vector<InstanceDrift> got = i.Routes->Drift(node, records);
    // An empty answer becomes an error, so that it does not read as an instance without drift.
    InstanceDrift one = got.empty() ? InstanceDrift{{}, Error::New("no answer")} : std::move(got.front());
    // Set for failed reads too, and to the configured URL, which is the text ApplyRoutesOn looks
    // an instance up by.
    one.Instance = i.URL;
    return one;
  });
  for (const auto& d : drifts) {
    if (d.Err && all.size() > 1)
      logger().warn("caddy instance unreadable",
                    {{"node", lowerASCII(node)}, {"instance", d.Instance}, {"err", d.Err}});
  }
  return drifts;
}

// Changes one instance only, found by its exact URL. Failures go back to the caller record by
// record and are not reported as missed; an unknown URL gives the same error for each record.
std::vector<Error> CaddyInstances::ApplyRoutesOn(const std::string& node, const std::string& instance,
                                                 const std::vector<RouteRecord>& upserts,
                                                 const std::vector<RouteRecord>& removals) {
  const auto& all = instances(node);
  auto it = std::find_if(all.begin(), all.end(), [&](const CaddyInstance& i) { return i.URL == instance; });
  if (it == all.end()) {
    return std::vector<Error>(upserts.size() + removals.size(),
                              errorf("caddy instance %q not found for node %q", instance, node));
  }
  // The instance is marked for restart when at least one record succeeded.
  std::vector<Error> errs = it->Routes->ApplyRoutes(node, upserts, removals);
  if (std::any_of(errs.begin(), errs.end(), [](const Error& e) { return !e; })) touched(node, instance);
  return errs;
}

Error CaddyInstances::WaitForCert(const std::string& node, const std::string& domain, Duration timeout) {
  return WaitForCerts(node, {domain}, timeout).err;
}

// Waits on all instances at once, but after the first success the others get only CertGrace more.
// If one succeeds after 20 s and CertGrace is 10 s, the call returns by about 30 s, and an
// instance still waiting then is reported as missed.
Result<std::size_t> CaddyInstances::WaitForCerts(const std::string& node,
                                                 const std::vector<std::string>& domains, Duration timeout) {
  const auto& all = instances(node);
  if (all.empty()) return {0, errorf("caddy URL not found for node %q", node)};
  if (all.size() == 1) return all.front().Routes->WaitForCerts(node, domains, timeout);
  // Shared with the waits, which may outlive this call.
  struct Waits {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::optional<Result<std::size_t>>> done;
  };
  auto waits = std::make_shared<Waits>();
  waits->done.resize(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Captures copies, not references, because the caller's arguments may be gone while a wait
    // still runs. The mutex is taken only to store the answer, so the waits do not block each
    // other.
    auto wait = [waits, i, routes = all[i].Routes, node, domains, timeout] {
      Result<std::size_t> served = routes->WaitForCerts(node, domains, timeout);
      std::lock_guard lock(waits->mu);
      waits->done[i] = std::move(served);
      waits->changed.notify_all();
    };
    // When no background wait can be started it runs here, so done[i] is filled either way and the
    // loop below cannot hang on it.
    if (auto err = waits_.start(wait)) wait();
  }
  std::unique_lock lock(waits->mu);
  // Unset until an instance succeeds. Failures do not start the grace time, so while there are
  // only failures the loop waits for every instance, each bounded by `timeout`.
  std::optional<std::chrono::steady_clock::time_point> graceEnds;
  for (;;) {
    bool allDone = true;
    for (const auto& d : waits->done) {
      allDone = allDone && d.has_value();
      if (d && !d->err && !graceEnds) graceEnds = std::chrono::steady_clock::now() + settings_.CertGrace;
    }
    if (allDone || (graceEnds && std::chrono::steady_clock::now() >= *graceEnds)) break;
    if (graceEnds) {
      // The loop checks everything again after waking, so a wakeup without news does no harm.
      waits->changed.wait_until(lock, *graceEnds);
    } else {
      waits->changed.wait(lock);
    }
  }
  const std::string what = domains.size() == 1 ? "certificate " + domains.front()
                                               : sprintf("certificates of %d names", domains.size());
  std::size_t served = 0;
  std::vector<Error> errors;
  // Still under the lock, as a late wait may write its answer at any time. An instance without an
  // answer gets an error in its place.
  for (const auto& d : waits->done) {
    // The best instance counts, not the sum: answers of 2 and 3 give 3.
    if (d && !d->err) served = std::max(served, d->value);
    errors.push_back(d ? d->err
                       : errorf("%s not presented within %s of another instance's", what,
                                formatDuration(settings_.CertGrace)));
  }
  // Released before reporting, so that late waits are not held up by the logger or the OnMissed
  // callback.
  lock.unlock();
  if (std::all_of(errors.begin(), errors.end(), [](const Error& e) { return bool(e); })) {
    return {0, allFailed(all, std::move(errors))};
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (errors[i]) missed(node, all[i], what, errors[i]);
  }
  return {served, {}};
}

}  // namespace tolvin
