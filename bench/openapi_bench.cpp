// OpenAPI routing and request validation on a pet store with a few dozen
// paths: the router finding an operation, and a routed request with two
// query parameters and a 1 KiB JSON body checked against its schema.
#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>

#include "detection/openapi/document.h"
#include "detection/openapi/document_file.h"
#include "detection/openapi/router.h"
#include "detection/openapi/validator.h"

namespace dorrik::openapi {
namespace {

// Times route lookup and request validation, apart and together, against one OpenAPI document
// assembled as YAML text. Fixture takes that text through parsing, compiling and router building,
// and F keeps the result for all three benchmarks, so none of this preparation is timed. A lookup
// fills a Route, whose operation and query then feed ValidateRequest along with the fixture's
// headers and body.
std::string BenchDocument() {
  std::string paths;
  // Filler resources so the router has something to pass over.
  for (int i = 0; i < 30; ++i) {
    // Each round adds a plain path and one with an id, such as /res17 and /res17/{id}, so 30
    // rounds give 60 paths beside the two pet paths.
    std::string r = "/res" + std::to_string(i);
    paths += "  " + r + ":\n    get:\n      responses: {\"200\": {description: ok}}\n";
    paths += "  " + r + "/{id}:\n    get:\n      parameters: [{name: id, in: path, required: true, schema: {type: integer}}]\n"
             "      responses: {\"200\": {description: ok}}\n";
  }
  // The filler is appended as text, so it relies on "paths:" being the last section here, on the
  // line break that ends this literal and on the same two-space indent.
  return R"(openapi: 3.0.3
info: {title: bench, version: "1"}
servers: [{url: "http://petstore.example.com/v1"}]
components:
  schemas:
    Pet:
      type: object
      required: [id, name]
      additionalProperties: false
      properties:
        id: {type: integer, format: int64, minimum: 1}
        name: {type: string, minLength: 1, maxLength: 64}
        tag: {type: string, pattern: "^[a-z]+$"}
        email: {type: string, format: email}
        born: {type: string, format: date}
        weight: {type: number, maximum: 500}
        toys: {type: array, items: {type: string, maxLength: 32}, maxItems: 100}
        owner:
          type: object
          properties:
            first: {type: string}
            last: {type: string}
            phone: {type: string}
paths:
  /pets:
    post:
      parameters:
        - {name: limit, in: query, schema: {type: integer, maximum: 100}}
        - {name: sort, in: query, schema: {type: string, enum: [asc, desc]}}
      requestBody:
        required: true
        content:
          application/json:
            schema: {$ref: "#/components/schemas/Pet"}
      responses: {"201": {description: created}}
  /pets/{petId}:
    get:
      parameters: [{name: petId, in: path, required: true, schema: {type: integer}}]
      responses: {"200": {description: ok}}
)" + paths;
}

// A failure in any step throws with that step's message, so a fixture that exists has a usable
// router. The body has to satisfy the Pet schema, which allows no undeclared members:
// BM_ValidateRequest reports any validation error as a failed run.
struct Fixture {
  Fixture() {
    boost::json::value v;
    std::string err;
    if (!ParseYaml(BenchDocument(), &v, &err)) throw std::runtime_error(err);
    auto doc = CompileDocument(std::move(v), "", &err);
    if (!doc) throw std::runtime_error(err);
    router = Router::Build(doc, &err);
    if (!router) throw std::runtime_error(err);
    body = R"({"id": 12345, "name": "Rex the very good dog", "tag": "dog", "email": "owner@example.com",
               "born": "2019-04-01", "weight": 31.5, "owner": {"first": "Ann", "last": "Example", "phone": "555-0100"},
               "toys": [)";
    // Toys are added until the text reaches 1000 bytes. At 14 bytes or more each, that is fewer
    // than 72, below the schema's maxItems of 100, and each name stays under 32 characters.
    for (int i = 0; body.size() < 1000; ++i) body += (i ? ", " : "") + std::string("\"toy number ") + std::to_string(i) + "\"";
    body += "]}";
    headers = {{"Content-Type", {"application/json"}}};
  }
  std::unique_ptr<Router> router;
  std::string body;
  HeaderMap headers;
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Route(benchmark::State& state) {
  const Router& r = *F().router;
  const std::string urls[] = {"http://petstore.example.com/v1/pets/42", "http://petstore.example.com/v1/res17/9",
                              "http://petstore.example.com/v1/pets?limit=10&sort=asc"};
  // Paired with urls by index: a pet by id, a filler path, then the POST with a query. Both arrays
  // must keep three entries to match the i % 3 below.
  const char* methods[] = {"GET", "GET", "POST"};
  size_t i = 0;
  for (auto _ : state) {
    Route route;
    const char* e = r.Find(methods[i % 3], urls[i % 3], &route);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(route.operation);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Route);

void BM_ValidateRequest(benchmark::State& state) {
  Fixture& f = F();
  const std::string url = "http://petstore.example.com/v1/pets?limit=10&sort=asc";
  Route route;
  // Find returns null when it has found a route and an error text otherwise.
  if (f.router->Find("POST", url, &route)) state.SkipWithError("no route");
  RequestInput in;
  in.query = route.query;
  in.headers = &f.headers;
  in.body = f.body;
  // BM_RouteAndValidate leaves this at its default, so the two figures differ by more than the
  // lookup.
  in.multi_error = true;
  for (auto _ : state) {
    auto errors = ValidateRequest(f.router->document(), route, in);
    if (!errors.empty()) state.SkipWithError(errors[0].text.c_str());
    benchmark::DoNotOptimize(errors);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["body_bytes"] = static_cast<double>(f.body.size());
}
BENCHMARK(BM_ValidateRequest);

void BM_RouteAndValidate(benchmark::State& state) {
  Fixture& f = F();
  const std::string url = "http://petstore.example.com/v1/pets?limit=10&sort=asc";
  for (auto _ : state) {
    // A new Route for each round, so that no lookup starts from the previous one's result.
    Route route;
    f.router->Find("POST", url, &route);
    RequestInput in;
    in.query = route.query;
    in.headers = &f.headers;
    in.body = f.body;
    auto errors = ValidateRequest(f.router->document(), route, in);
    benchmark::DoNotOptimize(errors);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteAndValidate);

}  // namespace
}  // namespace dorrik::openapi
