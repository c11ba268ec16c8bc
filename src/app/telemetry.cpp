/*
 * Measures the service and keeps its journal: finished operations, automatic passes, outside
 * requests, certificate waits and missed instance changes come in through observer methods and
 * hooks, and become counters, histograms and journal lines. The constructor registers the metric
 * families and keeps pointers to those written later; the hooks and the transport wrapper write
 * through these pointers, so the Telemetry object has to outlive whatever holds one of them.
 * Gauges work the other way round, with the registry calling back for their values. The state
 * under heldMu_ remembers what was already journaled, so that a condition repeated pass after pass
 * does not fill the journal. Two handlers serve the metrics and the journal over HTTP.
 */
#include "app/telemetry.hpp"

#include <boost/url/parse.hpp>
#include <charconv>

#include "api/api_server.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "metrics/process_stats.hpp"

namespace tolvin {

namespace {

// Keeps the fraction, as the histograms need: 1500 ms becomes 1.5.
double secondsOf(Duration d) {
  return std::chrono::duration<double>(d).count();
}

// A replay that returned no error of its own still counts as "error" when single records failed,
// which is why the list is looked at before "ok" is given.
std::string outcomeOf(const OperationReport& r) {
  if (!r.Err) return r.Replay.errors.empty() ? "ok" : "error";
  if (is(r.Err, ErrContainerNotFound)) return "not_found";
  if (is(r.Err, ErrContainerRunning)) return "running";
  return "error";
}

// Times every request of one peer; the node is the one whose base URL the request's URL starts with,
// and the instance that base URL when the node has several (a cluster's API addresses, an entry's
// Caddy instances), else empty.
class PeerTransport final : public HttpTransport {
 public:
  PeerTransport(std::shared_ptr<const HttpTransport> inner, std::string peer,
                std::map<std::string, TextList> nodeURLs, metrics::Family<metrics::Histogram>& seconds,
                metrics::Family<metrics::Counter>& errors)
      : inner_(std::move(inner)), peer_(std::move(peer)), seconds_(seconds), errors_(errors) {
    for (const auto& [node, urls] : nodeURLs) {
      for (const auto& url : urls.items) {
        // The slashes are trimmed so that the base is a prefix of the request URLs whichever way
        // it was configured. A node with one URL gets an empty instance; with two, each URL
        // becomes the instance label of its own series.
        bases_.push_back(
            {trimTrailingSlashes(url), node, urls.items.size() > 1 ? trimTrailingSlashes(url) : ""});
      }
      // A node without URLs still gets its series; its empty base is skipped by originOf and so
      // never matches a request.
      if (urls.items.empty()) bases_.push_back({"", node, ""});
    }
    // Asking for a label set creates its series at zero, so a peer's first error shows as a rise
    // from 0 and not as a series appearing from nowhere.
    for (const auto& b : bases_) {
      seconds_.with({peer_, b.node, b.instance});
      errors_.with({peer_, b.node, b.instance});
    }
    // The same empty labels that originOf gives when nothing matches, so a peer without nodes
    // counts into the series created here.
    if (bases_.empty()) {
      seconds_.with({peer_, "", ""});
      errors_.with({peer_, "", ""});
    }
  }

  Result<HttpResponse> send(const HttpRequest& request) const override {
    // The steady clock is used because a correction of the wall clock during a request would
    // distort the duration, even below zero.
    const auto started = std::chrono::steady_clock::now();
    auto result = inner_->send(request);
    const Base& origin = originOf(request.url);
    // Requests that failed are timed too, so timeouts show up in the histogram.
    seconds_.with({peer_, origin.node, origin.instance})
        .observe(secondsOf(std::chrono::steady_clock::now() - started));
    // A 4xx is an answer and does not count: a 404 leaves the counter alone, while a 502 or no
    // answer at all raises it.
    if (result.err || result.value.status >= 500) errors_.with({peer_, origin.node, origin.instance}).inc();
    return result;
  }

  // Passed through without timing or counting, so the peer metrics cover `send` alone.
  Error dial(const std::string& url, Duration limit) const override { return inner_->dial(url, limit); }

 private:
  struct Base {
    std::string url, node, instance;
  };

  // The longest matching base wins: with bases "h" and "h/b", a request for "h/b/x" is credited to
  // the second. Of two equal bases the earlier one is kept, since a later one must be strictly
  // longer. The fallback is static, so the returned reference stays valid when nothing matches.
  const Base& originOf(const std::string& url) const {
    static const Base none;
    const Base* best = &none;
    for (const auto& b : bases_) {
      if (!b.url.empty() && url.compare(0, b.url.size(), b.url) == 0 && b.url.size() > best->url.size())
        best = &b;
    }
    return *best;
  }

  std::shared_ptr<const HttpTransport> inner_;
  std::string peer_;
  std::vector<Base> bases_;
  // Both references point into the registry of the Telemetry that made this transport, which
  // therefore must not be destroyed first.
  metrics::Family<metrics::Histogram>& seconds_;
  metrics::Family<metrics::Counter>& errors_;
};

// Records in the state file's text: the top-level array's length.
std::vector<metrics::ReadSample> routesIn(const std::string& statePath) {
  auto [text, err] = readFile(statePath);
  if (err) return {{{}, 0}};  // no state file yet: no routes
  auto [doc, parseErr] = json::parse(text);
  // Text that does not parse, or is not an array, gives no sample at all; a zero here would look
  // as if the routes had been removed.
  if (parseErr || !doc.is_array()) return {};
  return {{{}, static_cast<double>(doc.as_array().size())}};
}

}  // namespace

Telemetry::Telemetry(std::string statePath, std::string journalPath, std::int64_t journalMaxBytes,
                     WallClock now)
    : statePath_(std::move(statePath)),
      now_(std::move(now)),
      journal_(std::move(journalPath), journalMaxBytes) {
  operations_ =
      &registry_.counter("tolvin_operations_total", "Provisionings, deprovisionings and replays by outcome.",
                         {"operation", "outcome"});
  operationSeconds_ =
      &registry_.histogram("tolvin_operation_duration_seconds", "Duration of operations in seconds.",
                           {"operation"}, kOperationBuckets);
  peerSeconds_ = &registry_.histogram("tolvin_peer_request_duration_seconds",
                                      "Duration of requests to outside services in seconds.",
                                      {"peer", "node", "instance"}, kPeerBuckets);
  peerErrors_ = &registry_.counter("tolvin_peer_errors_total",
                                   "Requests to outside services without an answer or answered 5xx.",
                                   {"peer", "node", "instance"});
  certWaitSeconds_ = &registry_.histogram(
      "tolvin_cert_wait_seconds", "Duration of certificate waits in seconds.", {"node"}, kOperationBuckets);
  instanceMisses_ = &registry_.counter(
      "tolvin_caddy_instance_misses_total",
      "Changes a Caddy instance missed while another instance of its entry took them.", {"node", "instance"});
  // Counted from the file at each reading, so the figure follows what is recorded there and not
  // what the operations reported. The path is copied into the callback.
  registry_.read("tolvin_routes", "Routes recorded in the state file.", "gauge",
                 [path = statePath_] { return routesIn(path); });
  registry_.read("tolvin_build_info", "Build of the running plug-in; always 1.", "gauge", [] {
    return std::vector<metrics::ReadSample>{{{{"version", std::string(kVersion)}}, 1}};
  });
  autoPasses_ =
      &registry_.counter("tolvin_auto_passes_total", "Passes of automatic mode by outcome.", {"outcome"});
  autoChanges_ = &registry_.counter("tolvin_auto_changes_total",
                                    "Changes automatic mode applied successfully, by action.", {"action"});
  // Wraps a function returning a number as a gauge with one unlabelled sample. The callbacks
  // passed to it below capture `this` and read members that other threads may be writing, hence
  // the load() calls.
  auto gauge = [this](const char* name, const char* help, auto read) {
    registry_.read(name, help, "gauge", [read] { return std::vector<metrics::ReadSample>{{{}, read()}}; });
  };
  gauge("tolvin_auto_enabled", "Whether automatic mode is on (auto.enabled): 1 or 0.",
        [this] { return autoEnabled_.load() ? 1.0 : 0.0; });
  gauge("tolvin_auto_interval_seconds", "Seconds between passes of automatic mode (auto.interval_seconds).",
        [this] { return static_cast<double>(autoInterval_.load()); });
  gauge("tolvin_auto_last_success_timestamp_seconds",
        "When the last pass of automatic mode without a failure ended, since unix epoch in seconds; 0 before "
        "one.",
        [this] { return autoLastSuccess_.load(); });
  gauge("tolvin_auto_held_removals",
        "Removals the last pass of automatic mode held back by auto.max_removals.",
        [this] { return static_cast<double>(autoHeld_.load()); });
  metrics::registerProcessMetrics(registry_);

  // Every series an alert may read exists from the start, at zero.
  for (const char* op : {"provision", "provision_dns_only", "deprovision", "replay"}) {
    // Four operations by four outcomes make 16 counters. The outcomes are those outcomeOf can
    // return, so a new one there has to be added here to start at zero.
    for (const char* outcome : {"ok", "not_found", "running", "error"}) operations_->with({op, outcome});
    operationSeconds_->with({op});
  }
  for (const char* outcome : {"ok", "failed"}) autoPasses_->with({outcome});
  // There is no "hold" among these: a held removal is not an applied change and is shown by the
  // tolvin_auto_held_removals gauge.
  for (const char* action : {"publish", "update", "remove", "restore"}) autoChanges_->with({action});
}

// The counter and the journal line use the same outcome word, so the two can be compared.
void Telemetry::OperationDone(const OperationReport& r) {
  const std::string outcome = outcomeOf(r);
  operations_->with({r.Operation, outcome}).inc();
  operationSeconds_->with({r.Operation}).observe(secondsOf(r.Elapsed));

  JournalEntry e;
  // The report arrives when the operation is over, so this is the time of its end; subtracting
  // DurationMs gives the start.
  e.Time = formatLocalTime(now_(), true);
  e.Operation = r.Operation;
  e.MAC = r.MAC;
  e.Node = r.Node;
  e.Domain = r.Domain;
  e.Outcome = outcome;
  e.Error = r.Err ? r.Err.text() : "";
  e.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(r.Elapsed).count();
  // The record counts are written only for a replay that ran to a result. If some of its records
  // failed, the outcome above is already "error" and the list says which.
  if (r.Operation == "replay" && !r.Err) {
    e.ReplayCount = r.Replay.count;
    e.ReplayErrors = r.Replay.errors;
  }
  journal_.append(e);
}

void Telemetry::autoSchedule(bool enabled, std::int64_t intervalSeconds) {
  autoEnabled_ = enabled;
  autoInterval_ = intervalSeconds;
}

void Telemetry::ChangeApplied(const autopub::PlanChange& change, const Error& err, Duration elapsed) {
  if (!err) autoChanges_->with({change.Action}).inc();
  {
    // A change that keeps failing is tried every pass: one line when it starts failing, as for
    // holds, and the next when it goes through.
    const std::string key = sprintf("%s %s %d", change.Action, change.Node, change.VMID);
    // The lock covers the set of failing changes and is released before the journal is written, so
    // file output does not hold up another thread here.
    std::lock_guard lock(heldMu_);
    // insert reports false for a key already present, so a repeated failure ends here even if its
    // error text differs. The key holds the action, so a failing update and a failing remove of
    // the same guest are separate.
    if (err && !failing_.insert(key).second) return;
    // Forgetting the key lets a later failure be journaled again: passes that fail, fail, succeed
    // and fail give three lines.
    if (!err) failing_.erase(key);
  }
  JournalEntry e;
  e.Time = formatLocalTime(now_(), true);
  e.Operation = change.Action;
  e.MAC = change.MAC;
  e.Node = change.Node;
  e.Domain = change.Domain;
  e.Outcome = err ? "error" : "ok";
  e.Error = err ? err.text() : "";
  e.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  e.Origin = "auto";
  journal_.append(e);
}

void Telemetry::PassDone(const autopub::PassReport& report, std::int64_t heldRemovals) {
  autoPasses_->with({report.Outcome}).inc();
  // A pass with another outcome leaves the old timestamp, so its age grows both when passes fail
  // and when they stop running.
  if (report.Outcome == "ok") autoLastSuccess_ = secondsOf(now_().time_since_epoch());
  autoHeld_ = heldRemovals;

  std::string held = "auto removals held back";
  for (std::size_t i = 0; const auto& c : report.Applied) {
    if (c.Action != "hold") continue;
    // `i` counts the holds, not all the entries, so the first hold gets the colon wherever it
    // stands: "auto removals held back: a, b".
    held += i++ == 0 ? ": " : ", ";
    held += c.Domain.empty() ? sprintf("vmid %d on %s", c.VMID, c.Node) : c.Domain;
  }
  {
    // A hold lasts until the operator acts, pass after pass: one line when it starts or changes,
    // not one every interval, which would soon rotate the operator's own operations out.
    std::lock_guard lock(heldMu_);
    // An empty text stands for "nothing held". Storing it means that the next hold is journaled as
    // new, even with the same guests as before.
    if (heldRemovals == 0) held.clear();
    if (held == lastHeld_) return;
    lastHeld_ = held;
  }
  // The end of a hold is remembered above but gets no line of its own.
  if (heldRemovals == 0) return;
  JournalEntry e;
  e.Time = formatLocalTime(now_(), true);
  e.Operation = "hold";
  e.Outcome = "held";
  e.Error = held;
  e.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(report.Elapsed).count();
  e.Origin = "auto";
  e.HeldRemovals = heldRemovals;
  journal_.append(e);
}

TransportWrap Telemetry::peerTransport(std::string peer, std::map<std::string, TextList> nodeURLs) {
  // The returned function can be called several times, as buildClients does with one wrap for all
  // Caddy clients, so each call copies `peer` and `nodeURLs` instead of moving them out.
  return [this, peer = std::move(peer),
          nodeURLs = std::move(nodeURLs)](std::shared_ptr<const HttpTransport> inner) {
    return std::make_shared<PeerTransport>(std::move(inner), peer, nodeURLs, *peerSeconds_, *peerErrors_);
  };
}

std::function<void(const std::string&, const std::string&, const std::string&, const Error&)>
Telemetry::instanceMissHook() {
  // Unlike ChangeApplied, this holds back no repeats: each miss is counted and gets its own line.
  return [this](const std::string& node, const std::string& instance, const std::string& what,
                const Error& err) {
    instanceMisses_->with({node, instance}).inc();
    JournalEntry e;
    e.Time = formatLocalTime(now_(), true);
    e.Operation = "caddy_instance";
    e.Node = node;
    e.Outcome = "error";
    e.Error = sprintf("%s missed %s: %v", instance, what, err);
    journal_.append(e);
  };
}

std::function<void(const std::string&, Duration)> Telemetry::certWaitHook() {
  return [this](const std::string& node, Duration waited) {
    // Lowered so that the same node written in another case does not open a second series.
    certWaitSeconds_->with({lowerASCII(node)}).observe(secondsOf(waited));
  };
}

void Telemetry::handleMetrics(const HttpReq& req, HttpRes& res) const {
  if (!api::allowMethod(res, req, {"GET"})) return;
  res.set(http::field::content_type, metrics::kTextContentType);
  res.body() = registry_.render();
}

void Telemetry::handleJournal(const HttpReq& req, HttpRes& res) const {
  if (!api::allowMethod(res, req, {"GET"})) return;
  std::size_t limit = kJournalDefaultLimit;
  const std::string badLimit = "limit must be a whole number from 1 to " + std::to_string(kJournalMaxLimit);
  // The router has already refused a target that is no origin form.
  auto target = boost::urls::parse_origin_form(req.target());
  if (!target) return api::jsonError(res, http::status::bad_request, badLimit);
  // Other parameters are passed over. When `limit` is repeated, each value must be valid and the
  // last one counts: limit=5&limit=7 gives 7.
  for (const auto& param : target->params()) {
    if (param.key != "limit") continue;
    const std::string& v = param.value;
    std::size_t n = 0;
    // from_chars stops at the first character that is no digit and still reports success, so the
    // end pointer has to be compared too: "20x" parses as 20 but is refused. Overflow shows in
    // `ec`, and a minus sign is not accepted for an unsigned type.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 1 || n > kJournalMaxLimit) {
      return api::jsonError(res, http::status::bad_request, badLimit);
    }
    limit = n;
  }
  auto [entries, err] = journal_.last(limit);
  if (err) return api::jsonError(res, http::status::internal_server_error, err.text());
  std::string body = "[";
  for (const auto& e : entries) {
    // A size of 1 means only the bracket is there, so the first entry gets no comma, and an empty
    // journal answers "[]".
    if (body.size() > 1) body += ',';
    body += encodeJournalLine(e);
  }
  body += ']';
  api::jsonResponseText(res, http::status::ok, std::move(body));
}

}  // namespace tolvin
