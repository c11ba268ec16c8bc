/*
 * Builds errors, joins and wraps them, then looks for the originals inside the result; the format
 * verbs and duration texts that error messages rest on are checked against tables. Texts are
 * compared whole, so a changed space, escape or placeholder fails its case.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace tolvin {
namespace {

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
}

TEST(Error, SentinelRecognisedThroughWrapAndJoinByIdentity) {
  const Error sentinel = Error::New("container not found");
  // Same text as the sentinel but its own New call, so a lookup that compared texts would wrongly
  // match it below.
  Error lookalike = Error::New("container not found");
  Error other = Error::New("boom");
  // The empty Error in the middle is skipped, so one newline separates the two real texts and no
  // blank line appears.
  Error joined = join({sentinel, Error{}, other});
  EXPECT_EQ(joined.text(), "container not found\nboom");
  Error wrapped = errorf("find by mac: %w", joined);
  Error twice = errorf("outer: %w", wrapped);
  EXPECT_EQ(twice.text(), "outer: find by mac: container not found\nboom");
  EXPECT_TRUE(is(twice, sentinel));
  EXPECT_TRUE(is(twice, other));
  EXPECT_FALSE(is(twice, lookalike));
  // %v copies only the text into the new error; %w is the verb that keeps the wrapped error
  // findable by is().
  EXPECT_FALSE(is(errorf("text only: %v", sentinel), sentinel));
  EXPECT_FALSE(join({Error{}, Error{}}));
}

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  // Width counts the sign, so -3 already fills %02d. A verb without an argument prints a MISSING
  // marker, and a lone trailing percent sign is kept.
  std::vector<Case> cases = {
      {sprintf("%s/%sx%02d.conf", "/etc/dnsmasq.d", "pve1", 7), "/etc/dnsmasq.d/pve1x07.conf"},
      {sprintf("%02d|%02d|%02d", 123, -3, 0), "123|-3|00"},
      {sprintf("%d", INT64_MIN), "-9223372036854775808"},
      {sprintf("config not found for node %q", "pve\"1\\"), "config not found for node \"pve\\\"1\\\\\""},
      {sprintf("%q", std::string("a\nb\tc\x01\x7f")), "\"a\\nb\\tc\\x01\\x7f\""},
      {sprintf("%q", "привет"), "\"привет\""},
      {sprintf("%q", std::string("\xff")), "\"\\xff\""},
      {sprintf("%q", "\u2028"), "\"\\u2028\""},
      {sprintf("%v and %s", Error::New("e1"), Error::New("e2")), "e1 and e2"},
      {sprintf("100%%"), "100%"},
      {sprintf("%s"), "%!s(MISSING)"},
      {sprintf("50%"), "50%"},
      {sprintf("%d%%%s", 5, "x"), "5%x"},
      {sprintf("%5d|%d", 42), "   42|%!d(MISSING)"},
      // Arguments are borrowed for the call: temporaries and long texts come out whole.
      {sprintf("<%s>", std::string(40, 'a') + "b"), "<" + std::string(40, 'a') + "b>"},
      {errorf("outer: %w", Error::New(std::string(30, 'e'))).text(), "outer: " + std::string(30, 'e')},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, Durations) {
  using namespace std::chrono;
  // Smaller units stay once a larger one is printed, so 120 s gives 2m0s; under a second the unit
  // itself changes, so 1500 us gives 1.5ms.
  std::vector<std::pair<Duration, std::string>> cases = {
      {seconds(30), "30s"},         {seconds(90), "1m30s"},  {seconds(120), "2m0s"},
      {milliseconds(4500), "4.5s"}, {seconds(0), "0s"},      {seconds(3600), "1h0m0s"},
      {milliseconds(250), "250ms"}, {seconds(150), "2m30s"}, {microseconds(1500), "1.5ms"},
      {nanoseconds(12), "12ns"},    {seconds(-5), "-5s"},    {seconds(3725), "1h2m5s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want);
  EXPECT_EQ(sprintf("after %s", seconds(30)), "after 30s");
}

}  // namespace
}  // namespace tolvin
