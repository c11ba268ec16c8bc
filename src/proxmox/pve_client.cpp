#include "proxmox/pve_client.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"

namespace tolvin {

namespace {

// Requests in flight on one node during a search: a few, so that a node's API is not flooded.
constexpr std::size_t kInFlightPerNode = 4;

// Capture group 1 is the address; one text may hold several.
const re2::RE2 macPattern("(?i)(?:virtio|hwaddr|mac)=([0-9a-fA-F]{2}(?::[0-9a-fA-F]{2}){5})");

struct ResourceEntry {
  std::string Node;
  std::string Type;
  double VMID = 0;
  std::string Name;
  std::string Status;
  std::string Tags;
  std::string Lock;
  std::int64_t Template = 0;
  std::string HaState;
};

struct ClusterResourcesReply {
  std::vector<ResourceEntry> Data;
};

struct GuestConfigReply {
  std::map<std::string, boost::json::value> Data;
};

bool hasMac(const std::string& text, const std::string& mac) {
  re2::StringPiece input(text);
  std::string found;
  while (re2::RE2::FindAndConsume(&input, macPattern, &found)) {
    if (lowerASCII(found) == mac) return true;
  }
  return false;
}

std::string asText(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return boost::json::serialize(v);
}

}  // namespace

namespace json {

template <>
struct Fields<ResourceEntry> {
  static constexpr std::string_view name = "clusterResourcesReply entry";
  static constexpr auto list =
      std::make_tuple(field("node", &ResourceEntry::Node), field("type", &ResourceEntry::Type),
                      field("vmid", &ResourceEntry::VMID), field("name", &ResourceEntry::Name),
                      field("status", &ResourceEntry::Status), field("tags", &ResourceEntry::Tags),
                      field("lock", &ResourceEntry::Lock), field("template", &ResourceEntry::Template),
                      field("hastate", &ResourceEntry::HaState));
};

template <>
struct Fields<ClusterResourcesReply> {
  static constexpr std::string_view name = "clusterResourcesReply";
  static constexpr auto list = std::make_tuple(field("data", &ClusterResourcesReply::Data));
};

template <>
struct Fields<GuestConfigReply> {
  static constexpr std::string_view name = "guestConfigReply";
  static constexpr auto list = std::make_tuple(field("data", &GuestConfigReply::Data));
};

}  // namespace json

Result<std::vector<GuestRef>> parseGuestListing(std::string_view body) {
  ClusterResourcesReply reply;
  if (auto err = json::decode(body, reply)) return {{}, err};
  std::vector<GuestRef> guests;
  for (const char* type : {"lxc", "qemu"}) {
    for (auto& e : reply.Data) {
      if (e.Type != type) continue;
      // Truncated toward zero; a value no integer can hold names no guest.
      double t = std::trunc(e.VMID);
      if (!(t >= static_cast<double>(std::numeric_limits<std::int64_t>::min()) &&
            t < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) {
        continue;
      }
      guests.push_back({e.Node, e.Type, static_cast<std::int64_t>(t), e.Name, e.Status, e.Tags, e.Lock,
                        e.Template != 0, e.HaState});
    }
  }
  return {std::move(guests), {}};
}

GuestTags parseGuestTags(std::string_view text, const ProxmoxSettings& tags) {
  GuestTags out;
  for (auto& piece : splitTags(text)) {
    if (piece == "caddy") {
      out.IsCaddy = true;
    } else if (piece.starts_with(tags.PortPrefix)) {
      out.Port = piece.substr(tags.PortPrefix.size());
    } else if (piece.starts_with(tags.ProtoPrefix)) {
      out.Protocol = piece.substr(tags.ProtoPrefix.size());
    } else if (piece.starts_with(tags.NamePrefix)) {
      out.Name = piece.substr(tags.NamePrefix.size());
    }
  }
  return out;
}

Result<GuestDetails> parseGuestDetails(std::string_view body, const ProxmoxSettings& tags) {
  GuestConfigReply reply;
  if (auto err = json::decode(body, reply)) return {{}, err};
  // "net10" comes after "net9": the members are taken by their number, not their name.
  std::vector<std::pair<std::uint64_t, const boost::json::value*>> devices;
  for (const auto& [member, value] : reply.Data) {
    if (member.size() < 4 || member.compare(0, 3, "net") != 0 || member.size() > 3 + 9) continue;
    std::uint64_t n = 0;
    bool digits = true;
    for (std::size_t i = 3; i < member.size(); ++i) {
      digits = digits && member[i] >= '0' && member[i] <= '9';
      if (digits) n = n * 10 + static_cast<std::uint64_t>(member[i] - '0');
    }
    if (digits) devices.emplace_back(n, &value);
  }
  std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  GuestDetails out;
  for (const auto& [n, value] : devices) {
    const std::string text = asText(*value);
    re2::StringPiece input(text);
    std::string found;
    if (re2::RE2::FindAndConsume(&input, macPattern, &found)) {
      out.MAC = lowerASCII(found);
      break;
    }
  }
  if (auto it = reply.Data.find("tags"); it != reply.Data.end() && it->second.is_string()) {
    out.Tags = parseGuestTags(it->second.get_string(), tags);
  }
  return {std::move(out), {}};
}

Result<GuestMatch> matchGuestConfig(std::string_view body, const std::string& mac,
                                    const ProxmoxSettings& tags) {
  GuestConfigReply reply;
  if (auto err = json::decode(body, reply)) return {{}, err};
  GuestMatch match;
  for (const auto& [member, value] : reply.Data) {
    if (member.size() < 3 || member.compare(0, 3, "net") != 0) continue;
    if (hasMac(asText(value), mac)) {
      match.Matched = true;
      break;
    }
  }
  if (!match.Matched) return {std::move(match), {}};
  if (auto it = reply.Data.find("tags"); it != reply.Data.end() && it->second.is_string()) {
    GuestTags read = parseGuestTags(it->second.get_string(), tags);
    match.IsCaddy = read.IsCaddy;
    match.Port = std::move(read.Port);
    match.Protocol = std::move(read.Protocol);
    match.Name = std::move(read.Name);
  }
  return {std::move(match), {}};
}

PveClient::PveClient(const std::map<std::string, NodeConfig>& nodes, ProxmoxSettings tags,
                     std::shared_ptr<const HttpTransport> transport)
    : tags_(std::move(tags)), transport_(std::move(transport)) {
  if (tags_.Timeout == Duration::zero()) tags_.Timeout = std::chrono::seconds(10);
  for (const auto& [key, node] : nodes) nodes_[lowerASCII(key)] = node;
}

std::shared_ptr<PveClient> NewPveClient(const std::map<std::string, NodeConfig>& nodes,
                                        std::string portPrefix, std::string protoPrefix,
                                        std::string namePrefix, bool insecureSkipVerify, Duration timeout,
                                        const TransportWrap& wrap) {
  HttpClientOptions options;
  options.verifyTls = !insecureSkipVerify;
  options.proxyFromEnv = false;
  // A search keeps a few connections to every node.
  options.keptConnections = static_cast<long>(std::max<std::size_t>(5, kInFlightPerNode * nodes.size()));
  std::shared_ptr<const HttpTransport> transport = std::make_shared<HttpClient>(std::move(options));
  if (wrap) transport = wrap(std::move(transport));
  return std::make_shared<PveClient>(nodes,
                                     ProxmoxSettings{std::move(portPrefix), std::move(protoPrefix),
                                                     std::move(namePrefix), insecureSkipVerify, timeout},
                                     std::move(transport));
}

// What one search shares between its nodes: the lowest node (in key order) that has found the guest
// so far, and from then on the time by which the nodes before it must have ended.
struct PveClient::Search {
  std::mutex mu;
  std::optional<std::size_t> winner;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // Whether node `index` should send another request, and the limit for it.
  bool go(std::size_t index, Duration limit, Duration& timeout) {
    std::lock_guard lock(mu);
    if (winner && index > *winner) return false;
    timeout = limit;
    if (!deadline) return true;
    auto left = std::chrono::duration_cast<Duration>(*deadline - std::chrono::steady_clock::now());
    if (left <= Duration::zero()) return false;
    if (limit < Duration::zero() || left < limit) timeout = left;
    return true;
  }
  void found(std::size_t index, Duration limit) {
    std::lock_guard lock(mu);
    if (winner && *winner <= index) return;
    winner = index;
    if (!deadline && limit > Duration::zero()) deadline = std::chrono::steady_clock::now() + limit;
  }
};

Result<std::string> PveClient::request(const std::string& method, const std::string& path,
                                       const NodeConfig& node, Duration timeout) {
  std::string url = trimTrailingSlashes(node.PveURL) + path;
  if (auto err = checkHttpUrl(url)) return {{}, errorf("build request: %w", err)};
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = {{"Authorization", sprintf("PVEAPIToken=%s=%s", node.PveTokenID, node.PveSecret)}};
  req.timeout = timeout;
  auto [resp, err] = transport_->send(req);
  if (err) return {{}, err};
  if (resp.status >= 400) return {{}, errorf("pve %s %s: HTTP %d", method, path, resp.status)};
  if (resp.bodyErr) return {{}, resp.bodyErr};
  return {std::move(resp.body), {}};
}

Result<std::vector<GuestRef>> PveClient::ListGuests(const std::string& nodeKey) {
  auto node = nodes_.find(lowerASCII(nodeKey));
  if (node == nodes_.end()) return {{}, errorf("node %q not configured", nodeKey)};
  auto [body, err] = request("GET", "/cluster/resources", node->second, tags_.Timeout);
  if (err) return {{}, err};
  auto listing = parseGuestListing(body);
  if (listing.err) return {{}, errorf("parse cluster resources: %w", listing.err)};
  return listing;
}

Result<GuestDetails> PveClient::ReadGuest(const std::string& nodeKey, const std::string& realNode,
                                          const std::string& guestType, std::int64_t vmid) {
  auto node = nodes_.find(lowerASCII(nodeKey));
  if (node == nodes_.end()) return {{}, errorf("node %q not configured", nodeKey)};
  auto [body, err] = request("GET", sprintf("/nodes/%s/%s/%d/config", realNode, guestType, vmid),
                             node->second, tags_.Timeout);
  if (err) return {{}, err};
  auto details = parseGuestDetails(body, tags_);
  if (details.err) return {{}, errorf("parse guest config: %w", details.err)};
  return details;
}

Result<ContainerInfo> PveClient::FindByMAC(const std::string& mac) {
  std::string m = lowerASCII(mac);
  logger().info("proxmox search by mac", {{"mac", m}});
  // Every node is scanned at once. The nodes' records are written afterwards, in key order, up to
  // the node that yields the guest: the same records as a search that visits one node after another.
  std::vector<std::pair<std::string, const NodeConfig*>> order;
  for (const auto& [key, node] : nodes_) order.emplace_back(key, &node);
  Search search;
  std::vector<NodeScan> scans(order.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < order.size(); ++i) {
    threads.emplace_back([&, i] { scans[i] = scanNode(search, i, order[i].first, m, *order[i].second); });
  }
  if (!order.empty()) scans[0] = scanNode(search, 0, order[0].first, m, *order[0].second);
  for (auto& t : threads) t.join();

  for (auto& scan : scans) {
    for (auto& write : scan.logs) write();
    // A failing node only moves the search on; its records say why.
    if (!scan.found.err) return std::move(scan.found);
  }
  return {{}, errorf("MAC %s не найден нигде", m)};
}

PveClient::NodeScan PveClient::scanNode(Search& search, std::size_t index, const std::string& nodeKey,
                                        const std::string& mac, const NodeConfig& node) {
  NodeScan out;
  out.found.err = Error::New("not found");
  Duration timeout{};
  if (!search.go(index, tags_.Timeout, timeout)) return out;
  auto [body, err] = request("GET", "/cluster/resources", node, timeout);
  if (err) {
    out.logs.push_back([nodeKey, err = err] {
      logger().warn("cluster/resources fetch failed", {{"node", nodeKey}, {"err", err}});
    });
    out.found.err = err;
    return out;
  }
  auto listing = parseGuestListing(body);
  const Error& perr = listing.err;
  // Named, not a structured binding: the workers below capture it, which clang 14 refuses for bindings.
  const std::vector<GuestRef>& guests = listing.value;
  if (perr) {
    out.logs.push_back([nodeKey, perr] {
      logger().warn("parse cluster resources failed", {{"node", nodeKey}, {"err", perr}});
    });
    out.found.err = errorf("parse cluster resources: %w", perr);
    return out;
  }

  // Guests are examined by a few workers at once and judged in listing order: the first accepted
  // one in that order wins, and only the records of the guests up to it are kept.
  struct Examined {
    bool done = false;
    Result<ContainerInfo> found;
    std::vector<std::function<void()>> logs;
  };
  std::vector<Examined> examined(guests.size());
  std::mutex mu;
  std::condition_variable moved;
  std::size_t next = 0;    // the next guest to examine
  std::size_t judged = 0;  // guests before this one are judged and turned down
  std::optional<std::size_t> accepted;
  auto work = [&] {
    for (;;) {
      std::size_t i;
      {
        // No guest further than the in-flight bound past the first one not yet judged, so that
        // a match sends at most a few requests after it.
        std::unique_lock lock(mu);
        moved.wait(lock, [&] { return accepted || next < judged + kInFlightPerNode; });
        if (accepted || next >= guests.size()) return;
        i = next++;
      }
      Duration limit{};
      if (!search.go(index, tags_.Timeout, limit)) return;
      const GuestRef& g = guests[i];
      Examined e;
      e.found = matchGuest(nodeKey, g.Node, g.Type, g.VMID, node, g.Name, g.Status, mac, limit, e.logs);
      e.done = true;
      std::lock_guard lock(mu);
      examined[i] = std::move(e);
      while (!accepted && judged < guests.size() && examined[judged].done) {
        if (!examined[judged].found.err) {
          accepted = judged;
          search.found(index, tags_.Timeout);
        } else {
          ++judged;
        }
      }
      moved.notify_all();
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t w = 1; w < std::min(kInFlightPerNode, guests.size()); ++w) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();

  const std::size_t last = accepted ? *accepted + 1 : judged;
  for (std::size_t i = 0; i < last; ++i) {
    for (auto& write : examined[i].logs) out.logs.push_back(std::move(write));
  }
  if (accepted) out.found = std::move(examined[*accepted].found);
  return out;
}

Result<ContainerInfo> PveClient::matchGuest(const std::string& nodeKey, const std::string& realNode,
                                            const std::string& guestType, std::int64_t vmid,
                                            const NodeConfig& node, const std::string& name,
                                            const std::string& status, const std::string& mac,
                                            Duration timeout, std::vector<std::function<void()>>& logs) {
  auto [body, err] =
      request("GET", sprintf("/nodes/%s/%s/%d/config", realNode, guestType, vmid), node, timeout);
  if (err) {
    logs.push_back([vmid, realNode, err = err] {
      logger().warn("vm config fetch failed", {{"vmid", vmid}, {"node", realNode}, {"err", err}});
    });
    return {{}, err};
  }
  auto [match, perr] = matchGuestConfig(body, mac, tags_);
  if (perr) {
    logs.push_back([vmid, realNode, perr = perr] {
      logger().warn("parse vm config failed", {{"vmid", vmid}, {"node", realNode}, {"err", perr}});
    });
    return {{}, perr};
  }
  if (!match.Matched) return {{}, Error::New("not found")};

  logs.push_back([name, vmid, realNode, nodeKey] {
    logger().info("proxmox container found",
                  {{"name", name}, {"vmid", vmid}, {"node", realNode}, {"key", nodeKey}});
  });

  ContainerInfo info;
  info.NodeKey = nodeKey;
  info.RealNode = realNode;
  info.VMID = vmid;
  info.Name = match.Name.value_or(name);
  info.Status = status;
  info.Protocol = match.Protocol;
  info.Port = match.Port;
  info.IsCaddy = match.IsCaddy;
  if (!info.IsCaddy && info.Port.empty()) {
    return {{}, errorf("у контейнера %s нет тега %sXX", name, tags_.PortPrefix)};
  }
  return {std::move(info), {}};
}

}  // namespace tolvin
