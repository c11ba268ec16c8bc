#pragma once

// The two read-only calls of the Proxmox VE API that Tolvin makes, answered from an inventory
// file the lab can change at any time, in the wire form of a real Proxmox VE:
// - GET /api2/json/cluster/resources
// - GET /api2/json/nodes/{node}/{lxc|qemu}/{vmid}/config
//
// Inventory (JSON):
//   {"nodes": [{"node": "pve1", "status": "online"}],
//    "guests": [{"vmid": 105, "node": "pve1", "type": "lxc", "status": "running",
//                "config": {"hostname": "web01", "net0": "name=eth0,...,hwaddr=BC:24:11:...", "tags":
//                "..."}}]}
// A guest's listed name is its "name" member, else config "hostname" (LXC) or "name" (QEMU), else
// "CT<vmid>" or "VM <vmid>"; "tags" is the config's. A guest whose status is "unknown" is listed
// without name and stats; a node whose status is "offline" answers its config calls with 595.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvin::standin {

struct PveAnswer {
  unsigned status = 200;
  std::string reason;  // status line text; empty for the usual one
  std::string body;    // empty: no body at all (no Content-Length, connection closed)
};

// The token id of a valid "Authorization" value, checked against `tokens` (id -> secret);
// none when the header names no token or a wrong one.
enum class AuthOutcome { Ok, NoTicket, Failed };
AuthOutcome checkAuthorization(std::string_view header, const std::map<std::string, std::string>& tokens);

// Answers GET `path` (the part after "/api2/json") from the inventory text.
PveAnswer answerGet(std::string_view path, std::string_view inventoryText);

// Answer for a path that names no known call.
PveAnswer notImplemented(std::string_view method, std::string_view path);

}  // namespace tolvin::standin
