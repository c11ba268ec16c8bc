#pragma once

// What publishing a guest means, computed once for every path that publishes: a click on its MAC
// (Engine::Provision) and the automatic mode both take the guest's address, host entry and routes
// from publicationOf, so the two can never disagree about a guest.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "engine/contracts.hpp"

namespace tolvin {

struct PublicationSettings {
  std::string DnsmasqDir = "/etc/dnsmasq.d";            // directory of the per-node dnsmasq host files
  std::string CaddyFile = "/etc/dnsmasq.d/caddy.conf";  // dnsmasq host file of Caddy guests
  std::int64_t VMIDBase = 98;                           // the VMID that receives last octet 0
  std::string Domain;                                   // base domain, appended with no separator
  std::set<std::string> Policies{};                     // the names of the configured access policies
  std::map<std::string, std::string> PolicyDigests{};   // name -> digest of its Caddy form, where known

  bool operator==(const PublicationSettings&) const = default;
};

// A guest's publication: its host entry and the routes that serve it.
struct Publication {
  std::string IP;        // computeIP's
  std::string HostFile;  // CaddyFile for a Caddy guest, else "<dir>/<scope>x<third octet, 2 digits>.conf"
  std::string HostName;  // the guest's Name, in its own case
  std::string Domain;    // "<name>.<scope><domain>", lower case; scope: scopeLabel
  bool IsCaddy = false;
  // The routes (with their TLS policies) that serve the guest, as the state file records them
  // (UpdatedAt empty): the main route first, then one per `route.` tag in tag order, each behind the
  // guest's access policy; none for a Caddy guest.
  std::vector<RouteRecord> Routes;

  bool operator==(const Publication&) const = default;
};

// What a published name and host file carry after the guest's name: the entry key (lower case)
// with name_scope "entry", else the guest's Proxmox node in lower case.
std::string scopeLabel(const ContainerInfo& info, const NodeConfig& node);

// Pure. Errors, in the order they are checked: "config not found for node %q" (NodeKey not in
// `nodes`, whose keys are lower case), computeIP's (ErrInvalidComputedIP), "invalid subnet %q",
// "invalid subnet octet %q: %w"; then, but for a Caddy guest, recognisable as ErrInvalidTags
// ("invalid guest tags: " before the text): readRouteTags's, "tag %q: access policy %q is not
// configured" and "tag %q: %s is the guest's main name".
Result<Publication> publicationOf(const ContainerInfo& info, const std::map<std::string, NodeConfig>& nodes,
                                  const PublicationSettings& settings);

}  // namespace tolvin
