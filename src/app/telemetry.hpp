#pragma once

// What the service tells about itself: the Prometheus page (GET /metrics) and the operation
// journal (GET /api/journal), both fed from the engine's operation reports, automatic mode's pass
// reports, the clients' transports and the Caddy client's certificate waits. Made once at
// assembly; safe for concurrent use.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "auto/plan.hpp"
#include "common/http_transport.hpp"
#include "common/text_list.hpp"
#include "engine/engine.hpp"
#include "journal/journal.hpp"
#include "metrics/metric_registry.hpp"
#include "server/router.hpp"

namespace tolvin {

// The operation duration buckets, in seconds: operations wait for peers, certificates and restarts.
inline const std::vector<double> kOperationBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60};
// Peer requests are usually answered within milliseconds; the last bucket is the request time limit.
inline const std::vector<double> kPeerBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// /api/journal answers this many entries without ?limit=, and at most kJournalMaxLimit.
inline constexpr std::size_t kJournalDefaultLimit = 100;
inline constexpr std::size_t kJournalMaxLimit = 1000;

class Telemetry final : public OperationObserver, public autopub::PassObserver {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // `statePath`: the state file whose records the tolvin_routes gauge counts, read on every scrape.
  // `now`: the time of journal lines and of tolvin_auto_last_success_timestamp_seconds.
  Telemetry(std::string statePath, std::string journalPath, std::int64_t journalMaxBytes,
            WallClock now = std::chrono::system_clock::now);

  // Counts the operation, times it and appends its journal line ("ok", "not_found", "running",
  // "error" by the error's identity).
  void OperationDone(const OperationReport& report) override;

  // Automatic mode's switch and interval, for the alert that no pass succeeded for three
  // intervals (tolvin_auto_enabled, tolvin_auto_interval_seconds; 0 and 0 until told). The
  // assembly tells them once, before serving.
  void autoSchedule(bool enabled, std::int64_t intervalSeconds);

  // Appends the change's journal line ("origin":"auto", the action as the operation, outcome "ok"
  // or "error") and, when it succeeded, counts it in tolvin_auto_changes_total{action}.
  void ChangeApplied(const autopub::PlanChange& change, const Error& err, Duration elapsed) override;
  // Counts the pass by outcome ("ok", "failed"), stamps tolvin_auto_last_success_timestamp_seconds
  // when it is "ok", sets tolvin_auto_held_removals to `heldRemovals`, and when that is not 0
  // appends one journal line: operation "hold", outcome "held", "held_removals" the count, the
  // error text "auto removals held back: <domain>, ..." naming the held publications, the pass's
  // duration. A pass that holds back exactly what the pass before it held writes no new line.
  void PassDone(const autopub::PassReport& report, std::int64_t heldRemovals) override;

  // Wraps a client's transport: every request is timed under `peer` and the node whose URL
  // (`nodeURLs`: node key -> its base URLs) the request's URL starts with; a request without an answer
  // counts as a peer error, and so does an answer of status 500 and above.
  TransportWrap peerTransport(std::string peer, std::map<std::string, TextList> nodeURLs);

  // The hook of a change one Caddy instance of an entry missed while another took it: counted in
  // tolvin_caddy_instance_misses_total{node,instance}, and one journal line, operation
  // "caddy_instance", outcome "error", naming the instance and the change.
  std::function<void(const std::string& node, const std::string& instance, const std::string& what,
                     const Error& err)>
  instanceMissHook();

  // The Caddy client's certificate-wait hook.
  std::function<void(const std::string& node, Duration waited)> certWaitHook();

  // GET /metrics: the page in the text format 0.0.4; other methods 405.
  void handleMetrics(const HttpReq& req, HttpRes& res) const;
  // GET /api/journal?limit=N: the last N entries, newest first. A limit that is not a whole number
  // from 1 to kJournalMaxLimit: 400 {"error": ...}.
  void handleJournal(const HttpReq& req, HttpRes& res) const;

 private:
  std::string statePath_;
  WallClock now_;
  Journal journal_;
  metrics::Registry registry_;
  metrics::Family<metrics::Counter>* operations_;
  metrics::Family<metrics::Histogram>* operationSeconds_;
  metrics::Family<metrics::Histogram>* peerSeconds_;
  metrics::Family<metrics::Counter>* peerErrors_;
  metrics::Family<metrics::Histogram>* certWaitSeconds_;
  metrics::Family<metrics::Counter>* instanceMisses_;
  metrics::Family<metrics::Counter>* autoPasses_;
  metrics::Family<metrics::Counter>* autoChanges_;
  // Read on every scrape.
  std::atomic<bool> autoEnabled_{false};
  std::atomic<std::int64_t> autoInterval_{0};
  std::atomic<double> autoLastSuccess_{0};
  std::atomic<std::int64_t> autoHeld_{0};
  std::mutex heldMu_;
  std::string lastHeld_;  // the error text of the last hold line; empty when the last pass held none
  // The automatic changes failing now ("action node vmid"): journaled when they start failing.
  std::set<std::string> failing_;  // guarded by heldMu_
};

}  // namespace tolvin
