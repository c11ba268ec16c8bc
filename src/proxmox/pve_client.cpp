#include "proxmox/pve_client.hpp"

#include <re2/re2.h>

#include <cmath>
#include <limits>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"

namespace tolvin {

namespace {

// Capture group 1 is the address; one text may hold several.
const re2::RE2 macPattern("(?i)(?:virtio|hwaddr|mac)=([0-9a-fA-F]{2}(?::[0-9a-fA-F]{2}){5})");

struct ResourceEntry {
  std::string Node;
  std::string Type;
  double VMID = 0;
  std::string Name;
  std::string Status;
};

struct ClusterResourcesReply {
  std::vector<ResourceEntry> Data;
};

struct GuestConfigReply {
  std::map<std::string, boost::json::value> Data;
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> splitTags(std::string text) {
  for (char& c : text) {
    if (c == ',' || c == ';') c = ' ';
  }
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i > start) pieces.push_back(lowerASCII(text.substr(start, i - start)));
  }
  return pieces;
}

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
                      field("status", &ResourceEntry::Status));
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
      guests.push_back({e.Node, e.Type, static_cast<std::int64_t>(t), e.Name, e.Status});
    }
  }
  return {std::move(guests), {}};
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
    for (const auto& piece : splitTags(std::string(it->second.get_string()))) {
      if (piece == "caddy") {
        match.IsCaddy = true;
      } else if (piece.starts_with(tags.PortPrefix)) {
        match.Port = piece.substr(tags.PortPrefix.size());
      } else if (piece.starts_with(tags.ProtoPrefix)) {
        match.Protocol = piece.substr(tags.ProtoPrefix.size());
      } else if (piece.starts_with(tags.NamePrefix)) {
        match.Name = piece.substr(tags.NamePrefix.size());
      }
    }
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
  std::shared_ptr<const HttpTransport> transport = std::make_shared<HttpClient>(std::move(options));
  if (wrap) transport = wrap(std::move(transport));
  return std::make_shared<PveClient>(nodes,
                                     ProxmoxSettings{std::move(portPrefix), std::move(protoPrefix),
                                                     std::move(namePrefix), insecureSkipVerify, timeout},
                                     std::move(transport));
}

Result<std::string> PveClient::request(const std::string& method, const std::string& path,
                                       const NodeConfig& node) {
  std::string url = trimTrailingSlashes(node.PveURL) + path;
  if (auto err = checkHttpUrl(url)) return {{}, errorf("build request: %w", err)};
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = {{"Authorization", sprintf("PVEAPIToken=%s=%s", node.PveTokenID, node.PveSecret)}};
  req.timeout = tags_.Timeout;
  auto [resp, err] = transport_->send(req);
  if (err) return {{}, err};
  if (resp.status >= 400) return {{}, errorf("pve %s %s: HTTP %d", method, path, resp.status)};
  if (resp.bodyErr) return {{}, resp.bodyErr};
  return {std::move(resp.body), {}};
}

Result<ContainerInfo> PveClient::FindByMAC(const std::string& mac) {
  std::string m = lowerASCII(mac);
  logger().info("proxmox search by mac", {{"mac", m}});
  // A failing node only moves the search on; scanNode has logged why.
  for (const auto& [key, node] : nodes_) {
    auto found = scanNode(key, m, node);
    if (!found.err) return found;
  }
  return {{}, errorf("MAC %s не найден нигде", m)};
}

Result<ContainerInfo> PveClient::scanNode(const std::string& nodeKey, const std::string& mac,
                                          const NodeConfig& node) {
  auto [body, err] = request("GET", "/cluster/resources", node);
  if (err) {
    logger().warn("cluster/resources fetch failed", {{"node", nodeKey}, {"err", err}});
    return {{}, err};
  }
  auto [guests, perr] = parseGuestListing(body);
  if (perr) {
    logger().warn("parse cluster resources failed", {{"node", nodeKey}, {"err", perr}});
    return {{}, errorf("parse cluster resources: %w", perr)};
  }
  for (const auto& g : guests) {
    auto found = matchGuest(nodeKey, g.Node, g.Type, g.VMID, node, g.Name, g.Status, mac);
    if (!found.err) return found;
  }
  return {{}, Error::New("not found")};
}

Result<ContainerInfo> PveClient::matchGuest(const std::string& nodeKey, const std::string& realNode,
                                            const std::string& guestType, std::int64_t vmid,
                                            const NodeConfig& node, const std::string& name,
                                            const std::string& status, const std::string& mac) {
  auto [body, err] = request("GET", sprintf("/nodes/%s/%s/%d/config", realNode, guestType, vmid), node);
  if (err) {
    logger().warn("vm config fetch failed", {{"vmid", vmid}, {"node", realNode}, {"err", err}});
    return {{}, err};
  }
  auto [match, perr] = matchGuestConfig(body, mac, tags_);
  if (perr) {
    logger().warn("parse vm config failed", {{"vmid", vmid}, {"node", realNode}, {"err", perr}});
    return {{}, perr};
  }
  if (!match.Matched) return {{}, Error::New("not found")};

  logger().info("proxmox container found",
                {{"name", name}, {"vmid", vmid}, {"node", realNode}, {"key", nodeKey}});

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
