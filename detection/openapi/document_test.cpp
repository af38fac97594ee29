/*
 * Exercises the way from document text to compiled schema: parsing YAML and JSON, reading files,
 * compiling a parsed value, following references and filling in server URLs. The in-memory tests
 * build a small document as text, parse it with ParseJson, pass the value to CompileDocument and
 * then look at the error text or at the compiled result. The tests that need files write them into
 * a ScratchDir and go through ReadDocumentFile or LoadDocument. Schemas reached through references
 * are judged by running CheckSchema on sample values. Most error checks look for a fragment of the
 * message, so the words around it may change without breaking them.
 */
#include "detection/openapi/document.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/http/headers.h"
#include "core/settings/parse.h"
#include "detection/openapi/document_file.h"
#include "detection/openapi/router.h"
#include "detection/openapi/schema_validator.h"
#include "detection/openapi/test_util.h"
#include "detection/openapi/validator.h"

namespace dorrik::openapi {
namespace {

using testing::ScratchDir;
namespace json = boost::json;

// A 3.0 document with one operation, GET /x, whose 200 response carries
// `schema` (a JSON text), plus `extra` top-level members.
std::string OneSchemaDoc(const std::string& schema, const std::string& extra = "") {
  // The seven braces after `schema` close everything down to "paths" and leave the root object
  // open for `extra`. A non-empty `extra` must therefore start with a comma, as in `,
  // "components": {...}`.
  return R"({"openapi": "3.0.3", "info": {"title": "t", "version": "1"},
             "paths": {"/x": {"get": {"responses": {"200": {"description": "d",
               "content": {"application/json": {"schema": )" +
         schema + "}}}}}}}" + extra + "}";
}

// Relies on the shape OneSchemaDoc gives: operation 0, status 200, first content entry. at()
// throws if one of them is absent, which fails the test instead of reading out of range.
const Schema* ResponseSchema(const Document& doc) {
  return doc.operations.at(0).responses.at("200").content.at(0).schema;
}

// Quotes decide the kind: plain true becomes a bool, "true" stays a text. 3.0.3 is no number
// because of its second dot, so an unquoted version loads as text; `~` and a missing value both
// give null.
TEST(DocumentFile, YamlScalarsKeepTheirKind) {
  json::value v;
  std::string err;
  ASSERT_TRUE(ParseYaml(R"(
plain_true: true
quoted_true: "true"
single_quoted: 'false'
int: 42
negative: -7
float: 1.5
exp: 2e3
hex: 0x1f
nothing: ~
empty:
text: hello world
version: 3.0.3
200: ok
list: [1, "2", three]
)",
                        &v, &err))
      << err;
  const auto& o = v.as_object();
  EXPECT_EQ(o.at("plain_true"), json::value(true));
  EXPECT_EQ(o.at("quoted_true"), json::value("true"));
  EXPECT_EQ(o.at("single_quoted"), json::value("false"));
  EXPECT_EQ(o.at("int"), json::value(42));
  EXPECT_EQ(o.at("negative"), json::value(-7));
  EXPECT_EQ(o.at("float"), json::value(1.5));
  // Boost.JSON holds an integer and a double unequal even when their values agree, so this also
  // checks that an exponent yields a double.
  EXPECT_EQ(o.at("exp"), json::value(2000.0));
  // 0x1f is 1 * 16 + 15 = 31.
  EXPECT_EQ(o.at("hex"), json::value(31));
  EXPECT_TRUE(o.at("nothing").is_null());
  EXPECT_TRUE(o.at("empty").is_null());
  EXPECT_EQ(o.at("text"), json::value("hello world"));
  EXPECT_EQ(o.at("version"), json::value("3.0.3"));
  // JSON object keys are texts, so the plain number 200 must turn into "200"; an unquoted status
  // under "responses" depends on that.
  EXPECT_EQ(o.at("200"), json::value("ok"));
  // The outer parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(o.at("list"), (json::array{1, "2", "three"}));
}

// Each refusal comes from another stage: extension, opening, syntax, size, number of values and
// depth of nesting. Where a later stage could refuse the input as well, the message is checked
// too.
TEST(DocumentFile, RefusesBadFiles) {
  ScratchDir dir;
  json::value v;
  std::string err;
  EXPECT_FALSE(ReadDocumentFile(dir.Write("a.txt", "{}"), &v, &err));
  EXPECT_NE(err.find("extension"), std::string::npos);
  EXPECT_FALSE(ReadDocumentFile(dir.path() + "/missing.json", &v, &err));
  EXPECT_FALSE(ReadDocumentFile(dir.Write("bad.json", "{"), &v, &err));
  EXPECT_FALSE(ReadDocumentFile(dir.Write("bad.yaml", "a: [1, 2"), &v, &err));
  EXPECT_FALSE(ReadDocumentFile(dir.Write("big.json", std::string(kMaxDocumentBytes + 1, ' ')), &v, &err));
  // Spaces alone are no valid JSON either, so only the message shows that the size, one byte over
  // the limit, was the reason.
  EXPECT_NE(err.find("larger than"), std::string::npos);
  // Aliases that would expand a few lines into billions of values.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line names the one before it ten times: a holds 10 values, b 100, and k, the eleventh
  // letter, 10^11. The text itself stays short, so the size limit cannot be what stops it.
  for (char c = 'b'; c <= 'k'; ++c)
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) +
            ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  EXPECT_FALSE(ReadDocumentFile(dir.Write("bomb.yaml", bomb), &v, &err));
  EXPECT_NE(err.find("too many values"), std::string::npos) << err;
  // The brackets balance, so this is well-formed JSON and its 500 levels of nesting are the reason
  // to refuse it.
  EXPECT_FALSE(ParseJson(std::string(500, '[') + std::string(500, ']'), &v, &err));
}

TEST(Document, Checks) {
  struct Case {
    const char* name;
    std::string doc;
    const char* error;  // a part of the expected error, or null: loads
  };
  // A valid info object, so that a row using it fails for the fault it names and not for a missing
  // title or version.
  const std::string info = R"("info": {"title": "t", "version": "1"})";
  // The row "broken component" has a faulty schema that nothing refers to, so components are
  // checked even when unused. In "self ref", ~1 is the JSON pointer escape for "/", which makes
  // the reference lead back to the very schema that holds it. The lookahead row needs the raw
  // string delimiter j because its pattern contains `)"`, which would end a plain raw string
  // early.
  const Case cases[] = {
      {"minimal", R"({"openapi": "3.0.0", )" + info + R"(, "paths": {}})", nullptr},
      {"no openapi", "{" + info + R"(, "paths": {}})", "openapi"},
      {"swagger", R"({"openapi": "2.0", )" + info + R"(, "paths": {}})", "unsupported openapi version"},
      {"no info", R"({"openapi": "3.0.0", "paths": {}})", "info"},
      {"no title", R"({"openapi": "3.0.0", "info": {"version": "1"}, "paths": {}})", "title"},
      {"no paths", R"({"openapi": "3.0.0", )" + info + "}", "paths"},
      {"3.1 without paths", R"({"openapi": "3.1.0", )" + info + "}", nullptr},
      {"path without slash", R"({"openapi": "3.0.0", )" + info + R"(, "paths": {"x": {}}})", "must begin with /"},
      {"undeclared template name",
       R"({"openapi": "3.0.0", )" + info + R"(, "paths": {"/a/{id}": {"get": {"responses": {}}}}})",
       "must define path parameter \"id\""},
      {"path parameter not required",
       R"({"openapi": "3.0.0", )" + info +
           R"(, "paths": {"/a/{id}": {"get": {"parameters": [{"name": "id", "in": "path"}], "responses": {}}}}})",
       "must be required"},
      {"template name declared on the path item",
       R"({"openapi": "3.0.0", )" + info +
           R"(, "paths": {"/a/{id}": {"parameters": [{"name": "id", "in": "path", "required": true}],
               "get": {"responses": {}}}}})",
       nullptr},
      {"path parameter not in the template",
       R"({"openapi": "3.0.0", )" + info +
           R"(, "paths": {"/a": {"get": {"parameters": [{"name": "id", "in": "path", "required": true}], "responses": {}}}}})",
       "not in the template"},
      {"unknown location",
       R"({"openapi": "3.0.0", )" + info +
           R"(, "paths": {"/a": {"get": {"parameters": [{"name": "id", "in": "body"}], "responses": {}}}}})",
       "unknown location"},
      {"no responses", R"({"openapi": "3.0.0", )" + info + R"(, "paths": {"/a": {"get": {}}}})", "no responses"},
      {"unknown type", OneSchemaDoc(R"({"type": "int"})"), "unsupported 'type' value \"int\""},
      {"bad pattern", OneSchemaDoc(R"({"type": "string", "pattern": "a(b"})"), "does not compile"},
      {"lookahead pattern", OneSchemaDoc(R"j({"type": "string", "pattern": "(?=a)"})j"), "does not compile"},
      {"unresolved ref", OneSchemaDoc(R"({"$ref": "#/components/schemas/Nope"})"), "does not resolve"},
      {"broken component", OneSchemaDoc(R"({"type": "string"})", R"(, "components": {"schemas": {"B": {"type": 5}}})"),
       "type must be a text"},
      {"ref loop",
       OneSchemaDoc(R"({"$ref": "#/components/schemas/A"})",
                    R"(, "components": {"schemas": {"A": {"$ref": "#/components/schemas/B"},
                                                    "B": {"$ref": "#/components/schemas/A"}}})"),
       "reference loop"},
      {"self ref", OneSchemaDoc(R"({"$ref": "#/paths/~1x/get/responses/200/content/application~1json/schema"})"),
       "reference loop"},
      {"server variable without default",
       R"({"openapi": "3.0.0", )" + info + R"(, "servers": [{"url": "http://{h}/"}], "paths": {}})", "no default"},
  };
  for (const auto& c : cases) {
    json::value v;
    std::string err;
    // Each row must be well-formed JSON, so that a refusal can only come from CompileDocument
    // below.
    ASSERT_TRUE(ParseJson(c.doc, &v, &err)) << c.name << ": " << err;
    auto doc = CompileDocument(v, "", &err);
    if (!c.error) {
      EXPECT_TRUE(doc) << c.name << ": " << err;
    } else {
      EXPECT_FALSE(doc) << c.name;
      // A refusal alone is not enough: a row could fail for a fault other than its own, and the
      // fragment tells them apart.
      EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
    }
  }
}

// Compiling must end although Node reaches itself through "items", and checking must then follow
// the value: each level of "kids" uses up one level of input, so the recursion stops where the
// value does.
TEST(Document, RecursiveSchema) {
  // A tree whose children are trees, through a reference and directly.
  json::value v;
  std::string err;
  ASSERT_TRUE(ParseJson(OneSchemaDoc(R"({"$ref": "#/components/schemas/Node"})",
                                     R"(, "components": {"schemas": {"Node": {"type": "object", "required": ["v"],
                                         "properties": {"v": {"type": "integer"},
                                                        "kids": {"type": "array", "items": {"$ref": "#/components/schemas/Node"}}}}}})"),
                        &v, &err));
  auto doc = CompileDocument(v, "", &err);
  ASSERT_TRUE(doc) << err;
  const Schema* s = ResponseSchema(*doc);
  json::value good = json::parse(R"({"v": 1, "kids": [{"v": 2, "kids": [{"v": 3}]}]})");
  // The innermost node has "w" in place of "v". Node does not forbid other properties, so "w"
  // itself is no error and exactly one is expected, at the path of that node.
  json::value bad = json::parse(R"({"v": 1, "kids": [{"v": 2, "kids": [{"w": 3}]}]})");
  std::vector<std::string> errors;
  EXPECT_TRUE(CheckSchema(*s, good, {}, &errors));
  EXPECT_FALSE(CheckSchema(*s, bad, {}, &errors));
  ASSERT_EQ(errors.size(), 1u);
  // The path counts from the checked value: first kid of the root, then the first kid of that one,
  // gives /kids/0/kids/0.
  EXPECT_EQ(errors[0], "Error at \"/kids/0/kids/0\": property \"v\" is missing");

  // A schema that applies itself to the same value forever stops with an error.
  ASSERT_TRUE(ParseJson(OneSchemaDoc(R"({"$ref": "#/components/schemas/Self"})",
                                     R"(, "components": {"schemas": {"Self": {"allOf": [{"$ref": "#/components/schemas/Self"}]}}})"),
                        &v, &err));
  doc = CompileDocument(v, "", &err);
  // This loads, while the reference loop in Checks does not: here a real schema with an allOf
  // stands between the references, so there is something to compile.
  ASSERT_TRUE(doc) << err;
  // The failed check above left its error in the vector, which would make the emptiness test below
  // pass by itself.
  errors.clear();
  // allOf applies Self to the same value without going deeper into it, so the input cannot bound
  // the recursion as it does for Node; a limit on repeated application has to.
  EXPECT_FALSE(CheckSchema(*ResponseSchema(*doc), json::value(1), {}, &errors));
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("too many times"), std::string::npos);
}

// The references form a chain across both formats: api.yaml names Pet in common.yaml, whose owner
// is Person in people/person.json.
TEST(Document, FileReferences) {
  ScratchDir dir;
  dir.Write("common.yaml", R"(
Pet:
  type: object
  required: [name]
  properties:
    name: {type: string}
    owner: {$ref: "people/person.json#/Person"}
)");
  dir.Write("people/person.json", R"({"Person": {"type": "object", "required": ["id"], "properties": {"id": {"type": "integer"}}}})");
  // OneSchemaDoc gives JSON text, which the YAML parser reads as flow style, so it can be stored
  // under a .yaml name.
  std::string root = dir.Write("api.yaml", OneSchemaDoc(R"({"$ref": "common.yaml#/Pet"})"));
  std::string err;
  auto doc = LoadDocument(root, &err);
  ASSERT_TRUE(doc) << err;
  std::vector<std::string> errors;
  EXPECT_TRUE(CheckSchema(*ResponseSchema(*doc), json::parse(R"({"name": "a", "owner": {"id": 1}})"), {}, &errors));
  // Only person.json requires "id", so refusing an empty owner shows that the second reference was
  // followed as well.
  EXPECT_FALSE(CheckSchema(*ResponseSchema(*doc), json::parse(R"({"name": "a", "owner": {}})"), {}, &errors));

  // Refused: outside the folder, URLs, absolute paths, missing files.
  ScratchDir outside;
  // The target exists and holds a valid schema, so refusing it must be due to where it lies and
  // not to a missing file.
  outside.Write("secret.json", R"({"S": {"type": "string"}})");
  // Relies on both scratch folders having the same parent: one step up and then down into the
  // other folder.
  std::string rel_outside = "../" + std::filesystem::path(outside.path()).filename().string() + "/secret.json#/S";
  struct Case {
    std::string ref;
    const char* error;
  };
  // "sub/../../x.json" goes one level down and two up, so it ends outside although it starts with
  // a folder name. The last row finds its file, but not the member in it.
  const Case refused[] = {
      {rel_outside, "leaves the document's folder"},
      {"sub/../../x.json#/S", "leaves the document's folder"},
      {"http://example.com/pet.json#/Pet", "URL"},
      {"//example.com/pet.json#/Pet", "URL"},
      {outside.path() + "/secret.json#/S", "absolute path"},
      {"missing.json#/S", "missing.json"},
      {"common.yaml#/Nope", "does not resolve"},
  };
  for (const auto& c : refused) {
    // The same file is written again for each row; only the reference in it changes.
    std::string path = dir.Write("refused.yaml", OneSchemaDoc(R"({"$ref": ")" + c.ref + R"("})"));
    auto d = LoadDocument(path, &err);
    EXPECT_FALSE(d) << c.ref;
    EXPECT_NE(err.find(c.error), std::string::npos) << c.ref << ": " << err;
  }

  // A symbolic link inside the folder that points out of it is refused too.
  std::filesystem::create_symlink(outside.path() + "/secret.json", dir.path() + "/link.json");
  auto d = LoadDocument(dir.Write("link.yaml", OneSchemaDoc(R"({"$ref": "link.json#/S"})")), &err);
  EXPECT_FALSE(d);
  // By its name link.json lies inside the folder, so the refusal depends on where the link leads.
  EXPECT_NE(err.find("leaves the document's folder"), std::string::npos) << err;
}

// Every variable takes its default; a default is used as written, so one
// that holds braces neither loops nor grows.
TEST(Document, ServerVariables) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"url": "{scheme}://{host}:{port}/{base}", "variables": {"scheme": {"default": "https"},
          "host": {"default": "api.example"}, "port": {"default": "8443"}, "base": {"default": "v1"}}})",
       "https://api.example:8443/v1"},
      {R"({"url": "http://{a}/{b}", "variables": {"a": {"default": "{a}"}, "b": {"default": "{a}{b}"}}})",
       "http://{a}/{a}{b}"},
      {R"({"url": "/plain"})", "/plain"},
  };
  for (const auto& [server, url] : cases) {
    json::value v;
    std::string err;
    ASSERT_TRUE(ParseJson(std::string(R"({"openapi": "3.0.0", "info": {"title": "t", "version": "1"},
        "servers": [)") + server + R"(], "paths": {}})", &v, &err)) << err;
    auto doc = CompileDocument(v, "", &err);
    ASSERT_TRUE(doc) << server << ": " << err;
    ASSERT_EQ(doc->servers.size(), 1u);
    EXPECT_EQ(doc->servers[0].url, url);
  }
}

TEST(Document, SharedComponentsAndSecurity) {
  std::string err;
  auto doc = LoadDocument(testing::TestData("petstore.yaml"), &err);
  ASSERT_TRUE(doc) << err;
  EXPECT_EQ(doc->version, "3.0.3");
  ASSERT_EQ(doc->servers.size(), 1u);
  // The document keeps the port and the trailing slash as written; they are dropped later, when
  // SplitServerUrl prepares the entries for routing.
  EXPECT_EQ(doc->servers[0].url, "http://petstore.example.com:8080/v1/");
  ASSERT_EQ(doc->operations.size(), 3u);
  // Both responses of GET /pets and the request body of POST /pets name one
  // compiled Pet schema.
  const Schema* list_item = doc->operations[0].responses.at("200").content[0].schema->items;
  const Schema* body = doc->operations[1].request_body->content[0].schema;
  // This compares addresses, not contents: two equal schemas compiled separately would fail here.
  EXPECT_EQ(list_item, body);
  // Each part between dashes gets one capital followed by lower case, whatever the case of the
  // input.
  EXPECT_EQ(http::CanonicalHeaderName("x-api-KEY"), "X-Api-Key");
}

}  // namespace
}  // namespace dorrik::openapi
