/*
 * Calls the API handlers directly, without a router or a network, and compares the answer with
 * what each case expects. One table lists requests for provisioning, deprovisioning, the lists,
 * replay and automatic mode. For each of them the runner scripts fresh fakes, builds a server over
 * them, invokes the handler through a member pointer, then checks the status, body, headers and
 * the calls the fakes recorded. Two smaller tests cover statusForError, which maps wrapped errors
 * to a status, and jsonError, which writes the error body. Bodies are compared byte for byte, so
 * member order and escaping count as part of the answer.
 */
#include "api/api_server.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/fake_api_auto.hpp"
#include "api/fake_api_engine.hpp"

namespace tolvin::api {
namespace {

using testing::FakeApiAuto;
using testing::FakeApiEngine;

using Route = void (ApiServer::*)(const HttpReq&, HttpRes&) const;

// One request and its whole expected answer. The cases fill the fields by position, so a new field
// belongs at the end with a default, as `automatic` has, or every entry in the table must change.
struct Case {
  std::string name;
  Route route;
  std::string method;
  std::string body;
  // Prepares the engine's results before the server is built. The runner calls it without a check,
  // and calling an empty std::function throws, so a case with nothing to script passes kNothing.
  std::function<void(FakeApiEngine&)> script;
  unsigned status;
  std::string want;                  // body without the final line feed
  std::optional<std::string> allow;  // the "Allow" header; absent when not set
  // An empty list is a check too: it proves that a request refused by the method gate or the body
  // decoder never reached the engine.
  std::vector<std::string> calls;    // the engine's, then automatic mode's
  // Scripts automatic mode; without it the server is built without automatic mode.
  std::function<void(FakeApiAuto&)> automatic = {};
};

// Wraps none of the sentinels, so on its own it must end as 500. The status table also joins it
// with sentinels to show that an unrelated error beside them does not hide them.
const Error kOther = Error::New("dial tcp 10.0.0.1:8006: connection refused");

// Derives the TLS id from the route id, so "r_a" gives "tls_r_a" and an empty id gives "tls_". The
// remaining values are fixed, the time included, to keep the expected listing constant. The
// members after the time keep their defaults.
RouteRecord record(std::string domain, std::string ip, std::string routeID) {
  return RouteRecord{
      domain, ip, "8080", "https", routeID, "tls_" + routeID, "pve1", "2026-12-15T04:00:01+01:00"};
}

// Leaves the fake engine with its initial results, which are successes with empty values: the
// lists then answer [], a replay answers zero with no errors, and a deprovision succeeds.
const auto kNothing = [](FakeApiEngine&) {};
// Switches automatic mode on for the method gate cases. Their expected calls are still empty, so a
// wrong method must be refused before the status is even asked for.
const auto kAutoOn = [](FakeApiAuto& a) { a.status.Enabled = true; };

// Takes the MAC last so that it can be left out, while PlanChange holds it before the domain. The
// initializer therefore reorders the arguments; domain, reason and MAC are all strings, so a
// mix-up here would still compile.
autopub::PlanChange change(std::string action, std::int64_t vmid, std::string domain, std::string reason,
                           std::string mac = "") {
  return {std::move(action), vmid, "pve1", std::move(mac), std::move(domain), std::move(reason)};
}

// Builds a report with a fixed start and a duration of 1234567 microseconds. The answers must show
// it as "duration_ms":1234, which pins down that the fraction is cut off, since rounding would
// give 1235.
autopub::PassReport pass(std::string outcome, std::string error, std::vector<autopub::PlanChange> applied) {
  return {"2026-12-15T14:00:00+01:00", std::chrono::microseconds(1234567), std::move(outcome),
          std::move(error), std::move(applied)};
}

// Builds the table anew on each call, grouped by operation. Within provisioning the order follows
// the handler's own path: method, body decoding, MAC check, then the engine's result. A case that
// fails at one stage expects no trace of the later ones.
std::vector<Case> cases() {
  // These short names keep the table narrow. Each reference binds to a temporary member pointer
  // that lives until the function returns, and every Case stores its own copy, so nothing dangles
  // afterwards.
  const auto& P = &ApiServer::HandleProvision;
  const auto& D = &ApiServer::HandleDeprovision;
  const auto& G = &ApiServer::HandleGetPending;
  const auto& S = &ApiServer::HandleGetState;
  const auto& R = &ApiServer::HandleReplay;
  const auto& PL = &ApiServer::HandlePlan;
  const auto& RUN = &ApiServer::HandleAutoRun;
  const auto& ST = &ApiServer::HandleAutoStatus;
  // Expected with 503 when the server has no automatic mode at all. A mode that is present but
  // switched off answers differently: a run or release gets 409, while the plan and the status are
  // still served.
  const std::string notAvailable = R"({"error":"automatic mode is not available"})";
  const std::string deprovOK = R"({"message":"Успешно удалено из Dnsmasq и Caddy"})";
  return {
      // The method gate: exact and case-sensitive, "Allow" lists the methods in order.
      {"GET provision", P, "GET", "", kNothing, 405, R"({"error":"method GET not allowed"})", "POST", {}},
      {"PUT deprovision",
       D,
       "PUT",
       R"({"mac":"aa"})",
       kNothing,
       405,
       R"({"error":"method PUT not allowed"})",
       "DELETE, POST",
       {}},
      {"HEAD state", S, "HEAD", "", kNothing, 405, R"({"error":"method HEAD not allowed"})", "GET", {}},
      {"lower-case get pending",
       G,
       "get",
       "",
       kNothing,
       405,
       R"({"error":"method get not allowed"})",
       "GET",
       {}},
      {"lower-case post provision",
       P,
       "post",
       R"({"mac":"aa"})",
       kNothing,
       405,
       R"({"error":"method post not allowed"})",
       "POST",
       {}},
      {"unknown method replay",
       R,
       "BREW",
       "",
       kNothing,
       405,
       R"({"error":"method BREW not allowed"})",
       "POST",
       {}},
      {"GET replay", R, "GET", "", kNothing, 405, R"({"error":"method GET not allowed"})", "POST", {}},

      // Decoding the provisioning body.
      {"empty body", P, "POST", "", kNothing, 400, R"({"error":"Invalid JSON"})", {}, {}},
      {"malformed body", P, "POST", R"({"mac":)", kNothing, 400, R"({"error":"Invalid JSON"})", {}, {}},
      {"text body", P, "POST", R"("aa:bb")", kNothing, 400, R"({"error":"Invalid JSON"})", {}, {}},
      {"array body", P, "POST", R"([{"mac":"aa"}])", kNothing, 400, R"({"error":"Invalid JSON"})", {}, {}},
      {"dnsOnly as text",
       P,
       "POST",
       R"({"mac":"aa","dnsOnly":"true"})",
       kNothing,
       400,
       R"({"error":"Invalid JSON"})",
       {},
       {}},
      {"mac as number", P, "POST", R"({"mac":42})", kNothing, 400, R"({"error":"Invalid JSON"})", {}, {}},
      {"null body", P, "POST", "null", kNothing, 400, R"({"error":"MAC address is required"})", {}, {}},
      {"empty object", P, "POST", "{}", kNothing, 400, R"({"error":"MAC address is required"})", {}, {}},
      {"empty mac",
       P,
       "POST",
       R"({"mac":"","dnsOnly":true})",
       kNothing,
       400,
       R"({"error":"MAC address is required"})",
       {},
       {}},
      {"null mac",
       P,
       "POST",
       R"({"mac":null})",
       kNothing,
       400,
       R"({"error":"MAC address is required"})",
       {},
       {}},

      // Provisioning: the MAC reaches the engine exactly as sent.
      {"full provisioning with Cyrillic message",
       P,
       "POST",
       R"({"mac":"BC:24:11:AA:BB:01"})",
       [](FakeApiEngine& e) { e.provision.value = "Успех! app.lab.example -> 10.20.30.105"; },
       200,
       R"({"message":"Успех! app.lab.example -\u003e 10.20.30.105"})",
       {},
       {R"(Provision "BC:24:11:AA:BB:01" full)"}},
      {"dns only",
       P,
       "POST",
       R"({"mac":"bc:24:11:aa:bb:01","dnsOnly":true})",
       [](FakeApiEngine& e) { e.provision.value = "ok"; },
       200,
       R"({"message":"ok"})",
       {},
       {R"(Provision "bc:24:11:aa:bb:01" dnsOnly)"}},
      {"capitalised member names, untrimmed mac",
       P,
       "POST",
       R"({"MAC":" Aa:Bb ","DNSONLY":true})",
       [](FakeApiEngine& e) { e.provision.value = "ok"; },
       200,
       R"({"message":"ok"})",
       {},
       {R"(Provision " Aa:Bb " dnsOnly)"}},
      {"second value ignored",
       P,
       "POST",
       R"({"mac":"aa","dnsOnly":false} {"mac":"bb","dnsOnly":true} ]]garbage)",
       [](FakeApiEngine& e) { e.provision.value = "ok"; },
       200,
       R"({"message":"ok"})",
       {},
       {R"(Provision "aa" full)"}},
      {"unknown members and null dnsOnly",
       P,
       "POST",
       R"({"vmid":105,"mac":"aa","dnsOnly":null,"x":{"y":[1]}})",
       [](FakeApiEngine& e) { e.provision.value = "ok"; },
       200,
       R"({"message":"ok"})",
       {},
       {R"(Provision "aa" full)"}},
      {"provision not found",
       P,
       "POST",
       R"({"mac":"aa"})",
       [](FakeApiEngine& e) { e.provision.err = errorf("find by mac: %w", ErrContainerNotFound); },
       404,
       R"({"error":"find by mac: container not found"})",
       {},
       {R"(Provision "aa" full)"}},
      {"provision invalid address",
       P,
       "POST",
       R"({"mac":"aa"})",
       [](FakeApiEngine& e) { e.provision.err = errorf("%w: 10.20.30.%d", ErrInvalidComputedIP, 300); },
       400,
       R"({"error":"invalid computed IP: 10.20.30.300"})",
       {},
       {R"(Provision "aa" full)"}},
      {"provision with a tag that cannot be published",
       P,
       "POST",
       R"({"mac":"aa"})",
       [](FakeApiEngine& e) { e.provision.err = errorf("%w: tag \"access-lab\"", ErrInvalidTags); },
       400,
       R"({"error":"invalid guest tags: tag \"access-lab\""})",
       {},
       {R"(Provision "aa" full)"}},
      {"provision other failure with markup and separators",
       P,
       "POST",
       R"({"mac":"aa"})",
       [](FakeApiEngine& e) {
         e.provision.err = errorf("add DNS host: %w", Error::New("status 502: <html>a&b</html>\u2028\u2029"));
       },
       500,
       R"({"error":"add DNS host: status 502: \u003chtml\u003ea\u0026b\u003c/html\u003e\u2028\u2029"})",
       {},
       {R"(Provision "aa" full)"}},

      // Deprovisioning.
      {"deprovision DELETE",
       D,
       "DELETE",
       R"({"mac":"AA:BB"})",
       kNothing,
       200,
       deprovOK,
       {},
       {R"(Deprovision "AA:BB")"}},
      {"deprovision POST",
       D,
       "POST",
       R"({"Mac":"aa:bb"})",
       kNothing,
       200,
       deprovOK,
       {},
       {R"(Deprovision "aa:bb")"}},
      {"deprovision empty body", D, "DELETE", "", kNothing, 400, R"({"error":"Invalid JSON"})", {}, {}},
      {"deprovision no mac",
       D,
       "DELETE",
       R"({"dnsOnly":true})",
       kNothing,
       400,
       R"({"error":"MAC address is required"})",
       {},
       {}},
      {"deprovision running",
       D,
       "DELETE",
       R"({"mac":"aa"})",
       [](FakeApiEngine& e) {
         // The sentinel sits in the middle of the message, with text after it. The status comes
         // from the wrapped error, giving 409, while the body repeats the full text, "container
         // 105 on pve1: container is running. Stop it first".
         e.deprovision = errorf("container %d on %s: %w. Stop it first", 105, "pve1", ErrContainerRunning);
       },
       409,
       R"({"error":"container 105 on pve1: container is running. Stop it first"})",
       {},
       {R"(Deprovision "aa")"}},
      {"deprovision not found",
       D,
       "POST",
       R"({"mac":"aa"})",
       [](FakeApiEngine& e) { e.deprovision = errorf("find by mac: %w", ErrContainerNotFound); },
       404,
       R"({"error":"find by mac: container not found"})",
       {},
       {R"(Deprovision "aa")"}},
      {"deprovision other failure",
       D,
       "DELETE",
       R"({"mac":"aa"})",
       [](FakeApiEngine& e) { e.deprovision = errorf("delete route: %w", kOther); },
       500,
       R"({"error":"delete route: dial tcp 10.0.0.1:8006: connection refused"})",
       {},
       {R"(Deprovision "aa")"}},

      // Lists.
      {"pending list",
       G,
       "GET",
       "ignored",
       [](FakeApiEngine& e) {
         // The two MACs differ in letter case on purpose: the listing must pass each on as the
         // engine gave it, and in the same order.
         e.pending.value = {{"bc:24:11:00:00:01", "10.20.30.50"}, {"BC:24:11:00:00:02", "10.20.30.51"}};
       },
       200,
       R"([{"mac":"bc:24:11:00:00:01","ip":"10.20.30.50"},{"mac":"BC:24:11:00:00:02","ip":"10.20.30.51"}])",
       {},
       {"GetPendingDevices"}},
      {"pending empty", G, "GET", "", kNothing, 200, "[]", {}, {"GetPendingDevices"}},
      // A sentinel does not change the status of the list operations.
      {"pending failure",
       G,
       "GET",
       "",
       [](FakeApiEngine& e) { e.pending.err = errorf("get leases: %w", ErrContainerNotFound); },
       500,
       R"({"error":"get leases: container not found"})",
       {},
       {"GetPendingDevices"}},
      {"state list",
       S,
       "GET",
       "",
       [](FakeApiEngine& e) {
         // The second record has an empty address and route id, and both members must still appear
         // as "". The access members, which the helper leaves at their defaults, must be absent
         // from the listing.
         e.state.value = {record("a.lab", "10.20.30.105", "r_a"), record("b.lab", "", "")};
       },
       200,
       R"([{"domain":"a.lab","target_ip":"10.20.30.105","target_port":"8080","protocol":"https","route_id":"r_a",)"
       R"("tls_id":"tls_r_a","node":"pve1","updated_at":"2026-12-15T04:00:01+01:00"},)"
       R"({"domain":"b.lab","target_ip":"","target_port":"8080","protocol":"https","route_id":"",)"
       R"("tls_id":"tls_","node":"pve1","updated_at":"2026-12-15T04:00:01+01:00"}])",
       {},
       {"GetState"}},
      {"state empty", S, "GET", "", kNothing, 200, "[]", {}, {"GetState"}},
      {"state failure",
       S,
       "GET",
       "",
       [](FakeApiEngine& e) { e.state.err = errorf("read state: %w", kOther); },
       500,
       R"({"error":"read state: dial tcp 10.0.0.1:8006: connection refused"})",
       {},
       {"GetState"}},

      // Replay.
      {"replay nothing recorded",
       R,
       "POST",
       "",
       kNothing,
       200,
       R"({"ok":0,"errors":[]})",
       {},
       {"ReplayCaddy"}},
      {"replay with errors, body not read",
       R,
       "POST",
       "{not json",
       [](FakeApiEngine& e) {
         // Single failures inside a replay do not make the request fail: the answer is 200 with
         // the count 3 and both messages in order. Only an error of the replay as a whole, as in
         // the next case, gives 500.
         e.replay.value = {3, {"route r_b: status 500", "restart pve2: <timeout>"}};
       },
       200,
       R"({"ok":3,"errors":["route r_b: status 500","restart pve2: \u003ctimeout\u003e"]})",
       {},
       {"ReplayCaddy"}},
      {"replay failure",
       R,
       "POST",
       "",
       [](FakeApiEngine& e) { e.replay.err = Error::New("load state: bad JSON"); },
       500,
       R"({"error":"load state: bad JSON"})",
       {},
       {"ReplayCaddy"}},

      // Automatic mode: the method gate comes first, also without automatic mode.
      {"POST plan",
       PL,
       "POST",
       "",
       kNothing,
       405,
       R"({"error":"method POST not allowed"})",
       "GET",
       {},
       kAutoOn},
      {"GET run",
       RUN,
       "GET",
       "",
       kNothing,
       405,
       R"({"error":"method GET not allowed"})",
       "POST",
       {},
       kAutoOn},
      {"PUT status without automatic mode",
       ST,
       "PUT",
       "",
       kNothing,
       405,
       R"({"error":"method PUT not allowed"})",
       "GET",
       {}},
      {"plan without automatic mode", PL, "GET", "", kNothing, 503, notAvailable, {}, {}},
      {"run without automatic mode", RUN, "POST", "", kNothing, 503, notAvailable, {}, {}},
      {"status without automatic mode", ST, "GET", "", kNothing, 503, notAvailable, {}, {}},

      // The plan: every action, the documented members first and "mac" last, texts escaped.
      {"plan of every action",
       PL,
       "GET",
       "",
       kNothing,
       200,
       R"({"changes":[{"action":"publish","vmid":105,"node":"pve1","domain":"web.pve1.lan","reason":"",)"
       R"("mac":"bc:24:11:00:00:01"},)"
       R"({"action":"update","vmid":106,"node":"pve1","domain":"git.pve1.lan","reason":"port 8080 -\u003e 3000",)"
       R"("mac":""},)"
       R"({"action":"remove","vmid":107,"node":"pve1","domain":"old.pve1.lan","reason":"gone for 5m0s","mac":""},)"
       R"({"action":"restore","vmid":108,"node":"pve1","domain":"db.pve1.lan","reason":"missing from Caddy",)"
       R"("mac":""},)"
       R"({"action":"wait","vmid":109,"node":"pve1","domain":"tmp.pve1.lan","reason":"untagged, removed in 4m0s",)"
       R"("mac":""},)"
       R"({"action":"hold","vmid":110,"node":"pve1","domain":"a.pve1.lan","reason":"12 removals \u003e limit 10",)"
       R"("mac":""},)"
       R"({"action":"skip","vmid":111,"node":"pve1","domain":"","reason":"no port tag \u0026 not a Caddy server",)"
       R"("mac":""}],)"
       R"("errors":["pve2: list resources: status 401: \"no ticket\""]})",
       {},
       {"GetPlan"},
       [](FakeApiAuto& a) {
         a.plan.value.Changes = {
             change("publish", 105, "web.pve1.lan", "", "bc:24:11:00:00:01"),
             change("update", 106, "git.pve1.lan", "port 8080 -> 3000"),
             change("remove", 107, "old.pve1.lan", "gone for 5m0s"),
             change("restore", 108, "db.pve1.lan", "missing from Caddy"),
             change("wait", 109, "tmp.pve1.lan", "untagged, removed in 4m0s"),
             change("hold", 110, "a.pve1.lan", "12 removals > limit 10"),
             change("skip", 111, "", "no port tag & not a Caddy server"),
         };
         // Errors travel beside the changes, and the plan is still answered with 200. The quotes
         // inside the text must be escaped with a backslash.
         a.plan.value.Errors = {R"(pve2: list resources: status 401: "no ticket")"};
       }},
      {"plan with nothing to do, also while off",
       PL,
       "GET",
       "",
       kNothing,
       200,
       R"({"changes":[],"errors":[]})",
       {},
       {"GetPlan"},
       [](FakeApiAuto&) {}},
      {"plan failure",
       PL,
       "GET",
       "",
       kNothing,
       500,
       R"({"error":"load state: bad JSON"})",
       {},
       {"GetPlan"},
       [](FakeApiAuto& a) { a.plan.err = Error::New("load state: bad JSON"); }},

      // A run: refused while off, so nothing changes; the report whatever its outcome.
      {"run while off",
       RUN,
       "POST",
       "",
       kNothing,
       409,
       R"({"error":"automatic mode is off"})",
       {},
       {"GetStatus"},
       [](FakeApiAuto&) {}},
      {"run that applied changes, body not read",
       RUN,
       "POST",
       "{not json",
       kNothing,
       200,
       R"({"start":"2026-12-15T14:00:00+01:00","duration_ms":1234,"outcome":"ok","error":"",)"
       R"("changes":[{"action":"publish","vmid":105,"node":"pve1","domain":"web.pve1.lan","reason":"",)"
       R"("mac":"bc:24:11:00:00:01"},)"
       R"({"action":"hold","vmid":110,"node":"pve1","domain":"a.pve1.lan","reason":"held","mac":""}]})",
       {},
       {"GetStatus", "RunPass"},
       [](FakeApiAuto& a) {
         // The handler asks for the status first and goes on to RunPass only when the mode is
         // enabled. Without this line the case would end in 409 with "GetStatus" as its single
         // call.
         a.status.Enabled = true;
         // The applied changes must come out under "changes", held ones included, and without an
         // "error" member, since none of them failed.
         a.report.value = pass("ok", "",
                               {change("publish", 105, "web.pve1.lan", "", "bc:24:11:00:00:01"),
                                change("hold", 110, "a.pve1.lan", "held")});
       }},
      {"run that failed in part is still a report",
       RUN,
       "POST",
       "",
       kNothing,
       200,
       R"({"start":"2026-12-15T14:00:00+01:00","duration_ms":1234,"outcome":"failed",)"
       R"("error":"pve2: list resources: timeout\nload caddy pve1: status 500","changes":[]})",
       {},
       {"GetStatus", "RunPass"},
       [](FakeApiAuto& a) {
         // Enabled, so that the request passes the status check and the outcome of the pass itself
         // is what gets tested.
         a.status.Enabled = true;
         // The outcome "failed" is part of the report and does not affect the HTTP status, which
         // stays 200. The line feed between the two messages must appear in the body as the escape
         // \n, and the empty list of changes as [].
         a.report.value = pass("failed", "pve2: list resources: timeout\nload caddy pve1: status 500", {});
       }},
      {"run that could not run",
       RUN,
       "POST",
       "",
       kNothing,
       500,
       R"({"error":"shutting down"})",
       {},
       {"GetStatus", "RunPass"},
       [](FakeApiAuto& a) {
         // The pass is attempted here too, so both calls are expected although no report comes
         // back.
         a.status.Enabled = true;
         // An error returned in place of a report gives 500 with the plain error body, unlike a
         // report whose outcome is "failed".
         a.report.err = Error::New("shutting down");
       }},

      // Releasing held removals: refused while off, else the count approved.
      {"release while off",
       &ApiServer::HandleAutoRelease,
       "POST",
       "",
       kNothing,
       409,
       R"({"error":"automatic mode is off"})",
       {},
       {"GetStatus"},
       [](FakeApiAuto&) {}},
      {"release",
       &ApiServer::HandleAutoRelease,
       "POST",
       "",
       kNothing,
       200,
       R"({"released":3})",
       {},
       {"GetStatus", "Release"},
       [](FakeApiAuto& a) {
         // Release has the same check as a run: the status is read first, and the call is made
         // only while the mode is enabled.
         a.status.Enabled = true;
         // The number the fake returns from Release; the answer must repeat it as "released":3.
         a.released = 3;
       }},
      {"a failed change of a run says why",
       RUN,
       "POST",
       "",
       kNothing,
       200,
       R"({"start":"2026-12-15T14:00:00+01:00","duration_ms":1234,"outcome":"failed","error":"x",)"
       R"("changes":[{"action":"publish","vmid":105,"node":"pve1","domain":"web.pve1.lan","reason":"",)"
       R"("mac":"","error":"caddy: refused"}]})",
       {},
       {"GetStatus", "RunPass"},
       [](FakeApiAuto& a) {
         // Needed to get past the 409, as in the other runs.
         a.status.Enabled = true;
         // The MAC is left out, so the body must show "mac":"" directly before the change's own
         // error.
         a.report.value = pass("failed", "x", {change("publish", 105, "web.pve1.lan", "")});
         // Set after the report is built, because the change helper has no parameter for it. The
         // "error" member then follows "mac", whereas changes without an error are written without
         // it.
         a.report.value.Applied[0].Error = "caddy: refused";
       }},

      // The status: "last" and "next" are null when there are none.
      {"status before the first pass",
       ST,
       "GET",
       "ignored",
       kNothing,
       200,
       R"({"enabled":true,"last":null,"next":"2026-12-15T14:00:30+01:00"})",
       {},
       {"GetStatus"},
       [](FakeApiAuto& a) {
         // Enabled but with no last report set, which is the state before any pass has finished;
         // "last" must then be null rather than an empty object.
         a.status.Enabled = true;
         // Given as text and expected back unchanged under "next".
         a.status.NextPass = "2026-12-15T14:00:30+01:00";
       }},
      {"status after a pass",
       ST,
       "GET",
       "",
       kNothing,
       200,
       R"({"enabled":true,"last":{"start":"2026-12-15T14:00:00+01:00","duration_ms":1234,"outcome":"failed",)"
       R"("error":"pve2: \u003ctimeout\u003e"},"next":"2026-12-15T14:00:30+01:00"})",
       {},
       {"GetStatus"},
       [](FakeApiAuto& a) {
         // The last report holds a change, yet the expected "last" has no "changes" member: the
         // status gives only the start, duration, outcome and error of a pass.
         a.status = {true, pass("failed", "pve2: <timeout>", {change("publish", 105, "web.pve1.lan", "")}),
                     "2026-12-15T14:00:30+01:00"};
       }},
      {"status while off",
       ST,
       "GET",
       "",
       kNothing,
       200,
       R"({"enabled":false,"last":null,"next":null})",
       {},
       {"GetStatus"},
       [](FakeApiAuto&) {}},
  };
}

// Runs the whole table through one sequence of steps. The checks are EXPECT and not ASSERT, so a
// failing case does not stop the ones after it.
TEST(ApiServerTest, AnswersEachRequest) {
  for (const auto& c : cases()) {
    // All cases fail on the same source lines, so the name in the trace is what tells which one it
    // was.
    SCOPED_TRACE(c.name);
    // A new engine for each case keeps the recorded calls to those of one request. The test holds
    // on to the pointer to read them after the handler returns.
    auto engine = std::make_shared<FakeApiEngine>();
    c.script(*engine);
    std::shared_ptr<FakeApiAuto> automatic;
    // Tests whether a function was given, not what it does. An empty lambda still builds the fake,
    // giving a mode that is present but off (409 for a run), while an omitted field leaves the
    // pointer null (503).
    if (c.automatic) {
      automatic = std::make_shared<FakeApiAuto>();
      c.automatic(*automatic);
    }
    // Built after the scripts have run, so the fakes already hold their results when the server
    // receives them.
    auto server = NewApiServer(engine, automatic);

    HttpReq req;
    // Set as text, since cases such as "get" and "BREW" are no known verbs and must reach the
    // handler unchanged for the error message to repeat them.
    req.method_string(c.method);
    // The same target serves every case: the handler is chosen by the member pointer, so no
    // routing takes place.
    req.target("/api/x");
    req.body() = c.body;
    HttpRes res;
    // An earlier value is replaced, never appended to.
    res.set(http::field::content_type, "text/plain");

    ((*server).*(c.route))(req, res);

    EXPECT_EQ(res.result_int(), c.status);
    // Each answer ends with one line feed, which the table leaves out and this line adds.
    EXPECT_EQ(res.body(), c.want + "\n");
    EXPECT_EQ(res.count(http::field::content_type), 1u);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    // An empty optional demands that the header is missing, so an "Allow" on anything but the 405
    // answers is caught as well.
    if (c.allow) {
      EXPECT_EQ(res[http::field::allow], *c.allow);
    } else {
      EXPECT_EQ(res.count(http::field::allow), 0u);
    }
    auto calls = engine->calls;
    // The engine's calls come first and automatic mode's after them, whatever their order in time.
    // The order within each fake is checked, the order between the two is not.
    if (automatic) calls.insert(calls.end(), automatic->calls.begin(), automatic->calls.end());
    EXPECT_EQ(calls, c.calls);
  }
}

// Checks that the status depends on which sentinel an error wraps, however deep, and not on its
// text. The last two entries fix the precedence when several sentinels are present.
TEST(ApiServerTest, StatusForErrorFindsSentinelsByIdentityAtAnyDepth) {
  struct StatusCase {
    std::string name;
    Error err;
    http::status want;
  };
  // Reads exactly like ErrContainerNotFound but is a separate error, so it must give 500. A
  // comparison by message would wrongly give 404.
  const Error lookalike = Error::New("container not found");
  // The joins list their errors in the reverse of the expected precedence. With running before not
  // found, for example, the answer must still be 404, so taking the first sentinel met would fail.
  const std::vector<StatusCase> table = {
      {"not found", ErrContainerNotFound, http::status::not_found},
      {"running", ErrContainerRunning, http::status::conflict},
      {"invalid address", ErrInvalidComputedIP, http::status::bad_request},
      {"other", kOther, http::status::internal_server_error},
      {"same text, other identity", lookalike, http::status::internal_server_error},
      {"wrapped twice", errorf("deprovision: %w", errorf("find by mac: %w", ErrContainerRunning)),
       http::status::conflict},
      {"inside a join", join({kOther, errorf("node pve2: %w", ErrInvalidComputedIP)}),
       http::status::bad_request},
      {"join inside a wrap", errorf("provision: %w", join({kOther, ErrContainerNotFound})),
       http::status::not_found},
      {"not found is tested before running", join({ErrContainerRunning, ErrContainerNotFound}),
       http::status::not_found},
      {"running is tested before invalid address", join({ErrInvalidComputedIP, ErrContainerRunning}),
       http::status::conflict},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusForError(c.err), c.want);
  }
}

// Calls jsonError on its own, with a status given by the caller rather than derived from an error.
TEST(ApiServerTest, JsonErrorWritesTheErrorAnswer) {
  HttpRes res;
  // The message combines the kinds of characters that are treated differently: Cyrillic letters,
  // quotes, angle brackets and a line feed.
  jsonError(res, http::status::bad_gateway, "Ошибка: \"x\" <y>\n");
  EXPECT_EQ(res.result(), http::status::bad_gateway);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.body(), "{\"error\":\"Ошибка: \\\"x\\\" \\u003cy\\u003e\\n\"}\n");
}

}  // namespace
}  // namespace tolvin::api
