#pragma once

// How a guest is named in Caddy and addressed on its node's network.

#include <cstdint>
#include <optional>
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

// The IDs of the guest's extra route `name` (a-z, 0-9, "-"): "proxy-<vmid>.<name>.<node key>" and
// "tls-<vmid>.<name>.<node key>". The dot after the VMID tells them from a main route's IDs, and a
// name never holds a dot, so an ID names one guest and one route whatever its node key holds.
RouteIDs makeExtraIDs(const ContainerInfo& info, std::string_view name);

// The guest and route an object ID of makeIDs or makeExtraIDs names.
struct ObjectOwner {
  std::int64_t VMID = 0;
  std::string Node;   // the node key, as the ID holds it
  std::string Route;  // the extra route's name; empty for the main route

  bool operator==(const ObjectOwner&) const = default;
};

// The owner of `id` when it has one of the two forms ("proxy-" or "tls-", a decimal VMID, then "-"
// and a node key, or "." a route name "." and a node key); none otherwise.
std::optional<ObjectOwner> objectOwner(std::string_view id);

// Whether `id` has a form makeIDs or makeExtraIDs gives.
bool isGuestObjectID(std::string_view id);

// The guest's fixed address "<subnet>.<VMID - vmidBase>". Fails, recognisable as
// ErrInvalidComputedIP, when the last octet falls outside 0..255. The subnet is used unchecked.
Result<std::string> computeIP(const ContainerInfo& info, const NodeConfig& node, std::int64_t vmidBase);

}  // namespace tolvin
