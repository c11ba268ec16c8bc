#include "proxmox/pve_client.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"

namespace tolvin {

namespace {

// Requests in flight on one node during a search: a few, so that a node's API is not flooded.
constexpr std::size_t kInFlightPerNode = 4;
// Limit of setting up a connection to one of several API addresses, so that a dead address costs
// this much once before the next one is tried.
constexpr Duration kConnectLimit = std::chrono::seconds(3);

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

// One examined guest: its outcome and its records, kept only if the scan judges it.
struct Examined {
  Result<ContainerInfo> found;
  std::vector<std::function<void()>> logs;
};

bool hasMac(const std::string& text, const std::string& mac) {
  re2::StringPiece input(text);
  std::string found;
  while (re2::RE2::FindAndConsume(&input, macPattern, &found)) {
    if (lowerASCII(found) == mac) return true;
  }
  return false;
}

// An answer that says the address cannot serve any request now, so another address of the cluster
// may: its node's cluster service is down (5xx) or it does not take the token (401, 403). Other
// statuses of 400 and above are about the request itself and every address would give them.
bool addressAtFault(long status) {
  return status >= 500 || status == 401 || status == 403;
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
  out.All = splitTags(text);
  for (const auto& piece : out.All) {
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
    if (re2::RE2::FindAndConsume(&input, macPattern, &found)) out.MACs.push_back(lowerASCII(found));
  }
  if (!out.MACs.empty()) out.MAC = out.MACs.front();
  {}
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
    match.Tags = std::move(read.All);
  }
  return {std::move(match), {}};
}

PveClient::PveClient(const std::map<std::string, NodeConfig>& nodes, ProxmoxSettings tags,
                     std::shared_ptr<const HttpTransport> transport, ThreadStart start)
    : tags_(std::move(tags)), transport_(std::move(transport)), threads_(std::move(start)) {
  if (tags_.Timeout == Duration::zero()) tags_.Timeout = std::chrono::seconds(10);
  nodes_ = byLowerKey(nodes);
  for (const auto& [key, node] : nodes_) answered_.try_emplace(key, 0);
}

std::shared_ptr<PveClient> NewPveClient(const std::map<std::string, NodeConfig>& nodes,
                                        std::string portPrefix, std::string protoPrefix,
                                        std::string namePrefix, bool insecureSkipVerify, Duration timeout,
                                        const TransportWrap& wrap, ThreadStart start) {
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
                                     std::move(transport), std::move(start));
}

// What one search shares between the caller and the threads of its nodes and guests, which may
// outlive the call: every node's outcome so far, the lowest node (in key order) that has yielded the
// guest, and from then on the time by which the nodes before it must have ended. Guarded by `mu`
// (the functions below are called with it held). Each waiter has its own condition variable, so that
// a guest's answer wakes only its node's scan.
struct PveClient::Search {
  struct Node {
    const std::string* key = nullptr;  // into nodes_: the client outlives every thread of its searches
    const NodeConfig* config = nullptr;
    std::stop_source stop;  // asked: the node's outcome cannot change the result any more
    bool ended = false;     // the scan has ended and `found` is its outcome
    Result<ContainerInfo> found{{}, Error::New("not found")};
    std::vector<std::function<void()>> logs;  // records of the listing and of the guests judged so far
    Error broken;  // set: the scan could not go on (no thread to start), so the search cannot judge it
    std::condition_variable examined;  // the scan waits here for its guests' outcomes (and a stop)
    std::condition_variable handed;    // the scan's guest threads wait here for guests (and a stop)
  };
  std::mutex mu;
  std::condition_variable changed;  // the caller waits here for nodes to end and for the deadline
  std::vector<Node> nodes;
  std::optional<std::size_t> winner;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  explicit Search(std::size_t count) : nodes(count) {}

  // The limit of another request of node `index`, or none when the node should send no more.
  std::optional<Duration> limitFor(std::size_t index, Duration limit) {
    if (nodes[index].stop.stop_requested()) return std::nullopt;
    if (!deadline) return limit;
    auto left = std::chrono::duration_cast<Duration>(*deadline - std::chrono::steady_clock::now());
    if (left <= Duration::zero()) return std::nullopt;
    if (limit < Duration::zero() || left < limit) return left;
    return limit;
  }
  // Node `index` has yielded the guest: the nodes after it stop, the ones before it get `limit` more.
  void found(std::size_t index, Duration limit) {
    if (!winner || index < *winner) winner = index;
    if (!deadline && limit > Duration::zero()) deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t i = index + 1; i < nodes.size(); ++i) stop(i);
    changed.notify_all();
  }
  void end(std::size_t index, Result<ContainerInfo> found, Error broken = {}) {
    Node& node = nodes[index];
    if (node.ended) return;
    node.found = std::move(found);
    node.broken = std::move(broken);
    node.ended = true;
    changed.notify_all();
  }
  void stopAll() {
    for (std::size_t i = 0; i < nodes.size(); ++i) stop(i);
  }
  void stop(std::size_t index) {
    Node& node = nodes[index];
    if (node.stop.stop_requested()) return;
    node.stop.request_stop();
    node.examined.notify_all();
    node.handed.notify_all();
  }
};

// What a node's scan shares with the threads that examine its guests. Guarded by the search's `mu`;
// changes are announced on the node's `examined` and `handed`.
struct PveClient::GuestWork {
  std::vector<GuestRef> guests;
  std::deque<std::pair<std::size_t, Duration>> queue;  // guests handed out, not yet taken; their limits
  std::vector<std::optional<Examined>> examined;       // filled by the threads
  std::size_t workers = 0;                             // threads started and not yet left
  std::size_t idle = 0;                                // threads waiting for a guest
  bool closed = false;  // the scan has ended (the queue is empty for good): the threads leave
};

Result<std::string> PveClient::request(const std::string& method, const std::string& path,
                                       const std::string& nodeKey, const NodeConfig& node, Duration timeout) {
  const std::vector<std::string> one{std::string()};
  const auto& urls = node.PveURLs.items.empty() ? one : node.PveURLs.items;
  std::atomic<std::size_t>& answered = answered_.at(nodeKey);
  const std::size_t first = answered.load() % urls.size();
  // The limit is the whole request's: each address is given what is left of it, so that moving on
  // from a silent address does not start the limit anew.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout > Duration::zero()) deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<Error> failed;
  std::optional<std::size_t> untried;  // the first address the limit left no time for
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::size_t at = (first + i) % urls.size();
    Duration left = timeout;
    if (deadline && i > 0) {
      left = *deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) {
        if (!untried) untried = at;
        failed.push_back(errorf("%s: not tried: the time limit has passed", urls[at]));
        continue;
      }
    }
    HttpRequest req;
    req.method = method;
    req.url = trimTrailingSlashes(urls[at]) + path;
    req.headers = {{"Authorization", sprintf("PVEAPIToken=%s=%s", node.PveTokenID, node.PveSecret)}};
    req.timeout = left;
    // With an address to move on to, a dead one costs a connect time-out rather than the whole limit.
    if (urls.size() > 1 && (left <= Duration::zero() || left > kConnectLimit)) {
      req.connectTimeout = kConnectLimit;
    }
    Result<HttpResponse> sent;
    if (auto err = checkHttpUrl(req.url)) {
      sent.err = errorf("build request: %w", err);
    } else {
      sent = transport_->send(req);
      if (!sent.err && addressAtFault(sent.value.status)) {
        sent.err = errorf("pve %s %s: HTTP %d", method, path, sent.value.status);
      }
    }
    if (sent.err) {
      if (urls.size() == 1) return {{}, sent.err};
      logger().warn("proxmox address failed", {{"node", nodeKey}, {"url", urls[at]}, {"err", sent.err}});
      failed.push_back(errorf("%s: %w", urls[at], sent.err));
      continue;
    }
    auto& resp = sent.value;
    if (resp.status >= 400) return {{}, errorf("pve %s %s: HTTP %d", method, path, resp.status)};
    answered.store(at);
    if (resp.bodyErr) return {{}, resp.bodyErr};
    return {std::move(resp.body), {}};
  }
  // An address that hangs takes the whole limit and leaves the others untried: the next request
  // starts at the first of those, so that a silent address does not fail every request for good.
  std::size_t expected = answered.load();
  if (untried && expected % urls.size() == first) answered.compare_exchange_strong(expected, *untried);
  std::vector<std::string> texts;
  for (const auto& err : failed) texts.push_back(err.text());
  return {{},
          Error::Wrap("every API address failed: " + boost::algorithm::join(texts, "; "), std::move(failed))};
}

Result<std::vector<GuestRef>> PveClient::ListGuests(const std::string& nodeKey) {
  auto node = nodes_.find(lowerASCII(nodeKey));
  if (node == nodes_.end()) return {{}, errorf("node %q not configured", nodeKey)};
  auto [body, err] = request("GET", "/cluster/resources", node->first, node->second, tags_.Timeout);
  if (err) return {{}, err};
  auto listing = parseGuestListing(body);
  if (listing.err) return {{}, errorf("parse cluster resources: %w", listing.err)};
  return listing;
}

Result<GuestDetails> PveClient::ReadGuest(const std::string& nodeKey, const std::string& realNode,
                                          const std::string& guestType, std::int64_t vmid) {
  auto node = nodes_.find(lowerASCII(nodeKey));
  if (node == nodes_.end()) return {{}, errorf("node %q not configured", nodeKey)};
  auto [body, err] = request("GET", sprintf("/nodes/%s/%s/%d/config", realNode, guestType, vmid), node->first,
                             node->second, tags_.Timeout);
  if (err) return {{}, err};
  auto details = parseGuestDetails(body, tags_);
  if (details.err) return {{}, errorf("parse guest config: %w", details.err)};
  return details;
}

Result<ContainerInfo> PveClient::FindByMAC(const std::string& mac) {
  std::string m = lowerASCII(mac);
  logger().info("proxmox search by mac", {{"mac", m}});
  // Every node is scanned at once, each on a thread of its own. The caller judges the nodes in key
  // order and writes their records up to the node that yields the guest: the same records as a
  // search that visits one node after another. It returns as soon as that node is known; scans of
  // later nodes still waiting for an answer are abandoned (nothing they return can change the result).
  auto search = std::make_shared<Search>(nodes_.size());
  // Whatever way the call ends, every scan still going is stopped: it sends nothing more, and every
  // wait of its threads ends.
  struct StopAll {
    Search& search;
    ~StopAll() {
      std::lock_guard lock(search.mu);
      search.stopAll();
    }
  } stopAll{*search};
  std::size_t count = 0;
  for (const auto& [key, node] : nodes_) {
    search->nodes[count].key = &key;
    search->nodes[count].config = &node;
    ++count;
  }
  for (std::size_t i = 0; i < count; ++i) {
    Error err = threads_.start([this, search, i, m] {
      try {
        scanNode(search, i, m);
      } catch (const std::exception& e) {
        std::lock_guard lock(search->mu);
        search->end(i, {{}, Error::New("not found")}, errorf("scan ended early: %s", e.what()));
      }
    });
    if (err) return {{}, errorf("search node %s: %w", *search->nodes[i].key, err)};
  }

  std::unique_lock lock(search->mu);
  for (std::size_t i = 0; i < count; ++i) {
    Search::Node& node = search->nodes[i];
    // A node before the one that has yielded the guest is waited for until the deadline; one still
    // scanning then is passed over with the records of what it has judged so far.
    while (!node.ended && !(search->deadline && std::chrono::steady_clock::now() >= *search->deadline)) {
      if (search->deadline) {
        search->changed.wait_until(lock, *search->deadline);
      } else {
        search->changed.wait(lock);
      }
    }
    if (!node.ended) search->stop(i);
    auto logs = std::move(node.logs);
    node.logs.clear();
    Error broken = node.ended ? node.broken : Error{};
    std::optional<ContainerInfo> found;
    if (node.ended && !broken && !node.found.err) found = node.found.value;
    lock.unlock();
    for (auto& write : logs) write();
    if (broken) return {{}, errorf("search node %s: %w", *node.key, broken)};
    if (found) return {std::move(*found), {}};
    lock.lock();
  }
  return {{}, errorf("MAC %s не найден нигде", m)};
}

void PveClient::scanNode(const std::shared_ptr<Search>& search, std::size_t index, const std::string& mac) {
  Search::Node& me = search->nodes[index];
  const std::string& nodeKey = *me.key;
  const NodeConfig& node = *me.config;
  std::unique_lock lock(search->mu);
  auto limit = search->limitFor(index, tags_.Timeout);
  if (!limit) return search->end(index, {{}, Error::New("not found")});
  lock.unlock();
  auto [body, err] = request("GET", "/cluster/resources", nodeKey, node, *limit);
  if (err) {
    lock.lock();
    me.logs.push_back([nodeKey, err = err] {
      logger().warn("cluster/resources fetch failed", {{"node", nodeKey}, {"err", err}});
    });
    return search->end(index, {{}, err});
  }
  auto listing = parseGuestListing(body);
  if (listing.err) {
    lock.lock();
    me.logs.push_back([nodeKey, perr = listing.err] {
      logger().warn("parse cluster resources failed", {{"node", nodeKey}, {"err", perr}});
    });
    return search->end(index, {{}, errorf("parse cluster resources: %w", listing.err)});
  }

  // A few guests are examined at once, by up to four threads of this node, and judged here in listing
  // order: the first accepted one in that order wins, and only the records of the guests up to it are
  // kept. This scan alone decides which guests are sent for, and with what limit, before it hands
  // them to the threads; no guest is handed further than the in-flight bound past the first one not
  // yet judged, so that a match sends at most a few requests after it. The threads may outlive this
  // scan (the search has stopped it), so what they use is shared with them.
  auto work = std::make_shared<GuestWork>();
  work->guests = std::move(listing.value);
  work->examined.resize(work->guests.size());
  std::size_t next = 0;    // the next guest to hand out
  std::size_t judged = 0;  // guests before this one are judged and turned down
  lock.lock();
  auto outcome = [&]() -> std::pair<Result<ContainerInfo>, Error> {
    const Result<ContainerInfo> none{{}, Error::New("not found")};
    for (;;) {
      while (next < work->guests.size() && next < judged + kInFlightPerNode) {
        limit = search->limitFor(index, tags_.Timeout);
        if (!limit) return {none, {}};
        work->queue.emplace_back(next++, *limit);
        me.handed.notify_one();
        if (work->idle < work->queue.size() && work->workers < kInFlightPerNode) {
          ++work->workers;
          lock.unlock();
          Error err =
              threads_.start([this, search, index, work, mac] { examineGuests(search, index, work, mac); });
          lock.lock();
          if (err) {
            --work->workers;
            return {none, err};
          }
        }
      }
      if (judged == work->guests.size()) return {none, {}};
      me.examined.wait(lock, [&] { return me.stop.stop_requested() || work->examined[judged].has_value(); });
      if (me.stop.stop_requested()) return {none, {}};
      Examined& e = *work->examined[judged];
      for (auto& write : e.logs) me.logs.push_back(std::move(write));
      if (!e.found.err) {
        search->found(index, tags_.Timeout);
        return {std::move(e.found), {}};
      }
      ++judged;
    }
  }();
  // Guests handed out and not yet taken are judged by no one: they are not sent for.
  work->queue.clear();
  work->closed = true;
  me.handed.notify_all();
  search->end(index, std::move(outcome.first), std::move(outcome.second));
}

void PveClient::examineGuests(const std::shared_ptr<Search>& search, std::size_t index,
                              const std::shared_ptr<GuestWork>& work, const std::string& mac) {
  Search::Node& me = search->nodes[index];
  std::unique_lock lock(search->mu);
  for (;;) {
    ++work->idle;
    me.handed.wait(lock, [&] { return !work->queue.empty() || work->closed || me.stop.stop_requested(); });
    --work->idle;
    // A guest handed out before the node was stopped is not sent for any more: nobody judges it.
    if (work->queue.empty() || me.stop.stop_requested()) break;
    auto [i, limit] = work->queue.front();
    work->queue.pop_front();
    lock.unlock();
    Examined e;
    try {
      const GuestRef& g = work->guests[i];
      e.found = matchGuest(*me.key, g.Node, g.Type, g.VMID, *me.config, g.Name, g.Status, mac, limit, e.logs);
    } catch (const std::exception& ex) {
      e.found.err = errorf("examine guest: %s", ex.what());
    }
    lock.lock();
    work->examined[i] = std::move(e);
    me.examined.notify_one();
  }
  --work->workers;
}

Result<ContainerInfo> PveClient::matchGuest(const std::string& nodeKey, const std::string& realNode,
                                            const std::string& guestType, std::int64_t vmid,
                                            const NodeConfig& node, const std::string& name,
                                            const std::string& status, const std::string& mac,
                                            Duration timeout, std::vector<std::function<void()>>& logs) {
  auto [body, err] =
      request("GET", sprintf("/nodes/%s/%s/%d/config", realNode, guestType, vmid), nodeKey, node, timeout);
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
  info.Tags = std::move(match.Tags);
  if (!info.IsCaddy && info.Port.empty()) {
    return {{}, errorf("у контейнера %s нет тега %sXX", name, tags_.PortPrefix)};
  }
  return {std::move(info), {}};
}

}  // namespace tolvin
