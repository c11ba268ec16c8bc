#pragma once

// How a guest is named in Caddy and addressed on its node's network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "engine/contracts.hpp"
#include "engine/object_ids.hpp"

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

// A guest network written in CIDR form.
struct GuestNetwork {
  std::uint32_t Base = 0;  // the network's first address
  int Prefix = 24;
  std::uint32_t size() const { return std::uint32_t{1} << (32 - Prefix); }
};

// The network of a subnet in CIDR form ("a.b.c.d/p", 16 <= p <= 24, the address the network's
// first); none for the three-octet form. Errors: "subnet %q: expected a.b.c.d/p with a prefix of 16
// to 24", "subnet %q: %s is not the first address of its network (%s)".
Result<std::optional<GuestNetwork>> parseGuestNetwork(std::string_view subnet);

// The VMID base of the entry: its own, or `vmidBase` when it has none.
std::int64_t entryVMIDBase(const NodeConfig& node, std::int64_t vmidBase);

// The guest's fixed address. Three-octet form: "<subnet>.<VMID - base>", failing, recognisable as
// ErrInvalidComputedIP, when the last octet falls outside 0..255 (the subnet is used unchecked).
// CIDR form: the network's first address plus VMID - base, failing recognisably as
// ErrInvalidComputedIP with "no address for VMID %d in %s" when that is the network or broadcast
// address or outside the network, or with parseGuestNetwork's error. `base` is entryVMIDBase's.
Result<std::string> computeIP(const ContainerInfo& info, const NodeConfig& node, std::int64_t vmidBase);

}  // namespace tolvin
