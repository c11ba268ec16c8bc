// The automatic mode's reading of Proxmox VE: the whole listing of a node entry and one guest's
// configuration, over answers as real Proxmox VE sends them.

#include <gtest/gtest.h>

#include "fakes/fake_transport.hpp"
#include "proxmox/pve_client.hpp"

namespace tolvin {
namespace {

// The three prefixes say which tags carry the port, the protocol and the name; the zero duration
// selects the client's default time limit.
const ProxmoxSettings kTags{"port-", "proto-", "name-", false, Duration(0)};

// A real three-node cluster's answer: an offline node's guest (unknown, no name), a locked paused
// VM, a template, HA members and entries that are not guests.
const char* kCluster = R"({"data":[
 {"id":"/pool/prod","pool":"prod","type":"pool"},
 {"id":"lxc/105","vmid":105,"node":"pve1","type":"lxc","status":"running","name":"web01","template":0,"tags":"name-web;port-8080;proto-http"},
 {"id":"qemu/110","vmid":110,"node":"pve2","type":"qemu","status":"running","name":"gitea","template":0,"tags":"port-3000","hastate":"migrate"},
 {"id":"qemu/112","vmid":112,"node":"pve1","type":"qemu","status":"paused","name":"VM 112","template":0,"lock":"backup","tags":"port-80"},
 {"id":"qemu/130","vmid":130,"node":"pve3","type":"qemu","status":"unknown","tags":"port-443;proto-https"},
 {"id":"qemu/9000","vmid":9000,"node":"pve1","type":"qemu","status":"stopped","name":"debian-12-tmpl","template":1},
 {"id":"node/pve1","node":"pve1","type":"node","status":"online","level":""},
 {"id":"storage/pve1/local","storage":"local","node":"pve1","type":"storage","status":"available","shared":0}
]})";

// Of the eight entries the five guests are kept, in the order sent; the pool, node and storage
// entries are dropped by their type. Members an entry lacks become empty text or false, as for
// guest 130, which has no name. Templates and stopped guests stay in the list with their state, so
// a caller that doesn't want them must filter them itself.
TEST(GuestReading, ListingCarriesEveryMemberThePollNeeds) {
  auto [guests, err] = parseGuestListing(kCluster);
  ASSERT_FALSE(err) << err.text();
  const std::vector<GuestRef> want = {
      {"pve1", "lxc", 105, "web01", "running", "name-web;port-8080;proto-http", "", false, ""},
      {"pve2", "qemu", 110, "gitea", "running", "port-3000", "", false, "migrate"},
      {"pve1", "qemu", 112, "VM 112", "paused", "port-80", "backup", false, ""},
      {"pve3", "qemu", 130, "", "unknown", "port-443;proto-https", "", false, ""},
      {"pve1", "qemu", 9000, "debian-12-tmpl", "stopped", "", "", true, ""},
  };
  EXPECT_EQ(guests, want);
}

TEST(GuestReading, TagsAreReadAsTheFinderReadsThem) {
  struct Case {
    std::string tags;
    GuestTags want;
  };
  // Expected values are the caddy flag, port, protocol, name and the lower-cased tags in order.
  // The last port tag wins, so port-443;port-8080 gives 8080, and a bare port- leaves the port
  // empty. Without a proto- tag the protocol is http. A missing name tag gives nullopt rather than
  // empty text, which lets a caller tell that it has to use another name.
  const Case cases[] = {
      {"name-web;port-8080;proto-http",
       {false, "8080", "http", "web", {"name-web", "port-8080", "proto-http"}}},
      {"caddy", {true, "", "http", std::nullopt, {"caddy"}}},
      {"port-443;port-8080", {false, "8080", "http", std::nullopt, {"port-443", "port-8080"}}},
      {"Port-80,proto-https", {false, "80", "https", std::nullopt, {"port-80", "proto-https"}}},
      {"foo bar", {false, "", "http", std::nullopt, {"foo", "bar"}}},
      {"port-", {false, "", "http", std::nullopt, {"port-"}}},
      {"name-web.lab;port-80", {false, "80", "http", "web.lab", {"name-web.lab", "port-80"}}},
      {"", {false, "", "http", std::nullopt, {}}},
      // The extra routes and the policy are the engine's to read: they are only passed on.
      {"port-80;Route.Admin.9000;access-lan",
       {false, "80", "http", std::nullopt, {"port-80", "route.admin.9000", "access-lan"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags);
    EXPECT_EQ(parseGuestTags(c.tags, kTags), c.want);
  }
}

// Devices are ordered by the number after "net", not by their place in the JSON or as text, where
// net10 would sort before net9. A device whose model word isn't recognised, such as e1000, is
// passed over and the next one supplies the MAC.
TEST(GuestReading, DetailsTakeTheFirstRecognisedDeviceInNumberOrder) {
  struct Case {
    std::string name;
    std::string data;
    std::string wantMac;
  };
  const Case cases[] = {
      {"lxc with tags",
       R"("hostname":"web01","net0":"name=eth0,bridge=vmbr0,firewall=1,hwaddr=BC:24:11:5E:7A:01,ip=dhcp,type=veth","tags":"name-web;port-8080;proto-http")",
       "bc:24:11:5e:7a:01"},
      {"two devices",
       R"("net1":"name=eth1,hwaddr=BC:24:11:0A:41:7C,ip=dhcp","net0":"name=eth0,hwaddr=BC:24:11:63:88:F1,ip=192.168.1.8/24","tags":"caddy")",
       "bc:24:11:63:88:f1"},
      {"e1000 first is not recognised",
       R"("net0":"e1000=BC:24:11:79:D5:65,bridge=vnet0","net1":"virtio=BC:24:11:A3:DA:B1,bridge=vnet0")",
       "bc:24:11:a3:da:b1"},
      {"net10 after net9", R"("net10":"virtio=BC:24:11:00:00:10","net9":"virtio=BC:24:11:00:00:09")",
       "bc:24:11:00:00:09"},
      {"netx is no device", R"("netx":"virtio=BC:24:11:00:00:01")", ""},
      {"only unrecognised models", R"("net0":"vmxnet3=BC:24:11:2C:69:EC,bridge=vnet0","tags":"port-80")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case holds only the members of "data", which are wrapped here. Finding no usable device
    // is not an error: the MAC is then empty.
    auto [details, err] = parseGuestDetails(R"({"data":{)" + c.data + "}}", kTags);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(details.MAC, c.wantMac);
    // MACs lists the recognised devices in the same number order, so net0's address comes first
    // although net1 is sent first.
    if (c.name == "two devices") {
      EXPECT_EQ(details.MACs, (std::vector<std::string>{"bc:24:11:63:88:f1", "bc:24:11:0a:41:7c"}));
    }
  }
  auto [lxc, err] = parseGuestDetails(
      R"({"data":{"net0":"hwaddr=BC:24:11:5E:7A:01","tags":"name-web;port-8080;proto-http"}})", kTags);
  ASSERT_FALSE(err);
  EXPECT_EQ(lxc.Tags, (GuestTags{false, "8080", "http", "web", {"name-web", "port-8080", "proto-http"}}));
  // Broken JSON is an error, unlike a configuration that merely lacks devices.
  EXPECT_TRUE(parseGuestDetails("{", kTags).err);
}

TEST(GuestReading, OneRequestEachThroughTheNodeEntrysApi) {
  // Requests are matched by the end of their URL. Guest 106 gets status 200 with a cut-off body
  // and guest 107 falls through to the 500, so a parse failure and an HTTP failure can be told
  // apart below.
  auto transport = std::make_shared<fakes::FakeTransport>([](const HttpRequest& r) {
    if (r.url.ends_with("/cluster/resources")) return fakes::jsonReply(kCluster);
    if (r.url.ends_with("/nodes/pve1/lxc/105/config"))
      return fakes::jsonReply(R"({"data":{"net0":"hwaddr=BC:24:11:5E:7A:01","tags":"port-8080"}})");
    if (r.url.ends_with("/nodes/pve1/lxc/106/config")) return fakes::jsonReply("{", 200);
    return fakes::reply(500);
  });
  NodeConfig node;
  node.PveURLs = "https://pve1.lab:8006/api2/json";
  // The key is configured as "Lab" and asked for as "lab": the client stores node keys in lower
  // case.
  PveClient client({{"Lab", node}}, kTags, transport);

  auto [guests, listErr] = client.ListGuests("lab");
  ASSERT_FALSE(listErr) << listErr.text();
  EXPECT_EQ(guests.size(), 5u);
  auto [details, readErr] = client.ReadGuest("lab", "pve1", "lxc", 105);
  ASSERT_FALSE(readErr) << readErr.text();
  EXPECT_EQ(details.MAC, "bc:24:11:5e:7a:01");
  // Exactly two requests show that reading a guest doesn't fetch the listing again. This must be
  // checked before the failing reads below, which add calls of their own.
  EXPECT_EQ(transport->calls(), (std::vector<std::string>{"GET /api2/json/cluster/resources",
                                                          "GET /api2/json/nodes/pve1/lxc/105/config"}));

  // Only the start is compared, since the rest is the JSON parser's own wording.
  EXPECT_EQ(client.ReadGuest("lab", "pve1", "lxc", 106).err.text().rfind("parse guest config: ", 0), 0u);
  // The error names the path after the API base, without the host or "/api2/json".
  EXPECT_EQ(client.ReadGuest("lab", "pve1", "lxc", 107).err.text(),
            "pve GET /nodes/pve1/lxc/107/config: HTTP 500");
  EXPECT_EQ(client.ListGuests("other").err.text(), "node \"other\" not configured");
}

}  // namespace
}  // namespace tolvin
