/*
 * Runs readRouteTags over lists of tags and checks the value and error it returns together.
 * Accepted lists are compared as whole RouteTags values, while rejected ones are checked through
 * the tags quoted in the error text, so the rest of the wording stays free. The cases cover syntax
 * first, then conflicts between valid tags, then the limit on routes.
 */
#include "engine/route_tags.hpp"

#include <gtest/gtest.h>

namespace tolvin {
namespace {

// Tags outside the two prefixes, even "routes" and a bare "route", are ignored without error. A
// route without a protocol gets "http", and routes keep the order of their tags.
TEST(RouteTags, WellFormed) {
  struct Case {
    std::vector<std::string> tags;
    RouteTags want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"port-8080", "proto-https", "name-app", "routes", "route", "accessible"}, {}},
      {{"route.admin.9000"}, {{{"admin", "9000", "http"}}, ""}},
      {{"route.api-v2.443.https", "route.a.1", "route.0.65535"},
       {{{"api-v2", "443", "https"}, {"a", "1", "http"}, {"0", "65535", "http"}}, ""}},
      {{"access-office"}, {{}, "office"}},
      {{"access-a_b+c.d-e", "access-a_b+c.d-e"}, {{}, "a_b+c.d-e"}},
      {{"port-80", "route.web.80", "access-lan"}, {{{"web", "80", "http"}}, "lan"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.tags));
    auto [got, err] = readRouteTags(c.tags);
    // Stops at the first row that errors, since its value would not be worth comparing.
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(got, c.want);
  }
}

// Ports run from 1 to 65535 in plain digits, so "080" and "+80" fail. A spelled-out "http" fails
// too, though it is the default.
TEST(RouteTags, MalformedNamesTheTag) {
  struct Case {
    std::vector<std::string> tags;
    std::string named;  // the tag the error must name
  };
  const std::vector<Case> cases = {
      {{"route."}, "route."},
      {{"route.admin"}, "route.admin"},
      {{"route.admin."}, "route.admin."},
      {{"route..80"}, "route..80"},
      {{"route.ad_min.80"}, "route.ad_min.80"},
      {{"route.ad.min.80"}, "route.ad.min.80"},
      {{"route.admin.0"}, "route.admin.0"},
      {{"route.admin.65536"}, "route.admin.65536"},
      {{"route.admin.080"}, "route.admin.080"},
      {{"route.admin.123456"}, "route.admin.123456"},
      {{"route.admin.+80"}, "route.admin.+80"},
      {{"route.admin.80.http"}, "route.admin.80.http"},
      {{"route.admin.80.https.x"}, "route.admin.80.https.x"},
      {{"route.admin.https"}, "route.admin.https"},
      {{"route.Admin.80"}, "route.Admin.80"},
      {{"route.web.80", "route.admin.x"}, "route.admin.x"},
      {{"access-"}, "access-"},
      {{"access-Office"}, "access-Office"},
      {{"access-a/b"}, "access-a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.tags));
    auto [got, err] = readRouteTags(c.tags);
    ASSERT_TRUE(err);
    // The quotes are part of the search: a message quoting only "route.admin" would not pass for
    // "route.".
    EXPECT_NE(err.text().find('"' + c.named + '"'), std::string::npos) << err.text();
  }
}

// Routes clash by name alone, whatever their port or protocol, and even an identical repeat is an
// error.
TEST(RouteTags, DuplicatesAreErrors) {
  for (const std::vector<std::string>& tags :
       {std::vector<std::string>{"route.admin.80", "route.admin.81"},
        std::vector<std::string>{"route.admin.80", "route.admin.80.https"},
        std::vector<std::string>{"route.admin.80", "route.admin.80"}}) {
    SCOPED_TRACE(testing::PrintToString(tags));
    auto [got, err] = readRouteTags(tags);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find('"' + tags[1] + '"'), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("\"admin\""), std::string::npos) << err.text();
  }
  // Two different access values conflict, whereas WellFormed accepts the same one twice.
  auto [got, err] = readRouteTags({"access-office", "access-lan"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("\"access-office\""), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("\"access-lan\""), std::string::npos) << err.text();
}

TEST(RouteTags, AtMostSixteenRoutes) {
  std::vector<std::string> tags;
  // Distinct names, r0 to r15, keep the duplicate check out of the way.
  for (std::size_t i = 0; i < kMaxExtraRoutes; ++i) tags.push_back("route.r" + std::to_string(i) + ".80");
  auto [full, fullErr] = readRouteTags(tags);
  ASSERT_FALSE(fullErr) << fullErr.text();
  EXPECT_EQ(full.Routes.size(), kMaxExtraRoutes);
  EXPECT_EQ(full.Routes.back().Name, "r15");

  tags.push_back("route.one-more.80");
  auto [over, overErr] = readRouteTags(tags);
  ASSERT_TRUE(overErr);
  EXPECT_NE(overErr.text().find("\"route.one-more.80\""), std::string::npos) << overErr.text();
  // The rejected tag has no "16" in it, so the match must come from the rest of the message.
  EXPECT_NE(overErr.text().find("16"), std::string::npos) << overErr.text();
}

}  // namespace
}  // namespace tolvin
