/*
 * Checks what the service reports about itself, as metrics on /metrics and as lines in the journal
 * file. TelemetryTest drives an engine over fakes whose observer is the Telemetry object, then
 * reads the results through the router. The assembly test puts telemetry under the real clients
 * and counts their requests, and AutoTelemetryTest feeds reports of automatic mode straight into a
 * Telemetry with a clock it can move. Metrics pages and alert rules are also handed to promtool,
 * which has to be installed. Each test has its own temporary directory for the journal and routes
 * files, so counts and lines start from nothing.
 */
#include "app/telemetry.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "app/services.hpp"
#include "common/files.hpp"
#include "common/logger.hpp"
#include "fakes/fake_transport.hpp"
#include "fakes/fakes.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tolvin {
namespace {

using testing::TempDir;

// Returns the command's output, or "exit N: " followed by the output when it fails. N is the raw
// status from pclose and not the exit code: on Linux a command that exits with 1 shows up as 256.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  // Only the n bytes just read are appended, as fread does not end the buffer with a zero. The
  // pipe is read to its end before pclose, so the command is not cut off while it still writes.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return status == 0 ? out : "exit " + std::to_string(status) + ": " + out;
}

// promtool comes with scripts/setup (Debian package prometheus); without it the check fails.
void expectPromtoolClean(const std::string& args) {
  // A missing promtool makes run return a text that begins with "exit", which differs from
  // "found\n". The ASSERT leaves only this helper; the calling test goes on, already marked as
  // failed.
  ASSERT_EQ(run("command -v promtool >/dev/null && echo found"), "found\n")
      << "promtool is missing: run scripts/setup (Debian package prometheus)";
  const std::string out = run("promtool " + args);
  // rfind with position 0 looks only at the start of the text, so the word "exit" inside
  // promtool's own messages does no harm.
  EXPECT_EQ(out.rfind("exit", 0), std::string::npos) << out;
}

// Matches a whole line, so "tolvin_routes 2" is not found in "tolvin_routes 20". The first line of
// a page has no newline before it, which is why callers put one in front of the body.
bool has(const std::string& page, const std::string& line) {
  return page.find("\n" + line + "\n") != std::string::npos;
}

// The service's telemetry over the engine's fakes: one provisioning, one MAC nobody owns, one
// running guest's deprovisioning (409) and one replay.
class TelemetryTest : public ::testing::Test {
 protected:
  // telemetry_ has an initializer at its declaration, so it exists before this body runs and can
  // be given both to the engine as observer and to the router.
  TelemetryTest() {
    auto log = std::make_shared<fakes::CallLog>();
    finder_ = std::make_shared<fakes::FakeFinder>(log);
    state_ = std::make_shared<fakes::FakeState>(log);
    // The status "running" is what makes the later deprovisioning fail, while provisioning accepts
    // the guest.
    ContainerInfo web{"pve1", "PVE1", 100, "web", "running", "8080", "http", false};
    finder_->guests.push_back({"aa:bb:cc:dd:ee:01", web});
    EngineSettings settings;
    settings.Observer = telemetry_;
    // The domain expected in the journal comes from these parts: guest "web", node "pve1" and
    // suffix ".lan" make web.pve1.lan.
    engine_ =
        NewEngine(finder_, std::make_shared<fakes::FakeHosts>(log), std::make_shared<fakes::FakeRoutes>(log),
                  state_, {{"pve1", NodeConfig{"10.0.0", "", "", "", ""}}}, ".lan", settings);
    Config cfg;
    cfg.applyDefaults();
    mux_ = buildMux(buildApiServer(engine_), cfg, telemetry_);
  }

  // The order matters to the tests that read the journal. The first provisioning also leaves the
  // one route that the replay counts, and the refused deprovisioning keeps it there. The second
  // argument of Provision selects the DNS-only kind, which is reported as an operation of its own.
  void fourOperations() {
    ASSERT_FALSE(engine_->Provision("aa:bb:cc:dd:ee:01", false).err);
    ASSERT_TRUE(engine_->Provision("aa:bb:cc:dd:ee:99", true).err);
    ASSERT_TRUE(engine_->Deprovision("aa:bb:cc:dd:ee:01"));
    ASSERT_FALSE(engine_->ReplayCaddy().err);
  }

  HttpRes get(const std::string& target, http::verb method = http::verb::get) {
    HttpReq req{method, target, 11};
    HttpRes res{http::status::ok, 11};
    mux_.serve(req, res);
    return res;
  }

  // Must stay above telemetry_: members are initialized in the order of declaration, and
  // telemetry_ takes its file paths from this directory.
  TempDir dir_;
  std::shared_ptr<Telemetry> telemetry_ =
      std::make_shared<Telemetry>(dir_.file("routes.json"), dir_.file("journal.jsonl"), 1 << 20);
  std::shared_ptr<fakes::FakeFinder> finder_;
  std::shared_ptr<fakes::FakeState> state_;
  std::shared_ptr<Engine> engine_;
  Router mux_;
};

TEST_F(TelemetryTest, MetricsCountOperationsPeersAndCertWaitsAndPassPromtool) {
  fourOperations();
  // The engine keeps its routes in FakeState, so this file is the only source for tolvin_routes.
  // It is written after Telemetry was built, so the count has to be taken later than that; two
  // entries give 2.
  dir_.write("routes.json", R"([{"domain":"a.lan"},{"domain":"b.lan"}])");
  // Any URL with "/bad" answers 502, the rest 200. The object lives on the stack and is passed on
  // below in a shared_ptr whose deleter does nothing, so it must be declared before the wrapper
  // and outlive it.
  fakes::FakeTransport caddy([](const HttpRequest& r) {
    return r.url.find("/bad") != std::string::npos ? fakes::reply(502) : fakes::reply(200);
  });
  // "lab" is served by two instances: each is a series of its own.
  auto wrapped = telemetry_->peerTransport("caddy", {{"pve1", "http://c1:2019"},
                                                     {"pve2", "http://c2:2019"},
                                                     {"lab", {"http://c3:2019", "http://c4:2019/"}}})(
      std::shared_ptr<const HttpTransport>(&caddy, [](const HttpTransport*) {}));
  // The wrapper picks the series by the start of the URL and passes the status on unchanged. Two
  // requests to c1 with one 502 give pve1 a count of 2 and 1 error. The request to c4 counts only
  // for that instance of "lab", so c3 stays at 0.
  EXPECT_EQ(wrapped->send({"GET", "http://c1:2019/config/", {}, std::nullopt, {}}).value.status, 200);
  EXPECT_EQ(wrapped->send({"GET", "http://c1:2019/bad", {}, std::nullopt, {}}).value.status, 502);
  EXPECT_EQ(wrapped->send({"GET", "http://c4:2019/bad", {}, std::nullopt, {}}).value.status, 502);
  // 1500 ms is 1.5 s, which lies above the bucket limit 1 and within 2.5, so the first bucket
  // stays 0 and the second becomes 1. The node is given as "PVE1" but labelled "pve1".
  telemetry_->certWaitHook()("PVE1", std::chrono::milliseconds(1500));
  // One missed instance shows up twice: as a counter on the metrics page and as a journal line of
  // its own.
  telemetry_->instanceMissHook()("lab", "http://c4:2019", "install proxy-1105-lab",
                                 Error::New("connection refused"));
  // A limit of 1 returns only the newest entry, so the miss must have been written after the four
  // operations.
  const std::string journal = get("/api/journal?limit=1").body();
  EXPECT_NE(journal.find(R"("operation":"caddy_instance")"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"(http://c4:2019 missed install proxy-1105-lab: connection refused)"),
            std::string::npos)
      << journal;

  auto res = get("/metrics");
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  const std::string page = "\n" + res.body();
  // Lines that end in 0 matter as much as the others: they show that a series exists before its
  // first event. The instance label is empty for a node with one URL and holds the URL, without
  // its trailing slash, for a node with several.
  for (
      const char* line : {
          R"(tolvin_operations_total{operation="provision",outcome="ok"} 1)",
          R"(tolvin_operations_total{operation="provision",outcome="error"} 0)",
          R"(tolvin_operations_total{operation="provision_dns_only",outcome="not_found"} 1)",
          R"(tolvin_operations_total{operation="deprovision",outcome="running"} 1)",
          R"(tolvin_operations_total{operation="replay",outcome="ok"} 1)",
          R"(tolvin_operation_duration_seconds_count{operation="provision"} 1)",
          R"(tolvin_operation_duration_seconds_count{operation="replay"} 1)",
          R"(tolvin_operation_duration_seconds_bucket{operation="replay",le="60"} 1)",
          R"(tolvin_peer_request_duration_seconds_count{peer="caddy",node="pve1",instance=""} 2)",
          R"(tolvin_peer_request_duration_seconds_count{peer="caddy",node="pve2",instance=""} 0)",
          R"(tolvin_peer_errors_total{peer="caddy",node="pve1",instance=""} 1)",
          R"(tolvin_peer_request_duration_seconds_count{peer="caddy",node="lab",instance="http://c3:2019"} 0)",
          R"(tolvin_peer_errors_total{peer="caddy",node="lab",instance="http://c4:2019"} 1)",
          R"(tolvin_caddy_instance_misses_total{node="lab",instance="http://c4:2019"} 1)",
          R"(tolvin_cert_wait_seconds_bucket{node="pve1",le="1"} 0)",
          R"(tolvin_cert_wait_seconds_bucket{node="pve1",le="2.5"} 1)",
          R"(tolvin_cert_wait_seconds_count{node="pve1"} 1)",
          R"(tolvin_cert_wait_seconds_sum{node="pve1"} 1.5)",
          "tolvin_routes 2",
          R"(tolvin_build_info{version="1.0.0"} 1)",
      }) {
    EXPECT_TRUE(has(page, line)) << line << "\n" << page;
  }
  // These values differ from run to run, so only the name and the space after it are looked for.
  for (const char* family : {"process_resident_memory_bytes", "process_open_fds",
                             "process_start_time_seconds", "process_cpu_seconds_total"}) {
    EXPECT_NE(page.find(std::string("\n") + family + " "), std::string::npos) << family;
  }
  // promtool gets the body as it was served, without the newline that page has in front.
  expectPromtoolClean("check metrics < " + dir_.write("metrics.txt", res.body()));
  EXPECT_EQ(get("/metrics", http::verb::post).result_int(), 405);
}

TEST_F(TelemetryTest, TheJournalHoldsOneLinePerOperation) {
  fourOperations();
  auto [text, err] = readFile(dir_.file("journal.jsonl"));
  ASSERT_FALSE(err) << err.text();
  auto entries = parseJournal(text);
  // The loop below indexes four entries, so a wrong count has to stop the test here.
  ASSERT_EQ(entries.size(), 4u) << text;
  struct Want {
    const char* operation;
    const char* mac;
    const char* node;
    const char* domain;
    const char* outcome;
    const char* error;
  };
  // The file runs from oldest to newest, the reverse of what /api/journal answers. Where no guest
  // was found, node and domain stay empty; the refused deprovisioning knows both. The second error
  // text contains a newline, yet the entry stays on one line because JSON escapes it.
  const Want want[] = {
      {"provision", "aa:bb:cc:dd:ee:01", "pve1", "web.pve1.lan", "ok", ""},
      {"provision_dns_only", "aa:bb:cc:dd:ee:99", "", "", "not_found",
       "find by mac: container not found\nno guest has mac aa:bb:cc:dd:ee:99"},
      {"deprovision", "aa:bb:cc:dd:ee:01", "pve1", "web.pve1.lan", "running",
       "container is running: status=\"running\", stop it first"},
      {"replay", "", "", "", "ok", ""},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].operation);
    const JournalEntry& e = entries[i];
    EXPECT_EQ(e.Operation, want[i].operation);
    EXPECT_EQ(e.MAC, want[i].mac);
    EXPECT_EQ(e.Node, want[i].node);
    EXPECT_EQ(e.Domain, want[i].domain);
    EXPECT_EQ(e.Outcome, want[i].outcome);
    EXPECT_EQ(e.Error, want[i].error);
    // Zero is allowed, as an operation over fakes can end within the same millisecond.
    EXPECT_GE(e.DurationMs, 0);
    // The offset depends on the machine's time zone, so only the length is checked. The sample has
    // 29 characters; a time that ends in "Z" has one character in place of the six of "+03:00",
    // which makes 24.
    EXPECT_EQ(e.Time.size(),
              std::string("2026-12-15T14:00:00.000+03:00").size() - (e.Time.back() == 'Z' ? 5 : 0));
    EXPECT_EQ(e.ReplayCount.has_value(), i == 3);
    EXPECT_EQ(e.Origin, std::nullopt);  // the operator's own
  }
  // The count is 1 because the first provisioning left the only route.
  EXPECT_EQ(entries[3].ReplayCount, 1);
  EXPECT_EQ(entries[3].ReplayErrors, std::vector<std::string>{});
}

TEST_F(TelemetryTest, JournalRouteAnswersTheLastEntriesNewestFirstWithinItsLimits) {
  fourOperations();
  struct Case {
    std::string target;
    int status;
    std::string want;  // the operations answered, or the error text
  };
  const std::string badLimit = R"({"error":"limit must be a whole number from 1 to 1000"})"
                               "\n";
  // Both ends of the range are tried, 1 and 1000 as well as 0 and 1001. A number followed by other
  // characters is refused and not cut to its digits, and an empty value is refused although a
  // missing limit is fine.
  for (const Case& c : std::vector<Case>{
           {"/api/journal", 200, "replay deprovision provision_dns_only provision "},
           {"/api/journal?limit=2", 200, "replay deprovision "},
           {"/api/journal?x=1&limit=1", 200, "replay "},
           {"/api/journal?limit=1000", 200, "replay deprovision provision_dns_only provision "},
           {"/api/journal?limit=0", 400, badLimit},
           {"/api/journal?limit=1001", 400, badLimit},
           {"/api/journal?limit=-1", 400, badLimit},
           {"/api/journal?limit=2x", 400, badLimit},
           {"/api/journal?limit=", 400, badLimit},
       }) {
    SCOPED_TRACE(c.target);
    auto res = get(c.target);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status != 200) {
      EXPECT_EQ(res.body(), c.want);
      // An error body was compared as a whole and is not the array that the code below walks
      // through.
      continue;
    }
    EXPECT_EQ(res[http::field::content_type], "application/json");
    auto [doc, err] = json::parse(res.body());
    ASSERT_FALSE(err);
    std::string ops;
    // Joining the names into one text checks their number and their order in a single comparison.
    for (const auto& e : doc.as_array()) ops += std::string(e.at("operation").as_string()) + " ";
    EXPECT_EQ(ops, c.want);
  }
  EXPECT_EQ(get("/api/journal", http::verb::delete_).result_int(), 405);
}

// The assembly puts the timing transport under each client: requests count under their peer and
// node, the node taken from the configured URL the request went to. A Caddy request counts once,
// however many refused connections it met and tried again (as after every restart).
TEST(TelemetryAssembly, EveryClientsRequestsCountUnderItsPeerAndNode) {
  using testing::FakeHttpServer;
  using testing::FakeReply;
  using testing::RecordedRequest;
  FakeHttpServer host([](const RecordedRequest&) { return FakeReply::Json("[]"); });
  // A 500 is a complete answer and still an error, so this one request must raise both the request
  // count and the error count of "pve".
  FakeHttpServer pve([](const RecordedRequest&) { return FakeReply::Status(500); });
  TempDir dir;
  Config cfg;
  // The timeout of 1 s also bounds how long a refused Caddy request is tried again. The two
  // removals below therefore take about two seconds, and a larger value would slow the test by
  // twice as much.
  ASSERT_FALSE(json::decode(R"({"quensel_url":")" + host.url() +
                                R"(","nodes":{"PVE1":{"caddy_url":"http://127.0.0.1:1",
      "pve_url":")" + pve.url() +
                                R"(/api2/json"}},"http":{"timeout_seconds":1}})",
                            cfg));
  cfg.applyDefaults();
  auto telemetry = buildTelemetry(cfg, dir.file("routes.json"));
  // Telemetry has to be built first, since the clients get their timing transports from it.
  Clients c = buildClients(cfg, telemetry);
  ASSERT_FALSE(c.quensel->GetLeases().err);
  EXPECT_TRUE(c.pve->FindByMAC("aa:bb:cc:dd:ee:ff").err);
  // Nothing listens at the Caddy URL: each of the two removals is refused again and again for 1 s.
  EXPECT_TRUE(c.caddy->DeleteRouteAndTLS("pve1", "proxy-1-pve1", "tls-1-pve1"));

  HttpReq req{http::verb::get, "/metrics", 11};
  HttpRes res{http::status::ok, 11};
  telemetry->handleMetrics(req, res);
  const std::string page = "\n" + res.body();
  // The host belongs to no node, so its label is empty. Caddy shows exactly 2 requests and 2
  // errors, one for each removal; counting single connection attempts would give far more.
  for (const char* line : {
           R"(tolvin_peer_request_duration_seconds_count{peer="host",node="",instance=""} 1)",
           R"(tolvin_peer_errors_total{peer="host",node="",instance=""} 0)",
           R"(tolvin_peer_request_duration_seconds_count{peer="pve",node="pve1",instance=""} 1)",
           R"(tolvin_peer_errors_total{peer="pve",node="pve1",instance=""} 1)",
           R"(tolvin_peer_request_duration_seconds_count{peer="caddy",node="pve1",instance=""} 2)",
           R"(tolvin_peer_errors_total{peer="caddy",node="pve1",instance=""} 2)",
       }) {
    EXPECT_TRUE(has(page, line)) << line << "\n" << page;
  }
}

TEST(AlertRules, TheShippedRulesPassPromtool) {
  expectPromtoolClean(std::string("check rules ") + TOLVIN_ALERT_RULES);
}

// tolvin-alerts.test.yml: the automatic-mode alert fires only while the mode is on, once no pass
// has succeeded for three intervals, counted from the process start before the first success.
TEST(AlertRules, TheAutoModeAlertFiresAsItsRuleTestsExpect) {
  // "test rules" evaluates the alerts against the sample series in the test file and fails when
  // one fires, or stays silent, against expectation. The syntax check above cannot see that.
  expectPromtoolClean(std::string("test rules ") + TOLVIN_ALERT_TESTS);
}

// Automatic mode's reports, at a wall clock the test sets.
class AutoTelemetryTest : public ::testing::Test {
 protected:
  // Builds a change on the fixed node "pve1". The MAC is left empty unless a test wants to see it
  // in the journal.
  static autopub::PlanChange change(std::string action, std::int64_t vmid, std::string domain,
                                    std::string mac = "") {
    return {std::move(action), vmid, "pve1", std::move(mac), std::move(domain), ""};
  }

  // The 2400 ms comes back as duration_ms on the hold lines. The time text is fixed too, but the
  // expected stamps follow now_ and not this text.
  static autopub::PassReport pass(std::string outcome, std::vector<autopub::PlanChange> applied = {}) {
    return {"2026-12-15T14:00:00+01:00", std::chrono::milliseconds(2400), std::move(outcome), "",
            std::move(applied)};
  }

  std::string page() {
    HttpReq req{http::verb::get, "/metrics", 11};
    HttpRes res{http::status::ok, 11};
    telemetry_.handleMetrics(req, res);
    return "\n" + res.body();
  }

  // All lines are checked against one page, so they describe the same moment.
  void expectLines(const std::vector<std::string>& lines) {
    const std::string p = page();
    for (const auto& line : lines) EXPECT_TRUE(has(p, line)) << line << "\n" << p;
  }

  std::string journal() { return readFile(dir_.file("journal.jsonl")).value; }

  TempDir dir_;
  // Declared above telemetry_, whose clock callback reads it at each call; moving now_ forward in
  // a test therefore takes effect at once.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1765807200);
  Telemetry telemetry_{dir_.file("routes.json"), dir_.file("journal.jsonl"), 1 << 20,
                       [this] { return now_; }};
};

TEST_F(AutoTelemetryTest, PassesCountByOutcomeAndOnlyAGoodOneStampsTheLastSuccess) {
  // Every series the alert reads exists from the start.
  expectLines({
      "tolvin_auto_enabled 0",
      "tolvin_auto_interval_seconds 0",
      "tolvin_auto_last_success_timestamp_seconds 0",
      "tolvin_auto_held_removals 0",
      R"(tolvin_auto_passes_total{outcome="ok"} 0)",
      R"(tolvin_auto_passes_total{outcome="failed"} 0)",
      R"(tolvin_auto_changes_total{action="publish"} 0)",
      R"(tolvin_auto_changes_total{action="update"} 0)",
      R"(tolvin_auto_changes_total{action="remove"} 0)",
      R"(tolvin_auto_changes_total{action="restore"} 0)",
  });
  telemetry_.autoSchedule(true, 30);

  telemetry_.ChangeApplied(change("publish", 105, "web.pve1.lan"), {}, std::chrono::seconds(2));
  telemetry_.ChangeApplied(change("publish", 106, "git.pve1.lan"), {}, std::chrono::seconds(2));
  // A change that failed is reported like the others but must not count, so the "remove" series
  // stays at 0.
  telemetry_.ChangeApplied(change("remove", 107, "old.pve1.lan"), Error::New("delete route: status 500"),
                           std::chrono::seconds(1));
  telemetry_.ChangeApplied(change("restore", 108, "db.pve1.lan"), {}, std::chrono::seconds(1));
  // This pass holds two removals and succeeds, so it sets the gauge to 2 and stamps the current
  // clock. The pass after it holds none and brings the gauge back to 0.
  telemetry_.PassDone(pass("ok", {change("hold", 109, "a.pve1.lan"), change("hold", 110, "b.pve1.lan")}), 2);
  // With the clock 30 s further, a failed pass that wrongly stamped its time would show
  // 1765807230.
  now_ += std::chrono::seconds(30);
  telemetry_.PassDone(pass("failed"), 0);
  expectLines({
      "tolvin_auto_enabled 1",
      "tolvin_auto_interval_seconds 30",
      "tolvin_auto_last_success_timestamp_seconds 1765807200",  // the good pass, not the failed one
      "tolvin_auto_held_removals 0",                            // the last pass held none
      R"(tolvin_auto_passes_total{outcome="ok"} 1)",
      R"(tolvin_auto_passes_total{outcome="failed"} 1)",
      R"(tolvin_auto_changes_total{action="publish"} 2)",
      R"(tolvin_auto_changes_total{action="remove"} 0)",  // it failed
      R"(tolvin_auto_changes_total{action="restore"} 1)",
  });
  // A failed pass still updates the number of held removals, while the time of the last success
  // stays as it was.
  telemetry_.PassDone(pass("failed", {change("hold", 109, "a.pve1.lan")}), 1);
  expectLines({"tolvin_auto_held_removals 1", "tolvin_auto_last_success_timestamp_seconds 1765807200"});
  expectPromtoolClean("check metrics < " + dir_.write("metrics.txt", page().substr(1)));
}

TEST_F(AutoTelemetryTest, EachAppliedChangeAndEachNewHoldIsAJournalLineFromAuto) {
  // The expected time is made with the same formatting from the same clock, so the test holds in
  // any time zone. now_ does not move here, so all lines carry this one time.
  const std::string time = formatLocalTime(now_, true);
  telemetry_.ChangeApplied(change("publish", 105, "web.pve1.lan", "bc:24:11:00:00:01"), {},
                           std::chrono::milliseconds(2875));
  // The wrapped error is written as one text, "delete route: status 500".
  telemetry_.ChangeApplied(change("remove", 107, "old.pve1.lan"),
                           errorf("delete route: %w", Error::New("status 500")),
                           std::chrono::milliseconds(40));
  // The leading "publish" must not appear among the held removals. Guest 110 has no domain, so the
  // journal has to name it as "vmid 110 on pve1", while 109 is named by its domain.
  const auto held = [](std::vector<std::int64_t> vmids) {
    std::vector<autopub::PlanChange> out = {change("publish", 111, "new.pve1.lan")};
    for (auto v : vmids)
      out.push_back(change("hold", v, v == 110 ? "" : "h" + std::to_string(v) + ".pve1.lan"));
    return out;
  };
  // The first hold writes a line. Of the five passes here, three do so: this one, the one where
  // the held set shrinks to 109, and the one where the hold returns after clearing.
  telemetry_.PassDone(pass("ok", held({109, 110})), 2);
  telemetry_.PassDone(pass("ok", held({109, 110})), 2);  // the same hold: no new line
  telemetry_.PassDone(pass("ok", held({109})), 1);       // it changed
  telemetry_.PassDone(pass("ok"), 0);                    // it cleared: no line
  telemetry_.PassDone(pass("ok", held({109})), 1);       // back again
  // This text is expected twice, for the shrunken hold and for the one that came back. A hold
  // speaks for a whole pass, so MAC, node and domain are empty and the duration is that of the
  // pass.
  const std::string hold109 = R"("operation":"hold","mac":"","node":"","domain":"","outcome":"held",)"
                              R"("error":"auto removals held back: h109.pve1.lan","duration_ms":2400,)"
                              R"("origin":"auto","held_removals":1})";
  // The comparison covers the complete file, so it also fixes the order of the keys and proves
  // that the repeated and the cleared hold left nothing behind.
  EXPECT_EQ(journal(),
            R"({"time":")" + time +
                R"(","operation":"publish","mac":"bc:24:11:00:00:01","node":"pve1","domain":"web.pve1.lan",)"
                R"("outcome":"ok","error":"","duration_ms":2875,"origin":"auto"})"
                "\n"
                R"({"time":")" +
                time +
                R"(","operation":"remove","mac":"","node":"pve1","domain":"old.pve1.lan","outcome":"error",)"
                R"("error":"delete route: status 500","duration_ms":40,"origin":"auto"})"
                "\n"
                R"({"time":")" +
                time +
                R"(","operation":"hold","mac":"","node":"","domain":"","outcome":"held",)"
                R"("error":"auto removals held back: h109.pve1.lan, vmid 110 on pve1","duration_ms":2400,)"
                R"("origin":"auto","held_removals":2})"
                "\n"
                R"({"time":")" +
                time + "\"," + hold109 + "\n" + R"({"time":")" + time + "\"," + hold109 + "\n");
  // They read back as journal entries.
  auto [entries, err] = decodeJournalLine(journal().substr(0, journal().find('\n')));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(entries.Origin, "auto");
}

// A change that fails pass after pass is one line when it starts failing, one when it goes through.
TEST_F(AutoTelemetryTest, AChangeThatKeepsFailingIsOneLine) {
  const auto lines = [&] {
    const std::string text = journal();
    return std::count(text.begin(), text.end(), '\n');
  };
  // The same change is reported each time, so the reports differ only in whether they carry an
  // error.
  const auto remove = change("remove", 107, "old.pve1.lan");
  for (int pass = 0; pass < 3; ++pass)
    telemetry_.ChangeApplied(remove, Error::New("status 500"), std::chrono::milliseconds(40));
  EXPECT_EQ(lines(), 1);
  // The success is a line of its own and ends the run of failures. The failure after it is
  // therefore news again, which makes 1 + 1 + 1 = 3 lines from five reports.
  telemetry_.ChangeApplied(remove, {}, std::chrono::milliseconds(40));
  telemetry_.ChangeApplied(remove, Error::New("status 500"), std::chrono::milliseconds(40));
  EXPECT_EQ(lines(), 3);
}

}  // namespace
}  // namespace tolvin
