// The reconciler's decision as a table: listing, configurations, state records, managed set,
// Caddy objects and timers in; plan lines out. One row per rule.

#include "auto/decide.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tolvin::autopub {
namespace {

using std::chrono::seconds;

// Runs the decision code on small hand-built worlds and compares the resulting plan lines, steps
// and timers with expected values. A World starts as one healthy node; a test adds guests,
// records, managed entries and Caddy objects, then spoils one thing. World::input() turns the
// Caddy IDs into drift, decide() takes that with the settings, and lines() flattens the plan to
// text. Settings that shape a publication must be set before the helpers that compute one, because
// those read the settings when called. Time is a fixed instant, so waits and grace periods come
// out the same on each run.
const TimePoint kNow = TimePoint(seconds(1'800'000'000));

// The node is fixed to pve1 and the guest is neither a template nor locked; a row that needs
// something else edits the returned guest after it is in the listing.
ListedGuest guest(std::int64_t vmid, const std::string& name, const std::string& tags,
                  const std::string& status = "running") {
  return {"pve1", "lxc", vmid, name, status, tags, "", false, ""};
}

// Puts the decimal digits of the VMID in the last two bytes, so 110 gives bc:24:11:00:01:10 and
// each VMID below 10000 has its own MAC. Expected MACs can then be computed from the VMID alone.
std::string macOf(std::int64_t vmid) {
  return sprintf("bc:24:11:00:%02d:%02d", vmid / 100, vmid % 100);
}

// Describes an ordinary guest: one recognised MAC, not a Caddy server, plain http, no extra tags.
// The port here, not the port tag in the listing text, is what the decision reads, so tagged()
// passes the same port to both.
GuestFacts facts(std::int64_t vmid, const std::string& port = "80") {
  return {macOf(vmid), false, port, "http", std::nullopt, {}};
}

// The helpers are independent, so a test can build states that disagree with each other: listed
// but not recorded, recorded but not in Caddy, managed but no longer listed. Fields are public
// because rows change them directly.
struct World {
  DecisionInput in;
  DecisionSettings settings;
  std::set<std::string> caddyIDs;  // what the node's one Caddy holds
  // Separates a Caddy that was not read from one that was read and is empty. With no IDs and this
  // false, input() reports no drift at all; with no IDs and this true, every record is missing.
  bool caddyRead = false;

  World() {
    NodeConfig node;
    node.Subnet = "10.1.7";
    settings.Nodes = {{"pve1", node}};
    settings.Publication = {"/etc/dnsmasq.d", "/etc/dnsmasq.d/caddy.conf", 98, ".lan"};
    // Two removals pass and a third is held, so the rows on the limit need just three guests.
    settings.MaxRemovals = 2;
    in.Now = kNow;
    // Guest 200 has a port tag but no publish tag, so it adds no plan line. It keeps the listing
    // from being empty; without it every "gone" row would stop at the rule that an empty listing
    // removes nothing.
    in.Listings = {{"pve1", {}, {guest(200, "other", "port-80")}}};
  }

  // A tagged guest with its configuration read.
  void tagged(std::int64_t vmid, const std::string& name, const std::string& port = "80") {
    // The new guest goes last, and published(), recorded() and managed() leave the listing alone,
    // so a row can still reach it with Guests.back() after calling them.
    in.Listings[0].Guests.push_back(guest(vmid, name, "publish;port-" + port));
    in.Details[{"pve1", vmid}] = {facts(vmid, port), {}};
  }
  // The guest's publication as it is today (record, managed entry, Caddy objects).
  Publication publication(std::int64_t vmid, const std::string& name, const std::string& port = "80",
                          const std::vector<std::string>& tags = {}) {
    ContainerInfo info{"pve1", "pve1", vmid, name, "running", port, "http", false, tags};
    // Takes the value without looking at the error, so callers must pass a VMID and tags that the
    // current settings accept. Using the real publicationOf keeps the "already published" side
    // equal to what the decision computes for an unchanged guest.
    return publicationOf(info, settings.Nodes, settings.Publication).value;
  }
  // A tagged guest whose tags hold `extra` besides its port tag, published with `had` and managed.
  void withRoutes(std::int64_t vmid, const std::string& name, const std::vector<std::string>& extra,
                  const std::vector<std::string>& had) {
    // The listing text and the tags in the configuration facts both get the extra tags, as the
    // decision takes routes and policies from the facts.
    std::string text = "publish;port-80";
    for (const auto& t : extra) text += ";" + t;
    in.Listings[0].Guests.push_back(guest(vmid, name, text));
    GuestFacts f = facts(vmid);
    f.Tags = extra;
    in.Details[{"pve1", vmid}] = {f, {}};
    // Built from the old tags, so any difference between `extra` and `had` is exactly the change
    // the decision has to find.
    const Publication pub = publication(vmid, name, "80", had);
    for (const auto& r : pub.Routes) {
      in.Records.push_back(r);
      // A non-empty set is enough for input() to treat the Caddy as read, so the flag need not be
      // set here.
      caddyIDs.insert({r.RouteID, r.TLSID});
    }
    in.Managed[{"pve1", vmid}] = {"pve1", vmid, macOf(vmid), pub};
  }
  void recorded(std::int64_t vmid, const std::string& name, const std::string& port = "80") {
    // Records the main route alone, which is the first of a publication's routes; use withRoutes
    // for a guest with extra ones.
    in.Records.push_back(publication(vmid, name, port).Routes.front());
  }
  void managed(std::int64_t vmid, const std::string& name, const std::string& port = "80") {
    // The MAC is stored next to the publication because a guest that is gone has no configuration
    // left to read it from.
    in.Managed[{"pve1", vmid}] = {"pve1", vmid, macOf(vmid), publication(vmid, name, port)};
  }
  void inCaddy(std::int64_t vmid) {
    caddyRead = true;
    // The IDs must match those publicationOf gives for entry pve1, or input() would report the
    // record as missing.
    caddyIDs.insert(sprintf("proxy-%d-pve1", vmid));
    caddyIDs.insert(sprintf("tls-%d-pve1", vmid));
  }
  // The input, with the node's Caddy as one instance holding caddyIDs (when read): a record whose
  // route or policy it lacks is missing, everything else as recorded.
  DecisionInput input() const {
    // Drift is derived from the records at the time of the call, so it must come after the row's
    // setup. The world itself stays unchanged, and a test may edit it and call again.
    DecisionInput out = in;
    if (!caddyRead && caddyIDs.empty()) return out;
    InstanceDrift d{"http://pve1:2019", {}};
    for (const auto& r : in.Records) {
      // A route and its TLS policy count as one unit: losing either one puts the whole record
      // among the missing.
      if (!caddyIDs.count(r.RouteID) || !caddyIDs.count(r.TLSID)) d.Missing.push_back(r);
    }
    out.CaddyDrift["pve1"] = {d};
    return out;
  }
  // Published and managed, all in place.
  void published(std::int64_t vmid, const std::string& name) {
    // The guest is not added to the listing. Called alone it gives a guest that has disappeared;
    // after tagged() it gives a healthy one.
    recorded(vmid, name);
    managed(vmid, name);
    inCaddy(vmid);
  }
};

// One string per change makes a failed comparison readable and checks the order too. A change
// without a name leaves two spaces before the bar, as in "skip 110  | ...".
std::vector<std::string> lines(const Plan& plan) {
  std::vector<std::string> out;
  for (const auto& c : plan.Changes)
    out.push_back(sprintf("%s %d %s | %s", c.Action, c.VMID, c.Domain, c.Reason));
  return out;
}

// Rows compare the full list of lines, so an unexpected extra change fails just like a missing
// one.
TEST(Decide, Table) {
  struct Case {
    std::string name;
    std::function<void(World&)> setup;
    std::vector<std::string> want;
    // Changes to carry out, as opposed to lines to show: wait, hold and skip lines add no step,
    // hence the default of 0.
    std::size_t steps = 0;
  };
  const std::vector<Case> cases = {
      {"new tagged guest is published",
       [](World& w) { w.tagged(110, "web"); },
       {"publish 110 web.pve1.lan | tagged"},
       1},
      {"the tag compares without case",
       [](World& w) {
         w.tagged(110, "web");
         // Replaces the listing text only; the port still comes from the facts that tagged()
         // stored.
         w.in.Listings[0].Guests.back().Tags = "PUBLISH;port-80";
       },
       {"publish 110 web.pve1.lan | tagged"},
       1},
      {"published by hand and tagged: adopted, nothing to do",
       [](World& w) {
         w.tagged(110, "web");
         // No managed entry is written here, which is what makes it a publication done by hand.
         w.recorded(110, "web");
         w.inCaddy(110);
       },
       {}},
      {"port changed: updated in place",
       [](World& w) {
         w.tagged(110, "web", "8080");
         w.published(110, "web");
       },
       {"update 110 web.pve1.lan | port 80 -> 8080"},
       1},
      {"missing from Caddy: restored",
       [](World& w) {
         w.tagged(110, "web");
         w.recorded(110, "web");
         w.managed(110, "web");
         w.caddyRead = true;
         // The policy is there but the route is not, and half of the pair is enough to trigger the
         // restore.
         w.caddyIDs = {"tls-110-pve1"};
       },
       {"restore 110 web.pve1.lan | missing from the node's Caddy"},
       1},
      {"the floating address is never given to a guest",
       [](World& w) {
         w.settings.Nodes["pve1"].VirtualAddress = "10.1.7.4";
         w.tagged(102, "vip");
         w.tagged(103, "next");
       },
       {"skip 102 vip.pve1.lan | address reserved for the floating address",
        "publish 103 next.pve1.lan | tagged"},
       1},
      {"all in place: nothing",
       [](World& w) {
         w.tagged(110, "web");
         w.published(110, "web");
       },
       {}},
      {"a stopped tagged guest stays published",
       [](World& w) {
         w.tagged(110, "web");
         w.in.Listings[0].Guests.back().Status = "stopped";
         w.published(110, "web");
       },
       {}},
      {"gone: waits for the grace period",
       [](World& w) { w.published(110, "web"); },
       {"wait 110 web.pve1.lan | gone from the listing; removal in 300s"}},
      {"gone for the grace period: removed",
       [](World& w) {
         w.published(110, "web");
         // Exactly the 300 seconds of the grace period: the boundary itself already counts as
         // elapsed.
         w.in.AbsentSince[{"pve1", 110}] = kNow - seconds(300);
       },
       {"remove 110 web.pve1.lan | gone from the listing"},
       1},
      {"untagged for the grace period, running: removed",
       [](World& w) {
         w.published(110, "web");
         // Still listed and running but without the publish tag, so the reason names the tag and
         // not the listing.
         w.in.Listings[0].Guests.push_back(guest(110, "web", "port-80"));
         w.in.AbsentSince[{"pve1", 110}] = kNow - seconds(301);
       },
       {"remove 110 web.pve1.lan | opt-in tag removed"},
       1},
      {"more removals than max_removals: all held",
       [](World& w) {
         // Three removals against a limit of 2 hold all three. The first two are not let through,
         // since a mass disappearance is more likely a bad reading than a real wish.
         for (std::int64_t v : {110, 111, 112}) {
           w.published(v, sprintf("g%d", v));
           w.in.AbsentSince[{"pve1", v}] = kNow - seconds(400);
         }
       },
       {"hold 110 g110.pve1.lan | gone from the listing; 3 removals in the last hour would exceed "
        "max_removals 2",
        "hold 111 g111.pve1.lan | gone from the listing; 3 removals in the last hour would exceed "
        "max_removals 2",
        "hold 112 g112.pve1.lan | gone from the listing; 3 removals in the last hour would exceed "
        "max_removals 2"}},
      {"the removals of the last hour count: one more is held",
       [](World& w) {
         w.published(110, "web");
         w.in.AbsentSince[{"pve1", 110}] = kNow - seconds(400);
         // Removals already done count against the limit: 2 + 1 = 3 is over 2, even though this
         // pass wants just one.
         w.in.RecentRemovals = 2;
       },
       {"hold 110 web.pve1.lan | gone from the listing; 3 removals in the last hour would exceed "
        "max_removals 2"}},
      {"approved removals go ahead, the others are counted without them",
       [](World& w) {
         for (std::int64_t v : {110, 111, 112}) {
           w.published(v, sprintf("g%d", v));
           w.in.AbsentSince[{"pve1", v}] = kNow - seconds(400);
         }
         w.in.RecentRemovals = 2;
         // The two released removals skip the limit and are not added to the count for 112: that
         // one sees 2 recent + 1 = 3, not 5.
         w.in.Released = {{"pve1", 110}, {"pve1", 111}};
       },
       {"remove 110 g110.pve1.lan | gone from the listing",
        "remove 111 g111.pve1.lan | gone from the listing",
        "hold 112 g112.pve1.lan | gone from the listing; 3 removals in the last hour would exceed "
        "max_removals 2"},
       2},
      {"safety: no removal when any listing failed",
       [](World& w) {
         w.published(110, "web");
         w.in.AbsentSince[{"pve1", 110}] = kNow - seconds(400);
         NodeConfig other;
         other.Subnet = "10.1.8";
         w.settings.Nodes["pve2"] = other;
         // The failure is on pve2 while the guest belongs to pve1. It still blocks the removal,
         // because nothing here shows the two entries to be separate clusters and the guest could
         // have moved to the node that did not answer.
         w.in.Listings.push_back({"pve2", Error::New("pve GET /cluster/resources: HTTP 500"), {}});
       },
       {"wait 110 web.pve1.lan | no removal while a listing failed"}},
      {"safety: no removal when the entry's listing is empty",
       [](World& w) {
         w.published(110, "web");
         w.in.AbsentSince[{"pve1", 110}] = kNow - seconds(400);
         // Drops guest 200 as well, so the listing succeeds with nothing in it. That is treated as
         // no evidence of absence, although the grace period is over.
         w.in.Listings[0].Guests.clear();
       },
       {"wait 110 web.pve1.lan | no removal: the listing of pve1 is empty"}},
      {"safety: no removal while the status is unknown",
       [](World& w) {
         w.published(110, "web");
         // Name and tags are blank along with the unknown status, so the missing tag proves
         // nothing about what the guest is really set to.
         w.in.Listings[0].Guests.push_back(guest(110, "", "", "unknown"));
         w.in.AbsentSince[{"pve1", 110}] = kNow - seconds(400);
       },
       {"wait 110 web.pve1.lan | opt-in tag removed; no removal while its status is unknown"}},
      {"safety: no removal while locked",
       [](World& w) {
         w.published(110, "web");
         w.in.Listings[0].Guests.push_back(guest(110, "web", ""));
         // The tag is gone and the grace period is over, so the lock is the one thing that holds
         // the removal back. The HA state row below is built the same way.
         w.in.Listings[0].Guests.back().Lock = "backup";
         w.in.AbsentSince[{"pve1", 110}] = kNow - seconds(400);
       },
       {"wait 110 web.pve1.lan | opt-in tag removed; no removal while locked (backup)"}},
      {"safety: no removal in a transient HA state",
       [](World& w) {
         w.published(110, "web");
         w.in.Listings[0].Guests.push_back(guest(110, "web", ""));
         w.in.Listings[0].Guests.back().HaState = "migrate";
         w.in.AbsentSince[{"pve1", 110}] = kNow - seconds(400);
       },
       {"wait 110 web.pve1.lan | opt-in tag removed; no removal while its HA state is migrate"}},
      {"a template is never desired",
       [](World& w) {
         w.tagged(110, "web");
         // A template gives no line at all, not even a skip, although it has the tag and readable
         // facts.
         w.in.Listings[0].Guests.back().Template = true;
       },
       {}},
      {"skip: no recognised MAC, and the others go on",
       [](World& w) {
         w.tagged(110, "web");
         w.tagged(111, "db");
         // The skip line has no name because the guest is rejected before a publication exists.
         // Guest 111 shows that one bad guest does not end the pass.
         w.in.Details[{"pve1", 110}].value.MAC = "";
       },
       {"skip 110  | no network device with a MAC the guest finder recognises",
        "publish 111 db.pve1.lan | tagged"},
       1},
      {"skip: no port tag",
       [](World& w) {
         w.tagged(110, "web");
         // The listing text still says port-80, which shows that the port is taken from the facts.
         w.in.Details[{"pve1", 110}].value.Port = "";
       },
       {"skip 110  | no port tag and not a Caddy server"}},
      {"skip: configuration unreadable",
       [](World& w) {
         w.tagged(110, "web");
         // The error sits beside an empty value, and its text must reach the reason so that the
         // operator sees the cause.
         w.in.Details[{"pve1", 110}] = {{}, Error::New("HTTP 595")};
       },
       {"skip 110  | configuration unreadable: HTTP 595"}},
      {"skip: no address for the VMID",
       [](World& w) { w.tagged(400, "big"); },
       {"skip 400  | invalid computed IP: последний октет 302 вне диапазона [0,255] (vmid=400, base=98)"}},
      {"skip: a name already published by a lower VMID on the node",
       [](World& w) {
         // Listed in descending order on purpose: the lower VMID has to win by its number, not by
         // its place in the listing, and the plan comes out in VMID order.
         w.tagged(111, "web");
         w.tagged(110, "web");
       },
       {"publish 110 web.pve1.lan | tagged",
        "skip 111 web.pve1.lan | name web.pve1.lan already published by VMID 110"},
       1},
      {"an access policy edited since its routes went in is installed again",
       [](World& w) {
         // Policies and digests come before publication(), which needs to know "office" to accept
         // the access tag.
         w.settings.Publication.Policies = {"office"};
         w.settings.Publication.PolicyDigests = {{"office", "d2"}};
         w.tagged(110, "web");
         w.in.Details[{"pve1", 110}].value.Tags = {"access-office"};
         Publication had = w.publication(110, "web", "80", {"access-office"});
         // Name, address, port and policy name all match; the old digest d1 against the current d2
         // is the only sign that the policy's content changed.
         had.Routes[0].AccessDigest = "d1";
         w.in.Records.push_back(had.Routes[0]);
         w.in.Managed[{"pve1", 110}] = {"pve1", 110, macOf(110), had};
         w.inCaddy(110);
       },
       {"update 110 web.pve1.lan | access office changed"},
       1},
      {"a migration renames a guest named by its node",
       [](World& w) {
         w.tagged(110, "web");
         w.published(110, "web");
         // The entry stays pve1 while the guest now reports node pve2. The default name contains
         // the node, so the move shows as a new name under the same key.
         w.in.Listings[0].Guests.back().Node = "pve2";
       },
       {"update 110 web.pve2.lan | moved from pve1 to pve2"},
       1},
      {"a migration changes nothing of a guest named by its entry",
       [](World& w) {
         // With the name taken from the entry, the guest's node no longer appears in it and a move
         // leaves the publication equal.
         w.settings.Nodes["pve1"].NameScope = "entry";
         w.tagged(110, "web");
         w.published(110, "web");
         w.in.Listings[0].Guests.back().Node = "pve2";
       },
       {}},
      {"a VMID without an address in the entry's network is skipped",
       [](World& w) {
         w.settings.Nodes["pve1"].Subnet = "10.1.4.0/22";
         w.tagged(1200, "big");
       },
       {"skip 1200  | no address for VMID 1200 in 10.1.4.0/22"}},
      {"a recorded name stays with its publisher, even against a lower VMID",
       [](World& w) {
         w.tagged(120, "web");
         // The record decides ownership before VMID order does. Otherwise a new guest with a lower
         // number could take a live name away from a running one.
         w.published(120, "web");
         w.tagged(110, "web");
       },
       {"skip 110 web.pve1.lan | name web.pve1.lan already published by VMID 120"}},
      {"a name its publisher gives up in the same change is free",
       [](World& w) {
         w.tagged(120, "www");
         // Recorded as web but now called www, so its update frees web for 110 within the same
         // pass, with no pass in between where 110 is skipped.
         w.published(120, "web");
         w.tagged(110, "web");
       },
       {"publish 110 web.pve1.lan | tagged", "update 120 www.pve1.lan | name web.pve1.lan -> www.pve1.lan"},
       2},
      {"a name whose publisher is removed in the same change is free",
       [](World& w) {
         w.published(120, "web");
         // The removal is due now, so the name counts as free. During the grace period the guest
         // would still be its owner.
         w.in.AbsentSince[{"pve1", 120}] = kNow - seconds(300);
         w.tagged(110, "web");
       },
       {"publish 110 web.pve1.lan | tagged", "remove 120 web.pve1.lan | gone from the listing"},
       2},
      {"two entries of one cluster: a managed guest stays on its entry",
       [](World& w) {
         w.settings.Nodes["pve0"] = w.settings.Nodes["pve1"];
         w.tagged(110, "web");
         w.published(110, "web");
         // The same guests now show up through both entries, with the unmanaged entry first. The
         // managed entry under pve1 must outweigh that order, or the guest would be published a
         // second time under pve0.
         w.in.Listings.insert(w.in.Listings.begin(), NodeListing{"pve0", {}, w.in.Listings[0].Guests});
       },
       {}},
      {"two entries of one cluster: while the first one's listing fails, nothing is published on the other",
       [](World& w) {
         w.settings.Nodes["pve0"] = w.settings.Nodes["pve1"];
         w.tagged(110, "web");
         // While pve0 is silent nobody can tell whether the guest belongs there, so publishing
         // through pve1 could give it to the wrong entry. The cost is a wait, not an error.
         w.in.Listings.insert(w.in.Listings.begin(), NodeListing{"pve0", Error::New("timeout"), {}});
       },
       {"wait 110 web.pve1.lan | no publication while the listing of pve0 failed"}},
      {"a failed listing of another cluster holds nothing back",
       [](World& w) {
         w.settings.Nodes["pve0"] = w.settings.Nodes["pve1"];
         w.tagged(110, "web");
         w.in.Listings.insert(w.in.Listings.begin(), NodeListing{"pve0", Error::New("timeout"), {}});
         // The known members of pve0 do not include pve1, which proves the clusters separate even
         // though both entries have equal settings.
         w.in.Members["pve0"] = {"pve9"};
       },
       {"publish 110 web.pve1.lan | tagged"},
       1},
      {"a Caddy guest gets its host entry only",
       [](World& w) {
         w.tagged(120, "caddy-pve1");
         // An empty port is fine for a Caddy server, while the same value on an ordinary guest
         // leads to a skip.
         w.in.Details[{"pve1", 120}].value = {macOf(120), true, "", "http", std::nullopt};
       },
       {"publish 120 caddy-pve1.pve1.lan | tagged Caddy server: host entry only"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row, so that no row depends on what an earlier one changed.
    World w;
    c.setup(w);
    Decision d = decide(w.input(), w.settings);
    EXPECT_EQ(lines(d.Plan), c.want);
    EXPECT_EQ(d.Steps.size(), c.steps);
  }
}

// An update carries the guest's full set of routes, not just the changed ones, and lists
// separately the routes to delete. A tag such as route.admin.9000 gives the name admin.pve1.lan,
// port 9000 and the route ID proxy-110.admin.pve1.
TEST(Decide, AGuestsRoutesAreOnePublication) {
  struct Case {
    std::string name;
    // `tags` is what the guest asks for now, `had` what it was published with.
    std::vector<std::string> tags, had;
    std::string want;
    std::vector<std::string> upserts, dropped;  // route IDs of the one step
  };
  const std::vector<Case> cases = {
      {"all in place", {"route.admin.9000"}, {"route.admin.9000"}, "", {}, {}},
      {"a route tag added",
       {"route.admin.9000", "route.api.81"},
       {"route.admin.9000"},
       "update 110 web.pve1.lan | route api.pve1.lan added",
       {"proxy-110-pve1", "proxy-110.admin.pve1", "proxy-110.api.pve1"},
       {}},
      {"a route tag removed",
       {},
       {"route.admin.9000"},
       "update 110 web.pve1.lan | route admin.pve1.lan removed",
       {"proxy-110-pve1"},
       {"proxy-110.admin.pve1"}},
      {"an extra route's port changed",
       {"route.admin.9001"},
       {"route.admin.9000"},
       "update 110 web.pve1.lan | admin.pve1.lan: port 9000 -> 9001",
       {"proxy-110-pve1", "proxy-110.admin.pve1"},
       {}},
      {"a policy applied to every route",
       {"route.admin.9000", "access-office"},
       {"route.admin.9000"},
       "update 110 web.pve1.lan | access none -> office; admin.pve1.lan: access none -> office",
       {"proxy-110-pve1", "proxy-110.admin.pve1"},
       {}},
      {"an unknown policy: skipped, nothing changes",
       {"route.admin.9000", "access-lab"},
       {"route.admin.9000"},
       "skip 110  | invalid guest tags: tag \"access-lab\": access policy \"lab\" is not configured",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Must come before withRoutes, which computes publications with these settings. "lab" is left
    // out so that its tag is refused.
    w.settings.Publication.Policies = {"office"};
    w.withRoutes(110, "web", c.tags, c.had);
    Decision d = decide(w.input(), w.settings);
    EXPECT_EQ(lines(d.Plan), c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want});
    // Covers both the unchanged guest and the refused one: a bad tag leaves the existing
    // publication alone rather than removing it.
    if (c.upserts.empty()) {
      EXPECT_TRUE(d.Steps.empty());
      continue;
    }
    ASSERT_EQ(d.Steps.size(), 1u);
    std::vector<std::string> upserts, dropped;
    for (const auto& r : d.Steps[0].Change.Pub.Routes) upserts.push_back(r.RouteID);
    for (const auto& r : d.Steps[0].Change.Dropped) dropped.push_back(r.RouteID);
    EXPECT_EQ(upserts, c.upserts);
    EXPECT_EQ(dropped, c.dropped);
  }
}

// A node's Caddy gets NamesAtOnce names a pass; removals are not counted and always go.
TEST(Decide, NewNamesGoInWaves) {
  // Zero means no limit, so the same world is run once without waves and once with two names at a
  // time.
  for (std::size_t wave : {0u, 2u}) {
    SCOPED_TRACE(wave);
    World w;
    w.settings.NamesAtOnce = wave;
    for (std::int64_t vmid : {110, 111, 112}) w.tagged(vmid, sprintf("g%d", vmid));
    w.tagged(113, "g113");
    // Recorded and managed but absent from Caddy, so 113 needs a restore. A restore loads a name
    // too and takes a place in the wave like a publication.
    w.recorded(113, "g113");
    w.managed(113, "g113");
    w.caddyRead = true;  // read, and 113 missing from it
    w.managed(120, "gone");
    w.in.AbsentSince[{"pve1", 120}] = kNow - std::chrono::hours(1);
    Decision d = decide(w.input(), w.settings);
    const std::string next = " (2 names per node at once)";
    if (wave == 0) {
      // Three publications, one restore and one removal.
      EXPECT_EQ(d.Steps.size(), 5u);
      EXPECT_EQ(d.Waiting, 0);
      continue;
    }
    // The two places go to 110 and 111 in VMID order; 112 and 113 keep their reason and wait, and
    // the removal of 120 goes ahead with the wave already full.
    EXPECT_EQ(lines(d.Plan),
              (std::vector<std::string>{
                  "publish 110 g110.pve1.lan | tagged",
                  "publish 111 g111.pve1.lan | tagged",
                  "wait 112 g112.pve1.lan | tagged; in the next wave" + next,
                  "wait 113 g113.pve1.lan | missing from the node's Caddy; in the next wave" + next,
                  "remove 120 gone.pve1.lan | gone from the listing",
              }));
    EXPECT_EQ(d.Steps.size(), 3u);
    EXPECT_EQ(d.Waiting, 2);
  }
}

// A change that fails on every pass takes its node's wave every other pass at most: the guests
// behind it go in, one a wave.
TEST(Decide, AChangeThatFailsOnEveryPassNoLongerStarvesTheGuestsBehindIt) {
  World w;
  // With one place per pass, a guest that fails and is always picked first would block all the
  // others.
  w.settings.NamesAtOnce = 1;
  for (std::int64_t vmid : {110, 111, 112, 113}) w.tagged(vmid, sprintf("g%d", vmid));
  SafetyState safety;
  std::vector<std::int64_t> tried;
  for (int pass = 0; pass < 6; ++pass) {
    // Feeds the previous pass back in: a guest tried then gives way to those that were not. Here
    // 110 fails, 111 goes, 110 is tried again, then 112, and so on.
    w.in.TriedLastPass = triedLastPass(safety);
    // Takes w.in directly, not input(), so no Caddy drift is given and the passes depend on
    // listings, records and managed entries alone.
    const Decision d = decide(w.in, w.settings);
    PassEvidence evidence{.Now = kNow, .Waiting = d.WaitingKeys};
    for (const auto& s : d.Steps) {
      tried.push_back(s.Key.VMID);
      // The last value marks the change as failed, which is the case for 110 on each of its
      // attempts.
      evidence.Applied.push_back({s.Key, false, s.Key.VMID == 110});
      // Plays the part of applying the change, so that the next pass finds the guest in place and
      // moves on to another.
      if (s.Key.VMID != 110) w.published(s.Key.VMID, sprintf("g%d", s.Key.VMID));
    }
    safety = afterPass(safety, evidence);
  }
  EXPECT_EQ(tried, (std::vector<std::int64_t>{110, 111, 110, 112, 110, 113}));
  // Tried in passes 1, 3 and 5 of six, and failed each time.
  EXPECT_EQ(safety.Changes.at({"pve1", 110}).Failures, 3);
}

// Two clusters (two API tokens) whose nodes are both called pve1, each with its guest 105: a guest
// is (entry, node, type, VMID), and a published name has one owner across the entries.
TEST(Decide, TwoClustersWithANodeOfOneName) {
  struct Case {
    std::string name;
    std::function<void(World&)> setup;
    std::vector<std::string> want;  // "<action> <entry>/<vmid> <name> | <reason>"
  };
  const std::vector<Case> cases = {
      {"each published under its own entry",
       [](World&) {},
       {"publish a/105 web.pve1.lan | tagged", "publish b/105 db.pve1.lan | tagged"}},
      {"a failed listing of one holds nothing of the other",
       [](World& w) {
         w.in.Listings[0] = {"a", Error::New("timeout"), {}};
         // An empty publication is enough here, and it is why the expected lines for 106 and 107
         // have no name.
         w.in.Managed[{"a", 106}] = {"a", 106, macOf(106), {}};
         w.in.Managed[{"b", 107}] = {"b", 107, macOf(107), {}};
         // Both timers are past the grace period, so the failed listing of a is the one difference
         // between the wait and the removal.
         w.in.AbsentSince = {{{"a", 106}, kNow - seconds(400)}, {{"b", 107}, kNow - seconds(400)}};
       },
       {"wait a/106  | no removal while a listing failed", "publish b/105 db.pve1.lan | tagged",
        "remove b/107  | gone from the listing"}},
      {"a name is published once across the entries",
       [](World& w) { w.in.Listings[1].Guests[0].Name = "web"; },
       {"publish a/105 web.pve1.lan | tagged",
        "skip b/105 web.pve1.lan | name web.pve1.lan already published by a/105"}},
      {"a recorded name too, whatever the VMID",
       [](World& w) {
         w.in.Listings[1].Guests[0].Name = "web";
         // 104 is lower than 105, yet the record of a/105 holds the name. The record also matches
         // what a/105 wants (105 - 98 = 7), so that guest gives no line of its own.
         w.in.Listings[1].Guests[0].VMID = 104;
         // Facts are looked up by entry and VMID, so the renumbered guest needs them under its new
         // key.
         w.in.Details[{"b", 104}] = w.in.Details[{"b", 105}];
         w.in.Records.push_back(
             {"web.pve1.lan", "10.1.7.7", "80", "http", "proxy-105-a", "tls-105-a", "a", ""});
       },
       {"skip b/104 web.pve1.lan | name web.pve1.lan already published by a/105"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    NodeConfig a, b;
    a.Subnet = "10.1.7";
    b.Subnet = "10.2.7";
    // The token IDs are equal on purpose: the entries must be told apart by their secrets, not by
    // the ID.
    a.PveTokenID = b.PveTokenID = "tolvin@pve!tolvin";
    a.PveSecret = "secret of cluster a";
    b.PveSecret = "secret of cluster b";
    w.settings.Nodes = {{"a", a}, {"b", b}};
    w.in.Listings = {{"a", {}, {guest(105, "web", "publish;port-80")}},
                     {"b", {}, {guest(105, "db", "publish;port-80")}}};
    w.in.Details = {{{"a", 105}, {facts(105), {}}}, {{"b", 105}, {facts(105), {}}}};
    c.setup(w);
    std::vector<std::string> got;
    // Prints the entry as well, since both guests are 105 on a node called pve1 and lines() could
    // not tell them apart.
    for (const auto& l : decide(w.in, w.settings).Plan.Changes)
      got.push_back(sprintf("%s %s/%d %s | %s", l.Action, l.Node, l.VMID, l.Domain, l.Reason));
    EXPECT_EQ(got, c.want);
  }
}

TEST(Decide, RemovingAGuestRemovesEveryRouteItsRecordsHold) {
  World w;
  w.withRoutes(110, "web", {}, {"route.admin.9000"});
  // Takes 110 out but leaves guest 200, so the listing is not empty and the removal may go ahead.
  w.in.Listings[0].Guests.pop_back();  // gone
  // A route recorded since the managed entry was written is the guest's too.
  w.in.Records.push_back(w.publication(110, "web", "80", {"route.api.81"}).Routes.back());
  w.in.AbsentSince[{"pve1", 110}] = kNow - seconds(3600);
  Decision d = decide(w.input(), w.settings);
  ASSERT_EQ(d.Steps.size(), 1u);
  EXPECT_EQ(d.Steps[0].Change.Action, GuestChange::Kind::Remove);
  std::vector<std::string> ids;
  for (const auto& r : d.Steps[0].Change.Pub.Routes) ids.push_back(r.RouteID);
  // The union of the managed entry's routes and the recorded ones, without the main route
  // appearing twice.
  EXPECT_EQ(ids, (std::vector<std::string>{"proxy-110-pve1", "proxy-110.admin.pve1", "proxy-110.api.pve1"}));
}

TEST(Decide, AdoptionAndTimersAndHeldCount) {
  World w;
  w.tagged(110, "web");
  // A record is enough for adoption; the Caddy objects of 110 are left out, and it is still
  // adopted.
  w.recorded(110, "web");
  w.published(111, "gone");
  Decision d = decide(w.input(), w.settings);
  ASSERT_EQ(d.Adopted.size(), 1u);
  EXPECT_EQ(d.Adopted.begin()->second.MAC, macOf(110));
  // Only the missing guest 111 gets a timer, and it starts at the current time.
  EXPECT_EQ(d.AbsentSince, (std::map<GuestKey, TimePoint>{{{"pve1", 111}, kNow}}));

  // A failed listing keeps the timers it had and starts none.
  w.in.Listings[0].Err = Error::New("timeout");
  // Emptied like a listing that really failed; the error has to stop the absence from counting.
  w.in.Listings[0].Guests.clear();
  EXPECT_TRUE(decide(w.input(), w.settings).AbsentSince.empty());
  w.in.AbsentSince[{"pve1", 111}] = kNow - seconds(5);
  // The timer comes back with its old time. Restarting it on each failure would put the removal
  // off again and again.
  EXPECT_EQ(decide(w.input(), w.settings).AbsentSince, w.in.AbsentSince);
  EXPECT_EQ(decide(w.input(), w.settings).Plan.Errors, std::vector<std::string>{"pve1: timeout"});
}

// The VMID published again by hand for another guest: the old guest's removal leaves the new
// records alone; a host entry another managed guest shares stays.
TEST(Decide, ARemovalTakesOnlyWhatIsStillItsPublication) {
  World w;
  w.managed(110, "web");
  w.recorded(110, "blog");  // the main route's IDs, another name: the new guest's
  // The same publication for a second guest, so both share one host entry.
  w.in.Managed[{"pve1", 111}] = w.in.Managed[{"pve1", 110}];
  w.in.Managed[{"pve1", 111}].VMID = 111;
  w.in.AbsentSince[{"pve1", 110}] = kNow - seconds(300);
  w.in.Listings[0].Guests.push_back(guest(111, "web", ""));
  // The timer of 111 starts now, so it stays managed through this pass and still needs the shared
  // host entry.
  w.in.AbsentSince[{"pve1", 111}] = kNow;
  Decision d = decide(w.input(), w.settings);
  ASSERT_EQ(d.Steps.size(), 1u);
  EXPECT_EQ(d.Steps[0].Change.Action, GuestChange::Kind::Remove);
  // The recorded route has the old guest's ID but the name blog, so matching by ID alone would
  // have taken down the new guest's route.
  EXPECT_TRUE(d.Steps[0].Change.Pub.Routes.empty());
  EXPECT_TRUE(d.Steps[0].Change.KeepHost);
}

// A guest with two devices, published by hand under its second MAC: adopted with that MAC, the
// one whose host entry a removal must delete.
TEST(Decide, AGuestWithSeveralDevicesIsAdoptedByTheMACOfItsHostEntry) {
  World w;
  w.tagged(110, "web");
  w.recorded(110, "web");
  w.inCaddy(110);
  w.in.Details[{"pve1", 110}].value.MACs = {macOf(110), "bc:24:11:99:99:99"};
  Decision d = decide(w.input(), w.settings);
  EXPECT_EQ(d.Adopted.at({"pve1", 110}).MAC, macOf(110)) << "no host entries read: the first MAC";
  // Host entries are looked up by the guest's address, and the MAC found there wins over the first
  // device.
  w.in.HostMACs = {{w.publication(110, "web").IP, "bc:24:11:99:99:99"}};
  d = decide(w.input(), w.settings);
  EXPECT_EQ(d.Adopted.at({"pve1", 110}).MAC, "bc:24:11:99:99:99");
}

TEST(Decide, RemovalCarriesWhatWasPublished) {
  World w;
  w.published(110, "web");
  w.in.AbsentSince[{"pve1", 110}] = kNow - seconds(300);
  Decision d = decide(w.input(), w.settings);
  ASSERT_EQ(d.Steps.size(), 1u);
  EXPECT_EQ(d.Steps[0].Change.Action, GuestChange::Kind::Remove);
  // Guest 110 has no listing entry and no facts in this world, so the MAC and the host file can
  // come only from the managed entry.
  EXPECT_EQ(d.Steps[0].Change.MAC, macOf(110));
  EXPECT_EQ(d.Steps[0].Change.Pub.HostFile, "/etc/dnsmasq.d/pve1x07.conf");
  EXPECT_FALSE(d.Steps[0].Managed);
}

// Each Caddy instance of an entry is brought to the records on its own: a restore goes to the
// instances that lack a route or hold it otherwise, and an object of ours that no record names
// (left by a removal an instance missed) goes from the instances that hold it.
TEST(Decide, EachCaddyInstanceConvergesToTheRecords) {
  // Two instances behind one entry, each with its own drift, so a fault in one must not cause work
  // on the other.
  const std::string a = "http://a:2019", b = "http://b:2019";
  auto routeOf = [](World& w, std::int64_t vmid, const std::string& name) {
    return w.publication(vmid, name).Routes.front();
  };
  struct Case {
    std::string name;
    // Starts from two instances in step with the records; each row edits the drift of one or both,
    // where d[0] is a and d[1] is b.
    std::function<void(World&, std::vector<InstanceDrift>&)> setup;
    std::vector<std::string> want;
    std::vector<std::string> instances{};  // of the one step, when one is wanted
    std::vector<std::string> errors{};
  };
  const std::vector<Case> cases = {
      {"both as recorded", [](World&, std::vector<InstanceDrift>&) {}, {}},
      {"b missed the route",
       [&](World& w, std::vector<InstanceDrift>& d) { d[1].Missing = {routeOf(w, 110, "web")}; },
       {"restore 110 web.pve1.lan | missing from " + b},
       {b}},
      {"b missed the policy put on it",
       [&](World& w, std::vector<InstanceDrift>& d) {
         d[1].Differs = {{routeOf(w, 110, "web"), "web.pve1.lan access none, recorded office", true}};
       },
       {"restore 110 web.pve1.lan | " + b + ": web.pve1.lan access none, recorded office"},
       {b}},
      {"both lack it",
       [&](World& w, std::vector<InstanceDrift>& d) {
         // One step names both instances, so the guest is not restored twice.
         d[0].Missing = d[1].Missing = {routeOf(w, 110, "web")};
       },
       {"restore 110 web.pve1.lan | missing from " + a + "; missing from " + b},
       {a, b}},
      {"b missed a removal: the stale route goes from b",
       [&](World& w, std::vector<InstanceDrift>& d) { d[1].Orphans = {routeOf(w, 120, "old")}; },
       {"restore 120 old.pve1.lan | stale on " + b + ", no record"},
       {b}},
      {"a failed listing keeps it",
       [&](World& w, std::vector<InstanceDrift>& d) {
         d[1].Orphans = {routeOf(w, 120, "old")};
         // Without a good listing the leftover may belong to a guest that simply was not seen, so
         // it stays and the error is reported.
         w.in.Listings[0].Err = Error::New("timeout");
       },
       {},
       {},
       {"pve1: timeout"}},
      {"a guest being published keeps its objects",
       [&](World& w, std::vector<InstanceDrift>& d) {
         w.tagged(130, "new");
         // The same kind of leftover as for 120, but its guest is about to be published, and
         // deleting the route would work against that.
         d[1].Orphans = {routeOf(w, 130, "new")};
       },
       {"publish 130 new.pve1.lan | tagged"}},
      {"every instance unreadable: nothing restored",
       [&](World& w, std::vector<InstanceDrift>& d) {
         d[0].Err = Error::New("refused");
         d[1].Err = Error::New("refused");
         // Present to show that drift from an instance with an error is ignored: the plan stays
         // empty although a route is marked missing.
         d[1].Missing = {routeOf(w, 110, "web")};
       },
       {},
       {},
       {"pve1: caddy: every Caddy instance failed: " + a + ": refused; " + b + ": refused"}},
      {"one instance: its own texts",
       [&](World& w, std::vector<InstanceDrift>& d) {
         // With a single instance the text speaks of the node's Caddy and leaves out the address,
         // which would tell the reader nothing.
         d.pop_back();
         d[0].Differs = {{routeOf(w, 110, "web"), "web.pve1.lan target 10.1.7.99:80, recorded 10.1.7.12:80"}};
       },
       {"restore 110 web.pve1.lan | differs in the node's Caddy: web.pve1.lan target 10.1.7.99:80, recorded "
        "10.1.7.12:80"},
       {a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.tagged(110, "web");
    w.published(110, "web");
    std::vector<InstanceDrift> drift{{a, {}}, {b, {}}};
    c.setup(w, drift);
    DecisionInput in = w.input();
    // Replaces the single instance that input() derived from the world's Caddy IDs.
    in.CaddyDrift["pve1"] = drift;
    Decision d = decide(in, w.settings);
    EXPECT_EQ(lines(d.Plan), c.want);
    EXPECT_EQ(d.Plan.Errors, c.errors);
    // Rows without instances stop here. One of them does have a step, the publication of 130, so
    // no step count is checked for them.
    if (c.instances.empty()) continue;
    ASSERT_EQ(d.Steps.size(), 1u);
    EXPECT_EQ(d.Steps[0].Change.Action, GuestChange::Kind::Restore);
    EXPECT_EQ(d.Steps[0].Change.Instances, c.instances);
  }
}

}  // namespace
}  // namespace tolvin::autopub
