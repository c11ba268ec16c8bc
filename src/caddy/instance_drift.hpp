#pragma once

// The comparison of one Caddy instance's configuration with the records of its node, by content:
// each record's rendered route and TLS policy against the objects with their "@id"s. Pure: the
// client reads the configuration and renders the documents; this only compares them.

#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/contracts.hpp"

namespace tolvin {

// The objects of ours that one instance holds for a node: the routes of srv0 and the TLS automation
// policies whose "@id" has a guest's form naming that node (without regard to case), by "@id". The
// first of several with one "@id" counts, as Caddy resolves "@id"s.
struct HeldObjects {
  std::unordered_map<std::string, boost::json::value> Routes;
  std::unordered_map<std::string, boost::json::value> Policies;
};

// From a node's /config/apps as Caddy answered it (null: no apps).
HeldObjects heldObjects(const boost::json::value& apps, std::string_view node);

// A record with the documents its node's Caddy should hold for it; null documents for a record that
// cannot be installed (its policy is not configured), which is only named.
struct WantedRecord {
  RouteRecord Record;
  boost::json::value Route;
  boost::json::value Policy;
};

// The name of the access policy a held route is behind, as far as it can be told: "none" for a
// route straight to its upstream, a configured policy's name, else "other".
using AccessOfRoute = std::function<std::string(const RouteRecord& record, const boost::json::value& held)>;

// What differs between what `held` has and what `wanted` says (Instance and Err are left empty):
// a record whose route or policy is absent is Missing; one whose route or policy is there but not as
// rendered Differs, with what: "<name> target <ip:port>, recorded <ip:port>", "name …",
// "protocol …", "access <held>, recorded <recorded>" (which OpensAccess when the record has a policy
// the instance does not apply), "tls policy differs", or "route differs"; each route or policy that
// no record names is an Orphan, one per route/policy pair. Lists follow the order of `wanted`, and
// orphans that of their "@id"s.
InstanceDrift compareInstance(const HeldObjects& held, const std::vector<WantedRecord>& wanted,
                              const AccessOfRoute& accessOf);

// The gate of a route behind an access policy: its subroute's routes with every reverse proxy left
// out, so that two routes behind one policy compare equal whatever their upstreams. Null for a route
// without a subroute.
boost::json::value routeGate(const boost::json::value& route);

}  // namespace tolvin
