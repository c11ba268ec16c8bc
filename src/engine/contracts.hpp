#pragma once

// The engine's whole view of the world: the records that cross subsystem borders, the four
// interfaces through which it reaches the outside, and the sentinel errors.
//
// Every implementation of the four interfaces must accept concurrent calls: the HTTP server runs
// each API request on a task of its own and nothing orders engine operations.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/text_list.hpp"

namespace tolvin {

// The settings of one Proxmox VE node, as configured under its node key.
struct NodeConfig {
  // The guest network: its first three octets ("10.20.30", a /24 whose addresses run from .0), or a
  // network in CIDR form with a prefix of 16 to 24 ("10.20.28.0/22").
  std::string Subnet;
  // Caddy admin API base URLs: one, or every instance that serves the entry's routes behind one
  // floating address.
  TextList CaddyURLs{};
  // Roots of the Proxmox VE JSON API: one, or every API address of a cluster, each a way to the
  // same listing. A request goes to the address that answered last, the next one when it fails.
  TextList PveURLs{};
  std::string PveTokenID;  // Proxmox VE API token identifier
  std::string PveSecret;   // secret of that token
  // Whose name a published name carries: "node" (the guest's Proxmox node, as ever) or "entry"
  // (this entry's key: a cluster's names survive a migration). Empty means "node".
  std::string NameScope{};
  // The VMID that receives the network's first address; 0 takes the global proxmox.vmid_base.
  std::int64_t VMIDBase = 0;
  // The floating address the entry's names resolve to, held by one of its Caddy instances; empty for
  // none. Automatic mode never gives it to a guest.
  std::string VirtualAddress{};

  bool operator==(const NodeConfig&) const = default;
};

// What a replay of all recorded routes achieved: the routes replayed and the per-route and
// per-node problems (route texts first, in record order, then the instances that refused or could not
// be read, then restart texts), and the objects of ours that some Caddy instance holds and no record
// names ("<instance>: <name> (<route ID>) has no record"): a replay names them, never removes them.
struct ReplayOutcome {
  std::int64_t count = 0;
  std::vector<std::string> errors;
  std::vector<std::string> orphans{};
};

// One published route, as kept in the state file and listed by the API.
struct RouteRecord {
  std::string Domain;
  std::string TargetIP;
  std::string TargetPort;
  std::string Protocol;
  std::string RouteID;
  std::string TLSID;
  std::string Node;
  std::string UpdatedAt;
  // The access policy the route is published behind; absent for none, so that the record of a
  // route without one reads and writes as it did before policies existed.
  std::optional<std::string> Access = std::nullopt;
  // The digest of that policy's Caddy form as it was installed (accessDigest); absent for none, and
  // in records written before digests were kept.
  std::optional<std::string> AccessDigest = std::nullopt;

  bool operator==(const RouteRecord&) const = default;
};

// How one Caddy instance of a node holds the node's records, compared by content: the rendered
// route and TLS policy of each record against the objects with their "@id"s.
struct InstanceDrift {
  std::string Instance;                // the instance's admin URL
  Error Err;                           // it could not be read: nothing below is known of it
  std::vector<RouteRecord> Missing{};  // the route or the policy is absent
  struct Difference {
    RouteRecord Record;
    std::string What;          // "web.pve1.lan access none, recorded office"
    bool OpensAccess = false;  // it serves the name with less access control than recorded
    bool operator==(const Difference&) const = default;
  };
  std::vector<Difference> Differs{};
  // Objects of ours (a guest's "@id" form, of this node) that no record names: Domain as held
  // (empty when only the policy is left), RouteID and TLSID of the pair, Node the node.
  std::vector<RouteRecord> Orphans{};

  bool Clean() const { return !Err && Missing.empty() && Differs.empty() && Orphans.empty(); }
};

// A device that holds a DHCP lease but has no dnsmasq host entry.
struct PendingDevice {
  std::string MAC;
  std::string IP;

  bool operator==(const PendingDevice&) const = default;
};

// One DHCP lease as the host service lists it.
struct LeaseEntry {
  std::string Ip;
  std::string Mac;
  std::string Hostname;

  bool operator==(const LeaseEntry&) const = default;
};

// One dnsmasq host entry as the host service lists it.
struct HostEntry {
  std::string Mac;
  std::string Ip;
  std::string Hostname;
  std::string File;

  bool operator==(const HostEntry&) const = default;
};

// The guest that owns a MAC, as the finder reports it.
struct ContainerInfo {
  std::string NodeKey;   // lower-cased configuration key of the node it was found on
  std::string RealNode;  // Proxmox node name, case as reported
  std::int64_t VMID = 0;
  std::string Name;
  std::string Status;
  std::string Port;
  std::string Protocol = "http";
  bool IsCaddy = false;
  // Every tag of the guest, lower case, in tag order: the extra routes and the access policy are
  // read from them when the guest is published.
  std::vector<std::string> Tags{};

  bool operator==(const ContainerInfo&) const = default;
};

// Recognised by identity through any wrapping or joining; the API maps them to 404, 409, 400 and 400.
extern const Error ErrContainerNotFound;  // "container not found"
extern const Error ErrContainerRunning;   // "container is running"
extern const Error ErrInvalidComputedIP;  // "invalid computed IP"
extern const Error ErrInvalidTags;  // "invalid guest tags": a route. or access- tag that cannot be published
// A name the state records for another VMID of the node: its publisher keeps it. The API maps it to 409.
extern const Error ErrNameTaken;  // "name taken"
// RouteManager::RestartCaddy: the new Caddy knows nothing of what the old one had (it runs without
// --resume), so every route of the node is gone until replayed.
extern const Error ErrConfigLost;  // "caddy lost its configuration on restart"

class PVEFinder {
 public:
  virtual ~PVEFinder() = default;
  // The guest one of whose network devices carries `mac` (compared without regard to case).
  // Any error means that no guest owns the MAC.
  virtual Result<ContainerInfo> FindByMAC(const std::string& mac) = 0;
};

class HostManager {
 public:
  virtual ~HostManager() = default;
  virtual Error AddHost(const std::string& mac, const std::string& ip, const std::string& hostname,
                        const std::string& file) = 0;
  virtual Error DeleteHost(const std::string& mac, const std::string& file) = 0;
  // The file holding the MAC's host entry (MAC compared without regard to case); an error when none.
  virtual Result<std::string> FindFileByMAC(const std::string& mac) = 0;
  virtual Result<std::vector<HostEntry>> GetHosts() = 0;
  virtual Result<std::vector<LeaseEntry>> GetLeases() = 0;
  virtual Error Reload() = 0;
};

class RouteManager {
 public:
  virtual ~RouteManager() = default;
  // Installs the route and its TLS policy, waits for the certificate and restarts the node's Caddy.
  virtual Error AddRoute(const std::string& node, const std::string& domain, const std::string& ip,
                         const std::string& port, const std::string& protocol, const std::string& routeID,
                         const std::string& tlsID) = 0;
  // Removes both objects; objects already absent are no error.
  virtual Error DeleteRouteAndTLS(const std::string& node, const std::string& routeID,
                                  const std::string& tlsID) = 0;
  // Installs the two objects again (created or replaced), without wait or restart.
  virtual Error ReplayRoute(const std::string& node, const std::string& domain, const std::string& ip,
                            const std::string& port, const std::string& protocol, const std::string& routeID,
                            const std::string& tlsID) = 0;
  // ReplayRoute for each of `records`, all of them on `node` (their Node fields equal to it without
  // regard to case), in as few configuration changes of that node's Caddy as it allows. Returns one
  // error per record, in record order, empty where that record's two objects are installed.
  virtual std::vector<Error> ReplayRoutes(const std::string& node,
                                          const std::vector<RouteRecord>& records) = 0;
  // Installs each of `upserts` as ReplayRoutes does and removes both objects of each of `removals`
  // (objects already absent are no error), all on `node`, in as few configuration changes of that
  // node's Caddy as it allows; no wait, no restart. Returns one error per upsert, then one per
  // removal, in order; empty where that record's change is in place.
  virtual std::vector<Error> ApplyRoutes(const std::string& node, const std::vector<RouteRecord>& upserts,
                                         const std::vector<RouteRecord>& removals) = 0;
  // How each Caddy instance of `node` holds `records` (every record of the node, so that an object of
  // the node's that none names is an orphan): one drift per instance, in configured order. Reads
  // only; an instance that cannot be read carries its error.
  virtual std::vector<InstanceDrift> Drift(const std::string& node,
                                           const std::vector<RouteRecord>& records) = 0;
  // ApplyRoutes on the one instance `instance` of `node` (its admin URL, as Drift names it); the
  // node's other instances are left as they are. An instance the node does not have fails every
  // change with "caddy instance %q not found for node %q".
  virtual std::vector<Error> ApplyRoutesOn(const std::string& node, const std::string& instance,
                                           const std::vector<RouteRecord>& upserts,
                                           const std::vector<RouteRecord>& removals) = 0;
  // Stops the node's Caddy (with several instances: those that took a change since their own last
  // restart) for its supervision to start it again, and returns once a new Caddy
  // answers (or the time limit passed, which is only logged); `routeID` names a route the new one
  // should have kept: ErrConfigLost when it did not keep it.
  virtual Error RestartCaddy(const std::string& node, const std::string& routeID) = 0;
  // Success once the node's Caddy presents a certificate for `domain`; an error when `timeout` passes first.
  virtual Error WaitForCert(const std::string& node, const std::string& domain, Duration timeout) = 0;
  // The wait of a batch: asks the node's Caddy for each of `domains` in turn, round after round,
  // until it presents a certificate for every one or `timeout` passes (an implementation may end
  // sooner once no further certificate came for a while after one did). Returns how many it presented
  // (Caddy issues a batch in no set order, so one of them proves issuance works on the node); an
  // error only when it presented none.
  virtual Result<std::size_t> WaitForCerts(const std::string& node, const std::vector<std::string>& domains,
                                           Duration timeout) = 0;
};

class StateBackend {
 public:
  virtual ~StateBackend() = default;
  // All stored records in stored order; an empty list when there are none.
  virtual Result<std::vector<RouteRecord>> Load() = 0;
  // Afterwards no record with `routeID` is stored; an absent record is no error.
  virtual Error Remove(const std::string& routeID) = 0;
  // Stores the record under its RouteID (replacing one with the same RouteID); sets UpdatedAt itself.
  virtual Error Upsert(const RouteRecord& record) = 0;
  // Upsert for each of `upserts`, in order, and Remove for each of `removals` that names no upsert,
  // all in one change of the stored list: a failure leaves the records as they were (save what the
  // implementation states otherwise). Both empty: nothing is read or written.
  virtual Error UpsertAndRemove(const std::vector<RouteRecord>& upserts,
                                const std::vector<std::string>& removals) = 0;
};

}  // namespace tolvin
