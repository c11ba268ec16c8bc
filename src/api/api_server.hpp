#pragma once

// The JSON API: five thin handlers, each over one engine operation, three over automatic mode,
// and the helpers that write every answer. Handlers take a parsed request and fill an answer, so
// they run without a listener.
//
// Every answer is compact JSON followed by one line feed, with "Content-Type: application/json".
// Errors are `{"error":"<text>"}`; their status comes from `statusForError` for provisioning and
// deprovisioning, and is 500 for the three other engine operations. The automatic-mode routes
// answer 503 when the server was built without automatic mode (see api_auto.hpp).

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_auto.hpp"
#include "api/api_engine.hpp"
#include "common/error.hpp"
#include "common/http_types.hpp"
#include "common/json.hpp"

namespace tolvin::api {

// Body of POST /api/provision.
struct provisionRequest {
  std::string MAC;
  bool DnsOnly = false;
};

// Body of DELETE or POST /api/deprovision.
struct deprovisionRequest {
  std::string MAC;
};

struct messageResponse {
  std::string Message;
};

// "errors" is always an array, never null.
struct replayResponse {
  std::int64_t OK = 0;
  std::vector<std::string> Errors;
  // Objects of ours that a Caddy instance holds and no record names; absent when there are none.
  std::optional<std::vector<std::string>> Orphans = std::nullopt;
};

// Immutable after construction; the handlers may run concurrently and take no lock.
class ApiServer final {
 public:
  // `automatic` may be null: automatic mode is not assembled.
  explicit ApiServer(std::shared_ptr<ApiEngine> engine, std::shared_ptr<ApiAuto> automatic = nullptr);

  // GET /api/pending: 200 with the list of pending devices, 500 on any engine error.
  void HandleGetPending(const HttpReq& req, HttpRes& res) const;
  // POST /api/provision: 400 for an undecodable body or an empty MAC, `statusForError` on an engine
  // error, 200 with the engine's message.
  void HandleProvision(const HttpReq& req, HttpRes& res) const;
  // DELETE or POST /api/deprovision: as provisioning, with a fixed success message.
  void HandleDeprovision(const HttpReq& req, HttpRes& res) const;
  // GET /api/state: 200 with the recorded routes, 500 on any engine error.
  void HandleGetState(const HttpReq& req, HttpRes& res) const;
  // POST /api/replay (body not read): 200 with the count and the error texts, 500 on an engine error.
  void HandleReplay(const HttpReq& req, HttpRes& res) const;

  // The four below answer 503 {"error":"automatic mode is not available"} without automatic mode
  // (after the method check, which comes first everywhere).
  //
  // GET /api/plan: 200 with the plan (encodePlan), also when some node entries could not be read
  // (their texts are in "errors"); 500 when no plan could be computed.
  void HandlePlan(const HttpReq& req, HttpRes& res) const;
  // POST /api/auto/run (body not read): 409 {"error":"automatic mode is off"} while it is off, so
  // nothing changes then; otherwise runs one pass and answers 200 with its report
  // (encodePassReport), whatever its outcome; 500 when the pass could not run at all.
  void HandleAutoRun(const HttpReq& req, HttpRes& res) const;
  // POST /api/auto/release (body not read): 409 {"error":"automatic mode is off"} while it is off;
  // otherwise approves the held removals and answers 200 {"released":<count>}.
  void HandleAutoRelease(const HttpReq& req, HttpRes& res) const;
  // GET /api/auto: 200 with the loop's status (encodeAutoStatus).
  void HandleAutoStatus(const HttpReq& req, HttpRes& res) const;

 private:
  std::shared_ptr<ApiEngine> engine_;
  std::shared_ptr<ApiAuto> auto_;
};

std::shared_ptr<const ApiServer> NewApiServer(std::shared_ptr<ApiEngine> engine,
                                              std::shared_ptr<ApiAuto> automatic = nullptr);

// Sets "Content-Type: application/json" (replacing any earlier value) and `status`, and writes
// `body` (already JSON) followed by a line feed.
void jsonResponseText(HttpRes& res, http::status status, std::string body);

// Writes `value` as one JSON answer.
template <class T>
void jsonResponse(HttpRes& res, http::status status, const T& value) {
  jsonResponseText(res, status, json::encode(value));
}

// Writes the error answer {"error": text}.
void jsonError(HttpRes& res, http::status status, std::string_view text);

// True when the request's method is one of `methods` (compared exactly, with case). Otherwise sets
// "Allow" to the methods joined by ", ", answers 405 "method <method> not allowed" and returns false.
bool allowMethod(HttpRes& res, const HttpReq& req, std::initializer_list<std::string_view> methods);

// 404, 409 or 400 when `err` is or wraps the not-found, running or invalid-address sentinel
// (tested in that order); 500 otherwise.
http::status statusForError(const Error& err);

}  // namespace tolvin::api

namespace tolvin::json {

template <>
struct Fields<api::provisionRequest> {
  static constexpr std::string_view name = "provisionRequest";
  static constexpr auto list = std::make_tuple(field("mac", &api::provisionRequest::MAC),
                                               field("dnsOnly", &api::provisionRequest::DnsOnly));
};

template <>
struct Fields<api::deprovisionRequest> {
  static constexpr std::string_view name = "deprovisionRequest";
  static constexpr auto list = std::make_tuple(field("mac", &api::deprovisionRequest::MAC));
};

template <>
struct Fields<api::messageResponse> {
  static constexpr std::string_view name = "messageResponse";
  static constexpr auto list = std::make_tuple(field("message", &api::messageResponse::Message));
};

template <>
struct Fields<api::replayResponse> {
  static constexpr std::string_view name = "replayResponse";
  static constexpr auto list =
      std::make_tuple(field("ok", &api::replayResponse::OK), field("errors", &api::replayResponse::Errors),
                      field("orphans", &api::replayResponse::Orphans));
};

}  // namespace tolvin::json
