/*
 * Checks how a container's VMID and node key become route and TLS object IDs, how those IDs are
 * read back to their owner, and how an address is computed from a subnet and a base. The last test
 * runs these steps together through publicationOf, which also derives a host file and domains.
 * Small builders supply the inputs, and the tests share no state. IDs, addresses and error texts
 * are compared whole, so changing a separator or a word of a message fails here.
 */
#include "engine/naming.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace tolvin {
namespace {

// Leaves every field but Subnet at its default; the ComputeIP tests count on that to keep the base
// passed by the caller in force.
NodeConfig subnet(std::string s) {
  NodeConfig n;
  n.Subnet = std::move(s);
  return n;
}

ContainerInfo guest(std::int64_t vmid, std::string nodeKey = "pve1") {
  ContainerInfo c;
  c.NodeKey = std::move(nodeKey);
  c.VMID = vmid;
  return c;
}

TEST(MakeIDs, RouteAndTLSIDs) {
  EXPECT_EQ(makeIDs(guest(105)), (RouteIDs{"proxy-105-pve1", "tls-105-pve1"}));
  EXPECT_EQ(makeIDs(guest(0, "node-a")), (RouteIDs{"proxy-0-node-a", "tls-0-node-a"}));
}

TEST(MakeIDs, TheirFormIsRecognisedAndNothingElse) {
  // A negative VMID gives "proxy--3-a", which must pass although "proxy--pve1" below must not: the
  // second hyphen counts as a sign when digits follow it.
  for (const auto& id : {makeIDs(guest(105)).RouteID, makeIDs(guest(105)).TLSID,
                         makeIDs(guest(-3, "a")).RouteID, makeIDs(guest(0, "node-a")).TLSID}) {
    EXPECT_TRUE(isGuestObjectID(id)) << id;
  }
  // Near misses, including an absent or empty node key, a VMID that is not a number, no separator
  // after the digits, and a prefix in the wrong case.
  for (const char* id : {"proxy-105", "proxy-105-", "proxy--pve1", "proxy-x-pve1", "tls-1pve1",
                         "route-105-pve1", "Proxy-105-pve1", "srv0", ""}) {
    EXPECT_FALSE(isGuestObjectID(id)) << id;
  }
}

TEST(MakeIDs, ExtraRoutesHaveIDsThatNameOneGuestAndRoute) {
  EXPECT_EQ(makeExtraIDs(guest(105), "admin"), (RouteIDs{"proxy-105.admin.pve1", "tls-105.admin.pve1"}));
  // Node keys may hold "-" and "."; route names "-": each ID still reads back to one owner.
  struct Case {
    std::int64_t vmid;
    std::string node, route;
  } cases[] = {{105, "pve1", "admin"}, {7, "a-b", "c"}, {7, "a", "b-c"}, {-3, "x.y-z", "0-1"}, {0, "n", ""}};
  // Shared by all cases, so two owners that produced the same ID would make the second insert
  // fail.
  std::set<std::string> seen;
  for (const auto& c : cases) {
    // An empty route stands for the guest's main route, and objectOwner must report it as empty
    // too.
    const RouteIDs ids =
        c.route.empty() ? makeIDs(guest(c.vmid, c.node)) : makeExtraIDs(guest(c.vmid, c.node), c.route);
    for (const auto& id : {ids.RouteID, ids.TLSID}) {
      SCOPED_TRACE(id);
      EXPECT_TRUE(seen.insert(id).second);
      // Since a route name holds no dot, the node key may: "proxy--3.0-1.x.y-z" reads back as VMID
      // -3, route "0-1", node "x.y-z".
      EXPECT_EQ(objectOwner(id), (ObjectOwner{c.vmid, c.node, c.route}));
    }
  }
  for (const char* id : {"proxy-105.admin", "proxy-105.admin.", "proxy-105..pve1", "proxy-105.Admin.pve1",
                         "proxy-105.a_b.pve1", "tls-.a.pve1", "proxy-105:a.pve1"}) {
    EXPECT_FALSE(objectOwner(id)) << id;
    EXPECT_FALSE(isGuestObjectID(id)) << id;
  }
}

TEST(ComputeIP, Accepted) {
  // The last octet is VMID minus base: 105 - 98 = 7. Both ends, 0 and 255, are accepted for a
  // three-octet subnet, unlike the CIDR form tested further down.
  struct Case {
    std::int64_t vmid;
    std::string want;
  } cases[] = {{105, "10.20.30.7"}, {98, "10.20.30.0"}, {353, "10.20.30.255"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vmid);
    auto [ip, err] = computeIP(guest(c.vmid), subnet("10.20.30"), 98);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(ip, c.want);
  }
}

TEST(ComputeIP, RejectedOutsideOctetRange) {
  // These extremes matter because the wrapped difference, 1, lies inside [0,255]; a range test on
  // the result alone would accept it.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t vmid, base;
    std::string want;
  } cases[] = {
      {95, 98, "invalid computed IP: последний октет -3 вне диапазона [0,255] (vmid=95, base=98)"},
      {97, 98, "invalid computed IP: последний октет -1 вне диапазона [0,255] (vmid=97, base=98)"},
      {354, 98, "invalid computed IP: последний октет 256 вне диапазона [0,255] (vmid=354, base=98)"},
      // The difference overflows and wraps to 1: still refused.
      {kMin, kMax,
       "invalid computed IP: последний октет 1 вне диапазона [0,255] (vmid=-9223372036854775808, "
       "base=9223372036854775807)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vmid);
    auto [ip, err] = computeIP(guest(c.vmid), subnet("10.20.30"), c.base);
    EXPECT_EQ(ip, "");
    EXPECT_EQ(err.text(), c.want);
    EXPECT_TRUE(is(err, ErrInvalidComputedIP));
    // Callers add context with %w, and the sentinel must still be found through that wrapping.
    EXPECT_TRUE(is(errorf("provision: %w", err), ErrInvalidComputedIP));
  }
}

}  // namespace
}  // namespace tolvin

namespace tolvin {
namespace {

// A network in CIDR form: the network's first address plus VMID - base, never the network or
// broadcast address, with the entry's own base when it has one.
TEST(ComputeIP, NetworksInCIDRForm) {
  struct Case {
    std::string subnet;
    // An entryBase of 0 means the entry has none, so the 98 passed to computeIP applies.
    std::int64_t vmid, entryBase;
    std::string want;  // the address, or the error's text
  } cases[] = {
      {"10.20.28.0/22", 99, 0, "10.20.28.1"},
      {"10.20.28.0/22", 98 + 1022, 0, "10.20.31.254"},
      {"10.20.28.0/22", 98, 0, "no address for VMID 98 in 10.20.28.0/22"},
      {"10.20.28.0/22", 98 + 1023, 0, "no address for VMID 1121 in 10.20.28.0/22"},
      {"10.20.28.0/22", 5, 0, "no address for VMID 5 in 10.20.28.0/22"},
      {"10.20.0.0/16", 1000 + 300, 1000, "10.20.1.44"},
      {"10.20.30.0/24", 353, 0, "no address for VMID 353 in 10.20.30.0/24"},
      {"10.20.30", 1005, 1000, "10.20.30.5"},
      {"10.20.28.1/22", 99, 0,
       "invalid computed IP: subnet \"10.20.28.1/22\": 10.20.28.1 is not the first address of its network "
       "(10.20.28.0/22)"},
      {"10.20.0.0/15", 99, 0,
       "invalid computed IP: subnet \"10.20.0.0/15\": expected a.b.c.d/p with a prefix of 16 to 24"},
      {"10.20.0.0/25", 99, 0,
       "invalid computed IP: subnet \"10.20.0.0/25\": expected a.b.c.d/p with a prefix of 16 to 24"},
      {"10.20.256.0/24", 99, 0,
       "invalid computed IP: subnet \"10.20.256.0/24\": expected a.b.c.d/p with a prefix of 16 to 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subnet + " " + std::to_string(c.vmid));
    NodeConfig node = subnet(c.subnet);
    node.VMIDBase = c.entryBase;
    auto [ip, err] = computeIP(guest(c.vmid), node, 98);
    EXPECT_EQ(err ? err.text() : ip, c.want);
    // Every refusal must match the sentinel, even the "no address for VMID" ones whose text
    // doesn't mention it.
    EXPECT_EQ(bool(err), is(err, ErrInvalidComputedIP));
  }
}

}  // namespace
}  // namespace tolvin

#include "engine/publication.hpp"

namespace tolvin {
namespace {

// A cluster entry's names and host files: with name_scope "entry" nothing depends on the node the
// guest runs on; a network wider than a /24 spreads its host files by the address's third octet.
TEST(Publication, NameScopeAndNetworkNameTheHostFileAndDomain) {
  PublicationSettings settings{"/d", "/d/caddy.conf", 98, ".lan"};
  // Mixed case in "PVE2" and "Web" shows that file names and domains come out in lower case.
  ContainerInfo info{"cluster", "PVE2", 1300, "Web", "running", "80", "http", false, {"route.admin.81"}};
  struct Case {
    // An empty scope must name things as "node" does.
    std::string scope, subnet;
    std::int64_t base;
    std::string ip, file, domain, extra;
  } cases[] = {
      {"", "10.20.30", 1256, "10.20.30.44", "/d/pve2x30.conf", "web.pve2.lan", "admin.pve2.lan"},
      {"node", "10.20.28.0/22", 1000, "10.20.29.44", "/d/pve2x29.conf", "web.pve2.lan", "admin.pve2.lan"},
      {"entry", "10.20.28.0/22", 1000, "10.20.29.44", "/d/clusterx29.conf", "web.cluster.lan",
       "admin.cluster.lan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope + " " + c.subnet);
    NodeConfig node;
    node.Subnet = c.subnet;
    node.NameScope = c.scope;
    node.VMIDBase = c.base;
    auto [pub, err] = publicationOf(info, {{"cluster", node}}, settings);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(pub.IP, c.ip);
    EXPECT_EQ(pub.HostFile, c.file);
    EXPECT_EQ(pub.Domain, c.domain);
    // Must be an ASSERT, because indexing Routes[1] below is undefined if the extra route is
    // absent.
    ASSERT_EQ(pub.Routes.size(), 2u);
    EXPECT_EQ(pub.Routes[1].Domain, c.extra);
    EXPECT_EQ(pub.Routes[0].RouteID, "proxy-1300-cluster") << "IDs never named the guest's node";
  }
}

}  // namespace
}  // namespace tolvin
