#pragma once

// A route record as the state file keeps it. The API's route listing answers with the records as
// the store loads them, so it writes them through this same mapping: the file's keys and the
// listing's keys cannot drift apart.

#include "common/json.hpp"
#include "engine/contracts.hpp"

namespace tolvin::json {

template <>
struct Fields<RouteRecord> {
  static constexpr std::string_view name = "RouteRecord";
  static constexpr auto list = std::make_tuple(
      field("domain", &RouteRecord::Domain), field("target_ip", &RouteRecord::TargetIP),
      field("target_port", &RouteRecord::TargetPort), field("protocol", &RouteRecord::Protocol),
      field("route_id", &RouteRecord::RouteID), field("tls_id", &RouteRecord::TLSID),
      field("node", &RouteRecord::Node), field("updated_at", &RouteRecord::UpdatedAt),
      field("access", &RouteRecord::Access), field("access_digest", &RouteRecord::AccessDigest));
};

}  // namespace tolvin::json
