/*
 * Checks how JSON text is turned into structs and back, using two small structs whose field tables
 * are declared here. Decoding is tested for what it tolerates, such as unknown members, other
 * letter case and null, and for what makes it fail. Encoding is compared byte for byte, so member
 * order, escapes and indentation are all part of what is pinned.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

namespace tolvin {

struct Inner {
  std::int64_t Count = 0;
  // Optional so that unset and false stay distinct: an empty value is left out of the output,
  // while false is written.
  std::optional<bool> Flag;
};
struct Outer {
  std::string Name;
  Inner In;
  std::vector<std::string> Tags;
  std::map<std::string, Inner> Nodes;
};

namespace json {
// Ties each JSON key to a member pointer. The specialization has to be declared before the first
// encode or decode of the type, and the order of the list is the order of the output.
template <>
struct Fields<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto list = std::make_tuple(field("count", &Inner::Count), field("flag", &Inner::Flag));
};
template <>
struct Fields<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto list = std::make_tuple(field("name", &Outer::Name), field("in", &Outer::In),
                                               field("tags", &Outer::Tags), field("nodes", &Outer::Nodes));
};
}  // namespace json

namespace {

TEST(JsonDecode, MatchesExactlyThenWithoutCaseAndIgnoresUnknown) {
  Outer o;
  auto err = json::decode(R"({"NAME":"x","In":{"COUNT":5,"flag":true,"zz":[1,{}]},"other":{"a":1},
                             "nodes":{"PVE1":{"count":2}}})",
                          o);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(o.Name, "x");
  EXPECT_EQ(o.In.Count, 5);
  EXPECT_EQ(o.In.Flag, std::optional<bool>(true));
  // Only field names are matched without regard to case. Map keys are data and keep their
  // spelling, so PVE1 is not folded.
  ASSERT_EQ(o.Nodes.count("PVE1"), 1u);
  EXPECT_EQ(o.Nodes["PVE1"].Count, 2);

  Outer both;
  ASSERT_FALSE(json::decode(R"({"name":"exact","NAME":"folded"})", both));
  EXPECT_EQ(both.Name, "folded");  // members apply in document order
  Outer exactLast;
  ASSERT_FALSE(json::decode(R"({"NAME":"folded","name":"exact"})", exactLast));
  EXPECT_EQ(exactLast.Name, "exact");
}

TEST(JsonDecode, NullLeavesDefault) {
  Outer o;
  o.Name = "keep";
  ASSERT_FALSE(json::decode(R"({"name":null,"in":{"flag":null}})", o));
  EXPECT_EQ(o.Name, "keep");
  EXPECT_FALSE(o.In.Flag.has_value());
  std::vector<Inner> list{{1, {}}};
  ASSERT_FALSE(json::decode("null", list));
  Outer n;
  ASSERT_FALSE(json::decode("null", n));
}

TEST(JsonDecode, WrongTypesFailWholeDecode) {
  // 2.0 and 1e3 are whole numbers in value but not written as integers, so they are refused;
  // 9223372036854775808 is one more than an int64 can hold. Text after the value fails too, unlike
  // with decodeFirst.
  for (const char* text : {R"({"in":{"count":"10"}})", R"({"in":{"count":2.5}})", R"({"in":{"count":2.0}})",
                           R"({"in":{"count":1e3}})", R"({"in":{"count":9223372036854775808}})",
                           R"({"name":1})", R"({"in":[]})", R"({"tags":{}})", R"({"in":{"flag":"true"}})",
                           "[]", "", "  ", "{", R"({"name":"x"} trailing)", "nul"}) {
    SCOPED_TRACE(text);
    Outer o;
    EXPECT_TRUE(json::decode(text, o));
  }
  Outer o;
  EXPECT_EQ(json::decode("", o).text(), "unexpected end of JSON input");
  // The message gives the dotted path from the outer struct down, so a bad value deep in a
  // document can be found.
  EXPECT_EQ(json::decode(R"({"in":{"count":"1"}})", o).text(),
            "json: cannot unmarshal string into field in.count of type int64");
}

TEST(JsonDecode, IntegersAreSigned64Bit) {
  Inner i;
  ASSERT_FALSE(json::decode(R"({"count":-9223372036854775808})", i));
  EXPECT_EQ(i.Count, INT64_MIN);
  ASSERT_FALSE(json::decode(R"({"count":9223372036854775807})", i));
  EXPECT_EQ(i.Count, INT64_MAX);
}

TEST(JsonDecode, FirstValueOnly) {
  Outer o;
  // Reading stops after the first complete value, so the garbage behind it does no harm; a first
  // value that is missing or unfinished is still an error.
  ASSERT_FALSE(json::decodeFirst(R"({"name":"a"}{"name":"b"} garbage)", o));
  EXPECT_EQ(o.Name, "a");
  EXPECT_TRUE(json::decodeFirst("", o));
  EXPECT_TRUE(json::decodeFirst(R"({"name":)", o));
}

TEST(JsonDecode, ParsedValueLivesInOneArena) {
  // Every part of a parsed document is allocated in the arena that the value keeps alive, so
  // freeing a document is one release rather than one per string, array and object.
  auto [v, err] = json::parse(R"([{"domain":"a-rather-long-domain-name.example","n":1}])");
  ASSERT_FALSE(err);
  EXPECT_TRUE(v.storage().is_deallocate_trivial());
  const auto& member = v.as_array().at(0).as_object().at("domain");
  EXPECT_TRUE(member.storage().is_deallocate_trivial());
  // Comparing the pointers rules out a second arena made just for the member.
  EXPECT_EQ(member.storage().get(), v.storage().get());
}

TEST(JsonEncode, StringsWithAndWithoutEscapes) {
  struct Case {
    std::string in, want;
  };
  // The last literal is split in two because \x takes every hex digit that follows, and \x01a
  // would be read as one character.
  for (const auto& c : std::vector<Case>{{"", R"("")"},
                                         {"plain text", R"("plain text")"},
                                         {"plain then <", R"("plain then \u003c")"},
                                         {"tail\"", R"("tail\"")"},
                                         {"\x01"
                                          "a",
                                          R"("\u0001a")"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json::encode(c.in), c.want);
  }
}

TEST(JsonEncode, CompactOrderedEscaped) {
  Outer o;
  o.Name = "<a> & \u2028\u2029 \"q\" \\ \n привет";
  o.In.Count = -4;
  o.Tags = {};
  // The map sorts its keys, so a is written before b although b is listed first.
  o.Nodes = {{"b", {1, true}}, {"a", {2, {}}}};
  EXPECT_EQ(json::encode(o),
            R"({"name":"\u003ca\u003e \u0026 \u2028\u2029 \"q\" \\ \n привет","in":{"count":-4},"tags":[],)"
            R"("nodes":{"a":{"count":2},"b":{"count":1,"flag":true}}})");
}

TEST(JsonEncode, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string in, want;
  };
  // Each invalid byte gets its own replacement, written as an ASCII escape: the cut-off E2 80
  // gives two, and the encoded surrogate ED A0 80 gives three.
  for (const auto& c : std::vector<Case>{
           {"caf\xe9", "\"caf\\ufffd\""},
           {"\xe2\x80", "\"\\ufffd\\ufffd\""},
           {"ok \xd0\x9f \xe2\x80\xa8\xf0\x9f\x98\x80", "\"ok \xd0\x9f \\u2028\xf0\x9f\x98\x80\""},
           {"\xed\xa0\x80x", "\"\\ufffd\\ufffd\\ufffdx\""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json::encode(c.in), c.want);
  }
}

TEST(JsonEncode, Indented) {
  std::vector<Inner> list{{1, false}};
  EXPECT_EQ(json::encodeIndented(list), "[\n  {\n    \"count\": 1,\n    \"flag\": false\n  }\n]");
  // Empty arrays and objects stay on one line even when indenting.
  EXPECT_EQ(json::encodeIndented(std::vector<Inner>{}), "[]");
  Outer o;
  EXPECT_EQ(json::encodeIndented(o),
            "{\n  \"name\": \"\",\n  \"in\": {\n    \"count\": 0\n  },\n  \"tags\": [],\n"
            "  \"nodes\": {}\n}");
}

TEST(JsonEncode, RoundTripsRawValues) {
  auto [v, err] = json::parse(R"({"b":[1,2.5,"x<"],"a":null,"c":true})");
  ASSERT_FALSE(err);
  // A parsed value keeps the member order of its text, b before a, unlike the sorted map above.
  EXPECT_EQ(json::encode(v), R"({"b":[1,2.5,"x\u003c"],"a":null,"c":true})");
}

}  // namespace
}  // namespace tolvin
