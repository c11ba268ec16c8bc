#pragma once

// How a guest is named in Caddy and addressed on its node's network.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "engine/contracts.hpp"

namespace tolvin {

// The Caddy object IDs of a guest's route and TLS policy. The route ID is also the key of the
// guest's record in the state file.
struct RouteIDs {
  std::string RouteID;  // "proxy-<vmid>-<node key>"
  std::string TLSID;    // "tls-<vmid>-<node key>"

  bool operator==(const RouteIDs&) const = default;
};

RouteIDs makeIDs(const ContainerInfo& info);

// Whether `id` has the form makeIDs gives: "proxy-" or "tls-", decimal digits, "-", a node key.
bool isGuestObjectID(std::string_view id);

// The guest's fixed address "<subnet>.<VMID - vmidBase>". Fails, recognisable as
// ErrInvalidComputedIP, when the last octet falls outside 0..255. The subnet is used unchecked.
Result<std::string> computeIP(const ContainerInfo& info, const NodeConfig& node, std::int64_t vmidBase);

}  // namespace tolvin
