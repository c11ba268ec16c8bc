/*
 * Encodes a plan, the report of one pass and the automatic status as JSON text. A plan goes
 * straight to the JSON layer; the other two are first copied into wire structs, whose Fields
 * specialisations supply the key names. Those specialisations belong to tolvin::json and must come
 * before the first json::encode of their types, which is why the api namespace is closed and
 * opened again.
 */
#include "api/api_auto.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include "auto/plan_json.hpp"
#include "common/json.hpp"

namespace tolvin::api {

namespace {

// The forms as written: a duration in whole milliseconds, and the members that are null rather
// than absent (the JSON layer leaves an absent optional out).
struct passWire {
  std::string Start;
  std::int64_t DurationMs = 0;
  std::string Outcome;
  std::string Error;
};

struct reportWire {
  std::string Start;
  std::int64_t DurationMs = 0;
  std::string Outcome;
  std::string Error;
  std::vector<autopub::PlanChange> Changes;
};

// Last and Next hold finished JSON text, either null or the result of an earlier json::encode.
struct statusWire {
  bool Enabled = false;
  json::RawJson Last;
  json::RawJson Next;
};

// The cast drops the fraction: 1999 microseconds become 1, and anything under a millisecond
// becomes 0.
std::int64_t millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

}  // namespace tolvin::api

namespace tolvin::json {

template <>
struct Fields<api::passWire> {
  static constexpr std::string_view name = "passWire";
  static constexpr auto list =
      std::make_tuple(field("start", &api::passWire::Start), field("duration_ms", &api::passWire::DurationMs),
                      field("outcome", &api::passWire::Outcome), field("error", &api::passWire::Error));
};

template <>
struct Fields<api::reportWire> {
  static constexpr std::string_view name = "reportWire";
  static constexpr auto list = std::make_tuple(
      field("start", &api::reportWire::Start), field("duration_ms", &api::reportWire::DurationMs),
      field("outcome", &api::reportWire::Outcome), field("error", &api::reportWire::Error),
      field("changes", &api::reportWire::Changes));
};

template <>
struct Fields<api::statusWire> {
  static constexpr std::string_view name = "statusWire";
  static constexpr auto list =
      std::make_tuple(field("enabled", &api::statusWire::Enabled), field("last", &api::statusWire::Last),
                      field("next", &api::statusWire::Next));
};

}  // namespace tolvin::json

namespace tolvin::api {

std::string encodePlan(const autopub::Plan& plan) {
  return json::encode(plan);
}

std::string encodePassReport(const autopub::PassReport& r) {
  // The values are matched by position, and Outcome and Error fill neighbouring strings, so the
  // order must follow reportWire. Applied is written under the key "changes".
  return json::encode(reportWire{r.Start, millis(r.Elapsed), r.Outcome, r.Error, r.Applied});
}

std::string encodeAutoStatus(const autopub::AutoStatus& s) {
  statusWire wire{s.Enabled, {"null"}, {"null"}};
  if (s.Last) {
    // The last pass appears here without its changes; only encodePassReport writes those.
    wire.Last.text =
        json::encode(passWire{s.Last->Start, millis(s.Last->Elapsed), s.Last->Outcome, s.Last->Error});
  }
  // Encoding adds the quotes and escapes that the raw member needs to be valid JSON; an empty
  // NextPass leaves null.
  if (!s.NextPass.empty()) wire.Next.text = json::encode(s.NextPass);
  return json::encode(wire);
}

}  // namespace tolvin::api
