// The pet store, written once as OpenAPI 3.0 YAML, once as 3.1 JSON and
// once as Swagger 2 JSON: all three must route and validate alike.
#include <gtest/gtest.h>

#include "detection/openapi/router.h"
#include "detection/openapi/swagger2.h"
#include "detection/openapi/test_util.h"
#include "detection/openapi/validator.h"

namespace dorrik::openapi {
namespace {

using testing::BodyErrorClasses;
using testing::TestData;

// One document file and how to load it: with `swagger` set it goes through Spec3FromFileV2,
// otherwise through LoadDocument.
struct Variant {
  const char* file;
  bool swagger;
};

// Builds a fresh router from the variant's file before each test. Request and Response then take
// the same two steps, Find and validation, and hand back error texts, so one set of expectations
// serves the three files.
class PetStore : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    std::string err;
    auto doc = GetParam().swagger ? Spec3FromFileV2(TestData(GetParam().file), &err)
                                  : LoadDocument(TestData(GetParam().file), &err);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use router_
    // without checking it for null.
    ASSERT_TRUE(doc) << err;
    router_ = Router::Build(doc, &err);
    ASSERT_TRUE(router_) << err;
  }

  // Routes and validates a request; answers the error texts.
  std::vector<std::string> Request(std::string_view method, std::string_view url, std::string_view body = {},
                                   std::string content_type = "application/json", bool multi = true) {
    // A routing error comes back as the only element, so callers compare it in the same way as a
    // validation error.
    Route route;
    if (const char* e = router_->Find(method, url, &route)) return {e};
    // RequestInput keeps only a pointer to the headers, so they must live until ValidateRequest
    // returns.
    HeaderMap headers{{"Content-Type", {content_type}}};
    RequestInput in;
    // The query is a view into `url`. A caller may pass a temporary such as base + "/pets", since
    // it lives until the end of the full expression.
    in.query = route.query;
    in.headers = &headers;
    in.body = body;
    in.multi_error = multi;
    std::vector<std::string> out;
    for (auto& e : ValidateRequest(router_->document(), route, in)) out.push_back(e.text);
    return out;
  }

  // Routes with GET and answers nullopt when the response is valid; a routing error comes back as
  // text like any other.
  std::optional<std::string> Response(std::string_view url, uint64_t status, std::string_view body) {
    Route route;
    if (const char* e = router_->Find("GET", url, &route)) return std::string(e);
    // The charset parameter is there on purpose: matching the media type must not depend on it.
    HeaderMap headers{{"Content-Type", {"application/json; charset=utf-8"}}};
    ResponseInput out;
    out.status = status;
    out.headers = &headers;
    out.body = body;
    out.multi_error = true;
    return ValidateResponse(route, out);
  }

  // Holds the document as well, so the one loaded in SetUp need not be kept apart.
  std::unique_ptr<Router> router_;
};

TEST_P(PetStore, Routes) {
  struct Case {
    const char* method;
    const char* url;
    const char* path;  // expected template, or the routing error
    const char* pet_id;
  };
  // The YAML file names port 8080, yet other ports, https and other letter case must match too.
  // "/pets" fails for want of the base path /v1. "/v1/pets/" leaves an empty last segment, which
  // is no "/pets" and cannot fill {petId} either.
  const Case cases[] = {
      {"GET", "http://petstore.example.com/v1/pets", "/pets", nullptr},
      {"GET", "http://petstore.example.com:9999/v1/pets?limit=5", "/pets", nullptr},
      {"POST", "http://PetStore.Example.com/V1/Pets", "/pets", nullptr},
      {"GET", "http://petstore.example.com/v1/pets/42", "/pets/{petId}", "42"},
      {"GET", "https://petstore.example.com/v1/pets/7?x=1", "/pets/{petId}", "7"},
      {"DELETE", "http://petstore.example.com/v1/pets/42", kMethodNotAllowed, nullptr},
      {"PUT", "http://petstore.example.com/v1/pets", kMethodNotAllowed, nullptr},
      {"GET", "http://petstore.example.com/v1/owners", kNoMatchingOperation, nullptr},
      {"GET", "http://petstore.example.com/pets", kNoMatchingOperation, nullptr},
      {"GET", "http://other.example.com/v1/pets", kNoMatchingOperation, nullptr},
      {"GET", "http://petstore.example.com/v1/pets/42/toys", kNoMatchingOperation, nullptr},
      {"GET", "http://petstore.example.com/v1/pets/", kNoMatchingOperation, nullptr},
  };
  for (const auto& c : cases) {
    Route route;
    const char* err = router_->Find(c.method, c.url, &route);
    // When Find fails, `path` holds the expected error. A row that expects an error but gets
    // routed fails below, where that text is compared with the template.
    if (err) {
      EXPECT_STREQ(err, c.path) << c.method << " " << c.url;
      continue;
    }
    ASSERT_TRUE(route.operation) << c.url;
    EXPECT_EQ(route.operation->path, c.path) << c.url;
    const std::string_view* id = route.Param("petId");
    if (c.pet_id) {
      ASSERT_TRUE(id) << c.url;
      EXPECT_EQ(*id, c.pet_id);
    } else {
      EXPECT_FALSE(id) << c.url;
    }
  }
}

TEST_P(PetStore, Requests) {
  const std::string base = "http://petstore.example.com/v1";
  // The maximum is inclusive: 100 passes and 101 is refused.
  EXPECT_TRUE(Request("GET", base + "/pets?limit=100").empty());
  EXPECT_TRUE(Request("GET", base + "/pets").empty());
  EXPECT_EQ(Request("GET", base + "/pets?limit=101"),
            std::vector<std::string>{"parameter \"limit\" in query has an error: number must be at most 100"});
  EXPECT_EQ(Request("GET", base + "/pets?limit=lots"),
            std::vector<std::string>{"parameter \"limit\" in query has an error: value must be an integer"});
  // The router takes a non-empty segment for {petId} whatever it holds; the type is judged
  // afterwards by the validator.
  EXPECT_EQ(Request("GET", base + "/pets/abc"),
            std::vector<std::string>{"parameter \"petId\" in path has an error: value must be an integer"});
  EXPECT_TRUE(Request("GET", base + "/pets/12").empty());

  EXPECT_TRUE(Request("POST", base + "/pets", R"({"id": 1, "name": "Rex", "tag": "dog"})").empty());
  EXPECT_TRUE(Request("POST", base + "/pets", R"({"id": 1, "name": "Rex", "tag": "dog"})",
                      "application/json; charset=utf-8")
                  .empty());

  // Three faults in one body give one error whose parts are joined by " | ", not three errors.
  auto errs = Request("POST", base + "/pets", R"({"id": "one", "colour": "red"})");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0],
            "request body has an error: doesn't match schema: Error at \"/id\": value must be an integer | "
            "Error at \"/\": property \"colour\" is unsupported | Error at \"/\": property \"name\" is missing");
  // One class for each part, in the order of the text: 23 for the wrong type, 22 for the
  // unsupported property, 24 for the missing one.
  EXPECT_EQ(BodyErrorClasses(errs[0]), (std::vector<int>{23, 22, 24}));

  errs = Request("POST", base + "/pets", R"({"id": 1, "name": ""})");
  ASSERT_EQ(errs.size(), 1u);
  // An empty name is present, so it counts as a bad value with a class of its own and not as a
  // missing property.
  EXPECT_EQ(BodyErrorClasses(errs[0]), std::vector<int>{25});

  errs = Request("POST", base + "/pets", "id=1&name=Rex", "text/plain");
  ASSERT_EQ(errs.size(), 1u);
  // The body is no JSON either, but only the content type is reported.
  EXPECT_EQ(errs[0], "request body has an error: header Content-Type has unexpected value \"text/plain\"");
  EXPECT_EQ(BodyErrorClasses(errs[0]), std::vector<int>{26});

  errs = Request("POST", base + "/pets", "");
  EXPECT_EQ(errs, std::vector<std::string>{"request body has an error: value is required but missing"});
}

TEST_P(PetStore, Responses) {
  const std::string pets = "http://petstore.example.com/v1/pets";
  EXPECT_EQ(Response(pets, 200, R"([{"id": 1, "name": "Rex"}])"), std::nullopt);
  // /pets has no default response, so a status it does not list is an error, unlike /pets/{petId}
  // below.
  EXPECT_EQ(Response(pets, 404, "{}"), "status is not supported");
  auto err = Response(pets, 200, R"([{"id": 1}, {"id": 2, "name": "Tom", "age": 3}])");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err,
            "response body doesn't match schema: Error at \"/0\": property \"name\" is missing | "
            "Error at \"/1\": property \"age\" is unsupported");
  // The classes follow the array: item 0 lacks "name" (24), item 1 has the extra "age" (22).
  EXPECT_EQ(BodyErrorClasses(*err), (std::vector<int>{24, 22}));
  // Any other status of /pets/{petId} is the default response, an Error.
  EXPECT_EQ(Response(pets + "/1", 500, R"({"code": 5, "message": "down"})"), std::nullopt);
  err = Response(pets + "/1", 500, R"({"code": "five"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(BodyErrorClasses(*err), (std::vector<int>{23, 24}));
}

INSTANTIATE_TEST_SUITE_P(Documents, PetStore,
                         ::testing::Values(Variant{"petstore.yaml", false}, Variant{"petstore31.json", false},
                                           Variant{"petstore-v2.json", true}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "petstore-v2.json" becomes "petstore_v2_json". Names must
                           // stay distinct after the replacement.
                           std::string n = info.param.file;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
}  // namespace dorrik::openapi
