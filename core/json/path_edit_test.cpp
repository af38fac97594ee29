#include "core/json/path_edit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorrik {
namespace {

TEST(JsonPathEditTest, Table) {
  struct Case {
    std::string json, path, value;
    std::string text;   // expected text; empty: an error is expected
  };
  const std::vector<Case> cases = {
      // A member, nested members, and the rest of the text kept byte for byte.
      {R"({"tok":"abc","n":1})", "tok", "X", R"({"tok":"X","n":1})"},
      {R"( { "a" : { "b" : { "c" : 5 } } , "z" : [1] } )", "a.b.c", "X",
       R"( { "a" : { "b" : { "c" : "X" } } , "z" : [1] } )"},
      // List indexes, at the top and inside members.
      {R"({"items":[{"t":"a"},{"t":"b"}]})", "items.1.t", "X", R"({"items":[{"t":"a"},{"t":"X"}]})"},
      {R"([10,20,30])", "2", "X", R"([10,20,"X"])"},
      // The whole value at the path is replaced, whatever its kind.
      {R"({"id":[[7,8],9],"k":null})", "id", "X", R"({"id":"X","k":null})"},
      {R"({"o":{"p":true}})", "o", "X", R"({"o":"X"})"},
      // On an object a number is a member name.
      {R"({"1":"one"})", "1", "X", R"({"1":"X"})"},
      // The new value is escaped as a JSON string.
      {R"({"a":"b"})", "a", "q\"\\\n", R"({"a":"q\"\\\n"})"},
      // Errors: a missing member, an index past the end, a walk through a
      // scalar, "#", an empty path, text that is no JSON.
      {R"({"a":{"b":1}})", "a.x", "X", ""},
      {R"({"a":[1]})", "a.1", "X", ""},
      {R"({"a":1})", "a.b", "X", ""},
      {R"({"a":[{"t":1}]})", "a.#.t", "X", ""},
      {R"({"a":[1]})", "a.#", "X", ""},
      {R"({"a":1})", "", "X", ""},
      {"not json", "a", "X", ""},
  };
  for (const Case& c : cases) {
    const JsonEditResult r = JsonSetString(c.json, c.path, c.value);
    if (c.text.empty()) {
      EXPECT_FALSE(r.ok()) << c.json << " " << c.path;
      EXPECT_EQ(r.text, "") << c.json << " " << c.path;
    } else {
      EXPECT_TRUE(r.ok()) << c.json << " " << c.path << ": " << r.error;
      EXPECT_EQ(r.text, c.text) << c.json << " " << c.path;
    }
  }
}

}  // namespace
}  // namespace dorrik
