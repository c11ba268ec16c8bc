// auto.json: the managed set and the safety state, and the file an earlier version wrote.

#include "auto/managed_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/json.hpp"
#include "support/temp_dir.hpp"

namespace tolvin::autopub {
namespace {

// The absent_since in kGuest lies five minutes before this, so the two stored times can't be
// mistaken for each other.
const TimePoint kNow = TimePoint(std::chrono::seconds(1'800'000'000));  // 2027-01-15T08:00:00Z

// One guest as auto.json stores it. The text has no brackets around it, so the test can wrap it in
// an array.
const std::string kGuest = R"({
    "node": "pve1",
    "vmid": 110,
    "mac": "aa:00:00:00:00:10",
    "publication": {
      "ip": "10.1.7.12",
      "host_file": "/d/pve1x07.conf",
      "host_name": "web",
      "domain": "web.pve1.lan",
      "is_caddy": false,
      "routes": []
    },
    "absent_since": "2027-01-15T07:55:00Z"
  })";

TEST(ManagedFile, KeepsTheSafetyStateBesideTheManagedGuests) {
  testing::TempDir dir;
  // The directory is new and holds no auto.json yet, so the first Load covers the missing file: it
  // gives an empty state and no error.
  ManagedFile file(dir.file("auto.json"), std::make_shared<PosixFileSystem>());
  auto [none, noneErr] = file.Load();
  ASSERT_FALSE(noneErr) << noneErr.text();
  EXPECT_EQ(none, AutoState{});

  // As written before the safety state was kept: the guests, nothing else.
  dir.write("auto.json", "[" + kGuest + "]");
  // A bare array at the top level is still accepted. Its guests load with their absent_since, and
  // the safety state starts out empty.
  auto [old, oldErr] = file.Load();
  ASSERT_FALSE(oldErr) << oldErr.text();
  ASSERT_EQ(old.Guests.size(), 1u);
  EXPECT_EQ(old.Guests[0].Pub.Domain, "web.pve1.lan");
  EXPECT_EQ(old.Guests[0].AbsentSince, "2027-01-15T07:55:00Z");
  EXPECT_EQ(old.Safety, SafetyState{});

  // Starting from the loaded state keeps the guest in it, so the round trip covers guests and
  // safety state together.
  AutoState state = old;
  // Every safety member gets a value, since one left empty would compare equal even if Save
  // dropped it.
  state.Safety = {.Removals = {kNow},
                  .Approvals = {{kNow, {{"pve1", 110}}}},
                  .ConfigLost = {{"pve2", kNow}},
                  .Changes = {{{"pve2", 120}, {2, true}}}};
  ASSERT_FALSE(file.Save(state));
  auto [back, backErr] = file.Load();
  ASSERT_FALSE(backErr) << backErr.text();
  EXPECT_EQ(back, state);
  // The raw text is parsed here because Load and Save could agree on a wrong member name and still
  // pass the round trip.
  std::ifstream in(dir.file("auto.json"));
  auto [doc, docErr] = json::parse(std::string{std::istreambuf_iterator<char>(in), {}});
  ASSERT_FALSE(docErr) << docErr.text();
  ASSERT_TRUE(doc.is_object());
  std::vector<std::string> members;
  for (const auto& m : doc.get_object()) members.push_back(m.key());
  // The comparison is of an ordered list, so the order of the members counts too. Changes is
  // stored under the name "tries".
  EXPECT_EQ(members, (std::vector<std::string>{"guests", "removals", "approvals", "config_lost", "tries"}));
  EXPECT_EQ(doc.at("removals").at(0), "2027-01-15T08:00:00Z");

  // A time that can't be read fails the whole load, and the error names the member it stood in.
  dir.write("auto.json", R"({"guests": [], "removals": ["yesterday"]})");
  EXPECT_EQ(file.Load().err.text(), "removals: time \"yesterday\" is not RFC 3339 UTC");
}

}  // namespace
}  // namespace tolvin::autopub
