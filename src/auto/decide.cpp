#include "auto/decide.hpp"

#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "auto/caddy_needs.hpp"
#include "auto/waves.hpp"
#include "common/text.hpp"
#include "engine/naming.hpp"

namespace tolvin::autopub {

namespace {

using Kind = GuestChange::Kind;

// The order of actions on one guest's lines.
int actionRank(const std::string& action) {
  static const char* const order[] = {"publish", "update", "restore", "remove", "hold", "wait", "skip"};
  for (int i = 0; i < 7; ++i) {
    if (action == order[i]) return i;
  }
  return 7;
}

bool transientHaState(const std::string& s) {
  return s == "fence" || s == "recovery" || s == "migrate" || s == "relocate" || s == "freeze";
}

// What differs between the recorded route and the wanted one, for an update's reason.
// The Proxmox nodes of a guest that moved: the name's label after the guest's own name changed, and
// nothing else of it ("web.pve1.lan" to "web.pve2.lan" under the base ".lan").
std::optional<std::pair<std::string, std::string>> movedBetween(std::string_view have, std::string_view want,
                                                                std::string_view base) {
  if (!have.ends_with(base) || !want.ends_with(base)) return std::nullopt;
  have.remove_suffix(base.size());
  want.remove_suffix(base.size());
  const auto h = have.find('.'), w = want.find('.');
  if (h == std::string_view::npos || w == std::string_view::npos || have.substr(0, h) != want.substr(0, w))
    return std::nullopt;
  return std::pair{std::string(have.substr(h + 1)), std::string(want.substr(w + 1))};
}

std::string routeDifference(const RouteRecord& have, const RouteRecord& want, std::string_view base) {
  std::vector<std::string> parts;
  if (have.TargetPort != want.TargetPort)
    parts.push_back(sprintf("port %s -> %s", have.TargetPort, want.TargetPort));
  if (have.Protocol != want.Protocol)
    parts.push_back(sprintf("protocol %s -> %s", have.Protocol, want.Protocol));
  if (have.Domain != want.Domain) {
    if (auto moved = movedBetween(have.Domain, want.Domain, base)) {
      parts.push_back(sprintf("moved from %s to %s", moved->first, moved->second));
    } else {
      parts.push_back(sprintf("name %s -> %s", have.Domain, want.Domain));
    }
  }
  if (have.TargetIP != want.TargetIP)
    parts.push_back(sprintf("address %s -> %s", have.TargetIP, want.TargetIP));
  if (have.Access != want.Access) {
    parts.push_back(sprintf("access %s -> %s", have.Access.value_or("none"), want.Access.value_or("none")));
  } else if (have.AccessDigest != want.AccessDigest && want.Access) {
    parts.push_back(sprintf("access %s changed", *want.Access));
  }
  if (parts.empty()) parts.push_back("route changed");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Whether the record still publishes what `b` published (its time and policy digest aside).
bool samePublished(const RouteRecord& a, const RouteRecord& b) {
  return a.Domain == b.Domain && a.TargetIP == b.TargetIP && a.TargetPort == b.TargetPort &&
         a.Protocol == b.Protocol && a.TLSID == b.TLSID && a.Access == b.Access;
}

bool sameRoute(const RouteRecord& a, const RouteRecord& b) {
  return a.Domain == b.Domain && a.TargetIP == b.TargetIP && a.TargetPort == b.TargetPort &&
         a.Protocol == b.Protocol && a.RouteID == b.RouteID && a.TLSID == b.TLSID &&
         lowerASCII(a.Node) == lowerASCII(b.Node) && a.Access == b.Access &&
         (!b.Access || !b.AccessDigest || a.AccessDigest == b.AccessDigest);
}

struct Line {
  PlanChange Change;
  std::optional<autopub::Step> Step;
};

}  // namespace

bool hasTag(const std::string& tags, const std::string& tag) {
  // As splitTags reads the text, without building the list: every pass asks this of every guest.
  auto separator = [](char c) {
    return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t i = 0;
  while (i < tags.size()) {
    while (i < tags.size() && separator(tags[i])) ++i;
    const std::size_t start = i;
    while (i < tags.size() && !separator(tags[i])) ++i;
    if (i - start != tag.size()) continue;
    bool same = true;
    for (std::size_t k = 0; same && k < tag.size(); ++k) same = lower(tags[start + k]) == lower(tag[k]);
    if (same) return true;
  }
  return false;
}

std::vector<std::pair<GuestKey, const ListedGuest*>> attributeGuests(
    const std::vector<NodeListing>& listings, const std::unordered_map<GuestKey, ManagedGuest>& managed,
    const Clusters& clusters) {
  // Every pass attributes every listed guest, so identities are compared in place rather than
  // built as texts; a listing's cluster is a number.
  std::vector<std::size_t> clusterOfListing;
  clusterOfListing.reserve(listings.size());
  {
    std::map<std::string_view, std::size_t> numbers;
    for (const auto& l : listings) {
      const std::size_t next = numbers.size();
      clusterOfListing.push_back(numbers.try_emplace(clusterOf(clusters, l.Node), next).first->second);
    }
  }
  struct Listed {
    std::size_t Cluster;
    const ListedGuest* Guest;
  };
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto hash = [&](const Listed& l) {
    const ListedGuest* g = l.Guest;
    std::size_t h = std::hash<std::int64_t>{}(g->VMID) ^ std::hash<std::string_view>{}(g->Type);
    for (char c : g->Node) h = h * 131 + static_cast<unsigned char>(lower(c));
    return h * 31 + l.Cluster;
  };
  auto same = [&](const Listed& x, const Listed& y) {
    const ListedGuest *a = x.Guest, *b = y.Guest;
    return x.Cluster == y.Cluster && a->VMID == b->VMID && a->Type == b->Type &&
           a->Node.size() == b->Node.size() &&
           std::equal(a->Node.begin(), a->Node.end(), b->Node.begin(),
                      [&](char p, char q) { return lower(p) == lower(q); });
  };
  std::size_t count = 0;
  for (const auto& l : listings) count += l.Guests.size();
  // The tables live for this call only: their entries come from one arena, freed at once.
  std::pmr::unsynchronized_pool_resource arena;
  std::pmr::unordered_set<Listed, decltype(hash), decltype(same)> seen(count, hash, same, &arena);
  std::pmr::unordered_set<GuestKey> keys(count, &arena);
  std::vector<std::pair<GuestKey, const ListedGuest*>> out;
  out.reserve(count);
  auto attribute = [&](std::size_t listing, const ListedGuest& g) {
    if (!seen.insert({clusterOfListing[listing], &g}).second) return;
    GuestKey key{listings[listing].Node, g.VMID};
    if (!keys.insert(key).second) return;
    out.emplace_back(std::move(key), &g);
  };
  // A managed guest stays with the entry that published it, whichever other entry lists it too.
  if (!managed.empty()) {
    for (std::size_t i = 0; i < listings.size(); ++i) {
      for (const auto& g : listings[i].Guests) {
        if (managed.count({listings[i].Node, g.VMID})) attribute(i, g);
      }
    }
  }
  for (std::size_t i = 0; i < listings.size(); ++i) {
    for (const auto& g : listings[i].Guests) attribute(i, g);
  }
  return out;
}

Decision decide(const DecisionInput& in, const DecisionSettings& settings) {
  Decision out;
  std::vector<Line> lines;

  // A failed listing leaves its cluster unseen, and no other.
  const Clusters clusters = clustersOf(settings.Nodes);
  std::set<std::string> failedClusters;
  std::set<std::string> emptyListings;
  std::vector<std::string> failedListings;
  for (const auto& l : in.Listings) {
    if (l.Err) {
      failedClusters.insert(clusterOf(clusters, l.Node));
      failedListings.push_back(l.Node);
      out.Plan.Errors.push_back(sprintf("%s: %v", l.Node, l.Err));
    } else if (l.Guests.empty()) {
      emptyListings.insert(l.Node);
    }
  }
  const CaddyNeeds caddy(in.CaddyDrift);
  for (const auto& [node, err] : caddy.Unread())
    out.Plan.Errors.push_back(sprintf("%s: caddy: %v", node, err));

  // Each guest belongs to the first node entry (in key order) whose listing holds it. The tables
  // are hashed (a pass looks up tens of thousands of guests; the lines are put in order once at the
  // end) and live for this call only, their entries taken from one arena that is freed at once.
  std::pmr::unsynchronized_pool_resource arena;
  const auto attributed = attributeGuests(in.Listings, in.Managed, clusters);
  std::pmr::unordered_map<GuestKey, const ListedGuest*> listed(attributed.begin(), attributed.end(),
                                                               attributed.size(), &arena);

  std::pmr::unordered_map<std::string_view, const RouteRecord*> records(in.Records.size(), &arena);
  for (const auto& r : in.Records) records.emplace(r.RouteID, &r);
  // Each guest's recorded extra routes, by the owner their IDs name. (A guest's main route has the
  // same IDs whatever its tags, so it is never one the guest no longer has.)
  std::pmr::unordered_map<GuestKey, std::vector<const RouteRecord*>> guestRecords(&arena);
  for (const auto& r : in.Records) {
    auto owner = objectOwner(r.RouteID);
    if (owner && !owner->Route.empty()) guestRecords[{lowerASCII(owner->Node), owner->VMID}].push_back(&r);
  }
  // The routes of `have` (when given) and of the guest's records that `want` does not hold, once each.
  auto routesBeyond = [&](const GuestKey& key, const std::vector<RouteRecord>* have,
                          const std::vector<RouteRecord>& want) {
    std::vector<RouteRecord> out;
    auto listed = [](const std::vector<RouteRecord>& list, const std::string& id) {
      return std::any_of(list.begin(), list.end(), [&](const RouteRecord& r) { return r.RouteID == id; });
    };
    auto add = [&](const RouteRecord& r) {
      if (!listed(want, r.RouteID) && !listed(out, r.RouteID)) out.push_back(r);
    };
    if (auto g = guestRecords.find(key); g != guestRecords.end()) {
      for (const RouteRecord* r : g->second) add(*r);
    }
    if (have) {
      for (const auto& r : *have) add(r);
    }
    return out;
  };

  // The desired guests that can be published, with their publications.
  struct Candidate {
    GuestKey Key;
    std::string MAC;
    Publication Pub;
    std::string RealNode;
    std::vector<std::string> MACs;
  };
  std::vector<Candidate> candidates;
  std::pmr::unordered_set<GuestKey> desired(listed.size(), &arena);
  auto skip = [&](const GuestKey& key, std::string domain, std::string reason, std::string mac = {}) {
    lines.push_back({{"skip", key.VMID, key.Node, std::move(mac), std::move(domain), std::move(reason)}, {}});
  };
  for (const auto& [key, g] : listed) {
    if (g->Template || !hasTag(g->Tags, settings.Tag)) continue;
    desired.insert(key);
    auto d = in.Details.find(key);
    if (d == in.Details.end()) {
      skip(key, "", "configuration not read");
      continue;
    }
    if (d->second.err) {
      skip(key, "", sprintf("configuration unreadable: %v", d->second.err));
      continue;
    }
    const GuestFacts& facts = d->second.value;
    if (facts.MAC.empty()) {
      skip(key, "", "no network device with a MAC the guest finder recognises");
      continue;
    }
    ContainerInfo info;
    info.NodeKey = key.Node;
    info.RealNode = g->Node;
    info.VMID = key.VMID;
    info.Name = facts.Name.value_or(g->Name);
    info.Status = g->Status;
    info.Port = facts.Port;
    info.Protocol = facts.Protocol;
    info.IsCaddy = facts.IsCaddy;
    info.Tags = facts.Tags;
    if (!info.IsCaddy && info.Port.empty()) {
      skip(key, "", "no port tag and not a Caddy server", facts.MAC);
      continue;
    }
    auto [pub, err] = publicationOf(info, settings.Nodes, settings.Publication);
    if (err) {
      skip(key, "", err.text(), facts.MAC);
      continue;
    }
    if (auto n = settings.Nodes.find(key.Node); n != settings.Nodes.end() &&
                                                !n->second.VirtualAddress.empty() &&
                                                pub.IP == n->second.VirtualAddress) {
      skip(key, pub.Domain, "address reserved for the floating address", facts.MAC);
      continue;
    }
    candidates.push_back({key, facts.MAC, std::move(pub), g->Node, facts.MACs});
  }

  // The failed listing that might hold `c`'s guest (empty when none): one of its cluster whose last
  // good listing held the guest's Proxmox node, or one never listed well that comes before the
  // guest's entry.
  auto failedHolder = [&](const Candidate& c) -> std::string {
    for (const auto& f : failedListings) {
      if (f == c.Key.Node || clusterOf(clusters, f) != clusterOf(clusters, c.Key.Node)) continue;
      auto known = in.Members.find(f);
      if (known == in.Members.end() ? f < c.Key.Node : known->second.count(lowerASCII(c.RealNode)) > 0)
        return f;
    }
    return {};
  };
  // Whether another managed guest's host entry is the same (MAC and file) as `m`'s.
  std::pmr::unordered_map<std::string, int> hostUsers(&arena);
  auto sharedHost = [&](const ManagedGuest& m) {
    auto hostKey = [](const ManagedGuest& g) { return lowerASCII(g.MAC) + " " + g.Pub.HostFile; };
    if (hostUsers.empty()) {
      for (const auto& [k, g] : in.Managed) ++hostUsers[hostKey(g)];
    }
    return hostUsers[hostKey(m)] > 1;
  };

  // Managed guests no longer desired: removed once gone or untagged for the whole grace period.
  std::vector<std::size_t> removals;
  for (const auto& [key, m] : in.Managed) {
    if (desired.count(key)) continue;
    auto l = listed.find(key);
    const ListedGuest* g = l == listed.end() ? nullptr : l->second;
    PlanChange line{"wait", key.VMID, key.Node, m.MAC, m.Pub.Domain, ""};
    auto previous = in.AbsentSince.find(key);
    const bool unseen = failedClusters.count(clusterOf(clusters, key.Node)) > 0;
    if (unseen || emptyListings.count(key.Node)) {
      if (previous != in.AbsentSince.end()) out.AbsentSince.insert(*previous);
      line.Reason = unseen ? "no removal while a listing failed"
                           : sprintf("no removal: the listing of %s is empty", key.Node);
      out.Unseen.insert(key);
      lines.push_back({line, {}});
      continue;
    }
    const TimePoint since = previous != in.AbsentSince.end() ? previous->second : in.Now;
    out.AbsentSince[key] = since;
    std::string why = !g ? "gone from the listing" : g->Template ? "became a template" : "opt-in tag removed";
    if (g && g->Status == "unknown") {
      line.Reason = why + "; no removal while its status is unknown";
    } else if (g && !g->Lock.empty()) {
      line.Reason = why + sprintf("; no removal while locked (%s)", g->Lock);
    } else if (g && transientHaState(g->HaState)) {
      line.Reason = why + sprintf("; no removal while its HA state is %s", g->HaState);
    } else if (in.Now - since < settings.RemoveAfter) {
      const auto left = std::chrono::ceil<std::chrono::seconds>(settings.RemoveAfter - (in.Now - since));
      line.Reason = why + sprintf("; removal in %ds", static_cast<std::int64_t>(left.count()));
    } else {
      line.Action = "remove";
      line.Reason = why;
      removals.push_back(lines.size());
      // Only what is still this publication: a route recorded otherwise since (the VMID published
      // again by hand) belongs to that publication.
      Publication gone = m.Pub;
      gone.Routes.clear();
      for (const auto& r : m.Pub.Routes) {
        auto rec = records.find(r.RouteID);
        if (rec == records.end() || samePublished(*rec->second, r)) gone.Routes.push_back(r);
      }
      for (auto& r : routesBeyond(key, &m.Pub.Routes, m.Pub.Routes)) gone.Routes.push_back(std::move(r));
      GuestChange change{Kind::Remove, m.MAC, std::move(gone), std::nullopt};
      change.KeepHost = sharedHost(m);
      lines.push_back({line, autopub::Step{key, std::move(change), std::nullopt, 0}});
      continue;
    }
    lines.push_back({line, {}});
  }
  // Removals the operator approved go ahead; the others count with the last hour's.
  std::vector<std::size_t> limited;
  for (std::size_t i : removals) {
    if (!in.Released.count(lines[i].Step->Key)) limited.push_back(i);
  }
  const std::int64_t within = in.RecentRemovals + static_cast<std::int64_t>(limited.size());
  if (!limited.empty() && within > settings.MaxRemovals) {
    out.Held = static_cast<std::int64_t>(limited.size());
    for (std::size_t i : limited) {
      lines[i].Change.Action = "hold";
      lines[i].Change.Reason = sprintf("%s; %d removals in the last hour would exceed max_removals %d",
                                       lines[i].Change.Reason, within, settings.MaxRemovals);
      out.HeldKeys.insert(lines[i].Step->Key);
      lines[i].Step.reset();
    }
  }
  std::pmr::unordered_set<GuestKey> removed(&arena);
  for (std::size_t i : removals) {
    if (lines[i].Step) removed.insert(lines[i].Step->Key);
  }

  // A name belongs to one guest across every node entry: two clusters may each have a node of one
  // name. One no one has published yet belongs to the first guest that claims it, by node key and
  // VMID (the lowest VMID of its node).
  struct Owner {
    std::string_view Node;
    std::int64_t VMID = 0;
    auto operator<=>(const Owner&) const = default;
  };
  std::pmr::unordered_map<std::string_view, Owner> owner(candidates.size(), &arena);
  auto claim = [&](const GuestKey& key, std::string_view domain) {
    const Owner claimant{key.Node, key.VMID};
    auto [it, added] = owner.try_emplace(domain, claimant);
    if (!added) it->second = std::min(it->second, claimant);
  };
  // A guest's names: those of its routes (the main one first), or its one name for a Caddy guest.
  // Calls `f` with each until it returns true; tells whether one did.
  auto anyName = [](const Candidate& c, auto&& f) {
    if (c.Pub.Routes.empty()) return f(std::string_view(c.Pub.Domain));
    return std::any_of(c.Pub.Routes.begin(), c.Pub.Routes.end(),
                       [&](const RouteRecord& r) { return f(std::string_view(r.Domain)); });
  };
  for (const auto& c : candidates) {
    anyName(c, [&](std::string_view name) {
      claim(c.Key, name);
      return false;
    });
  }
  // A recorded name belongs to its publisher, whatever VMID claims it now, unless the publisher
  // gives it up in this change (removed, or published without it).
  std::pmr::unordered_map<GuestKey, const Candidate*> byKey(candidates.size(), &arena);
  for (const auto& c : candidates) byKey.emplace(c.Key, &c);
  std::vector<std::string> recordNodes;  // the owner table's node texts of records
  recordNodes.reserve(in.Records.size());
  std::pmr::unordered_set<std::string_view> recorded(&arena);
  for (const auto& r : in.Records) {
    auto o = objectOwner(r.RouteID);
    if (!o) continue;
    recordNodes.push_back(lowerASCII(r.Node));
    const GuestKey key{recordNodes.back(), o->VMID};
    if (removed.count(key)) continue;
    if (auto c = byKey.find(key);
        c != byKey.end() && !anyName(*c->second, [&](std::string_view name) { return name == r.Domain; })) {
      continue;
    }
    const Owner publisher{recordNodes.back(), o->VMID};
    auto [it, added] = owner.try_emplace(r.Domain, publisher);
    if (recorded.insert(r.Domain).second) {
      it->second = publisher;
    } else {
      it->second = std::min(it->second, publisher);
    }
  }

  for (const auto& c : candidates) {
    std::optional<std::pair<std::string_view, Owner>> taken;
    anyName(c, [&](std::string_view name) {
      const Owner first = owner.at(name);
      if (first != Owner{c.Key.Node, c.Key.VMID}) taken = {{name, first}};
      return taken.has_value();
    });
    if (taken) {
      const auto& [name, by] = *taken;
      skip(c.Key, c.Pub.Domain,
           by.Node == c.Key.Node ? sprintf("name %s already published by VMID %d", name, by.VMID)
                                 : sprintf("name %s already published by %s/%d", name, by.Node, by.VMID),
           c.MAC);
      continue;
    }
    auto m = in.Managed.find(c.Key);
    const ManagedGuest* managed = m == in.Managed.end() ? nullptr : &m->second;
    if (!managed && records.find(c.Pub.Routes.empty() ? std::string_view() : c.Pub.Routes.front().RouteID) ==
                        records.end()) {
      if (auto holder = failedHolder(c); !holder.empty()) {
        lines.push_back({{"wait", c.Key.VMID, c.Key.Node, c.MAC, c.Pub.Domain,
                          sprintf("no publication while the listing of %s failed", holder)},
                         {}});
        continue;
      }
    }
    // Built only for a guest with something to do: most guests of a pass have nothing.
    auto next = [&] { return ManagedGuest{c.Key.Node, c.Key.VMID, c.MAC, c.Pub}; };
    auto planLine = [&](std::string action, std::string reason) {
      return PlanChange{std::move(action), c.Key.VMID, c.Key.Node, c.MAC, c.Pub.Domain, std::move(reason)};
    };
    // Routes of the guest's earlier publication (and its records) that it no longer has.
    const std::vector<RouteRecord> dropped =
        c.Pub.IsCaddy ? std::vector<RouteRecord>{}
                      : routesBeyond(c.Key, managed ? &managed->Pub.Routes : nullptr, c.Pub.Routes);
    auto publish = [&](std::string action, std::string reason) {
      GuestChange change{Kind::Publish, c.MAC, c.Pub, std::nullopt, dropped};
      if (managed) change.FormerHost = {{managed->MAC, managed->Pub.HostFile}};
      lines.push_back(
          {planLine(std::move(action), std::move(reason)), autopub::Step{c.Key, change, next(), 0}});
    };

    if (c.Pub.IsCaddy) {
      if (!managed) {
        publish("publish", "tagged Caddy server: host entry only");
      } else if (managed->MAC != c.MAC || managed->Pub != c.Pub) {
        publish("update", "host entry changed");
      }
      continue;
    }
    if (records.find(c.Pub.Routes.front().RouteID) == records.end()) {
      publish("publish", managed ? "route record missing" : "tagged");
      continue;
    }
    std::vector<std::string> differences;
    for (std::size_t k = 0; k < c.Pub.Routes.size(); ++k) {
      const RouteRecord& want = c.Pub.Routes[k];
      auto r = records.find(want.RouteID);
      if (r == records.end()) {
        differences.push_back(sprintf("route %s added", want.Domain));
      } else if (!sameRoute(*r->second, want)) {
        std::string difference = routeDifference(*r->second, want, settings.Publication.Domain);
        // A move renames every route alike: said once, for the main one.
        if (k == 0) {
          differences.push_back(std::move(difference));
        } else if (!difference.starts_with("moved from") || differences.empty() ||
                   differences.front() != difference) {
          differences.push_back(sprintf("%s: %s", want.Domain, difference));
        }
      }
    }
    for (const auto& gone : dropped) differences.push_back(sprintf("route %s removed", gone.Domain));
    if (!differences.empty()) {
      publish("update", boost::algorithm::join(differences, "; "));
      continue;
    }
    if (managed && (managed->MAC != c.MAC || managed->Pub.HostFile != c.Pub.HostFile ||
                    managed->Pub.HostName != c.Pub.HostName || managed->Pub.IP != c.Pub.IP)) {
      publish("update", "host entry changed");
      continue;
    }
    if (!managed) {
      ManagedGuest adopted = next();
      // Published by hand under another of its devices' MACs: that MAC has the host entry.
      if (auto h = in.HostMACs.find(c.Pub.IP);
          h != in.HostMACs.end() && std::find(c.MACs.begin(), c.MACs.end(), h->second) != c.MACs.end())
        adopted.MAC = h->second;
      out.Adopted.emplace(c.Key, std::move(adopted));
    }
    auto restore = caddy.restoreOf(c.Pub.Routes);
    if (!restore) continue;
    if (in.ConfigLost.count(c.Key.Node)) {
      lines.push_back(
          {planLine("hold", "caddy lost its configuration on restart: run it with --resume"), {}});
      continue;
    }
    Publication routes = c.Pub;
    routes.Routes = std::move(restore->Routes);
    GuestChange change{Kind::Restore, c.MAC, std::move(routes), std::nullopt};
    change.Instances = std::move(restore->Instances);
    lines.push_back({planLine("restore", std::move(restore->Reason)),
                     autopub::Step{c.Key, std::move(change), next(), 0}});
  }

  // Objects of ours that an instance holds and no record names: left by a removal it missed. Kept
  // while a listing of their entry's cluster failed (the guest may still be there), and while their
  // guest is being published (this pass's records name them once it is).
  std::pmr::unordered_set<GuestKey> publishing(&arena);
  for (const auto& l : lines) {
    if (l.Step && l.Step->Change.Action == Kind::Publish) publishing.insert(l.Step->Key);
  }
  for (const auto& [key, orphan] : caddy.Orphans()) {
    if (failedClusters.count(clusterOf(clusters, key.Node)) || publishing.count(key) ||
        !settings.Nodes.count(key.Node))
      continue;
    auto m = in.Managed.find(key);
    std::optional<ManagedGuest> keep;
    if (m != in.Managed.end()) keep = m->second;
    GuestChange change{Kind::Restore, keep ? keep->MAC : std::string(), {}, std::nullopt, orphan.Routes};
    change.Instances = orphan.Instances;
    lines.push_back({{"restore", key.VMID, key.Node, keep ? keep->MAC : std::string(),
                      orphan.Routes.front().Domain, orphan.Reason},
                     autopub::Step{key, std::move(change), std::move(keep), 0}});
  }

  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    if (a.Change.Node != b.Change.Node) return a.Change.Node < b.Change.Node;
    if (a.Change.VMID != b.Change.VMID) return a.Change.VMID < b.Change.VMID;
    return actionRank(a.Change.Action) < actionRank(b.Change.Action);
  });
  for (auto& l : lines) {
    if (l.Step) {
      l.Step->PlanIndex = out.Plan.Changes.size();
      out.Steps.push_back(std::move(*l.Step));
    }
    out.Plan.Changes.push_back(std::move(l.Change));
  }
  leaveForNextWaves(out, settings.NamesAtOnce, in.TriedLastPass);
  return out;
}

}  // namespace tolvin::autopub
