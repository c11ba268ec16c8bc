#pragma once

// In-memory stand-ins for the engine's four collaborators. Each call is recorded in the shared
// CallLog (when given) and fails with the error injected there; otherwise the fake answers from
// its fields, which a test sets before the call. All are safe for concurrent calls.

#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "engine/contracts.hpp"
#include "fakes/call_log.hpp"

namespace tolvin::fakes {

class FakeFinder final : public PVEFinder {
 public:
  explicit FakeFinder(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  Result<ContainerInfo> FindByMAC(const std::string& mac) override {
    if (auto err = record(log_.get(), "FindByMAC", {mac})) return {{}, err};
    std::lock_guard lock(mu);
    for (const auto& [m, info] : guests) {
      if (lowerASCII(m) == lowerASCII(mac)) return {info, {}};
    }
    return {{}, Error::New("no guest has mac " + mac)};
  }

  std::mutex mu;
  std::vector<std::pair<std::string, ContainerInfo>> guests;  // MAC -> guest

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeHosts final : public HostManager {
 public:
  explicit FakeHosts(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  Error AddHost(const std::string& mac, const std::string& ip, const std::string& hostname,
                const std::string& file) override {
    if (auto err = record(log_.get(), "AddHost", {mac, ip, hostname, file})) return err;
    std::lock_guard lock(mu);
    // One entry per MAC and file, as dnsmasq keeps them.
    std::erase_if(hosts,
                  [&](const HostEntry& h) { return lowerASCII(h.Mac) == lowerASCII(mac) && h.File == file; });
    hosts.push_back({mac, ip, hostname, file});
    return {};
  }

  Error DeleteHost(const std::string& mac, const std::string& file) override {
    if (auto err = record(log_.get(), "DeleteHost", {mac, file})) return err;
    std::lock_guard lock(mu);
    std::erase_if(hosts,
                  [&](const HostEntry& h) { return lowerASCII(h.Mac) == lowerASCII(mac) && h.File == file; });
    return {};
  }

  Result<std::string> FindFileByMAC(const std::string& mac) override {
    if (auto err = record(log_.get(), "FindFileByMAC", {mac})) return {{}, err};
    std::lock_guard lock(mu);
    for (const auto& h : hosts) {
      if (lowerASCII(h.Mac) == lowerASCII(mac)) return {h.File, {}};
    }
    return {{}, Error::New("mac " + mac + " not found in any host file")};
  }

  Result<std::vector<HostEntry>> GetHosts() override {
    if (auto err = record(log_.get(), "GetHosts")) return {{}, err};
    std::lock_guard lock(mu);
    return {hosts, {}};
  }

  Result<std::vector<LeaseEntry>> GetLeases() override {
    if (auto err = record(log_.get(), "GetLeases")) return {{}, err};
    std::lock_guard lock(mu);
    return {leases, {}};
  }

  Error Reload() override { return record(log_.get(), "Reload"); }

  std::mutex mu;
  std::vector<HostEntry> hosts;
  std::vector<LeaseEntry> leases;

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeRoutes final : public RouteManager {
 public:
  explicit FakeRoutes(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  Error AddRoute(const std::string& node, const std::string& domain, const std::string& ip,
                 const std::string& port, const std::string& protocol, const std::string& routeID,
                 const std::string& tlsID) override {
    return call("AddRoute", node, {node, domain, ip, port, protocol, routeID, tlsID});
  }
  Error DeleteRouteAndTLS(const std::string& node, const std::string& routeID,
                          const std::string& tlsID) override {
    return call("DeleteRouteAndTLS", node, {node, routeID, tlsID});
  }
  Error ReplayRoute(const std::string& node, const std::string& domain, const std::string& ip,
                    const std::string& port, const std::string& protocol, const std::string& routeID,
                    const std::string& tlsID) override {
    return call("ReplayRoute", node, {node, domain, ip, port, protocol, routeID, tlsID});
  }
  // One ReplayRoute call per record, as a client without batches would make them.
  std::vector<Error> ReplayRoutes(const std::string&, const std::vector<RouteRecord>& records) override {
    std::vector<Error> errs;
    for (const auto& r : records) {
      errs.push_back(ReplayRoute(r.Node, r.Domain, r.TargetIP, r.TargetPort, r.Protocol, r.RouteID, r.TLSID));
    }
    return errs;
  }
  // One call, naming the node, then "+<route ID>" per upsert and "-<route ID>" per removal.
  std::vector<Error> ApplyRoutes(const std::string& node, const std::vector<RouteRecord>& upserts,
                                 const std::vector<RouteRecord>& removals) override {
    std::vector<std::string> args{node};
    for (const auto& r : upserts) args.push_back("+" + r.RouteID);
    for (const auto& r : removals) args.push_back("-" + r.RouteID);
    Error err = call("ApplyRoutes", node, args);
    return std::vector<Error>(upserts.size() + removals.size(), err);
  }
  // One Caddy instance, "fake", holding as recorded the records whose route IDs `held` names and
  // nothing else (set before use); recorded as "Drift(<node>)".
  std::vector<InstanceDrift> Drift(const std::string& node,
                                   const std::vector<RouteRecord>& records) override {
    InstanceDrift d{"fake", call("Drift", node, {node})};
    if (d.Err) return {d};
    for (const auto& r : records) {
      if (!held.count(r.RouteID)) d.Missing.push_back(r);
    }
    for (const auto& r : strays) {
      if (lowerASCII(r.Node) == lowerASCII(node)) d.Orphans.push_back(r);
    }
    return {d};
  }
  // As ApplyRoutes, recorded as "ApplyRoutesOn(<node>, <instance>, +<route ID>..., -<route ID>...)".
  std::vector<Error> ApplyRoutesOn(const std::string& node, const std::string& instance,
                                   const std::vector<RouteRecord>& upserts,
                                   const std::vector<RouteRecord>& removals) override {
    std::vector<std::string> args{node, instance};
    for (const auto& r : upserts) args.push_back("+" + r.RouteID);
    for (const auto& r : removals) args.push_back("-" + r.RouteID);
    Error err = call("ApplyRoutesOn", node, args);
    return std::vector<Error>(upserts.size() + removals.size(), err);
  }
  Error RestartCaddy(const std::string& node, const std::string& routeID) override {
    return call("RestartCaddy", node, {node, routeID});
  }
  Error WaitForCert(const std::string& node, const std::string& domain, Duration timeout) override {
    return call("WaitForCert", node, {node, domain, formatDuration(timeout)});
  }
  // Recorded with the names in one argument, apart by spaces.
  Result<std::size_t> WaitForCerts(const std::string& node, const std::vector<std::string>& domains,
                                   Duration timeout) override {
    if (auto err =
            call("WaitForCerts", node, {node, boost::algorithm::join(domains, " "), formatDuration(timeout)}))
      return {0, err};
    return {std::min(domains.size(), certsServed), {}};
  }

  // How many names of a batch WaitForCerts says were served, at most (set before use).
  std::size_t certsServed = SIZE_MAX;
  std::set<std::string> held;       // route IDs the one instance holds as recorded
  std::vector<RouteRecord> strays;  // objects it holds that no record names (Drift's orphans)
  // Runs inside every call, before it is recorded, with the operation's name and node (set before use).
  std::function<void(const std::string& op, const std::string& node)> during;

 private:
  Error call(const std::string& op, const std::string& node, const std::vector<std::string>& args) {
    if (during) during(op, node);
    return record(log_.get(), op, args);
  }

  std::shared_ptr<CallLog> log_;
};

// Keeps records in memory the way the state store keeps them in its file; UpdatedAt is set to
// `now`.
class FakeState final : public StateBackend {
 public:
  explicit FakeState(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  Result<std::vector<RouteRecord>> Load() override {
    if (during) during("Load");
    if (auto err = record(log_.get(), "Load")) return {{}, err};
    std::lock_guard lock(mu);
    return {records, {}};
  }

  Error Remove(const std::string& routeID) override {
    if (during) during("Remove");
    if (auto err = record(log_.get(), "Remove", {routeID})) return err;
    std::lock_guard lock(mu);
    std::erase_if(records, [&](const RouteRecord& r) { return r.RouteID == routeID; });
    return {};
  }

  Error Upsert(const RouteRecord& rec) override {
    if (during) during("Upsert");
    if (auto err = record(log_.get(), "Upsert",
                          {rec.RouteID, rec.Domain, rec.TargetIP, rec.TargetPort, rec.Protocol, rec.TLSID,
                           rec.Node, rec.UpdatedAt})) {
      return err;
    }
    std::lock_guard lock(mu);
    store(rec);
    return {};
  }

  // One call, "+<route ID>" per upsert and "-<route ID>" per removal; an injected error changes nothing.
  Error UpsertAndRemove(const std::vector<RouteRecord>& upserts,
                        const std::vector<std::string>& removals) override {
    if (during) during("UpsertAndRemove");
    std::vector<std::string> args;
    for (const auto& r : upserts) args.push_back("+" + r.RouteID);
    for (const auto& id : removals) args.push_back("-" + id);
    if (auto err = record(log_.get(), "UpsertAndRemove", args)) return err;
    std::lock_guard lock(mu);
    for (const auto& r : upserts) store(r);
    std::erase_if(records, [&](const RouteRecord& r) {
      return std::find(removals.begin(), removals.end(), r.RouteID) != removals.end() &&
             std::none_of(upserts.begin(), upserts.end(),
                          [&](const RouteRecord& u) { return u.RouteID == r.RouteID; });
    });
    return {};
  }

  // Runs at the start of every Load, Remove and UpsertAndRemove, with the operation's name (set
  // before use).
  std::function<void(const std::string& op)> during;

  std::mutex mu;
  std::vector<RouteRecord> records;
  std::string now = "2025-03-01T14:05:09+03:00";

 private:
  // Expects mu held.
  void store(const RouteRecord& rec) {
    RouteRecord stored = rec;
    stored.UpdatedAt = now;
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const RouteRecord& r) { return r.RouteID == rec.RouteID; });
    if (it != records.end()) {
      *it = stored;
    } else {
      records.push_back(stored);
    }
  }

  std::shared_ptr<CallLog> log_;
};

}  // namespace tolvin::fakes
