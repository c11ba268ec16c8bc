#pragma once

// Who an object ID of a guest's route or TLS policy belongs to: the engine names the objects
// (naming.hpp), and the engine and the Caddy documents read them back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvin {

// The guest and route an object ID of makeIDs or makeExtraIDs (naming.hpp) names.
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

}  // namespace tolvin
