#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/http_transport.hpp"
#include "common/thread_group.hpp"
#include "engine/contracts.hpp"

namespace tolvin {

// How a guest's tags are read, and how the Proxmox VE endpoints are reached.
struct ProxmoxSettings {
  std::string PortPrefix;           // tag prefix naming the port to publish ("port-" in the configuration)
  std::string ProtoPrefix;          // tag prefix naming the upstream protocol ("proto-")
  std::string NamePrefix;           // tag prefix naming the published host name ("name-")
  bool InsecureSkipVerify = false;  // true: the endpoints' TLS certificates are not verified
  // Limit of one request, whichever and however many API addresses it goes to; negative: no limit.
  Duration Timeout = std::chrono::seconds(10);
};

// One guest of a node's listing. Members the answer leaves out stay empty (false).
struct GuestRef {
  std::string Node;  // Proxmox node name, case as reported
  std::string Type;  // "lxc" or "qemu"
  std::int64_t VMID = 0;
  std::string Name;
  std::string Status;  // "running", "stopped", "unknown", ...
  std::string Tags;    // the raw tag text, as the guest's configuration holds it
  std::string Lock;    // "backup", "migrate", ...; empty when not locked
  bool Template = false;
  std::string HaState;  // HA-managed guests only: "started", "fence", "migrate", ...

  bool operator==(const GuestRef&) const = default;
};

// The guests of a GET /cluster/resources answer in the order the search visits them: every "lxc"
// entry, then every "qemu" entry, each group in listed order; other types are left out. A VMID is
// truncated toward zero; an entry whose VMID no 64-bit integer can hold is left out.
// Errors: the JSON reader's, unchanged.
Result<std::vector<GuestRef>> parseGuestListing(std::string_view body);

// The publishing tags of a tag text (splitTags): "caddy", and the last tag with each prefix, the
// prefix cut off. Both the guest finder and the guest reading use this one reader.
struct GuestTags {
  bool IsCaddy = false;
  std::string Port;
  std::string Protocol = "http";
  std::optional<std::string> Name;
  std::vector<std::string> All;  // every tag, as splitTags gives them

  bool operator==(const GuestTags&) const = default;
};
GuestTags parseGuestTags(std::string_view text, const ProxmoxSettings& tags);

// What a guest configuration answer says for publishing the guest.
struct GuestDetails {
  // The address (lower case) of the first network member "net<N>", in the order of N, that the
  // finder's MAC pattern recognises; empty when none.
  std::string MAC;
  GuestTags Tags;
  // Every recognised address (lower case) of its network members, in that order: MAC first.
  std::vector<std::string> MACs{};

  bool operator==(const GuestDetails&) const = default;
};
// Errors: the JSON reader's, unchanged.
Result<GuestDetails> parseGuestDetails(std::string_view body, const ProxmoxSettings& tags);

// What one guest configuration answer (GET /nodes/.../config) says about `mac` (lower case).
struct GuestMatch {
  // Whether a member whose name starts with "net" carries `mac`.
  bool Matched = false;
  // Read from the "tags" member (a text) only when matched.
  bool IsCaddy = false;
  std::string Port;
  std::string Protocol = "http";
  std::optional<std::string> Name;
  std::vector<std::string> Tags;  // every tag, as splitTags gives them
};

// Decodes the answer and reads its network members and tags. Errors: the JSON reader's, unchanged.
Result<GuestMatch> matchGuestConfig(std::string_view body, const std::string& mac,
                                    const ProxmoxSettings& tags);

// Finds the Proxmox VE guest (LXC container or QEMU virtual machine) that owns a MAC address by
// asking the API of every configured node, and reads the guest's publishing tags. Only reads.
//
// Fixed after construction: FindByMAC may run on several threads at once. A search scans all nodes
// at once, each node on a thread of its own that hands its guests to up to four threads more, so at
// most four requests are in flight per node; connections to the nodes are kept and reused.
class PveClient final : public PVEFinder {
 public:
  // Every request goes through `transport` (NewPveClient gives it the libcurl one) and carries
  // `tags.Timeout` as its limit; a `Timeout` of 0 becomes 10 seconds, a negative one sets no limit.
  // Of a node entry with several API addresses (PveURLs), a request goes first to the address that
  // last answered it with success (a status below 400), and on to the next, in turn, when one gives
  // no answer (refused, not connected within 3 s, a time limit) or answers 5xx, 401 or 403; another
  // status of 400 or above is the request's answer, and it goes nowhere else. The limit is the whole
  // request's: each address tried gets what is left of it, and one it leaves no time for is not tried.
  // Node keys are lower-cased (of keys equal but for case one entry survives). A search's threads
  // are started by `start` (by default plain std::threads). `transport`, and whatever it refers to,
  // must outlive the client.
  PveClient(const std::map<std::string, NodeConfig>& nodes, ProxmoxSettings tags,
            std::shared_ptr<const HttpTransport> transport, ThreadStart start = {});
  // Waits for the requests that searches have abandoned (see FindByMAC): each ends within its own
  // time limit, so this waits at most one `Timeout` after the last search returned (without a
  // limit, as long as such a request takes).
  ~PveClient() override = default;

  // Scans every node at once, each node's guests in listing order (LXC, then QEMU). Success: the
  // first accepted guest (its MAC on a network member, and the tag "caddy" or a non-empty port tag)
  // of the first node in key order that has one, as a search node after node would find it; its log
  // records are the ones such a search writes. Once a node has yielded the guest, the nodes after it
  // stop and the nodes before it get at most one more time limit (a node still scanning then is
  // passed over, with the records of the guests it has judged). The call returns as soon as the
  // result is known: requests still in flight to nodes that can no longer change it are abandoned,
  // sending nothing more, and end on their own within their limit while the client lives.
  // Failure: "MAC %s не найден нигде" with the lower-cased MAC, wrapping nothing; the failures of
  // single nodes and guests are only logged at WARN. When a thread cannot be started for a node the
  // search still has to judge (a pid or task limit reached): "search node %s: %w" with the node key,
  // wrapping the ThreadGroup error; that search ends, the client stays usable.
  Result<ContainerInfo> FindByMAC(const std::string& mac) override;

  // Every guest of the node entry's GET /cluster/resources (one request, within one `Timeout`), as
  // parseGuestListing gives them. Errors: "node %q not configured", the request's (see `request`),
  // "parse cluster resources: %w".
  Result<std::vector<GuestRef>> ListGuests(const std::string& nodeKey);
  // One GET of the guest's configuration through the node entry's API (within one `Timeout`), read
  // by parseGuestDetails. Errors: "node %q not configured", the request's (see `request`), "parse
  // guest config: %w".
  Result<GuestDetails> ReadGuest(const std::string& nodeKey, const std::string& realNode,
                                 const std::string& guestType, std::int64_t vmid);

 private:
  struct Search;
  struct GuestWork;
  // Scans node `index` of `search` on the calling thread and ends it in `search`.
  void scanNode(const std::shared_ptr<Search>& search, std::size_t index, const std::string& mac);
  // One of the threads that examine the guests `work` hands out for node `index`.
  void examineGuests(const std::shared_ptr<Search>& search, std::size_t index,
                     const std::shared_ptr<GuestWork>& work, const std::string& mac);
  Result<ContainerInfo> matchGuest(const std::string& nodeKey, const std::string& realNode,
                                   const std::string& guestType, std::int64_t vmid, const NodeConfig& node,
                                   const std::string& name, const std::string& status, const std::string& mac,
                                   Duration timeout, std::vector<std::function<void()>>& logs);
  // One GET of the node's API within `timeout` in all (negative: no limit), however many addresses
  // it goes to, as the constructor says; the whole body on a status below 400, the only answer that
  // makes its address the one asked first from then on. Errors: "pve %s %s: HTTP %d" for a status of
  // 400 or above that does not move on (with one address, any), the transport's error or the body's;
  // with several addresses all failing, "every API address failed: …" joining each address's error
  // in the order tried, as "%s: %w" with the address (a moving-on status as "pve %s %s: HTTP %d"),
  // or "%s: not tried: the time limit has passed".
  Result<std::string> request(const std::string& method, const std::string& path, const std::string& nodeKey,
                              const NodeConfig& node, Duration timeout);

  std::map<std::string, NodeConfig> nodes_;  // node key (lower case) -> settings
  // Node key (lower case) -> the index in its PveURLs of the address that answered last.
  std::map<std::string, std::atomic<std::size_t>> answered_;
  ProxmoxSettings tags_;
  std::shared_ptr<const HttpTransport> transport_;
  // Declared last, so destroyed first: the threads of abandoned scans use the members above until
  // they end, and its destruction waits for them.
  ThreadGroup threads_;
};

// Never fails. A PveClient over the libcurl transport: it verifies certificates unless
// `insecureSkipVerify`, and connects directly, ignoring any proxy of the environment. `start` as for
// the constructor.
std::shared_ptr<PveClient> NewPveClient(const std::map<std::string, NodeConfig>& nodes,
                                        std::string portPrefix, std::string protoPrefix,
                                        std::string namePrefix, bool insecureSkipVerify, Duration timeout,
                                        const TransportWrap& wrap = {}, ThreadStart start = {});

}  // namespace tolvin
