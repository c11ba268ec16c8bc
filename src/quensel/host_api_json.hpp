#pragma once

// The host service's lease and host-entry listings, as its JSON API writes them.

#include "common/json.hpp"
#include "engine/contracts.hpp"

namespace tolvin::json {

template <>
struct Fields<LeaseEntry> {
  static constexpr std::string_view name = "LeaseEntry";
  static constexpr auto list = std::make_tuple(field("ip", &LeaseEntry::Ip), field("mac", &LeaseEntry::Mac),
                                               field("hostname", &LeaseEntry::Hostname));
};

template <>
struct Fields<HostEntry> {
  static constexpr std::string_view name = "HostEntry";
  static constexpr auto list =
      std::make_tuple(field("mac", &HostEntry::Mac), field("ip", &HostEntry::Ip),
                      field("hostname", &HostEntry::Hostname), field("file", &HostEntry::File));
};

}  // namespace tolvin::json
