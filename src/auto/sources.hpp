#pragma once

// What the reconciler reads and drives, each through an interface it declares itself holding just
// the calls it makes: the guest listings and configurations, each node's Caddy objects, the
// publisher (the engine) and the store of the guests it manages. The assembly adapts the real
// clients; the tests pass fakes. Every implementation must accept concurrent calls.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "auto/guest_key.hpp"
#include "auto/safety_state.hpp"
#include "common/error.hpp"
#include "engine/engine.hpp"

namespace tolvin::autopub {

// One guest of a node entry's listing (GET /cluster/resources).
struct ListedGuest {
  std::string Node;  // Proxmox node name, case as reported
  std::string Type;  // "lxc" or "qemu"
  std::int64_t VMID = 0;
  std::string Name;
  std::string Status;
  std::string Tags;  // raw tag text
  std::string Lock;
  bool Template = false;
  std::string HaState;

  bool operator==(const ListedGuest&) const = default;
};

// What a guest's configuration says for publishing it.
struct GuestFacts {
  std::string MAC;  // lower case; empty when no network device carries one the finder recognises
  bool IsCaddy = false;
  std::string Port;
  std::string Protocol = "http";
  std::optional<std::string> Name;
  std::vector<std::string> Tags{};  // every tag, lower case, in tag order
  std::vector<std::string> MACs{};  // every network device's MAC the finder recognises (MAC first)

  bool operator==(const GuestFacts&) const = default;
};

// A guest that automatic mode published or adopted, with what it needs to unpublish it after the
// guest is gone.
struct ManagedGuest {
  std::string Node;  // node key, lower case
  std::int64_t VMID = 0;
  std::string MAC;
  Publication Pub;
  // As stored only: since when the guest has been gone or untagged (RFC 3339, UTC), so that a
  // restart keeps its grace period; none while it is published as tagged.
  std::optional<std::string> AbsentSince = std::nullopt;

  bool operator==(const ManagedGuest&) const = default;
};

class GuestSource {
 public:
  virtual ~GuestSource() = default;
  // Every guest of the node entry's listing: one request.
  virtual Result<std::vector<ListedGuest>> ListGuests(const std::string& nodeKey) = 0;
  // The guest's configuration: one request.
  virtual Result<GuestFacts> ReadGuest(const std::string& nodeKey, const std::string& realNode,
                                       const std::string& type, std::int64_t vmid) = 0;
};

class CaddyView {
 public:
  virtual ~CaddyView() = default;
  // How each Caddy instance of the node holds `records` (every record of the node), by content:
  // one GET /config/apps per instance (RouteManager::Drift).
  virtual std::vector<InstanceDrift> Drift(const std::string& nodeKey,
                                           const std::vector<RouteRecord>& records) = 0;
};

class Publisher {
 public:
  virtual ~Publisher() = default;
  // The recorded routes (the state file).
  virtual Result<std::vector<RouteRecord>> Records() = 0;
  // Engine::Apply.
  virtual std::vector<NodeApplied> Apply(const std::vector<NodeChanges>& nodes, std::stop_token stop) = 0;
  // The host's entries (Engine::GetHosts).
  virtual Result<std::vector<HostEntry>> Hosts() = 0;
};

// What the reconciler keeps between runs: the guests it manages and its safety state.
struct AutoState {
  std::vector<ManagedGuest> Guests{};
  SafetyState Safety{};

  bool operator==(const AutoState&) const = default;
};

class ManagedStore {
 public:
  virtual ~ManagedStore() = default;
  // What was stored; no guest and an empty safety state when nothing was stored yet.
  virtual Result<AutoState> Load() = 0;
  // Replaces what is stored.
  virtual Error Save(const AutoState& state) = 0;
};

}  // namespace tolvin::autopub
