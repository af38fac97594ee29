/*
 * Pins down the rules of the typed JSON reader with tables of small texts and their expected
 * outcomes. The tests go from whole documents, through entries held in an arena, to member
 * matching and single field reads. Outputs are often seeded with a value beforehand, so that a
 * write which should not happen, or one that is left out, shows up.
 */
#include "core/json/typed_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

namespace dorrik {
namespace {

std::string Nested(int depth) {
  // The object is one level and the brackets add depth - 1 more: Nested(3) gives
  // {"known":1,"deep":[[]]}, three levels. A depth below 1 would make the repeat count wrap
  // around.
  return "{\"known\":1,\"deep\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(TypedJsonTest, ParsesOneStrictDocument) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The two nested cases sit on either side of the limit: 64 levels pass, 65 fail.
  const std::vector<Case> cases = {
      {R"({"a":1})", true},
      {"null", true},
      {" [1,2] ", true},
      {Nested(kTypedJsonMaxDepth), true},
      {Nested(kTypedJsonMaxDepth + 1), false},
      {R"({"a":1,})", false},         // trailing comma
      {R"({"a":1} // note)", false},  // comment
      {R"({"a":1}{"b":2})", false},   // two documents
      {"{\"a\":\"\xC3\"}", false},    // cut UTF-8
      {"", false},
      {R"({"a":)", false},
  };
  for (const auto& c : cases) {
    boost::json::value doc;
    std::string error;
    EXPECT_EQ(ParseTypedJson(c.text, doc, error), c.ok) << c.text;
    // The error starts empty in each round, so this demands a message on failure and none on
    // success.
    EXPECT_EQ(error.empty(), c.ok) << c.text << ": " << error;
  }
}

// An entry's nodes stay in its arena: parsing into the document's own
// storage moves them there instead of copying them to the heap.
TEST(TypedJsonTest, EntryKeepsItsNodesInItsArena) {
  TypedJsonEntry entry;
  std::string error;
  ASSERT_TRUE(entry.Parse(R"({"a":{"b":["a text longer than any short string buffer"]}})", error)) << error;
  // Deallocation is trivial for a monotonic resource but not for the default heap storage, so the
  // flag tells which of the two holds the nodes. The checks below repeat it for a nested array and
  // a string, since each container carries its own storage pointer.
  EXPECT_TRUE(entry.value().storage().is_deallocate_trivial());
  const auto& inner = entry.value().as_object().at("a").as_object().at("b").as_array();
  EXPECT_TRUE(inner.storage().is_deallocate_trivial());
  EXPECT_TRUE(inner[0].as_string().storage().is_deallocate_trivial());
  TypedJsonEntry bad;
  // The successful parse left error empty, so a message found afterwards comes from this call.
  EXPECT_FALSE(bad.Parse("{", error));
  EXPECT_FALSE(error.empty());
}

TEST(TypedJsonTest, EntryAsOneObject) {
  struct Case {
    const char* text;
    bool ok;
    bool object;
    const char* error;  // the whole text, or "" for the parser's own
  };
  for (const Case& c : {Case{R"({"a":1})", true, true, ""}, Case{"null", true, false, ""},
                        Case{"[1]", false, false, "not one"}, Case{R"("x")", false, false, "not one"},
                        Case{"{", false, false, ""}}) {
    TypedJsonEntry entry;
    const boost::json::object stale;
    // Starting from a non-null pointer exposes a call that forgets to reset it: the null document,
    // the list, the string and the broken text must all end with null.
    const boost::json::object* o = &stale;  // set on every call
    std::string error;
    EXPECT_EQ(entry.ParseObject(c.text, o, error, "not one"), c.ok) << c.text;
    EXPECT_EQ(o != nullptr, c.object) << c.text;
    if (c.ok) EXPECT_TRUE(error.empty()) << c.text;
    else if (*c.error) EXPECT_EQ(error, c.error) << c.text;
    else EXPECT_FALSE(error.empty() || error == "not one") << c.text;
  }
}

TEST(TypedJsonTest, KnownMembersMatchInAnyCaseAndTheLastWins) {
  auto doc = boost::json::parse(R"({"ID":"a","other":1,"Name":"x","id":"b","NAME":null,"Idx":"c"})");
  static constexpr std::string_view kNames[] = {"id", "name"};
  std::vector<std::string> seen;
  std::string id, name;
  EXPECT_TRUE(ReadKnownMembers(doc.get_object(), kNames, [&](size_t i, std::string_view key, const boost::json::value& v) {
    seen.push_back(std::to_string(i) + ":" + std::string(key));
    return ReadJsonText(v, i == 0 ? id : name);
  }));
  // The number is the position in kNames, not in the object, so both spellings of id give 0.
  // Members named other and Idx are absent: a shared first letter is no match.
  EXPECT_EQ(seen, (std::vector<std::string>{"0:ID", "1:Name", "0:id", "1:NAME"}));
  EXPECT_EQ(id, "b");
  EXPECT_EQ(name, "x");  // the later null left it as it was

  // The first failing read ends the walk.
  seen.clear();
  // The callback answers true at one entry and false at two, so id and NAME are never visited.
  EXPECT_FALSE(ReadKnownMembers(doc.get_object(), kNames, [&](size_t, std::string_view key, const boost::json::value&) {
    seen.emplace_back(key);
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"ID", "Name"}));

  // Checked first because the next line dereferences the result.
  ASSERT_NE(FindMemberAnyCase(doc.get_object(), "iD"), nullptr);
  EXPECT_EQ(*FindMemberAnyCase(doc.get_object(), "iD"), boost::json::value("b"));
  EXPECT_EQ(FindMemberAnyCase(doc.get_object(), "missing"), nullptr);
}

TEST(TypedJsonTest, FieldTypes) {
  struct Case {
    const char* json;
    // A whole number can suit both integer reads, so the flags are independent: 5 passes both, -5
    // only the signed one.
    bool text, int64, uint64;  // whether each read takes it
  };
  const std::vector<Case> cases = {
      {R"("5")", true, false, false},
      {"5", false, true, true},
      {"-5", false, true, false},
      {"0", false, true, true},
      {"9223372036854775807", false, true, true},
      {"9223372036854775808", false, false, true},
      {"18446744073709551615", false, false, true},
      {"18446744073709551616", false, false, false},  // read as a fraction
      {"5.0", false, false, false},
      {"5e2", false, false, false},
      {"true", false, false, false},
      {"[]", false, false, false},
      {"{}", false, false, false},
      {"null", true, true, true},
  };
  for (const auto& c : cases) {
    const auto v = boost::json::parse(c.json);
    // The seeds differ from anything a null could plausibly be turned into, such as an empty text
    // or 0.
    std::string text = "kept";
    int64_t i = 7;
    uint64_t u = 7;
    EXPECT_EQ(ReadJsonText(v, text), c.text) << c.json;
    EXPECT_EQ(ReadJsonInt64(v, i), c.int64) << c.json;
    EXPECT_EQ(ReadJsonUint64(v, u), c.uint64) << c.json;
    if (v.is_null()) {
      EXPECT_EQ(text, "kept");
      EXPECT_EQ(i, 7);
      EXPECT_EQ(u, 7u);
    }
  }
  // The table checks only acceptance for values other than null, so the numbers stored at the
  // extremes are compared here.
  int64_t i = 0;
  uint64_t u = 0;
  ASSERT_TRUE(ReadJsonInt64(boost::json::parse("-9223372036854775808"), i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(ReadJsonUint64(boost::json::parse("18446744073709551615"), u));
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace dorrik
