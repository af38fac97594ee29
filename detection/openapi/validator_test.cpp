/*
 * Checks the validators from document text to error text. A document is compiled, a router is
 * built over it and a URL is looked up; the resulting route then goes with headers and body to the
 * request or response check, whose errors are compared by text, kind or class number. The fixture
 * rebuilds document and router for each test and keeps the router for the lookups. The last test
 * starts from a Swagger 2 document instead, compares the converted JSON and then validates a
 * request against it.
 */
#include "detection/openapi/validator.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "detection/openapi/document_file.h"
#include "detection/openapi/router.h"
#include "detection/openapi/swagger2.h"
#include "detection/openapi/test_util.h"

namespace dorrik::openapi {
namespace {

using testing::BodyErrorClasses;
namespace json = boost::json;

// The tests turn on the overlaps in this document. `trace` is optional on the path item but
// required, with a pattern, on the GET; status 201 fits both "201" and "2XX"; /secured names
// schemes that the components do not define, while /open empties the requirement list.
const char* kParamsDoc = R"(
openapi: 3.0.3
info: {title: params, version: "1"}
components:
  securitySchemes:
    key: {type: apiKey, in: header, name: X-Key}
security:
  - key: []
paths:
  /items/{id}/{tags}:
    parameters:
      - {name: id, in: path, required: true, schema: {type: integer, minimum: 1}}
      - {name: trace, in: header, schema: {type: string}}
    get:
      parameters:
        - {name: tags, in: path, required: true, schema: {type: array, items: {type: string, enum: [a, b]}}}
        - {name: trace, in: header, required: true, schema: {type: string, pattern: "^t"}}
        - {name: page, in: query, required: true, schema: {type: integer}}
        - {name: ids, in: query, schema: {type: array, items: {type: integer}}}
        - {name: csv, in: query, explode: false, schema: {type: array, items: {type: number}}}
        - {name: flag, in: query, schema: {type: boolean}}
        - {name: q, in: query, schema: {type: string, maxLength: 5}}
        - {name: session, in: cookie, schema: {type: string, minLength: 4}}
        - {name: X-Count, in: header, schema: {type: integer, maximum: 9}}
      responses:
        "2XX":
          description: ok
          content:
            application/json:
              schema: {type: object, properties: {n: {type: integer}}}
            text/plain: {}
        "201":
          description: created
          content:
            application/*:
              schema: {type: object, required: [id]}
  /secured:
    post:
      security:
        - nope: []
        - key: []
          other: []
      parameters:
        - {name: a, in: query, required: true, schema: {type: integer}}
      requestBody:
        content:
          application/x-www-form-urlencoded:
            schema:
              type: object
              additionalProperties: false
              required: [n]
              properties:
                n: {type: integer, maximum: 10}
                tags: {type: array, items: {type: string}, maxItems: 2}
                s: {type: string}
          application/vnd.pet+json:
            schema: {type: object, required: [name]}
          application/xml:
            schema: {type: object, required: [name]}
      responses:
        default: {description: any}
  /open:
    get:
      security: []
      responses:
        default: {description: any}
)";

class Validation : public ::testing::Test {
 protected:
  void SetUp() override {
    json::value v;
    std::string err;
    ASSERT_TRUE(ParseYaml(kParamsDoc, &v, &err)) << err;
    auto doc = CompileDocument(std::move(v), "", &err);
    ASSERT_TRUE(doc) << err;
    router_ = Router::Build(doc, &err);
    ASSERT_TRUE(router_) << err;
  }

  // Routes the URL and runs the request checks on what the lookup returned. `multi` is on by
  // default so that tests see all failures. A failed lookup is recorded as a test failure before
  // the empty list is returned, so a case that expects no errors still fails.
  std::vector<RequestError> Check(std::string_view method, std::string_view url, HeaderMap headers = {},
                                  std::string_view body = {}, bool multi = true) {
    Route route;
    const char* e = router_->Find(method, url, &route);
    EXPECT_EQ(e, nullptr) << url;
    if (e) return {};
    // RequestInput holds only a pointer to the headers and views of the query and body, so what
    // they refer to must live until ValidateRequest returns.
    headers_ = std::move(headers);
    RequestInput in;
    in.query = route.query;
    in.headers = &headers_;
    in.body = body;
    in.multi_error = multi;
    return ValidateRequest(router_->document(), route, in);
  }

  std::vector<std::string> Texts(const std::vector<RequestError>& errors) {
    std::vector<std::string> out;
    for (const auto& e : errors) out.push_back(e.text);
    return out;
  }

  HeaderMap headers_;
  std::unique_ptr<Router> router_;
};

TEST_F(Validation, Parameters) {
  // Names are in canonical form, as HeaderMap needs, while the error texts repeat the document's
  // `trace`. The session value comes second in the Cookie line, so the line has to be split into
  // its pairs.
  const HeaderMap good_headers{{"Trace", {"t1"}}, {"Cookie", {"a=1; session=abcd"}}, {"X-Count", {"3"}}};
  struct Case {
    std::string url;
    HeaderMap headers;
    std::vector<std::string> errors;
  };
  const std::string p = "http://h/items/7/a,b";
  // `ids` is exploded, so ids=1&ids=2 gathers [1, 2], while `csv` with explode off splits 1.5,2 at
  // the comma. The text %61b+c has six characters but decodes to "ab c", four, so it passes
  // maxLength 5 only if decoding comes first. A missing page "must have a value", whereas page= is
  // present and fails as an integer. Array errors count from zero: /1 is the second item. Errors
  // of several parameters come in the order the operation declares them.
  const Case cases[] = {
      {p + "?page=1", good_headers, {}},
      {p + "?page=1&ids=1&ids=2&csv=1.5,2&flag=true&q=abc", good_headers, {}},
      {p + "?page=1&q=%61b+c", good_headers, {}},
      {"http://h/items/0/a?page=1", good_headers,
       {"parameter \"id\" in path has an error: number must be at least 1"}},
      {"http://h/items/7/a,c?page=1", good_headers,
       {"parameter \"tags\" in path has an error: Error at \"/1\": value is not one of the allowed values [\"a\",\"b\"]"}},
      {p, good_headers, {"parameter \"page\" in query has an error: must have a value"}},
      {p + "?page=", good_headers, {"parameter \"page\" in query has an error: value must be an integer"}},
      {p + "?page=1&ids=1&ids=x", good_headers,
       {"parameter \"ids\" in query has an error: Error at \"/1\": value must be an integer"}},
      {p + "?page=1&csv=1,x", good_headers,
       {"parameter \"csv\" in query has an error: Error at \"/1\": value must be a number"}},
      {p + "?page=1&flag=yes", good_headers, {"parameter \"flag\" in query has an error: value must be a boolean"}},
      {p + "?page=1&q=abcdef", good_headers, {"parameter \"q\" in query has an error: maximum string length is 5"}},
      {p + "?page=1", {{"Cookie", {"session=ab"}}, {"X-Count", {"10"}}},
       {"parameter \"trace\" in header has an error: must have a value",
        "parameter \"session\" in cookie has an error: minimum string length is 4",
        "parameter \"X-Count\" in header has an error: number must be at most 9"}},
      {p + "?page=1", {{"Trace", {"x"}}},
       {"parameter \"trace\" in header has an error: string doesn't match the regular expression \"^t\""}},
  };
  for (const auto& c : cases) {
    auto errors = Check("GET", c.url, c.headers);
    EXPECT_EQ(Texts(errors), c.errors) << c.url;
    for (const auto& e : errors) {
      EXPECT_EQ(e.kind, CheckKind::kParameter);
      ASSERT_TRUE(e.parameter);
    }
  }
  // The header parameter redefined by the operation is checked once, as
  // the operation says (required, pattern), not as the path item says.
  auto errors = Check("GET", p + "?page=1", {});
  // No headers are sent, so the optional session cookie and X-Count pass without a value. Taken
  // from the path item, `trace` would be optional too and this list would be empty.
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].text, "parameter \"trace\" in header has an error: must have a value");
  EXPECT_EQ(errors[0].parameter->in, ParameterIn::kHeader);
}

TEST_F(Validation, MultiErrorOffStopsAtTheFirst) {
  // This URL breaks five rules: id 0 is below 1, c is not an allowed tag, trace and page are
  // missing, and toolong has seven characters where five are allowed. Only id is reported, because
  // the path item's parameters are checked before the operation's.
  auto errors = Check("GET", "http://h/items/0/c?q=toolong", {}, {}, false);
  EXPECT_EQ(Texts(errors), std::vector<std::string>{"parameter \"id\" in path has an error: number must be at least 1"});
  // Each stage has one fault here: an undefined scheme, a=x for an integer, and n=99 over the
  // maximum of 10. With multi_error off, the security failure hides the other two.
  errors = Check("POST", "http://h/secured?a=x", {{"Content-Type", {"application/x-www-form-urlencoded"}}}, "n=99",
                 false);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, CheckKind::kSecurity);
  // All of them, in order: security, parameters, body.
  errors = Check("POST", "http://h/secured?a=x", {{"Content-Type", {"application/x-www-form-urlencoded"}}}, "n=99",
                 true);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].kind, CheckKind::kSecurity);
  EXPECT_EQ(errors[1].text, "parameter \"a\" in query has an error: value must be an integer");
  EXPECT_EQ(errors[2].kind, CheckKind::kBody);
}

TEST_F(Validation, Security) {
  // The top-level requirement names a defined scheme: passes.
  EXPECT_TRUE(Check("GET", "http://h/items/7/a?page=1", {{"Trace", {"t"}}}).empty());
  // The first requirement names an undefined scheme, the second a defined
  // and an undefined one: fails, naming the first undefined scheme.
  auto errors = Check("POST", "http://h/secured?a=1");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].kind, CheckKind::kSecurity);
  EXPECT_EQ(errors[0].text, "security requirements failed: security scheme \"nope\" is not defined");
  EXPECT_TRUE(Check("GET", "http://h/open").empty());
}

TEST_F(Validation, Bodies) {
  const HeaderMap form{{"Content-Type", {"application/x-www-form-urlencoded; charset=utf-8"}}};
  // Keeps only the body errors, since every request to /secured also fails on security. Check has
  // to collect all errors for this: stopping at the first, it would end at the security failure
  // and not reach the body.
  auto body = [&](HeaderMap h, std::string_view b) {
    std::vector<std::string> out;
    for (const auto& e : Check("POST", "http://h/secured?a=1", h, b))
      if (e.kind == CheckKind::kBody) out.push_back(e.text);
    return out;
  };
  // Form fields arrive as text and are converted by the schema: n becomes 3, the two tags form one
  // array at its limit of two items, and x%20y is decoded.
  EXPECT_TRUE(body(form, "n=3&tags=a&tags=b&s=x%20y").empty());
  // Three faults, 11 over 10, three tags over two, and zz where additionalProperties is false,
  // still give a single RequestError. The class numbers below follow the order of the joined
  // texts: 25, 0, 22.
  auto errs = body(form, "n=11&tags=a&tags=b&tags=c&zz=1");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0],
            "request body has an error: doesn't match schema: Error at \"/n\": number must be at most 10 | "
            "Error at \"/tags\": maximum number of items is 2 | Error at \"/\": property \"zz\" is unsupported");
  EXPECT_EQ(BodyErrorClasses(errs[0]), (std::vector<int>{25, 0, 22}));
  errs = body(form, "n=ten");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(BodyErrorClasses(errs[0]), std::vector<int>{23});
  errs = body(form, "s=1");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(BodyErrorClasses(errs[0]), std::vector<int>{24});

  // "+json" media types are JSON; other listed types are not checked.
  const HeaderMap vnd{{"Content-Type", {"Application/Vnd.Pet+JSON"}}};
  EXPECT_EQ(body(vnd, R"({"name": "x"})"), std::vector<std::string>{});
  errs = body(vnd, "{}");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(BodyErrorClasses(errs[0]), std::vector<int>{24});
  errs = body(vnd, "{not json");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].rfind("request body has an error: failed to decode request body: ", 0), 0u) << errs[0];
  EXPECT_TRUE(body({{"Content-Type", {"application/xml"}}}, "<x/>").empty());
  // No Content-Type at all.
  errs = body({}, "n=1");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], "request body has an error: header Content-Type has unexpected value \"\"");
  // Bodies nested too deeply fail to decode instead of exhausting the stack.
  errs = body(vnd, std::string(10000, '[') + std::string(10000, ']'));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("failed to decode"), std::string::npos);
}

TEST_F(Validation, Responses) {
  Route route;
  ASSERT_EQ(router_->Find("GET", "http://h/items/1/a?page=1", &route), nullptr);
  auto response = [&](uint64_t status, std::string ct, std::string_view body) {
    HeaderMap h;
    if (!ct.empty()) h["Content-Type"] = {ct};
    ResponseInput in;
    in.status = status;
    in.headers = &h;
    in.body = body;
    in.multi_error = true;
    return ValidateResponse(route, in);
  };
  EXPECT_EQ(response(200, "application/json", R"({"n": 1})"), std::nullopt);
  // 204 and 299 have no entry of their own and fall to "2XX". Its text/plain entry has no schema,
  // so the body is accepted as it is.
  EXPECT_EQ(response(204, "application/json", R"({"n": 1})"), std::nullopt);
  EXPECT_EQ(response(299, "text/plain", "hello"), std::nullopt);
  auto err = response(200, "application/json", R"({"n": "x"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "response body doesn't match schema: Error at \"/n\": value must be an integer");
  EXPECT_EQ(BodyErrorClasses(*err), std::vector<int>{23});
  // The exact status wins over "2XX"; "application/*" takes any application type.
  err = response(201, "application/problem+json", "{}");
  ASSERT_TRUE(err);
  EXPECT_EQ(BodyErrorClasses(*err), std::vector<int>{24});
  err = response(200, "text/html", "<p>");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "response header Content-Type has unexpected value \"text/html\"");
  EXPECT_EQ(testing::BodyErrorClass(*err), 26);
  // The operation has no entry for these codes and no default, so they fail whatever the media
  // type or body.
  EXPECT_EQ(response(404, "application/json", "{}"), "status is not supported");
  EXPECT_EQ(response(500, "", ""), "status is not supported");
}

TEST(Swagger2, Conversion) {
  json::value in = json::parse(R"({
    "swagger": "2.0",
    "info": {"title": "t", "version": "1"},
    "basePath": "/api",
    "consumes": ["application/x-www-form-urlencoded"],
    "securityDefinitions": {"basic": {"type": "basic"}, "key": {"type": "apiKey", "name": "k", "in": "query"}},
    "security": [{"basic": []}],
    "parameters": {"Body": {"name": "b", "in": "body", "required": true, "schema": {"$ref": "#/definitions/Thing"}}},
    "paths": {
      "/things": {
        "post": {
          "consumes": ["application/json", "application/merge-patch+json"],
          "parameters": [{"$ref": "#/parameters/Body"},
                         {"name": "tags", "in": "query", "type": "array", "collectionFormat": "multi", "items": {"type": "integer"}}],
          "responses": {"200": {"description": "ok"}}
        },
        "put": {
          "parameters": [{"name": "n", "in": "formData", "type": "integer", "required": true},
                         {"name": "f", "in": "formData", "type": "file"}],
          "responses": {"200": {"description": "ok"}}
        }
      }
    },
    "definitions": {"Thing": {"type": "object", "required": ["id"], "properties": {"id": {"type": "integer"}}}}
  })");
  json::value out;
  std::string err;
  ASSERT_TRUE(ConvertSwagger2(in, &out, &err)) << err;
  const auto& o = out.as_object();
  EXPECT_EQ(o.at("openapi"), json::value("3.0.3"));
  EXPECT_EQ(o.at("servers"), json::parse(R"([{"url": "/api"}])"));
  EXPECT_EQ(o.at("components").at("securitySchemes"),
            json::parse(R"({"basic": {"type": "http", "scheme": "basic"}, "key": {"type": "apiKey", "name": "k", "in": "query"}})"));
  const auto& post = o.at("paths").at("/things").at("post");
  // The operation's own `consumes` replaces the document's, and the body schema is repeated under
  // each of its media types. The reference now points into components/schemas, where the
  // definitions go.
  EXPECT_EQ(post.at("requestBody"),
            json::parse(R"({"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Thing"}},
                                        "application/merge-patch+json": {"schema": {"$ref": "#/components/schemas/Thing"}}},
                            "required": true})"));
  // The body parameter has left the list, and "multi" has become form style with explode on: one
  // tags= for each item.
  EXPECT_EQ(post.at("parameters"),
            json::parse(R"([{"name": "tags", "in": "query", "schema": {"type": "array", "items": {"type": "integer"}},
                             "style": "form", "explode": true}])"));
  // PUT has no `consumes`, so the document's form type applies. The formData parameters become
  // properties of one object schema, the file as a plain string, and only n goes into `required`.
  EXPECT_EQ(o.at("paths").at("/things").at("put").at("requestBody"),
            json::parse(R"({"content": {"application/x-www-form-urlencoded": {"schema": {"type": "object",
                             "properties": {"n": {"type": "integer"}, "f": {"type": "string"}}, "required": ["n"]}}}})"));

  auto doc = CompileDocument(out, "", &err);
  ASSERT_TRUE(doc) << err;
  auto router = Router::Build(doc, &err);
  ASSERT_TRUE(router);
  Route route;
  // The server is the bare path /api, so a URL with some other host still matches.
  ASSERT_EQ(router->Find("POST", "http://any.host/api/things?tags=1&tags=2", &route), nullptr);
  HeaderMap h{{"Content-Type", {"application/json"}}};
  RequestInput req;
  req.query = route.query;
  req.headers = &h;
  req.body = R"({"id": "x"})";
  req.multi_error = true;
  auto errors = ValidateRequest(*doc, route, req);
  // The basic scheme is defined and the two tags are integers, which leaves the string id as the
  // single fault.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "request body has an error: doesn't match schema: Error at \"/id\": value must be an integer");

  // An OpenAPI 3 document is refused, not passed through unchanged.
  EXPECT_FALSE(ConvertSwagger2(json::parse(R"({"openapi": "3.0.0"})"), &out, &err));
  EXPECT_NE(err.find("not a Swagger 2 document"), std::string::npos);
}

}  // namespace
}  // namespace dorrik::openapi
