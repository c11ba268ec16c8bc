#pragma once

// What a deployment check answers, for `tolvin check`, `tolvin check --json` and GET /api/check:
// one line per check, and the drift between the state file and each node's Caddy.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tolvin {

inline constexpr std::string_view kCheckOK = "ok";
inline constexpr std::string_view kCheckWarn = "warn";
inline constexpr std::string_view kCheckFail = "fail";

struct CheckLine {
  std::string Node;    // node key in lower case, or "-" for what belongs to no node
  std::string Check;   // dotted name: "config", "pve.token", "caddy.srv0", ...
  std::string Status;  // kCheckOK, kCheckWarn or kCheckFail
  std::string Detail;  // the cause in one sentence; empty for ok
  std::string Fix;     // the fix in one sentence; empty for ok
};

struct DriftItem {
  std::string Node;
  // "missing": recorded, absent from Caddy; "differs": recorded, held otherwise (ID: its route's);
  // "orphan": in Caddy, recorded nowhere
  std::string Kind;
  std::string ID;      // the Caddy object's "@id"
  std::string Domain;  // the name it publishes, when known
  // The Caddy instance (its admin URL) of an entry with several; absent for an entry with one.
  std::optional<std::string> Instance = std::nullopt;
};

struct CheckReport {
  bool OK = true;  // false exactly when a line has status kCheckFail
  std::vector<CheckLine> Checks;
  std::vector<DriftItem> Drift;

  // Appends `line` and keeps OK true to its definition.
  void add(CheckLine line);
};

// Compact JSON without a final line feed: {"ok":…,"checks":[…],"drift":[…]}.
std::string renderJson(const CheckReport& report);

// One line per check, columns aligned: node, check, status and, for warn and fail, "cause: …" and
// "fix: …"; then one line per drift item.
std::string renderText(const CheckReport& report);

namespace json {

template <>
struct Fields<CheckLine> {
  static constexpr std::string_view name = "CheckLine";
  static constexpr auto list = std::make_tuple(
      field("node", &CheckLine::Node), field("check", &CheckLine::Check), field("status", &CheckLine::Status),
      field("detail", &CheckLine::Detail), field("fix", &CheckLine::Fix));
};

template <>
struct Fields<DriftItem> {
  static constexpr std::string_view name = "DriftItem";
  static constexpr auto list = std::make_tuple(
      field("node", &DriftItem::Node), field("kind", &DriftItem::Kind), field("id", &DriftItem::ID),
      field("domain", &DriftItem::Domain), field("instance", &DriftItem::Instance));
};

template <>
struct Fields<CheckReport> {
  static constexpr std::string_view name = "CheckReport";
  static constexpr auto list =
      std::make_tuple(field("ok", &CheckReport::OK), field("checks", &CheckReport::Checks),
                      field("drift", &CheckReport::Drift));
};

}  // namespace json

}  // namespace tolvin
