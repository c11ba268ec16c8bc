/*
 * Checks the validators behind access policies: single strings (an IPv4 address or range, a bcrypt
 * hash, a policy name) and then whole policy maps. The string tests pair accepted forms with near
 * misses that differ in one detail. The map test feeds several broken policies at once and expects
 * one message per fault, in a fixed order and without the credentials themselves.
 */
#include "engine/access_policy.hpp"

#include <gtest/gtest.h>

namespace tolvin {
namespace {

// As `caddy hash-password --plaintext 'open sesame'` (Caddy 2.6.2) printed it.
constexpr const char* kHash = "$2a$14$L6lUUA2jm.AsPy6J5hp4Vets1O3BQlI7FTMrg.a5oiDzF6KZDmesG";

TEST(AccessPolicy, IPv4Ranges) {
  for (const char* ok :
       {"10.0.0.7", "0.0.0.0/0", "192.168.1.0/24", "10.1.2.3/32", "255.255.255.255", "10.0.0.0/8"}) {
    EXPECT_TRUE(isIPv4Range(ok)) << ok;
  }
  // Numbers must be in plain decimal form: a leading zero is refused in an octet (01) as well as
  // in the prefix (08), and blanks are not trimmed.
  for (const char* bad : {"", "10.0.0", "10.0.0.0.0", "10.0.0.256", "10.0.0.01", "10.0.0.0/33", "10.0.0.0/",
                          "10.0.0.0/08", "10.0.0.0/24/1", "10..0.1", "a.b.c.d", "::1", "fd00::/8",
                          " 10.0.0.1", "10.0.0.1 ", "-1.0.0.0", "10.0.0.1000"}) {
    EXPECT_FALSE(isIPv4Range(bad)) << bad;
  }
}

TEST(AccessPolicy, BcryptHashes) {
  const std::string hash = kHash;
  EXPECT_TRUE(isBcryptHash(hash));
  // Index 2 is the variant letter in "$2a$14$...", so replacing it leaves cost, salt and digest
  // untouched.
  for (char variant : {'a', 'b', 'y'}) {
    std::string h = hash;
    h[2] = variant;
    EXPECT_TRUE(isBcryptHash(h)) << h;
  }
  // The spliced entries keep the 60 characters and spoil one field: variant, version, cost (bcrypt
  // allows 4 to 31, so 03 and 32 fall just outside), the "$" after the cost, or the alphabet of
  // the salt.
  std::vector<std::string> bad = {
      "",
      "open sesame",
      hash.substr(0, hash.size() - 1),
      hash + "x",
      "$2x" + hash.substr(3),
      "$1a" + hash.substr(3),
      "$2a$03" + hash.substr(6),
      "$2a$32" + hash.substr(6),
      "$2a$1x" + hash.substr(6),
      "$2a$14x" + hash.substr(7),
      hash.substr(0, 20) + "!" + hash.substr(21),
      // The redundant base64 form older Caddy versions printed.
      "JDJhJDE0JEw2bFVVQTJqbS5Bc1B5Nko1aHA0VmV0czFPM0JRbEk3RlRNcmcuYTVvaUR6RjZLWkRtZXNH",
  };
  for (const auto& b : bad) EXPECT_FALSE(isBcryptHash(b)) << b;
}

TEST(AccessPolicy, Names) {
  EXPECT_TRUE(isAccessPolicyName("office"));
  EXPECT_TRUE(isAccessPolicyName("a_b+c.d-e9"));
  // "ä" is more than one byte in UTF-8, so a check by character has to refuse bytes outside ASCII
  // too.
  for (const char* bad : {"", "Office", "a b", "a/b", "a:b", "a=b", "ä"})
    EXPECT_FALSE(isAccessPolicyName(bad)) << bad;
}

TEST(AccessPolicy, ProblemsOnePerFaultNeverAHash) {
  AccessPolicies policies;
  // Two faults in one policy: the octet 300 and bob's value, which is no bcrypt hash. The valid
  // range and admin's hash beside them must add no message, which makes 2 + 1 + 1 + 1 = 5 in all.
  policies["office"] = {{"10.0.0.0/24", "10.1.0.300"}, {{"admin", kHash}, {"bob", "plain-text-secret"}}};
  policies["empty"] = {};
  policies["Bad Name"] = {{"10.0.0.1"}, {}};
  policies["colon"] = {{}, {{"a:b", kHash}}};
  const auto problems = accessPolicyProblems(policies);
  // ASSERT rather than EXPECT, since the lines below index up to problems[4].
  ASSERT_EQ(problems.size(), 5u) << testing::PrintToString(problems);
  // Name order: "Bad Name" < "colon" < "empty" < "office".
  EXPECT_NE(problems[0].find("\"Bad Name\""), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("access.colon.basic_auth"), std::string::npos) << problems[1];
  EXPECT_NE(problems[1].find("\"a:b\""), std::string::npos) << problems[1];
  EXPECT_NE(problems[2].find("access.empty: neither allow nor basic_auth"), std::string::npos) << problems[2];
  EXPECT_NE(problems[3].find("\"10.1.0.300\""), std::string::npos) << problems[3];
  EXPECT_NE(problems[4].find("\"bob\""), std::string::npos) << problems[4];
  // A message may name the user but must not repeat the value, whether it is a valid hash or a
  // password written in plain text by mistake.
  for (const auto& p : problems) {
    EXPECT_EQ(p.find("plain-text-secret"), std::string::npos) << p;
    EXPECT_EQ(p.find(kHash), std::string::npos) << p;
  }

  // A policy is complete with ranges alone, with users alone or with both.
  AccessPolicies good;
  good["lan"] = {{"192.168.0.0/16"}, {}};
  good["pw"] = {{}, {{"admin", kHash}}};
  good["both"] = {{"10.0.0.7"}, {{"admin", kHash}}};
  EXPECT_EQ(accessPolicyProblems(good), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvin
