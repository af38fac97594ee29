/*
 * Checks path queries from three sides: the answers themselves, where their bytes live, and
 * behaviour on long or deeply nested input. A table of texts and paths fixes existence, kind, raw
 * text and decoded text. Further tests follow offsets through nested queries and list elements,
 * and keep a "#" answer alive after its source text is gone. The last ones skip strings with
 * escapes at every position, nest values 100000 deep and pass paths with too many components.
 */
#include "core/json/path_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dorrik {
namespace {

// One row of the table below. When `exists` is false the kind and both texts are fillers that are
// not compared.
struct Case {
  std::string json;
  std::string path;
  bool exists;
  JsonKind kind;
  std::string raw;   // checked when exists
  std::string text;  // checked when exists
};

TEST(JsonPathQueryTest, Table) {
  // The second user has no email, so "users.#.id" gathers three values and "users.#.email" two.
  // The elements are objects, which "#" cannot count, so "users.#.#" leaves all of them out and
  // gives "[]". In "n.m" the elements are lists of 2 and 1, hence "[2,1]" for "n.m.#.#".
  const std::string users =
      R"({"users":[{"id":1,"email":"a@x"},{"id":2},{"id":3,"email":"c@x"}],"n":{"m":[[1,2],[3]]}})";
  const std::vector<Case> cases = {
      // Members and nesting.
      {R"({"a":{"b":{"c":"deep"}}})", "a.b.c", true, JsonKind::kString, R"("deep")", "deep"},
      {R"({"a":{"b":1}})", "a.b.c", false, JsonKind::kNull, "", ""},
      {R"({"a":{"b":1}})", "a.x", false, JsonKind::kNull, "", ""},
      {R"({"a":{"b":1}})", "a", true, JsonKind::kJson, R"({"b":1})", R"({"b":1})"},
      {R"( { "a" : [ 1 , 2 ] } )", "a", true, JsonKind::kJson, "[ 1 , 2 ]", "[ 1 , 2 ]"},
      {R"({"a":1,"a":2})", "a", true, JsonKind::kNumber, "1", "1"},
      {R"({"a\u0062":7})", "ab", true, JsonKind::kNumber, "7", "7"},
      {R"({"x\"y":1,"k":"v"})", "k", true, JsonKind::kString, R"("v")", "v"},
      {R"({"1":"one"})", "1", true, JsonKind::kString, R"("one")", "one"},
      {"{}", "a", false, JsonKind::kNull, "", ""},
      {"", "a", false, JsonKind::kNull, "", ""},
      {R"({"a":1})", "", false, JsonKind::kNull, "", ""},
      // List elements, "#" and counts.
      {R"({"a":[10,20,30]})", "a.1", true, JsonKind::kNumber, "20", "20"},
      {R"({"a":[10,20,30]})", "a.3", false, JsonKind::kNull, "", ""},
      {R"({"a":[10,20,30]})", "a.x", false, JsonKind::kNull, "", ""},
      {R"({"a":[10,20,30]})", "a.#", true, JsonKind::kNumber, "3", "3"},
      {R"({"a":[]})", "a.#", true, JsonKind::kNumber, "0", "0"},
      {R"({"a":{"b":1}})", "a.#", false, JsonKind::kNull, "", ""},
      {R"([{"id":5},{"id":6}])", "1.id", true, JsonKind::kNumber, "6", "6"},
      {R"([{"id":5},{"id":6}])", "#", true, JsonKind::kNumber, "2", "2"},
      {users, "users.#.id", true, JsonKind::kJson, "[1,2,3]", "[1,2,3]"},
      {users, "users.#.email", true, JsonKind::kJson, R"(["a@x","c@x"])", R"(["a@x","c@x"])"},
      {users, "users.#.none", true, JsonKind::kJson, "[]", "[]"},
      {users, "users.#.#", true, JsonKind::kJson, "[]", "[]"},
      {users, "n.m.#.#", true, JsonKind::kJson, "[2,1]", "[2,1]"},
      {users, "n.m.#.0", true, JsonKind::kJson, "[1,3]", "[1,3]"},
      {R"({"a":[{"b":[{"c":1},{"c":2}]},{"b":[{"c":3}]}]})", "a.#.b.#.c", true, JsonKind::kJson,
       "[[1,2],[3]]", "[[1,2],[3]]"},
      // Lenient: what lies after the value is never read.
      {R"({"query":"q","rest":[1,2,)", "query", true, JsonKind::kString, R"("q")", "q"},
      {R"({"a":[1,2,{"b":3}, garbage)", "a.2.b", true, JsonKind::kNumber, "3", "3"},
      {R"({"a":1 "b":2})", "a", true, JsonKind::kNumber, "1", "1"},
      {R"({"a":1 "b":2})", "b", false, JsonKind::kNull, "", ""},
      {R"({"a":"unclosed)", "a", false, JsonKind::kNull, "", ""},
      {R"({"a":{"b":1)", "a", false, JsonKind::kNull, "", ""},
      {R"({"a":{"b":1)", "a.b", true, JsonKind::kNumber, "1", "1"},
      {R"({"a":[1,2)", "a.#", false, JsonKind::kNull, "", ""},
      {R"({"a":tru})", "a", false, JsonKind::kNull, "", ""},
      {R"({"s":"{\"]","t":5})", "t", true, JsonKind::kNumber, "5", "5"},
      {R"({"s":"a\\","t":5})", "t", true, JsonKind::kNumber, "5", "5"},
      {R"({"x":[{"y":"]}"}],"t":5})", "t", true, JsonKind::kNumber, "5", "5"},
      {"42", "a", false, JsonKind::kNull, "", ""},
      // Value texts.
      {R"({"a":true,"b":false,"c":null})", "a", true, JsonKind::kTrue, "true", "true"},
      {R"({"a":true,"b":false,"c":null})", "b", true, JsonKind::kFalse, "false", "false"},
      {R"({"a":true,"b":false,"c":null})", "c", true, JsonKind::kNull, "null", ""},
      {R"({"n":-17})", "n", true, JsonKind::kNumber, "-17", "-17"},
      {R"({"n":123456789012345678901234567890})", "n", true, JsonKind::kNumber,
       "123456789012345678901234567890", "123456789012345678901234567890"},
      {R"({"n":1.50})", "n", true, JsonKind::kNumber, "1.50", "1.5"},
      {R"({"n":1e3})", "n", true, JsonKind::kNumber, "1e3", "1000"},
      {R"({"n":2.5E-7})", "n", true, JsonKind::kNumber, "2.5E-7", "0.00000025"},
      {R"({"n":-0.0})", "n", true, JsonKind::kNumber, "-0.0", "-0"},
      {R"({"n":1e400})", "n", true, JsonKind::kNumber, "1e400", "+Inf"},
      {R"({"s":"a\"b\\c\/d\n\u00e9\ud83d\ude00"})", "s", true, JsonKind::kString,
       R"("a\"b\\c\/d\n\u00e9\ud83d\ude00")", "a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80"},
      {R"({"s":"lone \ud800 x"})", "s", true, JsonKind::kString, R"("lone \ud800 x")",
       "lone \xEF\xBF\xBD x"},
      {R"({"s":""})", "s", true, JsonKind::kString, R"("")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json + " @ " + c.path);
    // `r` may only view the row's text, which the row keeps alive through the checks.
    const JsonResult r = JsonGet(c.json, c.path);
    // A mismatch here ends the whole test, so later rows do not run; the EXPECT checks below let
    // the loop go on.
    ASSERT_EQ(r.Exists(), c.exists);
    if (!c.exists) continue;
    EXPECT_EQ(r.kind(), c.kind);
    EXPECT_EQ(r.raw(), c.raw);
    // The two texts differ where decoding or reformatting applies: 1.50 stays "1.50" in raw and
    // becomes "1.5" here.
    EXPECT_EQ(r.Text(), c.text);
  }
}

TEST(JsonPathQueryTest, ViewsPointIntoTheBody) {
  const std::string body = R"({"a":{"b":"plain"},"n":7})";
  const JsonResult r = JsonGet(body, "a.b");
  ASSERT_TRUE(r.Exists());
  // Comparing addresses, not contents, proves that the answer is a view and that the index is
  // measured from the start of the body.
  EXPECT_EQ(r.raw().data(), body.data() + r.index());
  EXPECT_EQ(body.substr(r.index(), r.raw().size()), R"("plain")");
  std::string scratch;
  const std::string_view text = r.TextView(scratch);
  EXPECT_EQ(text, "plain");
  EXPECT_TRUE(text.data() >= body.data() && text.data() < body.data() + body.size());
  // With no backslash in the string, TextView returns the bytes between the quotes and never
  // writes to the scratch buffer.
  EXPECT_TRUE(scratch.empty());

  // A query inside a result keeps offsets into the original text.
  const JsonResult a = JsonGet(body, "a");
  // Get searches only the text of `a` and then adds the offset of `a`: the object starts at 5 and
  // the string 5 bytes into it, so both routes must give 10.
  const JsonResult b = a.Get("b");
  EXPECT_EQ(b.index(), r.index());

  // A "#" answer owns its bytes, and they survive copies of the result.
  JsonResult list;
  {
    // The text dies with this block while `list` lives on, so the reads below work only because
    // the answer holds its own bytes.
    const std::string tmp = R"({"l":[{"v":"x"},{"v":"y"}]})";
    list = JsonGet(tmp, "l.#.v");
  }
  EXPECT_EQ(list.index(), std::string_view::npos);
  EXPECT_EQ(list.raw(), R"(["x","y"])");
  std::vector<std::string> seen;
  list.ForEachElement([&](const JsonResult& e) {
    seen.push_back(e.Text());
    // Elements share the list's owned bytes, which have no place in a queried text, so their index
    // is npos too.
    EXPECT_EQ(e.index(), std::string_view::npos);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y"}));
}

TEST(JsonPathQueryTest, ElementsAndNestedLists) {
  const std::string body = R"({"data":{"user":{"id":[[7,8],9]}},"e":[],"o":{"k":1}})";
  const JsonResult id = JsonGet(body, "data.user.id");
  std::vector<std::string> flat;
  // A lambda cannot name itself, so it receives itself as `self`. The written return type lets the
  // recursive call compile before the body has been fully seen.
  auto flatten = [&](auto& self, const JsonResult& r) -> void {
    if (r.IsArray()) {
      r.ForEachElement([&](const JsonResult& e) { self(self, e); });
    } else {
      flat.push_back(r.Text());
    }
  };
  flatten(flatten, id);
  EXPECT_EQ(flat, (std::vector<std::string>{"7", "8", "9"}));

  // Element offsets are offsets into the body.
  std::vector<size_t> offsets;
  // An element's position within the list is added to the list's own offset. Here the list starts
  // at 22 and the 9 is 7 bytes into it, which gives 29.
  id.ForEachElement([&](const JsonResult& e) { offsets.push_back(e.index()); });
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_EQ(body.substr(offsets[1], 1), "9");

  int calls = 0;
  // An empty list has no first element, and an object is turned away before iteration starts;
  // neither may reach the callback.
  JsonGet(body, "e").ForEachElement([&](const JsonResult&) { ++calls; });
  JsonGet(body, "o").ForEachElement([&](const JsonResult&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(JsonGet(body, "o").IsObject());
  EXPECT_FALSE(JsonGet(body, "o").IsArray());
}

// Strings inside a skipped value, of every length around the point where
// the scan of a string changes pace, with escaped quotes and backslashes
// at every position near it.
TEST(JsonPathQueryTest, LongStringsInsideSkippedValues) {
  // Together the loops try 6240 bodies: 2080 pairs of length and position, times three escapes.
  for (size_t len = 0; len < 64; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      // The runs are one, two and three backslashes. After one or three the next quote is escaped;
      // after two it is not, so with `at` equal to `len` the second form stands right before the
      // real closing quote.
      for (const char* esc : {R"(\")", R"(\\)", R"(\\\")"}) {
        std::string text(len, 'n');
        text.insert(at, esc);
        // The "}]" inside `t` is bait: a scan that loses track of where `s` ends would take it for
        // the end of the object and the list.
        const std::string body = R"({"a":[{"s":")" + text + R"(","t":"}]"}],"b":"after"})";
        SCOPED_TRACE(body);
        // Reaching "b" means skipping the whole list, while the count below steps through its
        // elements.
        ASSERT_EQ(JsonGet(body, "b").Text(), "after");
        ASSERT_EQ(JsonGet(body, "a.#").Text(), "1");
      }
    }
  }
  // An unclosed long string inside a list ends the value.
  EXPECT_FALSE(JsonGet(R"({"a":[")" + std::string(100, 'x') + R"(\"], "b":1})", "b").Exists());
}

TEST(JsonPathQueryTest, DeepNestingIsBounded) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Deep values are skipped and answered without recursion.
  const std::string deep = R"({"x":1,"d":)" + nested(100000) + R"(,"y":2})";
  EXPECT_EQ(JsonGet(deep, "x").Text(), "1");
  // `y` lies behind the deep value, so it is found only if all 100000 levels are skipped
  // correctly; `x` is answered before they are reached.
  EXPECT_EQ(JsonGet(deep, "y").Text(), "2");
  EXPECT_EQ(JsonGet(deep, "d").raw().size(), 200000u);
  // An unclosed run of openers is no value either.
  EXPECT_FALSE(JsonGet(R"({"a":)" + std::string(100000, '{'), "a").Exists());

  // Paths: one component per level, up to 511 dots.
  std::string body = "1";
  std::string path = "k";
  // The body is wrapped from the inside out. It ends with 512 levels, one more than the 511
  // components of the path, so the path stops at the innermost object rather than at the 1.
  for (int i = 0; i < 511; ++i) {
    body = R"({"k":)" + body + "}";
    if (i) path += ".k";
  }
  body = R"({"k":)" + body + "}";
  ASSERT_EQ(std::count(path.begin(), path.end(), '.'), 510);
  EXPECT_TRUE(JsonGet(body, path).Exists());
  // This adds 4000 empty components. JsonGet counts the dots, 4510 in all, and gives up before the
  // walk begins.
  const std::string long_path = path + std::string(4000, '.');
  EXPECT_FALSE(JsonGet(body, long_path).Exists());
  // The path of 100001 components is a temporary that lives until the whole expression ends, long
  // enough for the query that views it.
  EXPECT_FALSE(JsonGet(body, [] {
                 std::string p = "#";
                 for (int i = 0; i < 100000; ++i) p += ".#";
                 return p;
               }()).Exists());
}

TEST(JsonPathQueryTest, KindNamesAndNumbers) {
  EXPECT_EQ(JsonKindName(JsonKind::kNull), "Null");
  EXPECT_EQ(JsonKindName(JsonKind::kFalse), "False");
  EXPECT_EQ(JsonKindName(JsonKind::kNumber), "Number");
  EXPECT_EQ(JsonKindName(JsonKind::kString), "String");
  EXPECT_EQ(JsonKindName(JsonKind::kTrue), "True");
  EXPECT_EQ(JsonKindName(JsonKind::kJson), "JSON");
  // 12.25 has an exact binary form, so plain equality is enough.
  EXPECT_EQ(JsonGet(R"({"n":12.25})", "n").Number(), 12.25);
  // Digits inside a string are not converted; the kind decides, and the result is 0.
  EXPECT_EQ(JsonGet(R"({"n":"12"})", "n").Number(), 0);
  // A count is stored as text, here "4", and must parse like a number taken from the body.
  EXPECT_EQ(JsonGet(R"({"l":[1,2,3,4]})", "l.#").Number(), 4);
}

}  // namespace
}  // namespace dorrik
