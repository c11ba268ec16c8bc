#pragma once

// The provisioning engine: ties the guest finder, the host service, Caddy and the route state
// together. It knows its collaborators only through the interfaces of contracts.hpp.
//
// Any number of threads may call any operations at once. The engine keeps no cache; its one lock
// gives each node's Caddy one change at a time (NodeTurns): a provisioning's installation with its
// certificate wait and restart, a deprovisioning's removal, a replay's records, wait and restart on
// that node. Operations on other nodes, and reads, never wait for it.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "engine/contracts.hpp"
#include "engine/node_turns.hpp"
#include "engine/publication.hpp"

namespace tolvin {

// What one provisioning, deprovisioning or replay did, told to the observer as it ends.
struct OperationReport {
  std::string Operation;  // "provision", "provision_dns_only", "deprovision", "replay"
  std::string MAC;        // empty for a replay
  std::string Node;       // node key of the guest; empty when no guest was found and for a replay
  std::string Domain;     // published name; empty when none was computed and for a replay
  Error Err;              // the operation's error, as its caller receives it
  Duration Elapsed{};
  ReplayOutcome Replay;  // a replay's outcome
};

// Told of every operation as it ends, on the operation's thread; it must not fail or block long.
class OperationObserver {
 public:
  virtual ~OperationObserver() = default;
  virtual void OperationDone(const OperationReport& report) = 0;
};

struct EngineSettings {
  std::string DnsmasqDir = "/etc/dnsmasq.d";            // directory of the per-node dnsmasq host files
  std::string CaddyFile = "/etc/dnsmasq.d/caddy.conf";  // dnsmasq host file of Caddy guests
  std::int64_t VMIDBase = 98;                           // the VMID that receives last octet 0
  Duration CertSettle = std::chrono::seconds(2);        // base of the certificate wait during replay
  std::shared_ptr<OperationObserver> Observer{};        // none: operations are told to no one
  // How many nodes a replay works on at once (records, certificate wait, restart); 1 takes one node
  // after the other.
  std::size_t NodesAtOnce = 64;
  // A replay hands each node's Caddy this many names at a time, each wave's certificates served (or
  // the wait's limit passed) before the next: more new certificates at once than the ACME authority
  // sustains are refused, and Caddy retries them only a minute later. 0: every name at once.
  std::size_t NamesAtOnce = 0;
  std::set<std::string> AccessPolicies{};              // the names of the configured access policies
  std::map<std::string, std::string> AccessDigests{};  // name -> digest of its Caddy form (accessDigest)

  bool operator==(const EngineSettings&) const = default;
};

// One guest's change within Engine::Apply.
struct GuestChange {
  enum class Kind {
    Publish,  // host entry, routes (installed or replaced), state records
    Restore,  // routes only: recorded, but missing from the node's Caddy
    Remove,   // routes, state records, host entry
  };
  Kind Action = Kind::Publish;
  std::string MAC;  // of the host entry
  Publication Pub;  // what to publish, restore or take away
  // Publish only: a host entry (MAC, file) of an earlier publication to delete once the new one is
  // in place; none when it is the same entry.
  std::optional<std::pair<std::string, std::string>> FormerHost;
  // Publish only: routes of an earlier publication that the new one no longer has, removed (objects
  // and records) in the same Caddy change.
  std::vector<RouteRecord> Dropped{};
  // Remove only: the host entry stays, since another publication uses the same one (MAC and file).
  bool KeepHost = false;
  // Restore only: the Caddy instances (admin URLs, as RouteManager::Drift names them) to bring back
  // to the records: each is given the routes of Pub (created or replaced) and loses the objects of
  // Dropped that no record names by the time its turn comes (objects of ours left by a removal it
  // missed). Empty: the routes go to every instance, as a publication's do.
  std::vector<std::string> Instances{};

  bool operator==(const GuestChange&) const = default;
};

// The changes of one node (key, lower case).
struct NodeChanges {
  std::string Node;
  std::vector<GuestChange> Changes;
  // More changes of the node follow soon (the next wave of a batch): its Caddy is not restarted
  // now, but once after the last of them.
  bool MoreToCome = false;
};

// What Apply did on one node: one error per change, empty where it is fully done, and the
// restart's error.
struct NodeApplied {
  std::vector<Error> Changes;
  Error Restart;
};

class Engine final {
 public:
  // Use NewEngine.
  Engine(std::shared_ptr<PVEFinder> finder, std::shared_ptr<HostManager> hosts,
         std::shared_ptr<RouteManager> routes, std::shared_ptr<StateBackend> state,
         const std::map<std::string, NodeConfig>& nodes, std::string domain, EngineSettings settings);

  // Publishes the guest owning `mac`: host entry, and unless `dnsOnly` (or a Caddy guest) its Caddy
  // routes (publicationOf) recorded in the state. A guest with one route and no access policy, whose
  // records hold no route of an earlier `route.` tag, gets it by RouteManager::AddRoute (and its record,
  // in the node's turn); any other
  // gets all its routes, and the removal of its routes whose tags are gone, in one
  // RouteManager::ApplyRoutes, then one certificate wait (for all its names), one restart and one
  // write of their records (writeRecords), all in the node's turn. Returns the operator's message
  // on success. Errors: recognisable as ErrContainerNotFound when no guest owns the MAC, as
  // ErrInvalidComputedIP when its VMID gives no octet; publicationOf's for a malformed tag or an
  // unknown policy, before anything is written; as ErrNameTaken when a name of it is recorded for
  // another VMID of the node, before anything is written; otherwise a plain error naming the failed
  // step. A failed state record or dnsmasq reload is only logged at WARN.
  Result<std::string> Provision(const std::string& mac, bool dnsOnly);

  // The host's entries, as the host service lists them.
  Result<std::vector<HostEntry>> GetHosts();

  // Leased MACs without a host entry, in lease order; an empty list when none.
  Result<std::vector<PendingDevice>> GetPendingDevices();

  // Removes a stopped guest's Caddy objects, state records and host entry: its main route's, and
  // those of every extra route its records hold (then all in one RouteManager::ApplyRoutes). Fails
  // recognisably as ErrContainerNotFound or ErrContainerRunning before removing anything; otherwise
  // every removal is tried and their failures are joined under "deprovision completed with errors: ".
  // The Caddy objects and the state records (in one write) go in one turn of the node.
  Error Deprovision(const std::string& mac);

  // Every stored record, as the state backend returns it.
  Result<std::vector<RouteRecord>> GetState();

  // Installs every recorded route again, then waits for a certificate and restarts each touched
  // node's Caddy once. Nodes are taken in the order of each node's first record in the state; each
  // node's records are read again in that node's turn, where they are installed (in waves of
  // NamesAtOnce, one ReplayRoutes call and one certificate wait each), the records whose access
  // policy went in under a new form are written in one write, and its restart runs, beside the other
  // nodes' (up to NodesAtOnce of them at once). So a record removed by a deprovisioning that ended
  // before the node's turn is not installed again. Returns once every node is done. Fails only when
  // the state cannot be read at first; a later read that fails is each of that node's records'
  // failure. Per-route failures (in record order) and then per-node failures (in node order) are
  // listed in the outcome.
  Result<ReplayOutcome> ReplayCaddy();

  // Applies each node's changes in that node's turn, beside the other nodes' (up to NodesAtOnce at
  // once): the host entries of Publish changes (a change whose entry fails goes no further); for
  // Remove changes, the host's entries (one read): a Remove whose address another MAC's entry now
  // holds (its VMID published again) removes no route or record, only its own host entry, and a
  // Remove keeps its host entry while another record still targets its address (or KeepHost); ONE
  // RouteManager::ApplyRoutes with the routes of every Publish and Restore (upserts) and Remove
  // (removals); when a route was installed, one certificate wait for their names; when anything
  // in Caddy changed, one restart (none while MoreToCome); then the state records of installed and removed
  // (and dropped) routes in one write of the state (writeRecords; when it fails, each change with records
  // fails with "state upsert: " or "state remove: " and the error, and a removed guest keeps its host entry),
  // the host entries of removed guests (only once their routes and records are gone) and replaced former host
  // entries. Finally dnsmasq is reloaded once when any host entry changed. Nodes whose turn comes after
  // `stop` is requested are left alone (their changes fail with "stopped before applying").
  // A node without changes costs nothing; an empty call touches nothing. Results in node order.
  std::vector<NodeApplied> Apply(const std::vector<NodeChanges>& nodes, std::stop_token stop = {});

  // What publicationOf needs besides the guest and the node configurations, as this engine has it.
  PublicationSettings publicationSettings() const;

 private:
  // Whether a stored record targets `ip` (true when the state cannot be read).
  bool addressStillRecorded(const std::string& ip);
  // One node of Apply, in its turn; tells whether a host entry changed.
  NodeApplied applyNode(const NodeChanges& node, bool& hostsChanged);
  // One ApplyRoutes on `node`, then, when upserts went in, the certificate wait of their names,
  // and when anything changed and `restart`, a restart that must keep the first of them. In the
  // node's turn.
  struct CaddyChange {
    std::vector<Error> Errs;  // per upsert, then per removal
    bool Changed = false;
    Error Restart;
  };
  // Changes aimed at single instances: per instance, its upserts and removals and, for each, the
  // index of the change it belongs to.
  struct InstanceBatch {
    std::vector<RouteRecord> upserts, removals;
    std::vector<std::size_t> upsertOwner, removalOwner;
  };
  using InstanceBatches = std::map<std::string, InstanceBatch>;
  // Also applies `aimed` (RouteManager::ApplyRoutesOn per instance), whose errors go to `aimedErrs`
  // (per change index, "caddy <instance>: %w"); their installed names join the certificate wait,
  // and they count as a change for the restart.
  CaddyChange changeCaddy(const std::string& node, const std::vector<RouteRecord>& upserts,
                          const std::vector<RouteRecord>& removals, bool restart = true,
                          const InstanceBatches& aimed = {}, std::vector<Error>* aimedErrs = nullptr);
  // The instance batches of the aimed Restore changes of `changes` (those without an error in
  // `errs` yet): the removals only of objects no record names now (one read of the state; when it
  // fails, those changes fail with "state: %w").
  InstanceBatches aimedRestores(const std::vector<GuestChange>& changes, std::vector<Error>& errs);
  // The wait of a batch: until the node's Caddy presents a certificate for each of `names`, or the
  // wait's limit passed (logged: none served is a WARN). How many it presented.
  std::size_t waitForCerts(const std::string& node, const std::vector<std::string>& names);
  // The records of one operation on a node in ONE write of the state: Upsert or Remove for a single
  // record, else StateBackend::UpsertAndRemove; nothing at all for none. The backend's error.
  Error writeRecords(const std::vector<RouteRecord>& upserts, const std::vector<std::string>& removals);
  // ErrNameTaken ("name taken: %s already published by VMID %d") when a route of `pub` has a name the
  // state records for another VMID of the node; nothing when the state cannot be read (a WARN).
  Error nameTaken(const ContainerInfo& info, const Publication& pub);
  // The recorded routes of the guest other than those `keep` names: routes of tags that are gone.
  // A state that cannot be read gives none, with a WARN.
  std::vector<RouteRecord> formerRoutes(const ContainerInfo& info, const std::vector<RouteRecord>& keep);
  // Provision's Caddy part for a guest that needs more than AddRoute, in the node's turn: installs
  // `routes`, removes `former`, and records what went in and what went out.
  Error publishRoutes(const std::string& node, const std::vector<RouteRecord>& routes,
                      const std::vector<RouteRecord>& former);
  Result<std::string> provision(const std::string& mac, bool dnsOnly, OperationReport& report);
  Error deprovision(const std::string& mac, OperationReport& report);
  Result<ReplayOutcome> replayCaddy();
  // Times `op` and tells the observer what it did.
  template <class Op>
  auto observed(std::string operation, std::string mac, Op op);

  // Reloads dnsmasq; a failure is logged at WARN and otherwise ignored.
  void reloadDnsmasq();

  std::shared_ptr<PVEFinder> finder_;
  std::shared_ptr<HostManager> hosts_;
  std::shared_ptr<RouteManager> routes_;
  std::shared_ptr<StateBackend> state_;
  std::string domain_;
  std::map<std::string, NodeConfig> nodes_;  // keyed by lower-cased node key
  EngineSettings settings_;
  NodeTurns turns_;
};

// Builds the engine. A null `state` is a programming error of the assembly: the message
// "state backend must not be null; ..." is logged at ERROR and the process aborts. The other collaborators
// are not checked. Node keys are lower-cased; keys equal but for case collapse into one entry.
std::shared_ptr<Engine> NewEngine(std::shared_ptr<PVEFinder> finder, std::shared_ptr<HostManager> hosts,
                                  std::shared_ptr<RouteManager> routes, std::shared_ptr<StateBackend> state,
                                  const std::map<std::string, NodeConfig>& nodes, std::string domain,
                                  EngineSettings settings);

}  // namespace tolvin
