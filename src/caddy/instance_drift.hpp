#pragma once

// The comparison of one Caddy instance's configuration with the records of its node, by content:
// each record's rendered route and TLS policy against the objects with their "@id"s. Pure: the
// client reads the configuration and renders the documents; this only compares them.

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/contracts.hpp"

namespace tolvin {

// The objects of ours that one instance holds for a node: the routes of srv0 and the TLS automation
// policies whose "@id" has a guest's form naming that node (without regard to case), by "@id". The
// first of several with one "@id" counts, as Caddy resolves "@id"s. The objects point into the
// configuration they were read from, which must outlive them.
struct HeldObjects {
  std::unordered_map<std::string_view, const boost::json::value*> Routes;
  std::unordered_map<std::string_view, const boost::json::value*> Policies;
};

// From a node's /config/apps as Caddy answered it (null: no apps).
HeldObjects heldObjects(const boost::json::value& apps, std::string_view node);

// A record as its node's Caddy should hold it: the canonical hashes (canonicalHash) of its rendered
// route and TLS policy. A record that cannot be installed (its policy is not configured) is only
// named.
struct WantedRecord {
  RouteRecord Record;
  bool Installable = true;
  std::uint64_t RouteHash = 0;
  std::uint64_t PolicyHash = 0;
};

// A record's rendered route and TLS policy, for describing what differs.
using RenderRecord = std::function<std::pair<boost::json::value, boost::json::value>(const RouteRecord&)>;

// The name of the access policy a held route is behind, as far as it can be told: "none" for a
// route straight to its upstream, a configured policy's name, else "other".
using AccessOfRoute = std::function<std::string(const RouteRecord& record, const boost::json::value& held)>;

// A hash of a JSON value that does not depend on the order of an object's members (Caddy answers
// with its own order) nor on how a number is stored; equal values hash equal.
std::uint64_t canonicalHash(const boost::json::value& v);

// What differs between what `held` has and what `wanted` says (Instance and Err are left empty):
// a record whose route or policy is absent is Missing; one whose route or policy is there but not as
// rendered Differs, with what: "<name> target <ip:port>, recorded <ip:port>", "name …",
// "protocol …", "access <held>, recorded <recorded>" (which OpensAccess when the record has a policy
// the instance does not apply), "tls policy differs", or "route differs"; each route or policy that
// no record names is an Orphan, one per route/policy pair. Lists follow the order of `wanted`, and
// orphans that of their "@id"s. `render` is called only for a record that differs.
InstanceDrift compareInstance(const HeldObjects& held, const std::vector<WantedRecord>& wanted,
                              const RenderRecord& render, const AccessOfRoute& accessOf);

// The gate of a route behind an access policy: its subroute's routes with every reverse proxy left
// out, so that two routes behind one policy compare equal whatever their upstreams. Null for a route
// without a subroute.
boost::json::value routeGate(const boost::json::value& route);

}  // namespace tolvin
