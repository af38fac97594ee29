/*
 * Compiles schemas inside a whole document and checks values against them, comparing error texts
 * to the letter. A table covers single keywords under 3.0, and further tests cover 3.1 forms, the
 * reporting options and the work limit. Schemas are reached by plain pointers into a document, so
 * each test keeps the document alive while it uses one.
 */
#include "detection/openapi/schema_validator.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "detection/openapi/document.h"
#include "detection/openapi/test_util.h"

namespace dorrik::openapi {
namespace {

namespace json = boost::json;

// Compiles `schema` (JSON) as the one response schema of a document of the
// given version.
std::shared_ptr<const Document> Compile(const std::string& schema, const std::string& version = "3.0.3",
                                        const std::string& components = "{}") {
  // The schema ends up under the first operation's 200 response, which is why the tests read it as
  // operations[0].responses.at("200").content[0].schema. Both it and `components` are pasted in as
  // JSON text, and a $ref in the schema can name an entry of `components`.
  std::string text = R"({"openapi": ")" + version + R"(", "info": {"title": "t", "version": "1"},
      "components": )" + components + R"(,
      "paths": {"/x": {"get": {"responses": {"200": {"description": "d",
        "content": {"application/json": {"schema": )" + schema + "}}}}}}}}";
  std::string err;
  auto doc = CompileDocument(json::parse(text), "", &err);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed compile is recorded
  // here and the null pointer still goes back to the caller.
  EXPECT_TRUE(doc) << schema << ": " << err;
  return doc;
}

// Each row compiles its own document and runs with default options, so an invalid value yields
// exactly one error, the first one met.
TEST(Schema, Keywords) {
  struct Case {
    const char* schema;
    const char* value;
    const char* error;  // null: valid
    int klass;          // class the module gives the error (0: none of the five)
  };
  // Several rows sit on a border. "hé" is three bytes but two code points, so maxLength 2 holds.
  // 18446744073709551615 is read as unsigned and lies above the int64 range. The two objects in
  // the uniqueItems row are equal because 2 and 2.0 compare by value at any depth. For oneOf, -1
  // is an integer but below the minimum of 0, which makes one match, while 1 matches both. A
  // `false` schema fails with the text of "not".
  const Case cases[] = {
      {R"({"type": "integer"})", "5", nullptr, 0},
      {R"({"type": "integer"})", "5.0", nullptr, 0},
      {R"({"type": "integer"})", "5.5", "Error at \"/\": value must be an integer", 23},
      {R"({"type": "number"})", "5", nullptr, 0},
      {R"({"type": "string"})", "5", "Error at \"/\": value must be a string", 23},
      {R"({"type": "object"})", "[]", "Error at \"/\": value must be an object", 23},
      {R"({"type": "string"})", "null", "Error at \"/\": Value is not nullable", 0},
      {R"({"type": "string", "nullable": true})", "null", nullptr, 0},
      {R"({"type": "boolean"})", "\"true\"", "Error at \"/\": value must be a boolean", 23},
      {R"({"minimum": 1})", "1", nullptr, 0},
      {R"({"minimum": 1})", "0", "Error at \"/\": number must be at least 1", 25},
      {R"({"maximum": 2.5})", "3", "Error at \"/\": number must be at most 2.5", 25},
      {R"({"minimum": 1, "exclusiveMinimum": true})", "1", "Error at \"/\": number must be more than 1", 0},
      {R"({"maximum": 1, "exclusiveMaximum": true})", "1", "Error at \"/\": number must be less than 1", 0},
      {R"({"type": "integer", "format": "int32"})", "2147483648", "Error at \"/\": value must be an int32", 23},
      {R"({"type": "integer", "format": "int32"})", "-2147483648", nullptr, 0},
      {R"({"type": "integer", "format": "int64"})", "18446744073709551615", "Error at \"/\": value must be an int64", 23},
      {R"({"minLength": 3})", "\"ab\"", "Error at \"/\": minimum string length is 3", 25},
      {R"({"maxLength": 2})", "\"h\u00e9\"", nullptr, 0},
      {R"({"maxLength": 2})", "\"abc\"", "Error at \"/\": maximum string length is 2", 25},
      {R"({"pattern": "^p"})", "\"pet\"", nullptr, 0},
      {R"({"pattern": "^p"})", "\"cat\"", "Error at \"/\": string doesn't match the regular expression \"^p\"", 23},
      {R"({"pattern": "a"})", "\"cat\"", nullptr, 0},
      {R"({"format": "email"})", "\"a@b.example\"", nullptr, 0},
      {R"({"format": "email"})", "\"nobody\"", "Error at \"/\": string doesn't match the format \"email\"", 23},
      {R"({"format": "date"})", "\"2024-02-29\"", nullptr, 0},
      {R"({"format": "date"})", "\"2023-02-29\"", "Error at \"/\": string doesn't match the format \"date\"", 23},
      {R"({"format": "date-time"})", "\"2024-01-02T03:04:05.5+01:00\"", nullptr, 0},
      {R"({"format": "date-time"})", "\"2024-01-02 03:04\"", "Error at \"/\": string doesn't match the format \"date-time\"", 23},
      {R"({"format": "uuid"})", "\"123e4567-e89b-12d3-a456-426614174000\"", nullptr, 0},
      {R"({"format": "uuid"})", "\"123e4567e89b12d3a456426614174000\"", "Error at \"/\": string doesn't match the format \"uuid\"", 23},
      {R"({"format": "ipv4"})", "\"10.0.0.1\"", nullptr, 0},
      {R"({"format": "ipv4"})", "\"10.0.0.256\"", "Error at \"/\": string doesn't match the format \"ipv4\"", 23},
      {R"({"format": "ipv6"})", "\"::1\"", nullptr, 0},
      {R"({"format": "ipv6"})", "\"1::2::3\"", "Error at \"/\": string doesn't match the format \"ipv6\"", 23},
      {R"({"format": "hostname"})", "\"anything\"", nullptr, 0},
      {R"({"enum": ["a", 1]})", "1.0", nullptr, 0},
      {R"({"enum": ["a", 1]})", "\"b\"", "Error at \"/\": value is not one of the allowed values [\"a\",1]", 0},
      {R"({"minItems": 1})", "[]", "Error at \"/\": minimum number of items is 1", 0},
      {R"({"maxItems": 1})", "[1, 2]", "Error at \"/\": maximum number of items is 1", 0},
      {R"({"uniqueItems": true})", "[1, {\"a\": [2]}, {\"a\": [2.0]}]", "Error at \"/\": duplicate items found", 0},
      {R"({"items": {"type": "integer"}})", "[1, \"x\"]", "Error at \"/1\": value must be an integer", 23},
      {R"({"properties": {"a": {"properties": {"b": {"type": "string"}}}}})", "{\"a\": {\"b\": 1}}",
       "Error at \"/a/b\": value must be a string", 23},
      {R"({"properties": {"a/b~": {"type": "string"}}})", "{\"a/b~\": 1}", "Error at \"/a~1b~0\": value must be a string", 23},
      {R"({"required": ["b"]})", "{}", "Error at \"/\": property \"b\" is missing", 24},
      {R"({"additionalProperties": false, "properties": {"a": {}}})", "{\"a\": 1, \"x\": 2}",
       "Error at \"/\": property \"x\" is unsupported", 22},
      {R"({"additionalProperties": {"type": "integer"}})", "{\"x\": \"y\"}", "Error at \"/x\": value must be an integer", 23},
      {R"({"allOf": [{"minimum": 1}, {"maximum": 3}]})", "4", "Error at \"/\": number must be at most 3", 25},
      {R"({"anyOf": [{"type": "string"}, {"type": "integer"}]})", "1", nullptr, 0},
      {R"({"anyOf": [{"type": "string"}, {"type": "integer"}]})", "true",
       "Error at \"/\": value doesn't match any schema from \"anyOf\"", 0},
      {R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})", "-1", nullptr, 0},
      {R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})", "1",
       "Error at \"/\": value matches more than one schema from \"oneOf\"", 0},
      {R"({"oneOf": [{"type": "string"}, {"type": "boolean"}]})", "1",
       "Error at \"/\": value doesn't match any schema from \"oneOf\"", 0},
      {R"({"not": {"type": "string"}})", "\"s\"", "Error at \"/\": value must not match the schema of \"not\"", 0},
      {"true", "[1]", nullptr, 0},
      {"false", "1", "Error at \"/\": value must not match the schema of \"not\"", 0},
  };
  for (const auto& c : cases) {
    auto doc = Compile(c.schema);
    ASSERT_TRUE(doc);
    const Schema* s = doc->operations[0].responses.at("200").content[0].schema;
    std::vector<std::string> errors;
    bool ok = CheckSchema(*s, json::parse(c.value), {}, &errors);
    if (!c.error) {
      EXPECT_TRUE(ok) << c.schema << " " << c.value << ": " << (errors.empty() ? "" : errors[0]);
      continue;
    }
    EXPECT_FALSE(ok) << c.schema << " " << c.value;
    // Stops the test before errors[0] is read from an empty list.
    ASSERT_EQ(errors.size(), 1u) << c.schema << " " << c.value;
    EXPECT_EQ(errors[0], c.error);
    // The class is derived from the text alone, so rewording an error in the validator can change
    // it.
    EXPECT_EQ(testing::BodyErrorClass(errors[0]), c.klass) << errors[0];
  }
}

TEST(Schema, Version31) {
  // Version 3.1 lists null among the types instead of using `nullable`, and exclusiveMinimum
  // carries the bound itself instead of being a flag beside `minimum`.
  auto doc = Compile(R"({"type": ["integer", "null"], "exclusiveMinimum": 0})", "3.1.0");
  ASSERT_TRUE(doc);
  const Schema* s = doc->operations[0].responses.at("200").content[0].schema;
  std::vector<std::string> errors;
  EXPECT_TRUE(CheckSchema(*s, json::parse("null"), {}, &errors));
  EXPECT_TRUE(CheckSchema(*s, json::parse("3"), {}, &errors));
  EXPECT_FALSE(CheckSchema(*s, json::parse("0"), {}, &errors));
  EXPECT_FALSE(CheckSchema(*s, json::parse("\"3\""), {}, &errors));
  // CheckSchema appends and the list is not cleared in between: the two passes add nothing, and
  // the two failures add one each.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Error at \"/\": number must be more than 0");
  EXPECT_EQ(errors[1], "Error at \"/\": value must be an integer");

  doc = Compile(R"({"type": ["string", "integer"], "const": 3})", "3.1.0");
  // Fetched again, as the earlier pointer led into the document just replaced.
  s = doc->operations[0].responses.at("200").content[0].schema;
  errors.clear();
  EXPECT_TRUE(CheckSchema(*s, json::parse("3.0"), {}, &errors));
  // A string is an allowed type, so it gets as far as the constant and fails there.
  EXPECT_FALSE(CheckSchema(*s, json::parse("\"3\""), {}, &errors));
  EXPECT_EQ(errors, std::vector<std::string>{"Error at \"/\": value is not the constant 3"});
  errors.clear();
  // A boolean fails on type before the constant is looked at, so one error results. The names
  // follow bit order, integer (4) before string (16), not the order in the schema.
  EXPECT_FALSE(CheckSchema(*s, json::parse("true"), {}, &errors));
  EXPECT_EQ(errors, std::vector<std::string>{"Error at \"/\": value must be one of integer, string"});
}

TEST(Schema, MultiErrorAndRootPlace) {
  auto doc = Compile(R"({"type": "object", "required": ["a", "b"], "properties": {"c": {"type": "integer"}}})");
  const Schema* s = doc->operations[0].responses.at("200").content[0].schema;
  std::vector<std::string> errors;
  SchemaCheckOptions o;
  // Properties are checked before required names, so the single error is about c although a and b
  // are missing too.
  EXPECT_FALSE(CheckSchema(*s, json::parse(R"({"c": "x"})"), o, &errors));
  EXPECT_EQ(errors, std::vector<std::string>{"Error at \"/c\": value must be an integer"});
  errors.clear();
  // Now the check goes on after c and adds the missing names in the order `required` gives them.
  o.multi_error = true;
  EXPECT_FALSE(CheckSchema(*s, json::parse(R"({"c": "x"})"), o, &errors));
  EXPECT_EQ(errors, (std::vector<std::string>{"Error at \"/c\": value must be an integer",
                                              "Error at \"/\": property \"a\" is missing",
                                              "Error at \"/\": property \"b\" is missing"}));
  errors.clear();
  o.root_place = false;
  // A wrong type stops the check even with multi_error, so the missing names are not reported.
  EXPECT_FALSE(CheckSchema(*s, json::parse("1"), o, &errors));
  EXPECT_EQ(errors, std::vector<std::string>{"value must be an object"});
}

TEST(Schema, WorkIsBounded) {
  // Unique items over a long array, and nested anyOf that fans out.
  auto doc = Compile(R"({"type": "array", "uniqueItems": true})");
  const Schema* s = doc->operations[0].responses.at("200").content[0].schema;
  json::array a;
  // All items differ, so no duplicate ends the search early: 5000 * 4999 / 2 = 12497500 pairs
  // against a limit of 200000.
  for (int i = 0; i < 5000; ++i) a.push_back(i);
  std::vector<std::string> errors;
  EXPECT_FALSE(CheckSchema(*s, a, {}, &errors));
  // An abort is recorded without a place, even with root_place on.
  EXPECT_EQ(errors, std::vector<std::string>{"validation work limit exceeded"});

  // Twenty levels of two-way fan-out would be a million checks: stopped early.
  std::string schemas = R"("L0": {"type": "integer"})";
  // Each level offers a string and twice the level below. If level i takes T(i) checks, T(i) = 2 +
  // 2 * T(i-1) with T(0) = 1, so T(1) = 4 and T(20) = 3145726. The nesting stays far below the
  // depth limit of 128, so it is the work limit that has to stop it.
  for (int i = 1; i <= 20; ++i) {
    std::string prev = "{\"$ref\": \"#/components/schemas/L" + std::to_string(i - 1) + "\"}";
    schemas += ", \"L" + std::to_string(i) + "\": {\"anyOf\": [{\"type\": \"string\"}, " + prev + ", " + prev + "]}";
  }
  doc = Compile(R"({"$ref": "#/components/schemas/L20"})", "3.0.3", "{\"schemas\": {" + schemas + "}}");
  ASSERT_TRUE(doc);
  errors.clear();
  // `true` is neither a string nor an integer, so no branch passes and cuts the search short.
  EXPECT_FALSE(CheckSchema(*doc->operations[0].responses.at("200").content[0].schema, json::value(true), {}, &errors));
  ASSERT_FALSE(errors.empty());
  // Nothing is reported after an abort, so its text is the last entry.
  EXPECT_EQ(errors.back(), "validation work limit exceeded");
}

}  // namespace
}  // namespace dorrik::openapi
