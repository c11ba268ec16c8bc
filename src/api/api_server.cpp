/*
 * Turns HTTP requests into engine or automatic-mode calls and their results into JSON answers.
 * Each handler first checks the method, then whatever its route needs (a decodable body with a
 * MAC, or automatic mode being present), and returns at the first failure, so a refused request
 * never reaches an operation that changes something. Successes and errors alike end in
 * jsonResponseText, which sets the header, status and body. The server keeps no state of its own
 * beyond two shared pointers.
 */
#include "api/api_server.hpp"

#include <utility>

#include "state/route_record_json.hpp"

namespace tolvin::api {

namespace {

struct errorResponse {
  std::string Text;
};

struct releaseResponse {
  std::int64_t Released = 0;
};

// The engine's Deprovision returns only an error, with no message, so the success text is fixed
// here.
constexpr std::string_view kDeprovisioned = "Успешно удалено из Dnsmasq и Caddy";
constexpr std::string_view kAutoNotAvailable = "automatic mode is not available";
constexpr std::string_view kAutoOff = "automatic mode is off";

}  // namespace

}  // namespace tolvin::api

namespace tolvin::json {

// These specialisations must stand before the first function that encodes their types, since C++
// requires an explicit specialisation to be declared before it would be instantiated. The field
// strings are the JSON member names clients see.
template <>
struct Fields<PendingDevice> {
  static constexpr std::string_view name = "PendingDevice";
  static constexpr auto list =
      std::make_tuple(field("mac", &PendingDevice::MAC), field("ip", &PendingDevice::IP));
};

template <>
struct Fields<api::releaseResponse> {
  static constexpr std::string_view name = "releaseResponse";
  static constexpr auto list = std::make_tuple(field("released", &api::releaseResponse::Released));
};

template <>
struct Fields<api::errorResponse> {
  static constexpr std::string_view name = "errorResponse";
  static constexpr auto list = std::make_tuple(field("error", &api::errorResponse::Text));
};

}  // namespace tolvin::json

namespace tolvin::api {

// Takes the body by value so that the line feed is appended to the caller's text and the result
// moved into the answer.
void jsonResponseText(HttpRes& res, http::status status, std::string body) {
  res.set(http::field::content_type, "application/json");
  res.result(status);
  body.push_back('\n');
  res.body() = std::move(body);
}

void jsonError(HttpRes& res, http::status status, std::string_view text) {
  jsonResponse(res, status, errorResponse{std::string(text)});
}

// A false return means the answer is already complete, so the caller must return without touching
// it. For PUT against {"DELETE", "POST"}, the answer is 405 with "Allow: DELETE, POST" and the
// text "method PUT not allowed".
bool allowMethod(HttpRes& res, const HttpReq& req, std::initializer_list<std::string_view> methods) {
  // The method text as received, so "get" and "HEAD" are refused where only "GET" is allowed.
  std::string_view method = req.method_string();
  std::string allow;
  for (auto m : methods) {
    if (m == method) return true;
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  res.set(http::field::allow, allow);
  jsonError(res, http::status::method_not_allowed, "method " + std::string(method) + " not allowed");
  return false;
}

// The first match decides the status. A taken name gives 409 like a running container, and invalid
// tags give 400 like an invalid address; an error that matches no sentinel falls through to 500.
http::status statusForError(const Error& err) {
  if (is(err, ErrContainerNotFound)) return http::status::not_found;
  if (is(err, ErrContainerRunning) || is(err, ErrNameTaken)) return http::status::conflict;
  if (is(err, ErrInvalidComputedIP) || is(err, ErrInvalidTags)) return http::status::bad_request;
  return http::status::internal_server_error;
}

ApiServer::ApiServer(std::shared_ptr<ApiEngine> engine, std::shared_ptr<ApiAuto> automatic)
    : engine_(std::move(engine)), auto_(std::move(automatic)) {}

std::shared_ptr<const ApiServer> NewApiServer(std::shared_ptr<ApiEngine> engine,
                                              std::shared_ptr<ApiAuto> automatic) {
  return std::make_shared<const ApiServer>(std::move(engine), std::move(automatic));
}

void ApiServer::HandleGetPending(const HttpReq& req, HttpRes& res) const {
  if (!allowMethod(res, req, {"GET"})) return;
  auto [devices, err] = engine_->GetPendingDevices();
  if (err) return jsonError(res, http::status::internal_server_error, err.text());
  jsonResponse(res, http::status::ok, devices);
}

void ApiServer::HandleProvision(const HttpReq& req, HttpRes& res) const {
  if (!allowMethod(res, req, {"POST"})) return;
  provisionRequest body;
  // A true result here is a decoding error; its detail is dropped and the client gets a fixed
  // text.
  if (json::decodeFirst(req.body(), body)) return jsonError(res, http::status::bad_request, "Invalid JSON");
  if (body.MAC.empty()) return jsonError(res, http::status::bad_request, "MAC address is required");
  auto [message, err] = engine_->Provision(body.MAC, body.DnsOnly);
  if (err) return jsonError(res, statusForError(err), err.text());
  jsonResponse(res, http::status::ok, messageResponse{message});
}

void ApiServer::HandleDeprovision(const HttpReq& req, HttpRes& res) const {
  if (!allowMethod(res, req, {"DELETE", "POST"})) return;
  deprovisionRequest body;
  if (json::decodeFirst(req.body(), body)) return jsonError(res, http::status::bad_request, "Invalid JSON");
  if (body.MAC.empty()) return jsonError(res, http::status::bad_request, "MAC address is required");
  // The error lives only within this if, and its falsy value means success.
  if (auto err = engine_->Deprovision(body.MAC)) return jsonError(res, statusForError(err), err.text());
  jsonResponse(res, http::status::ok, messageResponse{std::string(kDeprovisioned)});
}

void ApiServer::HandleGetState(const HttpReq& req, HttpRes& res) const {
  if (!allowMethod(res, req, {"GET"})) return;
  auto [routes, err] = engine_->GetState();
  if (err) return jsonError(res, http::status::internal_server_error, err.text());
  jsonResponse(res, http::status::ok, routes);
}

void ApiServer::HandleReplay(const HttpReq& req, HttpRes& res) const {
  if (!allowMethod(res, req, {"POST"})) return;
  auto [outcome, err] = engine_->ReplayCaddy();
  if (err) return jsonError(res, http::status::internal_server_error, err.text());
  // Per-route problems do not change the status: the client gets 200 and must look at "errors" to
  // learn of them.
  replayResponse answer{outcome.count, outcome.errors};
  // Left unset when the list is empty, so that "orphans" is absent instead of an empty array.
  if (!outcome.orphans.empty()) answer.Orphans = outcome.orphans;
  jsonResponse(res, http::status::ok, answer);
}

void ApiServer::HandlePlan(const HttpReq& req, HttpRes& res) const {
  if (!allowMethod(res, req, {"GET"})) return;
  // auto_ may be null, so this check must come before any call through it.
  if (!auto_) return jsonError(res, http::status::service_unavailable, kAutoNotAvailable);
  auto [plan, err] = auto_->GetPlan();
  if (err) return jsonError(res, http::status::internal_server_error, err.text());
  jsonResponseText(res, http::status::ok, encodePlan(plan));
}

void ApiServer::HandleAutoRun(const HttpReq& req, HttpRes& res) const {
  if (!allowMethod(res, req, {"POST"})) return;
  if (!auto_) return jsonError(res, http::status::service_unavailable, kAutoNotAvailable);
  // The switch is configuration, fixed after start, so nothing can turn it on in between.
  if (!auto_->GetStatus().Enabled) return jsonError(res, http::status::conflict, kAutoOff);
  // The request is held until the pass ends, including the wait for one already in flight. A
  // report with outcome "failed" carries no err, so it is still answered with 200.
  auto [report, err] = auto_->RunPass();
  if (err) return jsonError(res, http::status::internal_server_error, err.text());
  jsonResponseText(res, http::status::ok, encodePassReport(report));
}

void ApiServer::HandleAutoRelease(const HttpReq& req, HttpRes& res) const {
  if (!allowMethod(res, req, {"POST"})) return;
  if (!auto_) return jsonError(res, http::status::service_unavailable, kAutoNotAvailable);
  if (!auto_->GetStatus().Enabled) return jsonError(res, http::status::conflict, kAutoOff);
  // Release has no error result, so past the checks the answer is 200; three approved removals
  // give {"released":3}. The call may wait for a pass in flight.
  jsonResponseText(res, http::status::ok, json::encode(api::releaseResponse{auto_->Release()}));
}

void ApiServer::HandleAutoStatus(const HttpReq& req, HttpRes& res) const {
  if (!allowMethod(res, req, {"GET"})) return;
  if (!auto_) return jsonError(res, http::status::service_unavailable, kAutoNotAvailable);
  // Needs no Enabled check, since reporting that the mode is off is part of the status.
  jsonResponseText(res, http::status::ok, encodeAutoStatus(auto_->GetStatus()));
}

}  // namespace tolvin::api
