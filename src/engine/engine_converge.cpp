// The engine's convergence of each Caddy instance to the records: the restores a pass aims at the
// instances that differ, and the replay, which writes to each instance only what it lacks or holds
// otherwise.

#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <system_error>
#include <unordered_set>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "engine/cert_wait.hpp"
#include "engine/engine.hpp"

namespace tolvin {

namespace {

// A replay's waves on a node end after this many certificate waits' limits (4 × 30 s by default),
// well within the API's limit for its answer.
constexpr int kWaveTurns = 4;
// A replay's wave whose every certificate is served within this had them in storage.
constexpr auto kStoredWave = std::chrono::seconds(1);

}  // namespace

Engine::InstanceBatches Engine::aimedRestores(const std::vector<GuestChange>& changes,
                                              std::vector<Error>& errs) {
  InstanceBatches out;
  auto aimed = [&](std::size_t i) {
    return !errs[i] && changes[i].Action == GuestChange::Kind::Restore && !changes[i].Instances.empty();
  };
  // Objects a record names by now stay: a provisioning may have recorded them since the pass looked.
  std::unordered_set<std::string> recorded;
  Error stateErr;
  bool read = false;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (!aimed(i)) continue;
    if (!changes[i].Dropped.empty() && !read) {
      read = true;
      auto [records, err] = state_->Load();
      stateErr = err;
      for (const auto& r : records) {
        recorded.insert(r.RouteID);
        recorded.insert(r.TLSID);
      }
    }
    if (!changes[i].Dropped.empty() && stateErr) {
      errs[i] = errorf("state: %w", stateErr);
      continue;
    }
    for (const auto& instance : changes[i].Instances) {
      InstanceBatch& batch = out[instance];
      for (const auto& r : changes[i].Pub.Routes) {
        batch.upserts.push_back(r);
        batch.upsertOwner.push_back(i);
      }
      for (const auto& r : changes[i].Dropped) {
        if (recorded.contains(r.RouteID) || recorded.contains(r.TLSID)) continue;
        batch.removals.push_back(r);
        batch.removalOwner.push_back(i);
      }
    }
  }
  return out;
}

Result<ReplayOutcome> Engine::replayCaddy() {
  auto loaded = state_->Load();
  if (loaded.err) return {{}, loaded.err};

  // Nodes in the order of their first record. Each node's records are read again in its turn:
  // that turn may come much later (behind other nodes' certificate waits), and a deprovisioning in
  // between must not be undone by installing its route from this first read.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::size_t>> firstRead;  // node -> positions in loaded.value
  for (std::size_t i = 0; i < loaded.value.size(); ++i) {
    auto [it, added] = firstRead.try_emplace(lowerASCII(loaded.value[i].Node));
    if (added) order.push_back(it->first);
    it->second.push_back(i);
  }

  // A record's failure text and the record's position in the read its node used, to list the texts
  // in record order.
  struct RecordError {
    std::size_t at;
    std::string text;
  };
  struct NodeOutcome {
    std::int64_t count = 0;
    std::vector<RecordError> recordErrs;
    std::vector<std::string> instanceErrs;
    std::vector<std::string> orphans;
    std::string restartErr;
  };
  // Per node in `order`; filled by the node's sequence, which may run on a thread of its own.
  std::vector<NodeOutcome> outcomes(order.size());
  // A node's records, certificate wait and restart run in its turn, beside the other nodes' (their
  // Caddys are apart), so a replay over many nodes takes about as long as its slowest node.
  // Named variables, not structured bindings, are captured: clang 14 refuses to capture bindings.
  const std::vector<RouteRecord>& first = loaded.value;
  auto replayNode = [this, &first, &firstRead, &order, &outcomes](NodeTurns::Turn turn, std::size_t n) {
    (void)turn;
    NodeOutcome& out = outcomes[n];
    const Result<std::vector<RouteRecord>> current = state_->Load();
    if (current.err) {
      for (std::size_t i : firstRead.at(order[n])) {
        out.recordErrs.push_back({i, sprintf("%s: %v", first[i].Domain, current.err)});
      }
      return;
    }
    std::vector<std::size_t> at;
    std::vector<RouteRecord> batch;
    for (std::size_t i = 0; i < current.value.size(); ++i) {
      if (lowerASCII(current.value[i].Node) != order[n]) continue;
      at.push_back(i);
      batch.push_back(current.value[i]);
    }
    if (batch.empty()) return;
    for (const auto& r : batch)
      logger().info("caddy replay route", {{"domain", r.Domain}, {"route_id", r.RouteID}});
    const std::string& node = batch.front().Node;

    // Each instance is compared with the records and given only what it lacks or holds otherwise.
    const std::vector<InstanceDrift> drifts = routes_->Drift(node, batch);
    const bool several = drifts.size() > 1;
    std::unordered_map<std::string, std::size_t> position;  // route ID -> index in batch
    for (std::size_t j = 0; j < batch.size(); ++j) position.emplace(batch[j].RouteID, j);
    struct Need {
      std::string instance;
      std::vector<char> records;  // per record of batch: whether this instance needs it written
    };
    std::vector<Need> needs;
    const InstanceDrift* unread = nullptr;
    for (const auto& d : drifts) {
      if (d.Err) {
        unread = &d;
        if (several) out.instanceErrs.push_back(sprintf("%s: %v", d.Instance, d.Err));
        continue;
      }
      for (const auto& o : d.Orphans) {
        out.orphans.push_back(sprintf("%s: %s (%s) has no record", d.Instance, o.Domain, o.RouteID));
      }
      Need& need = needs.emplace_back(Need{d.Instance, std::vector<char>(batch.size(), 0)});
      for (const auto& r : d.Missing) need.records[position.at(r.RouteID)] = 1;
      for (const auto& r : d.Differs) need.records[position.at(r.Record.RouteID)] = 1;
    }
    if (needs.empty()) {
      // No instance could be read: every record fails as its installation would.
      const Error err = unread ? unread->Err : Error::New("no caddy instance");
      for (std::size_t j = 0; j < batch.size(); ++j) {
        out.recordErrs.push_back(
            {at[j], sprintf("%s: %v", batch[j].Domain,
                            several ? Error::New(unread->Instance + ": " + err.text()) : err)});
      }
      return;
    }
    std::vector<std::size_t> pending;  // the records some instance needs, in record order
    for (std::size_t j = 0; j < batch.size(); ++j) {
      const bool needed =
          std::any_of(needs.begin(), needs.end(), [&](const Need& x) { return x.records[j]; });
      if (needed) {
        pending.push_back(j);
      } else {
        ++out.count;  // in place everywhere it can be seen
      }
    }

    // In waves of NamesAtOnce. A wave served whole within kStoredWave had its certificates in the
    // node's storage (an order takes longer): the next wave is twice as large, as a Caddy that kept
    // its storage needs no pacing. The rest goes in at once after a wave of which no certificate
    // came (issuance fails on the node, and more waves would only make the replay longer), and once
    // the waves took kWaveTurns certificate waits' limits: the replay's caller waits for its answer.
    const RouteRecord* probe = nullptr;  // the first route installed, which the restart must keep
    std::vector<RouteRecord> installed;
    const std::size_t base = settings_.NamesAtOnce == 0 ? pending.size() : settings_.NamesAtOnce;
    std::size_t wave = base;
    const Duration limit = certWaitLimit(settings_.CertSettle);
    const Duration wavesLimit = limit > Duration::max() / kWaveTurns ? Duration::max() : limit * kWaveTurns;
    const auto wavesStart = std::chrono::steady_clock::now();
    bool issuing = true;
    for (std::size_t from = 0; from < pending.size();) {
      issuing = issuing && std::chrono::steady_clock::now() - wavesStart < wavesLimit;
      const std::size_t to = issuing ? std::min(pending.size(), from + wave) : pending.size();
      // Per record of the wave: the instances that refused it.
      std::vector<std::vector<std::string>> refused(to - from);
      std::vector<char> went(to - from, 0);
      for (const auto& need : needs) {
        std::vector<RouteRecord> part;
        std::vector<std::size_t> of;
        for (std::size_t k = from; k < to; ++k) {
          if (!need.records[pending[k]]) continue;
          part.push_back(batch[pending[k]]);
          of.push_back(k - from);
        }
        if (part.empty()) continue;
        std::vector<Error> errs = routes_->ApplyRoutesOn(node, need.instance, part, {});
        errs.resize(part.size());
        for (std::size_t m = 0; m < part.size(); ++m) {
          if (!errs[m]) {
            went[of[m]] = 1;
          } else {
            refused[of[m]].push_back(several ? sprintf("%s: %v", need.instance, errs[m]) : errs[m].text());
          }
        }
      }
      std::vector<std::string> names;
      for (std::size_t k = from; k < to; ++k) {
        const std::size_t j = pending[k];
        if (!refused[k - from].empty()) {
          std::string text = batch[j].Domain + ": ";
          for (std::size_t e = 0; e < refused[k - from].size(); ++e)
            text += (e ? "; " : "") + refused[k - from][e];
          out.recordErrs.push_back({at[j], std::move(text)});
        }
        if (!went[k - from]) continue;
        if (refused[k - from].empty()) ++out.count;
        if (!probe) probe = &batch[j];
        names.push_back(batch[j].Domain);
        // The policy went in as configured now: the record says so.
        if (!batch[j].Access) continue;
        auto digest = settings_.AccessDigests.find(*batch[j].Access);
        if (digest == settings_.AccessDigests.end() || batch[j].AccessDigest == digest->second) continue;
        installed.push_back(batch[j]);
        installed.back().AccessDigest = digest->second;
      }
      const auto waveStart = std::chrono::steady_clock::now();
      const std::size_t served = waitForCerts(node, names);
      if (!names.empty() && served == 0) issuing = false;
      const bool stored =
          served == names.size() && std::chrono::steady_clock::now() - waveStart < kStoredWave;
      wave = stored ? std::min(pending.size(), wave * 2) : base;
      from = to;
    }
    if (auto err = writeRecords(installed, {})) {
      logger().warn("state upsert failed", {{"node", order[n]}, {"routes", installed.size()}, {"err", err}});
    }
    if (!probe) return;
    if (auto err = routes_->RestartCaddy(node, probe->RouteID)) {
      out.restartErr = sprintf("restart %s: %v", node, err);
    }
  };
  std::deque<std::future<void>> running;
  auto settle = [&running] {
    std::exception_ptr thrown;
    for (auto& f : running) {
      try {
        f.get();
      } catch (...) {
        if (!thrown) thrown = std::current_exception();
      }
    }
    running.clear();
    if (thrown) std::rethrow_exception(thrown);
  };
  try {
    for (std::size_t n = 0; n < order.size(); ++n) {
      auto turn = turns_.take(order[n]);
      if (settings_.NodesAtOnce <= 1) {
        replayNode(std::move(turn), n);
        continue;
      }
      while (running.size() >= settings_.NodesAtOnce) {
        running.front().get();
        running.pop_front();
      }
      // The turn stays here until a thread has it: when none can be started (a pid or task limit),
      // the node runs on this thread instead.
      auto held = std::make_shared<NodeTurns::Turn>(std::move(turn));
      try {
        running.push_back(
            std::async(std::launch::async, [&replayNode, held, n] { replayNode(std::move(*held), n); }));
      } catch (const std::system_error& e) {
        logger().warn("replay thread not started, replaying the node on the caller's",
                      {{"node", order[n]}, {"err", Error::New(e.what())}});
        replayNode(std::move(*held), n);
      }
    }
  } catch (...) {
    // The nodes already handed on still end their sequences before the failure goes up.
    try {
      settle();
    } catch (...) {
    }
    throw;
  }
  settle();

  ReplayOutcome out;
  std::vector<RecordError> recordErrs;
  for (auto& o : outcomes) {
    out.count += o.count;
    recordErrs.insert(recordErrs.end(), std::make_move_iterator(o.recordErrs.begin()),
                      std::make_move_iterator(o.recordErrs.end()));
    out.orphans.insert(out.orphans.end(), o.orphans.begin(), o.orphans.end());
  }
  std::stable_sort(recordErrs.begin(), recordErrs.end(),
                   [](const RecordError& a, const RecordError& b) { return a.at < b.at; });
  for (auto& e : recordErrs) out.errors.push_back(std::move(e.text));
  for (auto& o : outcomes) {
    out.errors.insert(out.errors.end(), o.instanceErrs.begin(), o.instanceErrs.end());
  }
  for (auto& o : outcomes) {
    if (!o.restartErr.empty()) out.errors.push_back(std::move(o.restartErr));
  }
  return {std::move(out), {}};
}

}  // namespace tolvin
