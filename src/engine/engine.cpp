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

namespace tolvin {

namespace {

constexpr std::string_view kNilState =
    "state backend must not be null; the assembly must pass one, such as the state store from NewStateStore";

std::vector<std::string> splitDots(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decimal digits with an optional leading sign, within the signed 64-bit range.
Result<std::int64_t> parseInt(const std::string& s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool syntax = !digits.empty();
  for (char c : digits) syntax = syntax && c >= '0' && c <= '9';
  if (!syntax) return {0, errorf("parse integer %q: invalid syntax", s)};
  // from_chars takes a minus sign but no plus sign.
  std::string_view text = s;
  if (text[0] == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return {0, errorf("parse integer %q: value out of range", s)};
  if (ec != std::errc() || ptr != text.data() + text.size())
    return {0, errorf("parse integer %q: invalid syntax", s)};
  return {v, {}};
}

Error notFound(const Error& finderErr) {
  return errorf("find by mac: %w", join({ErrContainerNotFound, finderErr}));
}

}  // namespace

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

void Engine::reloadDnsmasq() {
  if (auto err = hosts_->Reload()) logger().warn("dnsmasq reload failed", {{"err", err}});
}

Result<std::vector<RouteRecord>> Engine::GetState() {
  return state_->Load();
}

template <class Op>
auto Engine::observed(std::string operation, std::string mac, Op op) {
  OperationReport report;
  report.Operation = std::move(operation);
  report.MAC = std::move(mac);
  const auto started = std::chrono::steady_clock::now();
  auto result = op(report);
  if (!settings_.Observer) return result;
  report.Elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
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

Result<std::string> Engine::provision(const std::string& mac, bool dnsOnly, OperationReport& report) {
  auto [info, findErr] = finder_->FindByMAC(mac);
  if (findErr) return {{}, notFound(findErr)};
  report.Node = info.NodeKey;

  auto node = nodes_.find(info.NodeKey);
  if (node == nodes_.end()) return {{}, errorf("config not found for node %q", info.NodeKey)};

  auto [ip, ipErr] = computeIP(info, node->second, settings_.VMIDBase);
  if (ipErr) return {{}, ipErr};

  const std::string& subnet = node->second.Subnet;
  auto parts = splitDots(subnet);
  if (parts.size() < 3) return {{}, errorf("invalid subnet %q", subnet)};
  auto [octet, octetErr] = parseInt(parts[2]);
  if (octetErr) return {{}, errorf("invalid subnet octet %q: %w", parts[2], octetErr)};

  std::string nodeFile = sprintf("%s/%sx%02d.conf", settings_.DnsmasqDir, lowerASCII(info.RealNode), octet);
  std::string published = sprintf("%s.%s%s", lowerASCII(info.Name), lowerASCII(info.RealNode), domain_);
  RouteIDs ids = makeIDs(info);
  report.Domain = published;

  if (info.IsCaddy) {
    if (auto err = hosts_->AddHost(mac, ip, info.Name, settings_.CaddyFile)) {
      return {{}, errorf("add caddy host: %w", err)};
    }
    reloadDnsmasq();
    return {"Caddy настроен", {}};
  }

  if (auto err = hosts_->AddHost(mac, ip, info.Name, nodeFile)) return {{}, errorf("add DNS host: %w", err)};

  if (!dnsOnly) {
    // The host entry stays written and dnsmasq is not reloaded: the operator retries the whole call.
    Error addErr;
    {
      auto turn = turns_.take(info.NodeKey);
      addErr =
          routes_->AddRoute(info.NodeKey, published, ip, info.Port, info.Protocol, ids.RouteID, ids.TLSID);
    }
    if (addErr) return {{}, errorf("DNS ok, caddy error: %w", addErr)};
    RouteRecord rec{published, ip, info.Port, info.Protocol, ids.RouteID, ids.TLSID, info.NodeKey, ""};
    // The route already serves; an unrecorded route is only missing from later replays.
    if (auto err = state_->Upsert(rec)) {
      logger().warn("state upsert failed", {{"route_id", ids.RouteID}, {"err", err}});
    }
  }

  reloadDnsmasq();
  return {sprintf("Успех! %s -> %s", published, ip), {}};
}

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

Error Engine::deprovision(const std::string& mac, OperationReport& report) {
  auto [info, findErr] = finder_->FindByMAC(mac);
  if (findErr) return notFound(findErr);
  report.Node = info.NodeKey;
  report.Domain = sprintf("%s.%s%s", lowerASCII(info.Name), lowerASCII(info.RealNode), domain_);
  if (info.Status != "stopped")
    return errorf("%w: status=%q, stop it first", ErrContainerRunning, info.Status);

  RouteIDs ids = makeIDs(info);
  std::vector<Error> collected;
  Error deleteErr, removeErr;
  {
    auto turn = turns_.take(info.NodeKey);
    deleteErr = routes_->DeleteRouteAndTLS(info.NodeKey, ids.RouteID, ids.TLSID);
    // Still in the turn: a replay waiting for this node reads its records once it has the turn,
    // and must not find the record of the route just removed.
    removeErr = state_->Remove(ids.RouteID);
  }
  if (deleteErr) collected.push_back(errorf("caddy delete: %w", deleteErr));
  if (removeErr) collected.push_back(errorf("state remove: %w", removeErr));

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

Result<ReplayOutcome> Engine::replayCaddy() {
  auto loaded = state_->Load();
  if (loaded.err) return {{}, loaded.err};

  // Nodes in the order of their first record. Each node's records are read again in its turn:
  // that turn may come much later (behind other nodes' certificate waits), and a deprovisioning in
  // between must not be undone by installing its route from this first read.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::size_t>> firstRead;  // node -> positions in loaded.value
  for (std::size_t i = 0; i < loaded.value.size(); ++i) {
    auto [it, added] = firstRead.try_emplace(lowerASCII(loaded.value[i].Node));
    if (added) order.push_back(it->first);
    it->second.push_back(i);
  }

  // A record's failure text and the record's position in the read its node used, to list the texts
  // in record order.
  struct RecordError {
    std::size_t at;
    std::string text;
  };
  struct NodeOutcome {
    std::int64_t count = 0;
    std::vector<RecordError> recordErrs;
    std::string restartErr;
  };
  // Per node in `order`; filled by the node's sequence, which may run on a thread of its own.
  std::vector<NodeOutcome> outcomes(order.size());
  const Duration limit = certWaitLimit(settings_.CertSettle);
  // A node's records, certificate wait and restart run in its turn, beside the other nodes' (their
  // Caddys are apart), so a replay over many nodes takes about as long as its slowest node.
  // Named variables, not structured bindings, are captured: clang 14 refuses to capture bindings.
  const std::vector<RouteRecord>& first = loaded.value;
  auto replayNode = [this, limit, &first, &firstRead, &order, &outcomes](NodeTurns::Turn turn,
                                                                         std::size_t n) {
    (void)turn;
    NodeOutcome& out = outcomes[n];
    const Result<std::vector<RouteRecord>> current = state_->Load();
    if (current.err) {
      for (std::size_t i : firstRead.at(order[n])) {
        out.recordErrs.push_back({i, sprintf("%s: %v", first[i].Domain, current.err)});
      }
      return;
    }
    std::vector<std::size_t> at;
    std::vector<RouteRecord> batch;
    for (std::size_t i = 0; i < current.value.size(); ++i) {
      if (lowerASCII(current.value[i].Node) != order[n]) continue;
      at.push_back(i);
      batch.push_back(current.value[i]);
    }
    if (batch.empty()) return;
    std::vector<Error> errs = routes_->ReplayRoutes(batch.front().Node, batch);
    errs.resize(batch.size());
    // Each node is probed with its last replayed record.
    const RouteRecord* probe = nullptr;
    for (std::size_t j = 0; j < batch.size(); ++j) {
      if (errs[j]) {
        out.recordErrs.push_back({at[j], sprintf("%s: %v", batch[j].Domain, errs[j])});
        continue;
      }
      ++out.count;
      probe = &batch[j];
    }
    if (!probe) return;
    if (auto err = routes_->WaitForCert(probe->Node, probe->Domain, limit)) {
      logger().warn("cert poll failed, restarting anyway", {{"node", probe->Node}, {"err", err}});
    }
    if (auto err = routes_->RestartCaddy(probe->Node, probe->RouteID)) {
      out.restartErr = sprintf("restart %s: %v", probe->Node, err);
    }
  };
  std::deque<std::future<void>> running;
  auto settle = [&running] {
    std::exception_ptr thrown;
    for (auto& f : running) {
      try {
        f.get();
      } catch (...) {
        if (!thrown) thrown = std::current_exception();
      }
    }
    running.clear();
    if (thrown) std::rethrow_exception(thrown);
  };
  try {
    for (std::size_t n = 0; n < order.size(); ++n) {
      auto turn = turns_.take(order[n]);
      if (settings_.NodesAtOnce <= 1) {
        replayNode(std::move(turn), n);
        continue;
      }
      while (running.size() >= settings_.NodesAtOnce) {
        running.front().get();
        running.pop_front();
      }
      // The turn stays here until a thread has it: when none can be started (a pid or task limit),
      // the node runs on this thread instead.
      auto held = std::make_shared<NodeTurns::Turn>(std::move(turn));
      try {
        running.push_back(
            std::async(std::launch::async, [&replayNode, held, n] { replayNode(std::move(*held), n); }));
      } catch (const std::system_error& e) {
        logger().warn("replay thread not started, replaying the node on the caller's",
                      {{"node", order[n]}, {"err", Error::New(e.what())}});
        replayNode(std::move(*held), n);
      }
    }
  } catch (...) {
    // The nodes already handed on still end their sequences before the failure goes up.
    try {
      settle();
    } catch (...) {
    }
    throw;
  }
  settle();

  ReplayOutcome out;
  std::vector<RecordError> recordErrs;
  for (auto& o : outcomes) {
    out.count += o.count;
    recordErrs.insert(recordErrs.end(), std::make_move_iterator(o.recordErrs.begin()),
                      std::make_move_iterator(o.recordErrs.end()));
  }
  std::stable_sort(recordErrs.begin(), recordErrs.end(),
                   [](const RecordError& a, const RecordError& b) { return a.at < b.at; });
  for (auto& e : recordErrs) out.errors.push_back(std::move(e.text));
  for (auto& o : outcomes) {
    if (!o.restartErr.empty()) out.errors.push_back(std::move(o.restartErr));
  }
  return {std::move(out), {}};
}

}  // namespace tolvin
