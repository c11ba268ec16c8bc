/*
 * Publishes and withdraws guests by keeping three things in step: dnsmasq host entries, Caddy
 * routes and the state's route records. Provision and Deprovision start from a MAC and look the
 * guest up, while Apply receives prepared changes and works through several nodes at once.
 * Publishing writes the host entry first, then the routes, then the records; withdrawing goes
 * through routes and records before the host entry. Caddy changes and the matching record writes
 * happen within one turn on the node, so operations that take turns never see one without the
 * other half-way. Failures after the first write are mostly gathered or logged, not rolled back.
 */
#include "engine/engine.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <system_error>
#include <unordered_set>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "engine/cert_wait.hpp"
#include "engine/naming.hpp"
#include "engine/publication.hpp"

namespace tolvin {

namespace {

constexpr std::string_view kNilState =
    "state backend must not be null; the assembly must pass one, such as the state store from NewStateStore";

// Joins the sentinel with the finder's own error, so callers can match ErrContainerNotFound while
// the message still tells the cause.
Error notFound(const Error& finderErr) {
  return errorf("find by mac: %w", join({ErrContainerNotFound, finderErr}));
}

}  // namespace

// The finder reports NodeKey in lower case, so the configured nodes are keyed through byLowerKey
// before they are stored for lookup.
Engine::Engine(std::shared_ptr<PVEFinder> finder, std::shared_ptr<HostManager> hosts,
               std::shared_ptr<RouteManager> routes, std::shared_ptr<StateBackend> state,
               const std::map<std::string, NodeConfig>& nodes, std::string domain, EngineSettings settings)
    : finder_(std::move(finder)),
      hosts_(std::move(hosts)),
      routes_(std::move(routes)),
      state_(std::move(state)),
      domain_(std::move(domain)),
      nodes_(byLowerKey(nodes)),
      settings_(std::move(settings)) {
  if (!state_) {
    // Only a faulty assembly gets here, at start-up, before anything is served.
    logger().error(kNilState);
    std::abort();
  }
}

std::shared_ptr<Engine> NewEngine(std::shared_ptr<PVEFinder> finder, std::shared_ptr<HostManager> hosts,
                                  std::shared_ptr<RouteManager> routes, std::shared_ptr<StateBackend> state,
                                  const std::map<std::string, NodeConfig>& nodes, std::string domain,
                                  EngineSettings settings) {
  return std::make_shared<Engine>(std::move(finder), std::move(hosts), std::move(routes), std::move(state),
                                  nodes, std::move(domain), std::move(settings));
}

// The values are assigned by position, so their order here must follow the field order of
// PublicationSettings.
PublicationSettings Engine::publicationSettings() const {
  return {settings_.DnsmasqDir,     settings_.CaddyFile,    settings_.VMIDBase, domain_,
          settings_.AccessPolicies, settings_.AccessDigests};
}

// A failed reload is only logged: the host files are already changed by then, and the caller's
// result does not depend on it.
void Engine::reloadDnsmasq() {
  if (auto err = hosts_->Reload()) logger().warn("dnsmasq reload failed", {{"err", err}});
}

Result<std::vector<RouteRecord>> Engine::GetState() {
  return state_->Load();
}

// Runs `op` with a report that it fills in as it learns the node and domain, so even a failed
// operation reports how far it got. The observer is called on the calling thread after `op` has
// returned, and thus after any turn taken inside it is released. An exception from `op` passes
// through without a report.
template <class Op>
auto Engine::observed(std::string operation, std::string mac, Op op) {
  OperationReport report;
  report.Operation = std::move(operation);
  report.MAC = std::move(mac);
  const auto started = std::chrono::steady_clock::now();
  auto result = op(report);
  if (!settings_.Observer) return result;
  report.Elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
  // An Error result is itself the error, while a Result carries it in `err`; the branch must be
  // chosen at compile time because only one of them compiles for a given type.
  if constexpr (std::is_same_v<decltype(result), Error>) {
    report.Err = result;
  } else {
    report.Err = result.err;
    if constexpr (std::is_same_v<decltype(result), Result<ReplayOutcome>>) report.Replay = result.value;
  }
  settings_.Observer->OperationDone(report);
  return result;
}

Result<std::string> Engine::Provision(const std::string& mac, bool dnsOnly) {
  return observed(dnsOnly ? "provision_dns_only" : "provision", mac,
                  [&](OperationReport& r) { return provision(mac, dnsOnly, r); });
}

Error Engine::Deprovision(const std::string& mac) {
  return observed("deprovision", mac, [&](OperationReport& r) { return deprovision(mac, r); });
}

Result<ReplayOutcome> Engine::ReplayCaddy() {
  return observed("replay", "", [&](OperationReport&) { return replayCaddy(); });
}

// Errors up to the name check leave everything untouched. After AddHost succeeds, an error means
// the host entry exists but the routes are not all in place.
Result<std::string> Engine::provision(const std::string& mac, bool dnsOnly, OperationReport& report) {
  auto [info, findErr] = finder_->FindByMAC(mac);
  if (findErr) return {{}, notFound(findErr)};
  report.Node = info.NodeKey;

  auto [pub, pubErr] = publicationOf(info, nodes_, publicationSettings());
  // Working out the publication comes before the first write, so a guest with unusable tags or
  // address fails without leaving anything behind.
  if (pubErr) return {{}, pubErr};
  const std::string& ip = pub.IP;
  const std::string& published = pub.Domain;
  report.Domain = published;

  // A guest that is itself Caddy gets a host entry only, with no route and no record, whatever
  // `dnsOnly` says.
  if (info.IsCaddy) {
    if (auto err = hosts_->AddHost(mac, ip, pub.HostName, pub.HostFile)) {
      return {{}, errorf("add caddy host: %w", err)};
    }
    reloadDnsmasq();
    return {"Caddy настроен", {}};
  }

  // Checked before AddHost, so that a refused name leaves no host entry. A DNS-only call publishes
  // no route and needs no such check.
  if (!dnsOnly) {
    if (auto err = nameTaken(info, pub)) return {{}, err};
  }
  if (auto err = hosts_->AddHost(mac, ip, pub.HostName, pub.HostFile))
    return {{}, errorf("add DNS host: %w", err)};

  if (!dnsOnly) {
    // The host entry stays written and dnsmasq is not reloaded: the operator retries the whole call.
    Error addErr;
    // front() requires at least one route in the publication of a guest that is not Caddy.
    const RouteRecord& rec = pub.Routes.front();
    {
      // The record is written in the node's turn too: until it is, the route is an object no record
      // names, which a pass's turn on the node would take for one left behind by a removal.
      auto turn = turns_.take(info.NodeKey);
      // Read inside the turn, so that no other turn on this node can change the guest's records
      // between this read and the write below.
      const std::vector<RouteRecord> former = formerRoutes(info, pub.Routes);
      // AddRoute has no parameter for an access policy and removes nothing, so it serves only a
      // single route without policy and without leftovers. It does its own certificate wait and
      // restart; the other branch gets both from changeCaddy.
      if (pub.Routes.size() == 1 && !rec.Access && former.empty()) {
        addErr = routes_->AddRoute(info.NodeKey, rec.Domain, rec.TargetIP, rec.TargetPort, rec.Protocol,
                                   rec.RouteID, rec.TLSID);
        // The route already serves; an unrecorded route is only missing from later replays.
        if (!addErr) {
          if (auto err = state_->Upsert(rec)) {
            logger().warn("state upsert failed", {{"route_id", rec.RouteID}, {"err", err}});
          }
        }
      } else {
        addErr = publishRoutes(info.NodeKey, pub.Routes, former);
      }
    }
    if (addErr) return {{}, errorf("DNS ok, caddy error: %w", addErr)};
  }

  reloadDnsmasq();
  return {sprintf("Успех! %s -> %s", published, ip), {}};
}

// Looks for a record on the same node that holds one of the wanted domains under another VMID. If
// VMID 101 has web.pve1.lan recorded, VMID 105 is refused that name, while 101 may publish it
// again. An unreadable state lets the publication proceed.
Error Engine::nameTaken(const ContainerInfo& info, const Publication& pub) {
  auto [records, err] = state_->Load();
  if (err) {
    logger().warn("state read failed, names not checked", {{"node", info.NodeKey}, {"err", err}});
    return {};
  }
  for (const auto& r : records) {
    if (lowerASCII(r.Node) != info.NodeKey) continue;
    const auto owner = objectOwner(r.RouteID);
    // The owner comes from the route ID, since a record has no VMID field; records whose ID names
    // no owner are passed over.
    if (!owner || owner->VMID == info.VMID) continue;
    for (const auto& want : pub.Routes) {
      if (want.Domain == r.Domain)
        return errorf("%w: %s already published by VMID %d", ErrNameTaken, r.Domain, owner->VMID);
    }
  }
  return {};
}

// Returns the guest's recorded routes whose RouteID is not in `keep`. With routes A and B recorded
// and only A kept, the result is B, which the caller then removes. If the state cannot be read the
// result is empty, so nothing is removed on a guess.
std::vector<RouteRecord> Engine::formerRoutes(const ContainerInfo& info,
                                              const std::vector<RouteRecord>& keep) {
  auto [records, err] = state_->Load();
  if (err) {
    logger().warn("state read failed, extra routes of the guest left alone",
                  {{"node", info.NodeKey}, {"vmid", info.VMID}, {"err", err}});
    return {};
  }
  std::vector<RouteRecord> former;
  for (auto& r : records) {
    const auto owner = objectOwner(r.RouteID);
    if (!owner || owner->VMID != info.VMID || lowerASCII(owner->Node) != info.NodeKey) continue;
    const bool kept =
        std::any_of(keep.begin(), keep.end(), [&](const RouteRecord& k) { return k.RouteID == r.RouteID; });
    if (!kept) former.push_back(std::move(r));
  }
  return former;
}

// Makes the node-wide change first, then the batches aimed at single instances, then waits once
// for all new names and restarts at most once. `Errs` covers only the node-wide part, upserts
// before removals; failures of aimed batches go to `aimedErrs`, indexed by the change that owns
// the route.
Engine::CaddyChange Engine::changeCaddy(const std::string& node, const std::vector<RouteRecord>& upserts,
                                        const std::vector<RouteRecord>& removals, bool restart,
                                        const InstanceBatches& aimed, std::vector<Error>* aimedErrs) {
  CaddyChange out;
  if (!upserts.empty() || !removals.empty()) out.Errs = routes_->ApplyRoutes(node, upserts, removals);
  // Ensures one slot per upsert and removal, so the index arithmetic here and in the callers stays
  // in range; an empty slot counts as success.
  out.Errs.resize(upserts.size() + removals.size());
  const RouteRecord* probe = nullptr;  // the first route installed, which the restart must keep
  std::vector<std::string> names;
  for (std::size_t k = 0; k < out.Errs.size(); ++k) {
    if (out.Errs[k]) continue;
    out.Changed = true;
    // A removal counts as a change that calls for a restart, but gives no name to wait for and no
    // route to look for afterwards.
    if (k >= upserts.size()) continue;
    if (!probe) probe = &upserts[k];
    names.push_back(upserts[k].Domain);
  }
  for (const auto& [instance, batch] : aimed) {
    if (batch.upserts.empty() && batch.removals.empty()) continue;
    std::vector<Error> errs = routes_->ApplyRoutesOn(node, instance, batch.upserts, batch.removals);
    errs.resize(batch.upserts.size() + batch.removals.size());
    for (std::size_t k = 0; k < errs.size(); ++k) {
      const bool upsert = k < batch.upserts.size();
      // With two upserts, k = 3 is the second removal, so its owner is removalOwner[1].
      const std::size_t owner = upsert ? batch.upsertOwner[k] : batch.removalOwner[k - batch.upserts.size()];
      if (errs[k]) {
        // The first failure of a change is kept, including one from an earlier step; later ones
        // for the same change are dropped.
        if (aimedErrs && !(*aimedErrs)[owner])
          (*aimedErrs)[owner] = errorf("caddy %s: %w", instance, errs[k]);
        continue;
      }
      out.Changed = true;
      if (!upsert) continue;
      if (!probe) probe = &batch.upserts[k];
      // The same name may be restored on several instances, but it is polled and counted once.
      if (std::find(names.begin(), names.end(), batch.upserts[k].Domain) == names.end())
        names.push_back(batch.upserts[k].Domain);
    }
  }
  // The wait comes before the restart, and its outcome does not hold the restart back. It also
  // happens when the caller asked for no restart.
  waitForCerts(node, names);
  // When only removals succeeded there is no route the new Caddy could be asked for, so the ID is
  // empty.
  if (out.Changed && restart)
    out.Restart = routes_->RestartCaddy(node, probe ? probe->RouteID : std::string());
  return out;
}

// One limit covers the whole list, not each name. A settle time of 1 s allows 15 s; 200 ms would
// give 3 s, which is under 5 s and so becomes 30 s. An error is logged and returned as 0 names
// served.
std::size_t Engine::waitForCerts(const std::string& node, const std::vector<std::string>& names) {
  if (names.empty()) return 0;
  auto [served, err] = routes_->WaitForCerts(node, names, certWaitLimit(settings_.CertSettle));
  if (err) {
    logger().warn("cert poll failed, restarting anyway", {{"node", node}, {"err", err}});
  } else if (served < names.size()) {
    logger().info("certs still pending", {{"node", node}, {"served", served}, {"names", names.size()}});
  }
  return err ? 0 : served;
}

// Each route succeeds or fails by itself. If the first of two routes installs, the second fails
// and a former one is removed, the first is recorded, the former record is deleted and the
// returned error names the second. A failed state write is logged but does not fail the
// publication.
Error Engine::publishRoutes(const std::string& node, const std::vector<RouteRecord>& routes,
                            const std::vector<RouteRecord>& former) {
  logger().info("caddy publish routes",
                {{"node", node}, {"routes", routes.size()}, {"removed", former.size()}});
  CaddyChange change = changeCaddy(node, routes, former);
  std::vector<Error> errs;
  std::vector<RouteRecord> installed;
  std::vector<std::string> removed;
  for (std::size_t k = 0; k < change.Errs.size(); ++k) {
    const bool upsert = k < routes.size();
    const RouteRecord& r = upsert ? routes[k] : former[k - routes.size()];
    if (change.Errs[k]) {
      errs.push_back(errorf(upsert ? "%s: %w" : "remove %s: %w", r.Domain, change.Errs[k]));
      continue;
    }
    // What Caddy now has is what the records say, even when another route of the guest failed.
    if (upsert) {
      installed.push_back(r);
    } else {
      removed.push_back(r.RouteID);
    }
  }
  if (auto err = writeRecords(installed, removed)) {
    logger().warn(installed.empty() ? "state remove failed" : "state upsert failed",
                  {{"node", node}, {"routes", installed.size()}, {"removed", removed.size()}, {"err", err}});
  }
  // The records are written by now, so routes lost in a failed restart can still be replayed from
  // them.
  if (change.Restart) errs.push_back(errorf("restart: %w", change.Restart));
  if (errs.empty()) return {};
  return join(std::move(errs));
}

Result<std::vector<HostEntry>> Engine::GetHosts() {
  return hosts_->GetHosts();
}

// MACs are compared in lower case, but each device is returned as its lease spells it and in lease
// order. Either list failing fails the call, since without the host entries every lease would look
// pending.
Result<std::vector<PendingDevice>> Engine::GetPendingDevices() {
  auto [hosts, hostsErr] = hosts_->GetHosts();
  if (hostsErr) return {{}, errorf("get hosts: %w", hostsErr)};
  auto [leases, leasesErr] = hosts_->GetLeases();
  if (leasesErr) return {{}, errorf("get leases: %w", leasesErr)};

  std::unordered_set<std::string> known;
  known.reserve(hosts.size());
  for (const auto& h : hosts) known.insert(lowerASCII(h.Mac));

  std::vector<PendingDevice> pending;
  for (const auto& l : leases) {
    if (known.count(lowerASCII(l.Mac)) == 0) pending.push_back({l.Mac, l.Ip});
  }
  return {std::move(pending), {}};
}

// Once the guest is known to be stopped, each step runs even if an earlier one failed, and the
// errors are joined at the end, so a single call clears as much as it can.
Error Engine::deprovision(const std::string& mac, OperationReport& report) {
  auto [info, findErr] = finder_->FindByMAC(mac);
  if (findErr) return notFound(findErr);
  report.Node = info.NodeKey;
  // The domain serves the report alone, so a node missing from the configuration does not stop the
  // removal. The format puts no dot before domain_; any separator there has to come from the
  // values.
  if (auto node = nodes_.find(info.NodeKey); node != nodes_.end()) {
    report.Domain = sprintf("%s.%s%s", lowerASCII(info.Name), scopeLabel(info, node->second), domain_);
  }
  // Any status other than exactly "stopped" is refused, an empty one included, before anything is
  // changed.
  if (info.Status != "stopped")
    return errorf("%w: status=%q, stop it first", ErrContainerRunning, info.Status);

  RouteIDs ids = makeIDs(info);
  std::vector<Error> collected;
  {
    auto turn = turns_.take(info.NodeKey);
    // The two IDs suffice here: formerRoutes compares by RouteID, and the main route is to be
    // removed even if the state has no record of it.
    RouteRecord main;
    main.RouteID = ids.RouteID;
    main.TLSID = ids.TLSID;
    std::vector<RouteRecord> gone = formerRoutes(info, {main});
    if (gone.empty()) {
      if (auto err = routes_->DeleteRouteAndTLS(info.NodeKey, ids.RouteID, ids.TLSID))
        collected.push_back(errorf("caddy delete: %w", err));
    } else {
      // The main route takes index 0, which the record removal below relies on.
      gone.insert(gone.begin(), main);
      std::vector<Error> errs = routes_->ApplyRoutes(info.NodeKey, {}, gone);
      errs.resize(gone.size());
      for (std::size_t k = 0; k < gone.size(); ++k) {
        if (errs[k]) collected.push_back(errorf("caddy delete %s: %w", gone[k].RouteID, errs[k]));
      }
    }
    // Still in the turn: a replay waiting for this node reads its records once it has the turn,
    // and must not find the records of the routes just removed.
    std::vector<std::string> removed{ids.RouteID};
    // Starts at 1 because the main route's ID is already in the list; after the single deletion
    // `gone` is empty and the loop does nothing.
    for (std::size_t k = 1; k < gone.size(); ++k) removed.push_back(gone[k].RouteID);
    // The records go even when Caddy refused the deletion, so a later replay does not bring the
    // withdrawn routes back.
    if (auto err = writeRecords({}, removed)) collected.push_back(errorf("state remove: %w", err));
  }

  auto [file, fileErr] = hosts_->FindFileByMAC(mac);
  if (fileErr) {
    // Usually a second deprovisioning: the entry is already gone.
    logger().warn("host file not found for mac", {{"mac", mac}, {"err", fileErr}});
  } else if (auto err = hosts_->DeleteHost(mac, file)) {
    collected.push_back(errorf("dns delete: %w", err));
  }

  reloadDnsmasq();
  if (collected.empty()) return {};
  return errorf("deprovision completed with errors: %w", join(std::move(collected)));
}

// Results stand at the same index as their node in `nodes`. The nodes run in groups, and a group
// starts only when the one before has finished.
std::vector<NodeApplied> Engine::Apply(const std::vector<NodeChanges>& nodes, std::stop_token stop) {
  std::vector<NodeApplied> out(nodes.size());
  // Holds char rather than bool because std::vector<bool> packs its elements into shared bytes,
  // and tasks writing neighbouring flags at once would race.
  std::vector<char> hostsChanged(nodes.size(), 0);
  auto work = [&](std::size_t n) {
    if (nodes[n].Changes.empty()) return;
    auto turn = turns_.take(lowerASCII(nodes[n].Node));
    // Tested after the turn is obtained, since waiting for it can take long. A node that has
    // passed this point is worked through to the end.
    if (stop.stop_requested()) {
      out[n].Changes.assign(nodes[n].Changes.size(), Error::New("stopped before applying"));
      return;
    }
    bool changed = false;
    out[n] = applyNode(nodes[n], changed);
    hostsChanged[n] = changed;
  };
  // Each node's Caddy is apart, so the nodes are worked on side by side; each task takes one turn
  // only, so no task waits for a turn while holding another.
  const std::size_t width = std::max<std::size_t>(1, settings_.NodesAtOnce);
  // With five nodes and a width of two the groups are 0-1, 2-3 and 4. A width of 0 is raised to 1,
  // as otherwise `first` would never advance.
  for (std::size_t first = 0; first < nodes.size(); first += width) {
    std::vector<std::future<void>> running;
    const std::size_t last = std::min(nodes.size(), first + width);
    // The calling thread takes the group's first node itself, so a width of two starts one extra
    // thread, and a width of one starts none.
    for (std::size_t n = first + 1; n < last; ++n) {
      try {
        running.push_back(std::async(std::launch::async, work, n));
      } catch (const std::system_error& e) {
        // No thread to be had (a pid or task limit): the node's changes fail and come again next time.
        logger().warn("apply thread not started", {{"node", nodes[n].Node}, {"err", Error::New(e.what())}});
        out[n].Changes.assign(nodes[n].Changes.size(), errorf("thread not started: %s", e.what()));
      }
    }
    // An exception is held until every task of the group has ended. The first one is then
    // rethrown, and no further group is started.
    std::exception_ptr thrown;
    try {
      work(first);
    } catch (...) {
      thrown = std::current_exception();
    }
    for (auto& f : running) {
      try {
        f.get();
      } catch (...) {
        if (!thrown) thrown = std::current_exception();
      }
    }
    if (thrown) std::rethrow_exception(thrown);
  }
  // One reload after all nodes are done covers every host entry changed, and none happens when no
  // entry did.
  for (char changed : hostsChanged) {
    if (!changed) continue;
    reloadDnsmasq();
    break;
  }
  return out;
}

Error Engine::writeRecords(const std::vector<RouteRecord>& upserts,
                           const std::vector<std::string>& removals) {
  if (upserts.empty() && removals.empty()) return {};
  // One record goes by the backend's one-record calls; either way the state is written once.
  if (upserts.size() == 1 && removals.empty()) return state_->Upsert(upserts.front());
  if (upserts.empty() && removals.size() == 1) return state_->Remove(removals.front());
  return state_->UpsertAndRemove(upserts, removals);
}

// Called after the removal's own records are deleted, so a match means that some other record
// still points at the address.
bool Engine::addressStillRecorded(const std::string& ip) {
  auto [records, err] = state_->Load();
  // Unreadable: keeping an entry too long costs nothing, deleting one in use costs a guest its address.
  if (err) return true;
  return std::any_of(records.begin(), records.end(), [&](const RouteRecord& r) { return r.TargetIP == ip; });
}

// Works in stages over all changes of the node: new host entries, Caddy, records, old host
// entries. A change whose slot in `out.Changes` holds an error is skipped by the later stages, so
// a failure stops that change but not its neighbours.
NodeApplied Engine::applyNode(const NodeChanges& node, bool& hostsChanged) {
  using Kind = GuestChange::Kind;
  const std::vector<GuestChange>& changes = node.Changes;
  NodeApplied out;
  out.Changes.resize(changes.size());

  for (std::size_t i = 0; i < changes.size(); ++i) {
    const GuestChange& c = changes[i];
    if (c.Action != Kind::Publish) continue;
    if (auto err = hosts_->AddHost(c.MAC, c.Pub.IP, c.Pub.HostName, c.Pub.HostFile)) {
      out.Changes[i] = errorf(c.Pub.IsCaddy ? "add caddy host: %w" : "add DNS host: %w", err);
    } else {
      hostsChanged = true;
    }
  }

  // A removal's address that another MAC's host entry holds now: the VMID was published again,
  // and the routes and records under its IDs are that publication's.
  std::vector<char> reassigned(changes.size(), 0);
  if (std::any_of(changes.begin(), changes.end(),
                  [](const GuestChange& c) { return c.Action == Kind::Remove; })) {
    auto [entries, err] = hosts_->GetHosts();
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const GuestChange& c = changes[i];
      if (c.Action != Kind::Remove) continue;
      // Without the host list it is unknown whether the address has a new owner, so the removals
      // fail here before touching any route.
      if (err) {
        out.Changes[i] = errorf("get hosts: %w", err);
        continue;
      }
      reassigned[i] = std::any_of(entries.begin(), entries.end(), [&](const HostEntry& h) {
        return h.Ip == c.Pub.IP && lowerASCII(h.Mac) != lowerASCII(c.MAC);
      });
      if (reassigned[i]) {
        logger().info("address published again for another mac, its routes left alone",
                      {{"node", node.Node}, {"mac", c.MAC}, {"ip", c.Pub.IP}});
      }
    }
  }

  const InstanceBatches aimed = aimedRestores(changes, out.Changes);
  // Every other route of the node in one Caddy change; `owner` maps each route back to its change.
  std::vector<RouteRecord> upserts, removals;
  std::vector<std::size_t> upsertOwner, removalOwner;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (out.Changes[i] || reassigned[i]) continue;
    // A restore that names instances is left to the aimed batches; adding it here would rewrite
    // the route on the node's other instances as well.
    if (changes[i].Action == Kind::Restore && !changes[i].Instances.empty()) continue;
    for (const auto& r : changes[i].Pub.Routes) {
      if (changes[i].Action == Kind::Remove) {
        removals.push_back(r);
        removalOwner.push_back(i);
      } else {
        upserts.push_back(r);
        upsertOwner.push_back(i);
      }
    }
    // Routes a guest no longer asks for are removed in the same Caddy change as its new ones are
    // installed, and their errors count against the same change.
    if (changes[i].Action != Kind::Publish) continue;
    for (const auto& r : changes[i].Dropped) {
      removals.push_back(r);
      removalOwner.push_back(i);
    }
  }
  // The restart is put off while more changes for this node are to come. Aimed failures land
  // directly in `out.Changes`, which is why the loop below overwrites no error already there.
  CaddyChange caddy = changeCaddy(node.Node, upserts, removals, !node.MoreToCome, aimed, &out.Changes);
  for (std::size_t k = 0; k < caddy.Errs.size(); ++k) {
    const std::size_t i = k < upserts.size() ? upsertOwner[k] : removalOwner[k - upserts.size()];
    // One failed route fails its whole change: with two routes and one error, neither is recorded,
    // unlike in publishRoutes.
    if (caddy.Errs[k] && !out.Changes[i]) out.Changes[i] = errorf("caddy: %w", caddy.Errs[k]);
  }
  if (caddy.Restart) out.Restart = errorf("restart %s: %w", node.Node, caddy.Restart);

  // The records of every change that went through, in one write of the state.
  std::vector<RouteRecord> recorded;
  std::vector<std::string> unrecorded;
  std::vector<char> writes(changes.size(), 0);
  // Restores match neither branch and leave the state as it is; a reassigned removal is passed
  // over too, because the records under its IDs belong to the new publication.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const GuestChange& c = changes[i];
    if (out.Changes[i]) continue;
    if (c.Action == Kind::Publish) {
      recorded.insert(recorded.end(), c.Pub.Routes.begin(), c.Pub.Routes.end());
      for (const auto& r : c.Dropped) unrecorded.push_back(r.RouteID);
      // Remembers which changes had something to write, so a failed write is not blamed on one
      // without routes, such as a Caddy guest.
      writes[i] = !c.Pub.Routes.empty() || !c.Dropped.empty();
    } else if (c.Action == Kind::Remove && !reassigned[i]) {
      for (const auto& r : c.Pub.Routes) unrecorded.push_back(r.RouteID);
      writes[i] = !c.Pub.Routes.empty();
    }
  }
  // All changes share this one write, so its failure is reported for each change marked in
  // `writes`.
  const Error stateErr = writeRecords(recorded, unrecorded);

  for (std::size_t i = 0; i < changes.size(); ++i) {
    const GuestChange& c = changes[i];
    if (out.Changes[i]) continue;
    std::vector<Error> errs;
    if (writes[i] && stateErr) {
      errs.push_back(errorf(c.Action == Kind::Remove ? "state remove: %w" : "state upsert: %w", stateErr));
    }
    if (c.Action == Kind::Publish) {
      // The old entry is deleted only if its MAC or file differs from the new one. If both match,
      // it is the entry written at the start, and deleting it would undo the publication.
      if (c.FormerHost &&
          (lowerASCII(c.FormerHost->first) != lowerASCII(c.MAC) || c.FormerHost->second != c.Pub.HostFile)) {
        if (auto err = hosts_->DeleteHost(c.FormerHost->first, c.FormerHost->second)) {
          errs.push_back(errorf("dns delete: %w", err));
        } else {
          hostsChanged = true;
        }
      }
    } else if (c.Action == Kind::Remove) {
      // A reassigned removal skips the address check: the address is recorded for its new owner,
      // and that would keep the old MAC's entry as well. For other removals, KeepHost or a
      // remaining record for the address keeps the entry.
      if (!errs.empty()) {
        // The host entry goes only once nothing recorded can still need it.
      } else if (c.KeepHost || (!reassigned[i] && addressStillRecorded(c.Pub.IP))) {
        logger().info("host entry kept, another publication uses it",
                      {{"node", node.Node}, {"mac", c.MAC}, {"path", c.Pub.HostFile}});
      } else if (auto err = hosts_->DeleteHost(c.MAC, c.Pub.HostFile)) {
        errs.push_back(errorf("dns delete: %w", err));
      } else {
        hostsChanged = true;
      }
    }
    if (!errs.empty()) out.Changes[i] = join(std::move(errs));
  }
  return out;
}

}  // namespace tolvin
