/*
 * Drives the engine's public calls against fakes for guest lookup, DNS hosts, Caddy routes and
 * state, which write to one shared call log. Most tests compare that log with an exact list, then
 * fail one call by its position and check which later calls still happen, what the caller is told
 * and what is merely logged. The replay tests follow records from the state through the comparison
 * with Caddy, the write, the certificate wait and the restart. The last group hooks into the
 * fakes' calls from several threads to check the turn that jobs on one node take.
 */
#include "engine/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "fakes/fakes.hpp"
#include "fakes/log_capture.hpp"

namespace tolvin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Upper case on purpose: the fixture's host entry holds the same MAC in lower case, so lookups and
// deletions must ignore case to find it.
const std::string kMac = "AA:BB:CC:DD:EE:01";
const std::string kNodeFile = "/etc/dnsmasq.d/pve1x07.conf";
// Compared in two ways below: sameAs asks for this very error, while is() also finds it inside a
// wrapped or joined one.
const Error kInjected = Error::New("injected");

NodeConfig subnet(std::string s) {
  NodeConfig n;
  n.Subnet = std::move(s);
  return n;
}

// The capture stamps its lines with one fixed time, so a whole log line can be compared as text.
std::string warn(const std::string& rest) {
  return std::string("time=") + fakes::LogCapture::kTime + " level=WARN " + rest;
}

// The calls of `full` at the given positions, in order.
std::vector<std::string> pick(const std::vector<std::string>& full, std::vector<std::size_t> at) {
  std::vector<std::string> out;
  // at() throws on a position beyond the list, so a wrong number in a case table fails the test
  // instead of reading past the end.
  for (auto i : at) out.push_back(full.at(i));
  return out;
}

// One stopped guest on one node, with its host entry in place, is the starting point. Tests change
// the guest, nodes, settings or stored records and then build an engine on them.
class EngineTest : public ::testing::Test {
 protected:
  // The mixed case of "PVE1" and "Web" matters: the published name must come out as web.pve1.lan
  // and the host file as pve1x07.conf, while AddHost still gets "Web" as written. VMID 110 less
  // the base 98 gives the last octet 12.
  EngineTest() {
    ContainerInfo web;
    web.NodeKey = "pve1";
    web.RealNode = "PVE1";
    web.VMID = 110;
    web.Name = "Web";
    web.Status = "stopped";
    web.Port = "8080";
    web.Protocol = "http";
    finder->guests = {{kMac, web}};
    hosts->hosts = {{"aa:bb:cc:dd:ee:01", "10.1.7.12", "Web", kNodeFile}};
    nodes = {{"pve1", subnet("10.1.7")}};
    // The call tables below fix one order; with several nodes at once only the set of calls is fixed
    // (ReplayOverlapsNodes).
    settings.NodesAtOnce = 1;
  }

  // Refers to the fake's own entry, so a change is seen at the engine's next lookup. at(0) throws
  // once a test has cleared the guests.
  ContainerInfo& guest() { return finder->guests.at(0).second; }
  // Each call makes a separate engine over the same fakes: records and host entries carry over
  // from one to the next, and changed nodes or settings take effect.
  std::shared_ptr<Engine> engine() {
    return NewEngine(finder, hosts, routes, state, nodes, ".lan", settings);
  }
  std::vector<std::string> calls() const { return log->calls(); }
  std::vector<std::string> warnings() const { return logs.lines(); }
  // Empties the call log and the captured log lines. The stored records, host entries and guests
  // stay, so a loop that needs fresh ones must set them itself.
  void reset() {
    log->clear();
    logs.clear();
  }

  fakes::LogCapture logs;
  // Declared ahead of the fakes, which take this pointer in their own initializers; members are
  // initialized in declaration order.
  std::shared_ptr<fakes::CallLog> log = std::make_shared<fakes::CallLog>();
  std::shared_ptr<fakes::FakeFinder> finder = std::make_shared<fakes::FakeFinder>(log);
  std::shared_ptr<fakes::FakeHosts> hosts = std::make_shared<fakes::FakeHosts>(log);
  std::shared_ptr<fakes::FakeRoutes> routes = std::make_shared<fakes::FakeRoutes>(log);
  std::shared_ptr<fakes::FakeState> state = std::make_shared<fakes::FakeState>(log);
  std::map<std::string, NodeConfig> nodes;
  EngineSettings settings;
};

// ---- construction and GetState ----

TEST(NewEngineDeath, NullStateStopsTheProcess) {
  // In this style gtest runs the test program again for the child instead of going on from a bare
  // fork, which matters in a program that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NewEngine(nullptr, nullptr, nullptr, nullptr, {}, "", {}),
               "state backend must not be null; the assembly must pass one, such as the state store from "
               "NewStateStore");
}

TEST_F(EngineTest, ConfiguredNodeKeysMatchWithoutRegardToCase) {
  // The finder reports lower-cased node keys; configured keys may be written in any case.
  nodes = {{"PVE1", subnet("10.1.7")}, {"Node-B", subnet("10.2.2")}};
  auto e = engine();
  EXPECT_THAT(calls(), IsEmpty());  // construction contacts nothing
  EXPECT_EQ(e->Provision(kMac, true).value, "Успех! web.pve1.lan -> 10.1.7.12");
  guest().NodeKey = "node-b";
  EXPECT_EQ(e->Provision(kMac, true).value, "Успех! web.pve1.lan -> 10.2.2.12");
}

TEST_F(EngineTest, GetStateReturnsTheBackendsResultUnchanged) {
  auto [empty, err] = engine()->GetState();
  EXPECT_FALSE(err);
  EXPECT_THAT(empty, IsEmpty());

  // Values follow the record's field order: domain, address, port, protocol, route ID, TLS ID,
  // node, time.
  state->records = {{"a.lan", "10.0.0.1", "80", "http", "proxy-1-a", "tls-1-a", "a", "t"}};
  EXPECT_EQ(engine()->GetState().value, state->records);

  log->failOn("Load", kInjected);
  auto failed = engine()->GetState();
  // The backend's own error comes back without a prefix, unlike Provision and Deprovision, which
  // put the failed step in front.
  EXPECT_TRUE(failed.err.sameAs(kInjected));
}

// ---- Provision ----

const std::vector<std::string> kFullProvision = {
    "FindByMAC(AA:BB:CC:DD:EE:01)",
    "Load()",  // the node's records: names other guests published
    "AddHost(AA:BB:CC:DD:EE:01, 10.1.7.12, Web, /etc/dnsmasq.d/pve1x07.conf)",
    "Load()",  // the guest's records: routes of tags that are gone
    "AddRoute(pve1, web.pve1.lan, 10.1.7.12, 8080, http, proxy-110-pve1, tls-110-pve1)",
    "Upsert(proxy-110-pve1, web.pve1.lan, 10.1.7.12, 8080, http, tls-110-pve1, pve1, )",
    "Reload()",
};

// A guest with a single route and no leftovers takes the short path: one AddRoute and one Upsert,
// with no separate certificate wait or restart in the list.
TEST_F(EngineTest, ProvisionPublishesAndRecordsTheRoute) {
  auto [msg, err] = engine()->Provision(kMac, false);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(msg, "Успех! web.pve1.lan -> 10.1.7.12");
  EXPECT_EQ(calls(), kFullProvision);
  EXPECT_EQ(state->records,
            (std::vector<RouteRecord>{{"web.pve1.lan", "10.1.7.12", "8080", "http", "proxy-110-pve1",
                                       "tls-110-pve1", "pve1", state->now}}));
  EXPECT_THAT(warnings(), IsEmpty());
}

// Case n fails call n of kFullProvision. A failed lookup, host entry or route ends the
// provisioning. Failed state reads, the state write and the reload leave it successful and show up
// as a warning.
TEST_F(EngineTest, ProvisionWhenStepNFails) {
  const std::string ok = "Успех! web.pve1.lan -> 10.1.7.12";
  struct Case {
    std::string err;  // empty: the call succeeds with `ok`
    std::vector<std::size_t> calls;
    std::vector<std::string> warnings;
  } cases[] = {
      {"find by mac: container not found\ninjected", {0}, {}},
      {"",
       {0, 1, 2, 3, 4, 5, 6},
       {warn("msg=\"state read failed, names not checked\" node=pve1 err=injected")}},
      {"add DNS host: injected", {0, 1, 2}, {}},
      {"",
       {0, 1, 2, 3, 4, 5, 6},
       {warn("msg=\"state read failed, extra routes of the guest left alone\" node=pve1 vmid=110 "
             "err=injected")}},
      {"DNS ok, caddy error: injected", {0, 1, 2, 3, 4}, {}},
      {"", {0, 1, 2, 3, 4, 5, 6}, {warn("msg=\"state upsert failed\" route_id=proxy-110-pve1 err=injected")}},
      {"", {0, 1, 2, 3, 4, 5, 6}, {warn("msg=\"dnsmasq reload failed\" err=injected")}},
  };
  // Keeps the table in step with the call list: a call added to one without the other stops the
  // test here.
  ASSERT_EQ(std::size(cases), kFullProvision.size());
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(n);
    const auto& c = cases[n];
    reset();
    // An earlier case may have left its record behind, which would spoil the count at the end of
    // the loop.
    state->records.clear();
    // Set after reset(), because clearing the call log also discards a failure set earlier.
    log->failAt(n, kInjected);
    auto [msg, err] = engine()->Provision(kMac, false);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(msg, c.err.empty() ? ok : "");
    // Either there is no error or it wraps the injected one: no case may fail for another reason.
    EXPECT_EQ(bool(err), is(err, kInjected));
    EXPECT_EQ(is(err, ErrContainerNotFound), n == 0);
    EXPECT_EQ(calls(), pick(kFullProvision, c.calls));
    EXPECT_EQ(warnings(), c.warnings);
    // A record exists only where Upsert was reached and worked. Cases 0, 2 and 4 stop before it
    // and case 5 fails the write itself, so the provisioning succeeds there with nothing recorded.
    EXPECT_EQ(state->records.size(), n == 1 || n == 3 || n == 6 ? 1u : 0u);
  }
}

TEST_F(EngineTest, ProvisionOfAnUnknownMACIsNotFound) {
  finder->guests.clear();
  auto [msg, err] = engine()->Provision(kMac, false);
  // The sentinel error and the finder's detail are joined by a line break, and the sentinel stays
  // visible even through one more layer of wrapping.
  EXPECT_EQ(err.text(), "find by mac: container not found\nno guest has mac AA:BB:CC:DD:EE:01");
  EXPECT_TRUE(is(err, ErrContainerNotFound));
  EXPECT_TRUE(is(errorf("handler: %w", err), ErrContainerNotFound));
  EXPECT_FALSE(is(err, ErrContainerRunning));
  EXPECT_THAT(calls(), ElementsAre("FindByMAC(AA:BB:CC:DD:EE:01)"));
}

// The whole address is worked out before anything is written, so each refusal leaves FindByMAC as
// the sole call. With base 98, VMID 97 gives -1 and 354 gives 256. The first of these also has a
// two-part subnet, which shows that the VMID is checked before the subnet.
TEST_F(EngineTest, ProvisionRefusesBadNodeVMIDOrSubnet) {
  struct Case {
    std::string name, nodeKey, subnet;
    std::int64_t vmid;
    std::string err;
    bool invalidIP;
  } cases[] = {
      {"unknown node", "pve9", "10.1.7", 110, "config not found for node \"pve9\"", false},
      {"VMID below base, before the subnet", "pve1", "10.20", 97,
       "invalid computed IP: последний октет -1 вне диапазона [0,255] (vmid=97, base=98)", true},
      {"VMID beyond 255", "pve1", "10.1.7", 354,
       "invalid computed IP: последний октет 256 вне диапазона [0,255] (vmid=354, base=98)", true},
      {"two parts", "pve1", "10.20", 110, "invalid subnet \"10.20\"", false},
      {"octet not a number", "pve1", "10.20.x", 110,
       "invalid subnet octet \"x\": parse integer \"x\": invalid syntax", false},
      {"empty octet", "pve1", "10.20.", 110, "invalid subnet octet \"\": parse integer \"\": invalid syntax",
       false},
      {"two signs", "pve1", "10.20.+-7", 110,
       "invalid subnet octet \"+-7\": parse integer \"+-7\": invalid syntax", false},
      {"blank", "pve1", "10.20. 7", 110, "invalid subnet octet \" 7\": parse integer \" 7\": invalid syntax",
       false},
      {"out of range", "pve1", "10.20.9223372036854775808", 110,
       "invalid subnet octet \"9223372036854775808\": parse integer \"9223372036854775808\": value out of "
       "range",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    guest().NodeKey = c.nodeKey;
    guest().VMID = c.vmid;
    nodes = {{"pve1", subnet(c.subnet)}};
    // A Caddy guest takes another path through Provision but must be refused by the same checks.
    for (bool caddyGuest : {false, true}) {
      log->clear();
      guest().IsCaddy = caddyGuest;
      auto [msg, err] = engine()->Provision(kMac, false);
      EXPECT_EQ(err.text(), c.err);
      EXPECT_EQ(is(err, ErrInvalidComputedIP), c.invalidIP);
      EXPECT_EQ(msg, "");
      EXPECT_THAT(calls(), ElementsAre("FindByMAC(AA:BB:CC:DD:EE:01)"));
    }
  }
}

TEST_F(EngineTest, ProvisionNamesFileAddressAndDomain) {
  struct Case {
    std::string subnet;
    std::int64_t vmid;
    std::string realNode, dir, domain;
    std::string addHost, message;
  } cases[] = {
      {"10.1.7", 110, "PVE1", "/etc/dnsmasq.d", ".lan",
       "AddHost(AA:BB:CC:DD:EE:01, 10.1.7.12, Web, /etc/dnsmasq.d/pve1x07.conf)",
       "Успех! web.pve1.lan -> 10.1.7.12"},
      {"10.20.5", 98, "pve1", "/etc/dnsmasq.d", ".lan",
       "AddHost(AA:BB:CC:DD:EE:01, 10.20.5.0, Web, /etc/dnsmasq.d/pve1x05.conf)",
       "Успех! web.pve1.lan -> 10.20.5.0"},
      {"10.20.20", 353, "pve1", "/d", ".lan",
       "AddHost(AA:BB:CC:DD:EE:01, 10.20.20.255, Web, /d/pve1x20.conf)",
       "Успех! web.pve1.lan -> 10.20.20.255"},
      {"10.20.123", 110, "Pve1", "/d", ".lan",
       "AddHost(AA:BB:CC:DD:EE:01, 10.20.123.12, Web, /d/pve1x123.conf)",
       "Успех! web.pve1.lan -> 10.20.123.12"},
      {"10.20.007", 110, "pve1", "/d", ".lan",
       "AddHost(AA:BB:CC:DD:EE:01, 10.20.007.12, Web, /d/pve1x07.conf)",
       "Успех! web.pve1.lan -> 10.20.007.12"},
      {"10.20.+7", 110, "pve1", "/d", ".lan", "AddHost(AA:BB:CC:DD:EE:01, 10.20.+7.12, Web, /d/pve1x07.conf)",
       "Успех! web.pve1.lan -> 10.20.+7.12"},
      {"10.1.7.5", 110, "pve1", "/d", ".lan", "AddHost(AA:BB:CC:DD:EE:01, 10.1.7.5.12, Web, /d/pve1x07.conf)",
       "Успех! web.pve1.lan -> 10.1.7.5.12"},
      {"10.1.7", 110, "pve1", "/etc/dnsmasq.d/", ".lan",
       "AddHost(AA:BB:CC:DD:EE:01, 10.1.7.12, Web, /etc/dnsmasq.d//pve1x07.conf)",
       "Успех! web.pve1.lan -> 10.1.7.12"},
      {"10.1.7", 110, "PVE1", "/d", "", "AddHost(AA:BB:CC:DD:EE:01, 10.1.7.12, Web, /d/pve1x07.conf)",
       "Успех! web.pve1 -> 10.1.7.12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subnet + " " + c.realNode + " " + c.dir);
    log->clear();
    // Needed because the cases publish the same name under different VMIDs: a record of
    // web.pve1.lan left by VMID 110 would make the next case, VMID 98, fail as a name already
    // taken.
    state->records.clear();
    guest().VMID = c.vmid;
    guest().RealNode = c.realNode;
    nodes = {{"pve1", subnet(c.subnet)}};
    settings.DnsmasqDir = c.dir;
    auto [msg, err] =
        NewEngine(finder, hosts, routes, state, nodes, c.domain, settings)->Provision(kMac, false);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(msg, c.message);
    // Guards the index below, where call 2 is AddHost.
    ASSERT_EQ(calls().size(), 7u);
    EXPECT_EQ(calls()[2], c.addHost);
  }
}

// A Caddy guest's entry goes to caddy.conf instead of the node's file. It has no route, so the
// state is neither read nor written, and dnsOnly makes no difference.
TEST_F(EngineTest, ProvisionOfACaddyGuestWritesOnlyItsHostEntry) {
  guest().IsCaddy = true;
  for (bool dnsOnly : {false, true}) {
    SCOPED_TRACE(dnsOnly);
    log->clear();
    auto [msg, err] = engine()->Provision(kMac, dnsOnly);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(msg, "Caddy настроен");
    EXPECT_THAT(calls(), ElementsAre("FindByMAC(AA:BB:CC:DD:EE:01)",
                                     "AddHost(AA:BB:CC:DD:EE:01, 10.1.7.12, Web, /etc/dnsmasq.d/caddy.conf)",
                                     "Reload()"));
    EXPECT_THAT(state->records, IsEmpty());
  }

  log->clear();
  log->failOn("AddHost", kInjected);
  auto [msg, err] = engine()->Provision(kMac, false);
  EXPECT_EQ(err.text(), "add caddy host: injected");
  EXPECT_TRUE(is(err, kInjected));
  EXPECT_EQ(calls().size(), 2u);  // no reload
}

// Calls 0, 2 and 6 remain. The state is not read either, so in this mode a name that another guest
// published is not looked for.
TEST_F(EngineTest, ProvisionDNSOnlyStopsAfterTheHostEntry) {
  auto [msg, err] = engine()->Provision(kMac, true);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(msg, "Успех! web.pve1.lan -> 10.1.7.12");
  EXPECT_EQ(calls(), pick(kFullProvision, {0, 2, 6}));
  EXPECT_THAT(state->records, IsEmpty());
}

// ---- GetPendingDevices ----

TEST_F(EngineTest, PendingDevicesAreLeasesWithoutHostEntry) {
  // Mind the order of values: host entries and pending devices start with the MAC, leases with the
  // address. The match is by MAC alone, which is why a host entry with an empty address still
  // settles its lease, and a MAC leased twice is listed twice.
  struct Case {
    std::string name;
    std::vector<HostEntry> hosts;
    std::vector<LeaseEntry> leases;
    std::vector<PendingDevice> want;
  } cases[] = {
      {"MACs compared without case, listed as leased",
       {{"aa:bb:cc:dd:ee:ff", "10.0.0.5", "a", "f"}},
       {{"10.0.0.5", "AA:BB:CC:DD:EE:FF", "a"}, {"10.0.0.6", "11:22:33:AA:BB:CC", "b"}},
       {{"11:22:33:AA:BB:CC", "10.0.0.6"}}},
      {"host entry in upper case",
       {{"11:22:33:AA:BB:CC", "", "", ""}},
       {{"10.0.0.6", "11:22:33:aa:bb:cc", ""}},
       {}},
      {"no leases", {{"aa:bb:cc:dd:ee:ff", "", "", ""}}, {}, {}},
      {"nothing at all", {}, {}, {}},
      {"two leases of one MAC, in lease order",
       {},
       {{"10.0.0.9", "aa:aa:aa:aa:aa:aa", ""},
        {"10.0.0.1", "bb:bb:bb:bb:bb:bb", ""},
        {"10.0.0.8", "aa:aa:aa:aa:aa:aa", ""}},
       {{"aa:aa:aa:aa:aa:aa", "10.0.0.9"},
        {"bb:bb:bb:bb:bb:bb", "10.0.0.1"},
        {"aa:aa:aa:aa:aa:aa", "10.0.0.8"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    hosts->hosts = c.hosts;
    hosts->leases = c.leases;
    auto [pending, err] = engine()->GetPendingDevices();
    EXPECT_FALSE(err);
    EXPECT_EQ(pending, c.want);
    EXPECT_THAT(calls(), ElementsAre("GetHosts()", "GetLeases()"));
  }
}

TEST_F(EngineTest, PendingDevicesWhenStepNFails) {
  // Both listings are required: a failure gives an empty answer with an error, not a partial list.
  const char* want[] = {"get hosts: injected", "get leases: injected"};
  for (std::size_t n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    log->clear();
    log->failAt(n, kInjected);
    auto [pending, err] = engine()->GetPendingDevices();
    EXPECT_EQ(err.text(), want[n]);
    EXPECT_TRUE(is(err, kInjected));
    EXPECT_THAT(pending, IsEmpty());
    EXPECT_EQ(calls().size(), n + 1);  // leases are not read after a failed host listing
  }
}

// ---- Deprovision ----

const std::vector<std::string> kFullDeprovision = {
    "FindByMAC(AA:BB:CC:DD:EE:01)",
    "Load()",  // the guest's records: its extra routes
    "DeleteRouteAndTLS(pve1, proxy-110-pve1, tls-110-pve1)",
    "Remove(proxy-110-pve1)",
    "FindFileByMAC(AA:BB:CC:DD:EE:01)",
    "DeleteHost(AA:BB:CC:DD:EE:01, /etc/dnsmasq.d/pve1x07.conf)",
    "Reload()",
};

// With one route to remove, the engine makes one DeleteRouteAndTLS and one Remove. The combined
// calls appear once the guest has extra routes.
TEST_F(EngineTest, DeprovisionRemovesEverything) {
  state->records = {
      {"web.pve1.lan", "10.1.7.12", "8080", "http", "proxy-110-pve1", "tls-110-pve1", "pve1", "t"}};
  nodes.clear();  // the node's configuration is not consulted
  EXPECT_FALSE(engine()->Deprovision(kMac));
  EXPECT_EQ(calls(), kFullDeprovision);
  EXPECT_THAT(state->records, IsEmpty());
  // The entry was stored with a lower-case MAC and is deleted by the upper-case one.
  EXPECT_THAT(hosts->hosts, IsEmpty());
  EXPECT_THAT(warnings(), IsEmpty());
}

// After the lookup nothing stops a deprovisioning: cases 2, 3 and 5 collect an error and go on,
// cases 1, 4 and 6 only warn. Case 4 skips DeleteHost because the file to delete from is unknown.
TEST_F(EngineTest, DeprovisionWhenStepNFails) {
  const std::string prefix = "deprovision completed with errors: ";
  struct Case {
    std::string err;
    std::vector<std::size_t> calls;
    std::vector<std::string> warnings;
  } cases[] = {
      {"find by mac: container not found\ninjected", {0}, {}},
      {"",
       {0, 1, 2, 3, 4, 5, 6},
       {warn("msg=\"state read failed, extra routes of the guest left alone\" node=pve1 vmid=110 "
             "err=injected")}},
      {prefix + "caddy delete: injected", {0, 1, 2, 3, 4, 5, 6}, {}},
      {prefix + "state remove: injected", {0, 1, 2, 3, 4, 5, 6}, {}},
      {"",
       {0, 1, 2, 3, 4, 6},
       {warn("msg=\"host file not found for mac\" mac=AA:BB:CC:DD:EE:01 err=injected")}},
      {prefix + "dns delete: injected", {0, 1, 2, 3, 4, 5, 6}, {}},
      {"", {0, 1, 2, 3, 4, 5, 6}, {warn("msg=\"dnsmasq reload failed\" err=injected")}},
  };
  ASSERT_EQ(std::size(cases), kFullDeprovision.size());
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(n);
    const auto& c = cases[n];
    reset();
    // Refilled for each case, since a round that gets through deletes the entry. The state holds
    // no record here, so the main route's IDs must come from the guest itself.
    hosts->hosts = {{"aa:bb:cc:dd:ee:01", "10.1.7.12", "Web", kNodeFile}};
    log->failAt(n, kInjected);
    Error err = engine()->Deprovision(kMac);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(bool(err), is(err, kInjected));
    EXPECT_EQ(is(err, ErrContainerNotFound), n == 0);
    EXPECT_FALSE(is(err, ErrContainerRunning));
    EXPECT_EQ(calls(), pick(kFullDeprovision, c.calls));
    EXPECT_EQ(warnings(), c.warnings);
  }
}

// The status must be exactly "stopped". An empty one, another case or a trailing line break counts
// as running, so an unclear status refuses the removal before anything is touched.
TEST_F(EngineTest, DeprovisionRefusesAGuestThatIsNotStopped) {
  struct Case {
    std::string status, err;
  } cases[] = {
      {"running", "container is running: status=\"running\", stop it first"},
      {"paused", "container is running: status=\"paused\", stop it first"},
      {"", "container is running: status=\"\", stop it first"},
      {"Stopped", "container is running: status=\"Stopped\", stop it first"},
      {"stopped\n", "container is running: status=\"stopped\\n\", stop it first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    log->clear();
    guest().Status = c.status;
    Error err = engine()->Deprovision(kMac);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_TRUE(is(err, ErrContainerRunning));
    EXPECT_FALSE(is(err, ErrContainerNotFound));
    EXPECT_THAT(calls(), ElementsAre("FindByMAC(AA:BB:CC:DD:EE:01)"));
  }
}

TEST_F(EngineTest, DeprovisionOfAnUnknownMACIsNotFound) {
  finder->guests.clear();
  Error err = engine()->Deprovision(kMac);
  EXPECT_EQ(err.text(), "find by mac: container not found\nno guest has mac AA:BB:CC:DD:EE:01");
  EXPECT_TRUE(is(err, ErrContainerNotFound));
  EXPECT_THAT(calls(), ElementsAre("FindByMAC(AA:BB:CC:DD:EE:01)"));
}

// A missing host entry is a warning and no error: route and record are removed as usual, and
// DeleteHost is the one call left out.
TEST_F(EngineTest, DeprovisionWithoutHostEntryWarnsAndStillReloads) {
  hosts->hosts.clear();
  EXPECT_FALSE(engine()->Deprovision(kMac));
  EXPECT_EQ(calls(), pick(kFullDeprovision, {0, 1, 2, 3, 4, 6}));
  EXPECT_THAT(warnings(), ElementsAre(warn("msg=\"host file not found for mac\" mac=AA:BB:CC:DD:EE:01 "
                                           "err=\"mac AA:BB:CC:DD:EE:01 not found in any host file\"")));
}

// Three steps fail in one run. All later steps are still tried, the texts are joined in the order
// of the steps, and is() finds each cause in the joined error.
TEST_F(EngineTest, DeprovisionJoinsEveryFailedRemoval) {
  Error caddyErr = Error::New("caddy down"), stateErr = Error::New("disk full"),
        hostErr = Error::New("host 500");
  log->failOn("DeleteRouteAndTLS", caddyErr);
  log->failOn("Remove", stateErr);
  log->failOn("DeleteHost", hostErr);
  Error err = engine()->Deprovision(kMac);
  EXPECT_EQ(err.text(),
            "deprovision completed with errors: caddy delete: caddy down\nstate remove: disk full\n"
            "dns delete: host 500");
  EXPECT_TRUE(is(err, caddyErr) && is(err, stateErr) && is(err, hostErr));
  EXPECT_FALSE(is(err, ErrContainerNotFound) || is(err, ErrContainerRunning) ||
               is(err, ErrInvalidComputedIP));
  EXPECT_EQ(calls(), kFullDeprovision);
}

// ---- several routes and access policies ----

TEST_F(EngineTest, SeveralRoutesGoInOneCaddyChangeWithOneWaitAndOneRestart) {
  // A policy has to be listed here, or the tag access-office would be refused as not configured.
  settings.AccessPolicies = {"office"};
  guest().Tags = {"port-8080", "route.admin.9000", "route.api.8443.https", "access-office"};
  auto [msg, err] = engine()->Provision(kMac, false);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(msg, "Успех! web.pve1.lan -> 10.1.7.12");
  // With extra routes the engine changes Caddy, waits and restarts in separate calls, each made
  // once for the three names. The main route comes first and is the one the restart checks.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "FindByMAC(AA:BB:CC:DD:EE:01)",
                         "Load()",
                         "AddHost(AA:BB:CC:DD:EE:01, 10.1.7.12, Web, /etc/dnsmasq.d/pve1x07.conf)",
                         "Load()",
                         "ApplyRoutes(pve1, +proxy-110-pve1, +proxy-110.admin.pve1, +proxy-110.api.pve1)",
                         "WaitForCerts(pve1, web.pve1.lan admin.pve1.lan api.pve1.lan, 30s)",
                         "RestartCaddy(pve1, proxy-110-pve1)",
                         "UpsertAndRemove(+proxy-110-pve1, +proxy-110.admin.pve1, +proxy-110.api.pve1)",
                         "Reload()",
                     }));
  ASSERT_EQ(state->records.size(), 3u);
  // One access tag covers the guest as a whole, so its main and extra routes all carry the policy.
  for (const auto& r : state->records) EXPECT_EQ(r.Access, "office") << r.RouteID;
  // Built from the tag route.admin.9000: the name gives admin.pve1.lan and the middle of both IDs,
  // the port is 9000, and without ".https" the protocol is http.
  EXPECT_EQ(state->records[1],
            (RouteRecord{"admin.pve1.lan", "10.1.7.12", "9000", "http", "proxy-110.admin.pve1",
                         "tls-110.admin.pve1", "pve1", state->now, "office"}));
}

TEST_F(EngineTest, ProvisioningAgainReplacesTheRoutesAndRemovesThoseOfGoneTags) {
  guest().Tags = {"route.admin.9000", "route.api.8443"};
  ASSERT_FALSE(engine()->Provision(kMac, false).err);
  // Another guest's records, and a record of this VMID on another node, are not the guest's.
  state->records.push_back(
      {"x.pve2.lan", "10.1.8.12", "80", "http", "proxy-110.x.pve2", "tls-110.x.pve2", "pve2", ""});
  state->records.push_back(
      {"y.pve1.lan", "10.1.7.13", "80", "http", "proxy-111.y.pve1", "tls-111.y.pve1", "pve1", ""});
  reset();

  // Tag admin is gone and api has a new port. The old admin route is known solely from its record,
  // which is why the state is read before the Caddy change. One write then updates main and api
  // and removes admin.
  guest().Tags = {"route.api.8444"};
  ASSERT_FALSE(engine()->Provision(kMac, false).err);
  EXPECT_EQ(pick(calls(), {4, 5, 6}),
            (std::vector<std::string>{
                "ApplyRoutes(pve1, +proxy-110-pve1, +proxy-110.api.pve1, -proxy-110.admin.pve1)",
                "WaitForCerts(pve1, web.pve1.lan api.pve1.lan, 30s)", "RestartCaddy(pve1, proxy-110-pve1)"}));
  std::vector<std::string> ids;
  for (const auto& r : state->records) ids.push_back(r.RouteID + ":" + r.TargetPort);
  // The records replaced keep their places. The record of VMID 110 on pve2 and that of VMID 111 on
  // pve1 stay, so a leftover must match in VMID and in node.
  EXPECT_EQ(ids, (std::vector<std::string>{"proxy-110-pve1:8080", "proxy-110.api.pve1:8444",
                                           "proxy-110.x.pve2:80", "proxy-111.y.pve1:80"}));

  // Back to the main route alone: the last extra goes, and the next provisioning is today's again.
  guest().Tags = {};
  // This run still has to remove api, so it is not the short path. The run after it finds nothing
  // left over and makes the plain seven calls again.
  ASSERT_FALSE(engine()->Provision(kMac, false).err);
  reset();
  ASSERT_FALSE(engine()->Provision(kMac, false).err);
  EXPECT_EQ(calls(), kFullProvision);
}

TEST_F(EngineTest, DeprovisionRemovesEveryRouteOfTheGuestInOneChange) {
  guest().Tags = {"route.admin.9000", "route.api.8443"};
  ASSERT_FALSE(engine()->Provision(kMac, false).err);
  state->records.push_back(
      {"y.pve1.lan", "10.1.7.13", "80", "http", "proxy-111.y.pve1", "tls-111.y.pve1", "pve1", ""});
  // Drops the calls of the provisioning above, so the list below shows the removal alone.
  reset();
  ASSERT_FALSE(engine()->Deprovision(kMac)) << "";
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "FindByMAC(AA:BB:CC:DD:EE:01)",
                         "Load()",
                         "ApplyRoutes(pve1, -proxy-110-pve1, -proxy-110.admin.pve1, -proxy-110.api.pve1)",
                         "UpsertAndRemove(-proxy-110-pve1, -proxy-110.admin.pve1, -proxy-110.api.pve1)",
                         "FindFileByMAC(AA:BB:CC:DD:EE:01)",
                         "DeleteHost(AA:BB:CC:DD:EE:01, /etc/dnsmasq.d/pve1x07.conf)",
                         "Reload()",
                     }));
  ASSERT_EQ(state->records.size(), 1u);
  EXPECT_EQ(state->records[0].RouteID, "proxy-111.y.pve1");
}

// A name recorded for another VMID of the node stays with its publisher: nothing is written.
TEST_F(EngineTest, ANameAnotherGuestPublishedIsRefused) {
  state->records = {
      {"web.pve1.lan", "10.1.7.22", "80", "http", "proxy-120-pve1", "tls-120-pve1", "pve1", "t"}};
  auto [msg, err] = engine()->Provision(kMac, false);
  EXPECT_EQ(err.text(), "name taken: web.pve1.lan already published by VMID 120");
  EXPECT_TRUE(is(err, ErrNameTaken));
  EXPECT_EQ(calls(), (std::vector<std::string>{"FindByMAC(AA:BB:CC:DD:EE:01)", "Load()"}));
  // On another node the same name is another name.
  state->records[0].Node = "pve2";
  state->records[0].RouteID = "proxy-120-pve2";
  EXPECT_FALSE(engine()->Provision(kMac, false).err);
}

// Tags are checked right after the lookup, before the state is read or DNS written. The guest is
// named Web, so a tag for "web" would claim web.pve1.lan a second time, and a route name used
// twice is refused although the ports differ.
TEST_F(EngineTest, BadTagsChangeNothing) {
  settings.AccessPolicies = {"office"};
  struct Case {
    std::vector<std::string> tags;
    std::string err;
  } cases[] = {
      {{"access-lab"}, "invalid guest tags: tag \"access-lab\": access policy \"lab\" is not configured"},
      {{"route.admin.99999"},
       "invalid guest tags: tag \"route.admin.99999\": expected route.<name>.<port> or "
       "route.<name>.<port>.https, the name of a-z, 0-9 and \"-\", the port 1..65535"},
      {{"route.web.81.https"},
       "invalid guest tags: tag \"route.web.81.https\": web.pve1.lan is the guest's main name"},
      {{"route.a.1", "route.a.2"}, "invalid guest tags: tag \"route.a.2\": a second route named \"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    guest().Tags = c.tags;
    reset();
    auto [msg, err] = engine()->Provision(kMac, false);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_TRUE(is(err, ErrInvalidTags));
    EXPECT_EQ(calls(), (std::vector<std::string>{"FindByMAC(AA:BB:CC:DD:EE:01)"}));
  }
}

TEST_F(EngineTest, AFailedRouteFailsTheProvisioningAndTheRecordsFollowCaddy) {
  guest().Tags = {"route.admin.9000"};
  // ApplyRoutes has already worked when the restart fails. That differs from a failed AddRoute,
  // after which nothing is recorded.
  log->failOn("RestartCaddy", kInjected);
  auto [msg, err] = engine()->Provision(kMac, false);
  EXPECT_EQ(err.text(), "DNS ok, caddy error: restart: injected");
  // Both routes serve: they are recorded, and dnsmasq waits for the operator's retry.
  EXPECT_EQ(state->records.size(), 2u);
  EXPECT_EQ(calls().back(), "UpsertAndRemove(+proxy-110-pve1, +proxy-110.admin.pve1)");
}

// ---- ReplayCaddy ----

RouteRecord rec(const std::string& domain, const std::string& node, int vmid) {
  return {domain,
          "10.0.0." + std::to_string(vmid),
          "80",
          "http",
          "proxy-" + std::to_string(vmid) + "-" + node,
          "tls-" + std::to_string(vmid) + "-" + node,
          node,
          "t"};
}

// The write of a replay's wave to the fake's one instance.
std::string replayCall(const std::vector<RouteRecord>& wave) {
  // The wave must not be empty and its records must share a node, since the first one supplies the
  // node for the call.
  std::string out = "ApplyRoutesOn(" + wave.front().Node + ", fake";
  for (const auto& r : wave) out += ", +" + r.RouteID;
  return out + ")";
}

std::vector<std::string> warningsOnly(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // A replay logs an INFO line for each record. Those are dropped here so that a test can
    // compare the warnings alone.
    if (l.find("level=INFO") == std::string::npos) out.push_back(l);
  }
  return out;
}

// A replay installs each policy as configured now, and the records say so.
TEST_F(EngineTest, ReplayRecordsThePolicyFormItInstalled) {
  // The record was made with form d1 of the policy, and the configuration now gives d2. The digest
  // in the state must follow what has been installed.
  settings.AccessDigests = {{"office", "d2"}};
  RouteRecord guarded{"web.pve1.lan", "10.1.7.12", "80", "http",   "proxy-110-pve1",
                      "tls-110-pve1", "pve1",      "t",  "office", "d1"};
  RouteRecord open{"db.pve1.lan", "10.1.7.13", "80", "http", "proxy-111-pve1", "tls-111-pve1", "pve1", "t"};
  state->records = {guarded, open};
  auto [outcome, err] = engine()->ReplayCaddy();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(outcome.count, 2);
  ASSERT_EQ(state->records.size(), 2u);
  EXPECT_EQ(state->records[0].AccessDigest, "d2");
  // A route without a policy has no digest, which is kept apart from an empty one.
  EXPECT_EQ(state->records[1].AccessDigest, std::nullopt);

  // Several of a node's records in one write.
  RouteRecord other = guarded;
  other.RouteID = "proxy-112-pve1";
  other.TLSID = "tls-112-pve1";
  state->records = {guarded, open, other};
  reset();
  engine()->ReplayCaddy();
  const auto all = calls();
  // The prefix covers Upsert and UpsertAndRemove, so this proves a single state write. The next
  // check shows that it holds the two guarded records and leaves out the open one, whose record
  // did not change.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& c) { return c.find("Upsert") == 0; }),
            1);
  EXPECT_NE(std::find(all.begin(), all.end(), "UpsertAndRemove(+proxy-110-pve1, +proxy-112-pve1)"),
            all.end());
  EXPECT_EQ(state->records[2].AccessDigest, "d2");
}

TEST_F(EngineTest, ReplayOfNothingCallsNothingElse) {
  auto [out, err] = engine()->ReplayCaddy();
  EXPECT_FALSE(err);
  EXPECT_EQ(out.count, 0);
  EXPECT_THAT(out.errors, IsEmpty());
  // One read of the state is enough to see that no node needs a turn.
  EXPECT_THAT(calls(), ElementsAre("Load()"));
}

TEST_F(EngineTest, ReplayWhenStepNFails) {
  state->records = {rec("d1.lan", "a", 1), rec("d2.lan", "b", 2)};
  // Node after node: its records read again and compared with its Caddy, what it lacks installed,
  // its certificate wait and its restart.
  const std::vector<std::string> full = {
      "Load()",
      "Load()",
      "Drift(a)",
      replayCall({state->records[0]}),
      "WaitForCerts(a, d1.lan, 30s)",
      "RestartCaddy(a, proxy-1-a)",
      "Load()",
      "Drift(b)",
      replayCall({state->records[1]}),
      "WaitForCerts(b, d2.lan, 30s)",
      "RestartCaddy(b, proxy-2-b)",
  };
  // The cases that fail a certificate wait or a restart still make each of the eleven calls.
  const std::vector<std::size_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    std::int64_t count;
    std::vector<std::string> errors;
    std::vector<std::size_t> calls;
    std::vector<std::string> warnings;
  } cases[] = {
      {0, {}, {0}, {}},
      {1, {"d1.lan: injected"}, {0, 1, 6, 7, 8, 9, 10}, {}},
      {1, {"d1.lan: injected"}, {0, 1, 2, 6, 7, 8, 9, 10}, {}},
      {1, {"d1.lan: injected"}, {0, 1, 2, 3, 6, 7, 8, 9, 10}, {}},
      {2, {}, all, {warn("msg=\"cert poll failed, restarting anyway\" node=a err=injected")}},
      {2, {"restart a: injected"}, all, {}},
      {1, {"d2.lan: injected"}, {0, 1, 2, 3, 4, 5, 6}, {}},
      {1, {"d2.lan: injected"}, {0, 1, 2, 3, 4, 5, 6, 7}, {}},
      {1, {"d2.lan: injected"}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {}},
      {2, {}, all, {warn("msg=\"cert poll failed, restarting anyway\" node=b err=injected")}},
      {2, {"restart b: injected"}, all, {}},
  };
  ASSERT_EQ(std::size(cases), full.size());
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(n);
    const auto& c = cases[n];
    reset();
    log->failAt(n, kInjected);
    auto [out, err] = engine()->ReplayCaddy();
    EXPECT_EQ(err.sameAs(kInjected), n == 0);  // only a failed Load fails the call, with that very error
    EXPECT_EQ(out.count, c.count);
    EXPECT_EQ(out.errors, c.errors);
    EXPECT_EQ(calls(), pick(full, c.calls));
    EXPECT_EQ(warningsOnly(warnings()), c.warnings);
  }
}

// Every record is named before anything else is done, a node whose Caddy holds every record as
// recorded is neither written, waited for nor restarted, and what it holds that no record names is
// named in the answer, never removed.
TEST_F(EngineTest, AReplayWritesOnlyWhatAnInstanceLacksAndNamesWhatNoRecordNames) {
  // Node a is in order and node "nowhere" cannot be reached. Both routes of a count as replayed
  // although nothing was written.
  state->records = {rec("a1.lan", "a", 1), rec("a2.lan", "a", 2), rec("n1.lan", "nowhere", 3)};
  routes->held = {"proxy-1-a", "proxy-2-a"};
  routes->strays = {rec("old.lan", "a", 9)};
  // Call 4 is Drift(nowhere): the first Load is 0, node a takes 1 and 2, and the Load for
  // "nowhere" is 3.
  log->failAt(4, Error::New("caddy URL not found for node \"nowhere\""));
  auto [out, err] = engine()->ReplayCaddy();
  ASSERT_FALSE(err);
  EXPECT_EQ(out.count, 2);
  EXPECT_THAT(out.errors, ElementsAre("n1.lan: caddy URL not found for node \"nowhere\""));
  // The instance's name comes first, so a reader can tell which Caddy holds the stray route.
  EXPECT_THAT(out.orphans, ElementsAre("fake: old.lan (proxy-9-a) has no record"));
  EXPECT_THAT(calls(), ElementsAre("Load()", "Load()", "Drift(a)", "Load()", "Drift(nowhere)"));
  const auto lines = warnings();
  // One line per record, in the order of the records, including the two that needed no write.
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_THAT(lines[i], HasSubstr("msg=\"caddy replay route\" domain=" + state->records[i].Domain));
  }
}

TEST_F(EngineTest, ReplayWaitsAndRestartsEachTouchedNodeOnce) {
  // Two records on a (the second failing) and one on b; then three good ones on c.
  state->records = {rec("a1.lan", "a", 1), rec("b1.lan", "b", 3), rec("a2.lan", "a", 2)};
  // Call 3 is node a's write. Its two records go in together although b's stands between them in
  // the state, so one failure gives two errors and a gets neither a wait nor a restart.
  log->failAt(3, Error::New("admin 500"));
  auto [out, err] = engine()->ReplayCaddy();
  EXPECT_FALSE(err);
  EXPECT_EQ(out.count, 1);
  EXPECT_THAT(out.errors, ElementsAre("a1.lan: admin 500", "a2.lan: admin 500"));
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "Load()", "Load()", "Drift(a)", replayCall({state->records[0], state->records[2]}),
                         "Load()", "Drift(b)", replayCall({state->records[1]}),
                         "WaitForCerts(b, b1.lan, 30s)", "RestartCaddy(b, proxy-3-b)"}));

  log->clear();
  state->records = {rec("c1.lan", "c", 1), rec("c2.lan", "c", 2), rec("c3.lan", "c", 3)};
  log->failOn("RestartCaddy", Error::New("connection refused"));
  out = engine()->ReplayCaddy().value;
  EXPECT_EQ(out.count, 3);  // a failed restart does not change the count
  EXPECT_THAT(out.errors, ElementsAre("restart c: connection refused"));
  auto all = calls();
  // The three names share one wait, and the single restart checks the node's first route.
  EXPECT_EQ(
      std::vector<std::string>(all.end() - 2, all.end()),
      (std::vector<std::string>{"WaitForCerts(c, c1.lan c2.lan c3.lan, 30s)", "RestartCaddy(c, proxy-1-c)"}));

  // Record texts come first, in record order, though node a's restart failed before b's record.
  log->clear();
  state->records = {rec("x1.lan", "a", 1), rec("y1.lan", "b", 2)};
  log->failOn("RestartCaddy", Error::New("refused"));
  // Node a takes calls 1 to 5 and its restart, call 5, fails. Call 6 is the state read for b,
  // whose failure is reported under b's record.
  log->failAt(6, Error::New("admin 500"));
  out = engine()->ReplayCaddy().value;
  EXPECT_THAT(out.errors, ElementsAre("y1.lan: admin 500", "restart a: refused"));
}

// A node's records go in waves of NamesAtOnce, each waited for. A wave served whole at once had its
// certificates stored, and the next is twice as large; once a wave brings no certificate, the rest
// go in at once.
TEST_F(EngineTest, AReplayGoesInWaves) {
  settings.NamesAtOnce = 2;
  std::vector<RouteRecord> records;
  for (int vmid = 1; vmid <= 5; ++vmid)
    records.push_back(rec("a" + std::to_string(vmid) + ".lan", "a", vmid));
  // Positions count from 1 and include both ends: replays(3, 5) is the write of a3, a4 and a5.
  auto replays = [&](int from, int to) {
    return std::vector<std::string>{
        replayCall(std::vector<RouteRecord>(records.begin() + (from - 1), records.begin() + to))};
  };
  auto concat = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<std::string> first =
      concat({{"Load()", "Load()", "Drift(a)"}, replays(1, 2), {"WaitForCerts(a, a1.lan a2.lan, 30s)"}});
  const std::vector<std::string> restart = {"RestartCaddy(a, proxy-1-a)"};
  struct Case {
    std::string name;
    std::size_t served;  // of each wave, at most
    bool fails;
    std::vector<std::string> calls;
  };
  // Five records with a first wave of two. Served whole, the next wave may hold four and takes the
  // remaining three. With one name served the size stays at two, so 3 and 4 go in and then 5.
  // After a failed wait the rest goes in as one wave. In each case the restart comes once, at the
  // end.
  const std::vector<Case> cases = {
      {"stored", SIZE_MAX, false,
       concat({first, replays(3, 5), {"WaitForCerts(a, a3.lan a4.lan a5.lan, 30s)"}, restart})},
      {"issued", 1, false,
       concat({first,
               replays(3, 4),
               {"WaitForCerts(a, a3.lan a4.lan, 30s)"},
               replays(5, 5),
               {"WaitForCerts(a, a5.lan, 30s)"},
               restart})},
      {"none served", SIZE_MAX, true,
       concat({first, replays(3, 5), {"WaitForCerts(a, a3.lan a4.lan a5.lan, 30s)"}, restart})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    state->records = records;
    routes->certsServed = c.served;
    // Must come after the clear() above, which would discard it. That clear() also ends the
    // failure set for an earlier case.
    if (c.fails) log->failOn("WaitForCerts", Error::New("no cert"));
    auto [out, err] = engine()->ReplayCaddy();
    EXPECT_FALSE(err);
    // The count covers installed routes, so a missing certificate does not lower it.
    EXPECT_EQ(out.count, 5);
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(EngineTest, ReplayCertificateWaitLimit) {
  using namespace std::chrono_literals;
  struct Case {
    Duration settle;
    std::string limit;
  } cases[] = {
      {2s, "30s"}, {1s, "15s"},    {4s, "1m0s"}, {10s, "2m30s"},
      {0s, "30s"}, {300ms, "30s"}, {-1s, "30s"}, {Duration::max(), formatDuration(Duration::max())},
  };
  state->records = {rec("d.lan", "a", 1)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    log->clear();
    settings.CertSettle = c.settle;
    engine()->ReplayCaddy();
    // With one record on one node the wait is call 4, after two state reads, the comparison and
    // the write.
    EXPECT_EQ(calls().at(4), "WaitForCerts(a, d.lan, " + c.limit + ")");
  }
}

TEST_F(EngineTest, ReplayOverlapsNodes) {
  // Room for more nodes than the three in the records, so this setting does not hold one back.
  settings.NodesAtOnce = 8;
  state->records = {rec("a1.lan", "a", 1), rec("b1.lan", "b", 2), rec("c1.lan", "c", 3),
                    rec("a2.lan", "a", 4)};
  log->failOn("RestartCaddy", Error::New("refused"));
  // Every node's wait starts before any ends: they run at once. The first node finishes last.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> waiting;
  bool together = true;
  routes->during = [&](const std::string& op, const std::string& node) {
    if (op != "WaitForCerts") return;
    std::unique_lock lock(mu);
    waiting.insert(node);
    cv.notify_all();
    // The wait stands on the left of && so that it runs even after another thread has set
    // `together` to false. wait_for releases the mutex while it sleeps, which lets the other
    // nodes' threads add themselves.
    together = cv.wait_for(lock, std::chrono::seconds(5), [&] { return waiting.size() == 3; }) && together;
    // Released before the pause, so that node a finishes late without holding up b and c.
    lock.unlock();
    if (node == "a") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  auto [out, err] = engine()->ReplayCaddy();
  EXPECT_FALSE(err);
  EXPECT_TRUE(together);
  EXPECT_EQ(out.count, 4);
  // Restart texts in node order, whichever node ended first.
  EXPECT_THAT(out.errors, ElementsAre("restart a: refused", "restart b: refused", "restart c: refused"));
  auto all = calls();
  std::multiset<std::string> got(all.begin(), all.end());
  // The order between nodes is open, so the calls are compared as a multiset. The four state reads
  // are one for the whole replay and one in the turn of each node.
  EXPECT_EQ(got,
            (std::multiset<std::string>{"Load()", "Load()", "Load()", "Load()", "Drift(a)", "Drift(b)",
                                        "Drift(c)", replayCall({state->records[0], state->records[3]}),
                                        replayCall({state->records[1]}), replayCall({state->records[2]}),
                                        "WaitForCerts(a, a1.lan a2.lan, 30s)", "RestartCaddy(a, proxy-1-a)",
                                        "WaitForCerts(b, b1.lan, 30s)", "RestartCaddy(b, proxy-2-b)",
                                        "WaitForCerts(c, c1.lan, 30s)", "RestartCaddy(c, proxy-3-c)"}));
  // Each node's wait comes after its records and before its restart.
  auto at = [&](const std::string& call) { return std::find(all.begin(), all.end(), call) - all.begin(); };
  for (const auto& [record, wait, restart] :
       {std::tuple{replayCall({state->records[0], state->records[3]}), "WaitForCerts(a, a1.lan a2.lan, 30s)",
                   "RestartCaddy(a, proxy-1-a)"},
        std::tuple{replayCall({state->records[1]}), "WaitForCerts(b, b1.lan, 30s)",
                   "RestartCaddy(b, proxy-2-b)"},
        std::tuple{replayCall({state->records[2]}), "WaitForCerts(c, c1.lan, 30s)",
                   "RestartCaddy(c, proxy-3-c)"}}) {
    EXPECT_LT(at(record), at(wait));
    EXPECT_LT(at(wait), at(restart));
  }
}

TEST_F(EngineTest, AnOverlappedNodeKeepsItsTurn) {
  settings.NodesAtOnce = 8;
  // The guest is moved to node a as well, so that its provisioning competes with the replay for
  // the same turn.
  nodes = {{"a", subnet("10.1.7")}};
  guest().NodeKey = "a";
  state->records = {rec("a1.lan", "a", 1), rec("b1.lan", "b", 2)};
  // While a's wait runs (beside b's records), a provisioning on a waits for a's restart.
  std::promise<void> inWait;
  std::vector<std::string> onA;
  std::mutex mu;
  auto e = engine();
  routes->during = [&](const std::string& op, const std::string& node) {
    if (node != "a") return;
    {
      // The lock ends with the inner block: the pause below must not keep other calls on a from
      // being noted.
      std::lock_guard lock(mu);
      onA.push_back(op);
    }
    if (op == "WaitForCerts") {
      // A promise can be set once. Node a has one record, hence one wave and one certificate wait.
      inWait.set_value();
      // Leaves the provisioning time to reach Caddy in the middle of a's sequence, which it could
      // do if the turn did not hold it back.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  auto replay = std::async(std::launch::async, [&] { return e->ReplayCaddy(); });
  inWait.get_future().wait();
  EXPECT_FALSE(e->Provision(kMac, false).err);
  replay.wait();
  std::lock_guard lock(mu);
  // AddRoute, the provisioning's Caddy call, must come after the whole run of the replay on a.
  EXPECT_EQ(onA,
            (std::vector<std::string>{"Drift", "ApplyRoutesOn", "WaitForCerts", "RestartCaddy", "AddRoute"}));
}

// ---- one Caddy change at a time per node ----

class NodeTurnTest : public EngineTest {
 protected:
  NodeTurnTest() {
    nodes = {{"pve1", subnet("10.1.7")}, {"pve2", subnet("10.1.8")}};
    auto guestOn = [](const std::string& node, std::int64_t vmid) {
      ContainerInfo g;
      g.NodeKey = node;
      g.RealNode = node;
      g.VMID = vmid;
      g.Name = "g" + std::to_string(vmid);
      g.Status = "stopped";
      g.Port = "80";
      return g;
    };
    finder->guests = {
        {"m1", guestOn("pve1", 110)}, {"m2", guestOn("pve1", 111)}, {"m3", guestOn("pve2", 112)}};
  }

  // Runs each job on a thread of its own and waits for all; false when one is still running after 10 s.
  static bool runTogether(const std::vector<std::function<void()>>& jobs) {
    std::vector<std::future<void>> running;
    // launch::async is needed: with the default policy a job might be put off until its future is
    // waited for, and nothing would run side by side.
    for (const auto& job : jobs) running.push_back(std::async(std::launch::async, job));
    bool done = true;
    // wait_for stands before `&& done`, so each job is waited for even when an earlier one was
    // late.
    for (auto& f : running) done = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready && done;
    return done;
  }
};

TEST_F(NodeTurnTest, DifferentNodesOverlap) {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> inside;
  bool together = false;
  routes->during = [&](const std::string& op, const std::string& node) {
    if (op != "AddRoute") return;
    std::unique_lock lock(mu);
    inside.insert(node);
    cv.notify_all();
    together = cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside.size() == 2; }) || together;
  };
  auto e = engine();
  // m1 and m3 are on different nodes, so neither job needs the turn of the other.
  ASSERT_TRUE(runTogether({[&] { e->Provision("m1", false); }, [&] { e->Provision("m3", false); }}));
  EXPECT_TRUE(together);
}

TEST_F(NodeTurnTest, OneNodeNeverInterleaves) {
  // m1's record is there from the start, so the replay (which reads pve1's records in its turn)
  // finds three records on pve1 whether or not a provisioning of m1 came first.
  state->records = {rec("r1.lan", "pve1", 120), rec("r2.lan", "pve1", 121), rec("g110.pve1.lan", "pve1", 110),
                    rec("r3.lan", "pve2", 122)};
  hosts->hosts = {{"m2", "10.1.7.13", "g111", "f"}};
  // Which job made each call on pve1, in call order.
  std::mutex mu;
  std::vector<std::thread::id> onPve1;
  routes->during = [&](const std::string&, const std::string& node) {
    if (node == "pve1") {
      std::lock_guard lock(mu);
      onPve1.push_back(std::this_thread::get_id());
    }
    // Stretches each Caddy call to at least 5 ms, outside the lock, so that the jobs started a few
    // milliseconds apart really meet.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  auto e = engine();
  // Started a few milliseconds apart, so that without turns the later ones would land in the middle
  // of the replay's four calls on pve1.
  auto after = [](int ms, std::function<void()> job) {
    return [ms, job] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      job();
    };
  };
  ASSERT_TRUE(
      runTogether({after(0, [&] { e->Provision("m1", false); }), after(2, [&] { e->ReplayCaddy(); }),
                   after(9, [&] { e->Provision("m1", false); }), after(13, [&] { e->Deprovision("m2"); }),
                   after(4, [&] { e->Provision("m3", false); })}));
  // Each job's calls on pve1 form one unbroken run.
  std::set<std::thread::id> finished;
  // A job goes into `finished` as soon as the next call belongs to another one. In the sequence A
  // A B A, job A is entered at the change to B, and the last call is then reported as resuming an
  // interrupted run.
  for (std::size_t i = 0; i < onPve1.size(); ++i) {
    EXPECT_EQ(finished.count(onPve1[i]), 0u) << "call " << i << " resumes an interrupted sequence";
    if (i + 1 < onPve1.size() && onPve1[i + 1] != onPve1[i]) finished.insert(onPve1[i]);
  }
  // Two installs, one removal, and the replay's read, records, wait and restart.
  EXPECT_EQ(onPve1.size(), 7u);
}

// A replay reads each node's records in that node's turn: a route deprovisioned while the replay
// was busy on another node is not installed again from the replay's first read.
TEST_F(NodeTurnTest, AReplayBehindAnotherNodeDoesNotBringBackADeprovisionedRoute) {
  // The replay takes nodes in the order of their first record, so pve2 is busy while the record of
  // g111 on pve1 is already part of the replay's first read.
  state->records = {rec("r.lan", "pve2", 120), rec("g111.pve1.lan", "pve1", 111)};
  hosts->hosts = {{"m2", "10.1.7.13", "g111", "f"}};
  std::promise<void> inWait, deprovisioned;
  std::shared_future<void> resume = deprovisioned.get_future().share();
  routes->during = [&](const std::string& op, const std::string& node) {
    // Holds the replay in pve2's certificate wait until the deprovisioning on pve1 is through. The
    // ten-second limit keeps a failed step from blocking the test for good.
    if (op != "WaitForCerts" || node != "pve2") return;
    inWait.set_value();
    resume.wait_for(std::chrono::seconds(10));
  };
  auto e = engine();
  auto replay = std::async(std::launch::async, [&] { return e->ReplayCaddy(); });
  ASSERT_EQ(inWait.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Runs while the replay is held: it needs the turn of pve1, which the replay has not taken yet.
  EXPECT_FALSE(e->Deprovision("m2"));
  deprovisioned.set_value();
  ASSERT_EQ(replay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [out, err] = replay.get();
  EXPECT_FALSE(err);
  // Only r.lan counts. The record of g111 was in the first read but is gone when pve1's records
  // are read in its turn.
  EXPECT_EQ(out.count, 1);
  EXPECT_THAT(out.errors, IsEmpty());
  // Had the route been installed again, the wait for its name, "WaitForCerts(pve1, g111.pve1.lan,
  // ...", would match this text.
  for (const auto& call : calls()) EXPECT_EQ(call.find("(pve1, g111"), std::string::npos) << call;
}

// A deprovisioning removes the record before it gives the node's turn back, so a replay waiting for
// that turn reads the state without it. The pause in Remove opens the race: the replay's read
// could land there only if the turn were already given back.
// A provisioning's route is recorded before the node's turn goes on: a pass that takes the turn
// next, holding the route for an object left behind by a removal, finds it recorded and leaves it.
TEST_F(NodeTurnTest, AProvisioningRecordsItsRouteBeforeGivingTheTurnBack) {
  std::promise<void> adding;
  routes->during = [&](const std::string& op, const std::string&) {
    // Signals that the provisioning is in its Caddy call and so holds the turn of pve1. The pass
    // below is started after that and has to queue behind it.
    if (op == "AddRoute") adding.set_value();
  };
  state->during = [&](const std::string& op) {
    // Keeps the route in Caddy but not in the state for 200 ms. A turn given back during this gap
    // would let the pass see no record and remove the fresh route.
    if (op == "Upsert") std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  auto e = engine();
  auto provisioning = std::async(std::launch::async, [&] { return e->Provision("m1", false); });
  ASSERT_EQ(adding.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A restore with nothing to install and one route to drop. rec() gives it the ID proxy-110-pve1,
  // the same that the provisioning of m1 installs.
  GuestChange stale{GuestChange::Kind::Restore, "m1", {}, std::nullopt, {rec("g110.pve1.lan", "pve1", 110)}};
  stale.Instances = {"fake"};
  auto pass = std::async(std::launch::async, [&] { return e->Apply({{"pve1", {stale}}}); });
  ASSERT_EQ(provisioning.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(pass.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(provisioning.get().err);
  // An aimed removal would be written with ApplyRoutesOn, so its absence shows that the pass left
  // the route alone.
  for (const auto& call : calls()) EXPECT_EQ(call.find("ApplyRoutesOn"), std::string::npos) << call;
  ASSERT_EQ(state->records.size(), 1u);
  EXPECT_EQ(state->records[0].RouteID, "proxy-110-pve1");
}

TEST_F(NodeTurnTest, ADeprovisioningRemovesItsRecordBeforeGivingTheTurnBack) {
  // m2 is VMID 111 on pve1, so this is the record that its deprovisioning removes and that a
  // replay could otherwise install again.
  state->records = {rec("g111.pve1.lan", "pve1", 111)};
  hosts->hosts = {{"m2", "10.1.7.13", "g111", "f"}};
  std::mutex mu;
  std::condition_variable cv;
  int loads = 0;
  std::promise<void> deleting;
  state->during = [&](const std::string& op) {
    // A unique_lock, because the wait in the Remove branch has to release the mutex for a state
    // read on the other thread to be counted.
    std::unique_lock lock(mu);
    if (op == "Load") {
      ++loads;
      cv.notify_all();
    } else if (op == "Remove") {
      cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return loads >= 2; });
    }
  };
  routes->during = [&](const std::string& op, const std::string&) {
    if (op != "DeleteRouteAndTLS") return;
    deleting.set_value();
    // Until the replay has read the state once and goes for the turn.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return loads >= 1; });
  };
  auto e = engine();
  auto removal = std::async(std::launch::async, [&] { return e->Deprovision("m2"); });
  ASSERT_EQ(deleting.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto replay = std::async(std::launch::async, [&] { return e->ReplayCaddy(); });
  ASSERT_EQ(removal.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(replay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(removal.get());
  auto [out, err] = replay.get();
  EXPECT_FALSE(err);
  // No route is counted: once the replay has the turn of pve1, the record of g111 is no longer
  // there.
  EXPECT_EQ(out.count, 0);
  for (const auto& call : calls()) EXPECT_EQ(call.rfind("ReplayRoute", 0), std::string::npos) << call;
}

TEST_F(NodeTurnTest, AFailedOrThrowingSequenceReleasesTheTurn) {
  auto e = engine();
  log->failOn("AddRoute", kInjected);
  EXPECT_TRUE(e->Provision("m1", false).err);
  // Ends the failure set by failOn, so that the next Provision gets as far as the hook below.
  log->clear();
  bool thrown = false;
  routes->during = [&](const std::string& op, const std::string&) {
    // Throws once only, so the provisioning of m2 at the end can pass through the same call.
    if (op == "AddRoute" && !thrown) {
      thrown = true;
      throw std::runtime_error("boom");
    }
  };
  // Reaching AddRoute here already shows that the failed call before it gave the turn back. The
  // exception then passes through the engine to the caller, and the turn has to be released on
  // that way out as well.
  EXPECT_THROW(e->Provision("m1", false), std::runtime_error);
  // m2 is on pve1 like m1, so it can finish only if the turn is free again.
  bool done = runTogether({[&] { EXPECT_FALSE(e->Provision("m2", false).err); }});
  EXPECT_TRUE(done) << "the turn of pve1 was not released";
}

}  // namespace
}  // namespace tolvin
