/*
 * Turns a request path and the inventory text into a Proxmox VE answer, and checks the API token
 * header. answerGet parses the text on each call and passes the result to clusterResources or
 * guestConfig, which build JSON and wrap it under "data". They read the inventory through small
 * helpers that turn a missing or mistyped member into a default, so an incomplete inventory still
 * gives an answer. Apart from compiled regular expressions, nothing is kept between calls.
 */
#include "pve-standin/pve_api.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "common/json.hpp"
#include "standin/support.hpp"

namespace tolvin::standin {

namespace bj = boost::json;

namespace {

PveAnswer data(const bj::value& v) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("data");
  w.value(v);
  w.endObject();
  return {200, "", out};
}

// The status line can hold only one line, so the reason stops at the first newline while the body
// keeps the full message: "x\n" gives reason "x" and message "x\n".
PveAnswer failure(unsigned status, std::string message) {
  std::string reason = message.substr(0, message.find('\n'));
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("data");
  w.null();
  w.key("message");
  w.string(message);
  w.endObject();
  return {status, reason, out};
}

// A number or null also reads as "", so callers cannot tell a missing member from an empty one.
std::string str(const bj::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->get_string());
  return {};
}

// Gives 0 for a missing vmid or one written as a string, such as "105" in quotes. guestConfig
// accepts no id below 100, so such a guest is listed but its config cannot be fetched.
std::int64_t vmidOf(const bj::object& g) {
  if (auto* v = g.if_contains("vmid")) {
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  }
  return 0;
}

const bj::object* configOf(const bj::object& g) {
  if (auto* c = g.if_contains("config"); c && c->is_object()) return &c->get_object();
  return nullptr;
}

std::string nameOf(const bj::object& g) {
  if (auto n = str(g, "name"); !n.empty()) return n;
  bool lxc = str(g, "type") == "lxc";
  if (const auto* c = configOf(g)) {
    auto n = str(*c, lxc ? "hostname" : "name");
    // Blanks are removed before the emptiness test: "web 01" becomes "web01", and a name of blanks
    // alone falls through to the default, "CT105" or "VM 105" for id 105.
    n.erase(std::remove_if(n.begin(), n.end(), [](char ch) { return ch == ' ' || ch == '\t'; }), n.end());
    if (!n.empty()) return n;
  }
  return (lxc ? "CT" : "VM ") + std::to_string(vmidOf(g));
}

// Returns copies, so a caller can sort the list without touching the parsed inventory. Entries
// that are not objects are skipped.
std::vector<bj::object> listOf(const bj::value& inv, std::string_view key) {
  std::vector<bj::object> out;
  if (!inv.is_object()) return out;
  if (auto* a = inv.get_object().if_contains(key); a && a->is_array()) {
    for (const auto& e : a->get_array()) {
      if (e.is_object()) out.push_back(e.get_object());
    }
  }
  return out;
}

std::string sha1Hex(std::string_view s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    // High half of the byte first: 0x3f becomes "3f".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

PveAnswer clusterResources(const bj::value& inv) {
  auto guests = listOf(inv, "guests");
  // Proxmox VE lists guests sorted by VMID as text ("105" < "1050" < "110").
  std::stable_sort(guests.begin(), guests.end(), [](const bj::object& a, const bj::object& b) {
    // Guests with the same VMID keep their inventory order, because the sort is stable.
    return std::to_string(vmidOf(a)) < std::to_string(vmidOf(b));
  });
  bj::array out;
  for (const auto& g : guests) {
    std::string type = str(g, "type");
    std::int64_t vmid = vmidOf(g);
    std::string status = str(g, "status");
    if (status.empty()) status = "stopped";
    // Any other status, "paused" for example, counts as running for the figures below, which are
    // constants chosen by this flag alone.
    bool running = status != "stopped" && status != "unknown";
    bj::object e;
    e["id"] = type + "/" + std::to_string(vmid);
    e["vmid"] = vmid;
    e["node"] = str(g, "node");
    e["type"] = type;
    e["status"] = status;
    if (status != "unknown") {
      e["name"] = nameOf(g);
      e["uptime"] = running ? 3600 : 0;
      e["template"] = 0;
      e["cpu"] = running ? 0.0123 : 0.0;
      e["maxcpu"] = 2;
      e["mem"] = running ? 268435456 : 0;
      e["maxmem"] = 2147483648LL;
      e["disk"] = 0;
      e["maxdisk"] = 8589934592LL;
      e["netin"] = running ? 120019 : 0;
      e["netout"] = running ? 4270 : 0;
      e["diskread"] = 0;
      e["diskwrite"] = 0;
    }
    // Outside the status test above, so a guest of unknown status still shows its tags; without
    // tags the member is left out.
    if (const auto* c = configOf(g)) {
      if (auto tags = str(*c, "tags"); !tags.empty()) e["tags"] = tags;
    }
    out.push_back(std::move(e));
  }
  for (const auto& n : listOf(inv, "nodes")) {
    std::string node = str(n, "node");
    std::string status = str(n, "status");
    if (status.empty()) status = "online";
    bj::object e;
    e["id"] = "node/" + node;
    e["node"] = node;
    e["type"] = "node";
    e["status"] = status;
    // Only the exact word "online", also the default for a missing status, brings the figures;
    // other nodes are listed with the four members above.
    if (status == "online") {
      e["level"] = "";
      e["uptime"] = 8445689;
      e["cpu"] = 0.02;
      e["maxcpu"] = 16;
      e["cgroup-mode"] = 2;
      e["host-arch"] = "x86_64";
    }
    out.push_back(std::move(e));
  }
  // A second pass, so that storages follow the last node. Each gets an id like
  // "storage/pve1/local".
  for (const auto& n : listOf(inv, "nodes")) {
    bj::object e;
    e["id"] = "storage/" + str(n, "node") + "/local";
    e["storage"] = "local";
    e["node"] = str(n, "node");
    e["type"] = "storage";
    e["plugintype"] = "dir";
    e["status"] = str(n, "status") == "offline" ? "unknown" : "available";
    e["shared"] = 0;
    e["content"] = "backup,iso,vztmpl";
    out.push_back(std::move(e));
  }
  return data(out);
}

// The checks run in a fixed order: a malformed id gives 400 even on an offline node, an offline
// node gives 595 even for a guest that does not exist, and only then is the guest looked up.
PveAnswer guestConfig(const bj::value& inv, const std::string& node, const std::string& type,
                      const std::string& vmidText) {
  // Three to nine digits without a leading zero, so 100 to 999999999: "99" and "0105" are refused,
  // and the stoll below cannot throw or overflow.
  static const std::regex vmidPattern("^[1-9][0-9]{2,8}$");
  if (!std::regex_match(vmidText, vmidPattern)) {
    std::string out =
        R"({"data":null,"errors":{"vmid":"invalid format - value does not look like a valid VM ID\n"},"message":"Parameter verification failed.\n"})";
    return {400, "Parameter verification failed.", out};
  }
  for (const auto& n : listOf(inv, "nodes")) {
    if (str(n, "node") == node && str(n, "status") == "offline") return {595, "No route to host", ""};
  }
  std::int64_t vmid = std::stoll(vmidText);
  for (const auto& g : listOf(inv, "guests")) {
    // Node and type must match as well; a guest that exists on another node ends in the 500 below,
    // as if its file were missing.
    if (vmidOf(g) != vmid || str(g, "node") != node || str(g, "type") != type) continue;
    bj::object config;
    if (const auto* c = configOf(g)) config = *c;
    // Taken out first so that a digest written in the inventory does not feed into the computed
    // one. config is a copy, so the inventory keeps its own.
    config.erase("digest");
    // The right side of an assignment is evaluated first, so the text is hashed before the
    // "digest" key is inserted. A change to the config gives a new digest.
    config["digest"] = sha1Hex(bj::serialize(config));
    return data(config);
  }
  std::string dir = type == "lxc" ? "lxc" : "qemu-server";
  return failure(
      500, "Configuration file 'nodes/" + node + "/" + dir + "/" + vmidText + ".conf' does not exist\n");
}

}  // namespace

// For "PVEAPIToken=root@pam!lab=abc" the pattern captures "root@pam!lab=abc", up to a ';' if there
// is one; after percent-decoding it is split at the last '='. NoTicket means that no token was
// found, Failed that it has no '=', an unknown id or a wrong secret.
AuthOutcome checkAuthorization(std::string_view header, const std::map<std::string, std::string>& tokens) {
  static const std::regex pattern("(?:^|\\s)PVEAPIToken(?:=| )([^;]*)");
  std::string h(header);
  std::smatch m;
  if (!std::regex_search(h, m, pattern)) return AuthOutcome::NoTicket;
  std::string value = percentDecode(m[1].str(), false);
  auto eq = value.rfind('=');
  if (eq == std::string::npos) return AuthOutcome::Failed;
  auto it = tokens.find(value.substr(0, eq));
  if (it == tokens.end() || !secretEquals(it->second, value.substr(eq + 1))) return AuthOutcome::Failed;
  return AuthOutcome::Ok;
}

// The same text serves as status reason and JSON message, so it must stay on one line.
PveAnswer notImplemented(std::string_view method, std::string_view path) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("data");
  w.null();
  w.key("message");
  std::string msg = "Method '" + std::string(method) + " " + std::string(path) + "' not implemented";
  w.string(msg);
  w.endObject();
  return {501, msg, out};
}

PveAnswer answerGet(std::string_view path, std::string_view inventoryText) {
  auto [inv, err] = json::parse(inventoryText);
  // Parsing comes before the path is matched, so a broken inventory gives 500 for unknown paths
  // too.
  if (err) return failure(500, "inventory unreadable: " + err.text() + "\n");
  if (path == "/cluster/resources") return clusterResources(inv);
  // The id part may be anything without a slash, even empty, so that a bad id reaches guestConfig
  // and gets its 400 rather than a 501 here.
  static const std::regex configPath("^/nodes/([^/]+)/(lxc|qemu)/([^/]*)/config$");
  std::string p(path);
  std::smatch m;
  if (std::regex_match(p, m, configPath)) return guestConfig(inv, m[1].str(), m[2].str(), m[3].str());
  return notImplemented("GET", path);
}

}  // namespace tolvin::standin
