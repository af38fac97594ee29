/*
 * Turns lists of path templates into a small OpenAPI document, compiles it, builds a router and
 * looks up URLs in it. The lookups cover literal and parameter segments, letter case, server hosts
 * and base paths, and the two refusals, for an unknown path and for a known path with another
 * method. A template the router cannot serve has to leave the caller with no router at all.
 */
#include "detection/openapi/router.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace dorrik::openapi {
namespace {

namespace json = boost::json;

// Each path gets one GET operation, and its path parameters are read from the braces, so
// "/files/v{n}-x/{name}" declares n and name. `servers` is pasted in as raw JSON, so unless empty
// it must end in a comma. Null comes back when either compiling or building fails.
std::unique_ptr<Router> Build(const std::string& servers, const std::vector<std::string>& paths,
                              std::string* err, bool any_host = false) {
  std::string p;
  for (const auto& path : paths) {
    if (!p.empty()) p += ", ";
    std::string params;
    // The increment steps past the brace just found; without it the search would find the same one
    // forever. In "/a/{x}{y}" it stops at offsets 3 and 6.
    for (size_t i = 0; (i = path.find('{', i)) != std::string::npos; ++i) {
      size_t end = path.find('}', i);
      if (end == std::string::npos) break;
      if (!params.empty()) params += ", ";
      params += R"({"name": ")" + path.substr(i + 1, end - i - 1) + R"(", "in": "path", "required": true})";
    }
    p += "\"" + path + R"(": {"get": {"parameters": [)" + params + R"(], "responses": {}}})";
  }
  std::string text = R"({"openapi": "3.0.0", "info": {"title": "t", "version": "1"}, )" + servers +
                     R"("paths": {)" + p + "}}";
  auto doc = CompileDocument(json::parse(text), "", err, LoadOptions{.check = false});
  if (!doc) return nullptr;
  return Router::Build(doc, err, any_host);
}

TEST(Router, Templates) {
  std::string err;
  auto r = Build("", {"/", "/pets/{id}", "/pets/mine", "/pets/{id}.json", "/files/v{n}-x/{name}",
                      "/a/{x}/c", "/a/b/d", "/CaseD"},
                 &err);
  ASSERT_TRUE(r) << err;
  struct Case {
    const char* url;
    const char* path;  // template, or null: no match
    std::vector<std::pair<std::string, std::string>> params;
  };
  // A parameter needs at least one character: "/pets/.json" falls back to {id} instead of
  // {id}.json, and "/files/v-x/a" finds nothing. Values are expected as the URL spells them, so
  // %2F stays encoded and splits no segment, while the query and fragment are cut off.
  const Case cases[] = {
      {"/", "/", {}},
      {"http://any/", "/", {}},
      {"http://any", "/", {}},
      {"/pets/mine", "/pets/mine", {}},
      {"/PETS/MINE", "/pets/mine", {}},
      {"/pets/yours", "/pets/{id}", {{"id", "yours"}}},
      {"/pets/7.json", "/pets/{id}.json", {{"id", "7"}}},
      {"/pets/.json", "/pets/{id}", {{"id", ".json"}}},
      {"/pets/a%2Fb?x=1#frag", "/pets/{id}", {{"id", "a%2Fb"}}},
      {"/files/v2-x/report.pdf", "/files/v{n}-x/{name}", {{"n", "2"}, {"name", "report.pdf"}}},
      {"/files/v-x/a", nullptr, {}},
      // /a/b/c: the literal "b" leads to a dead end ("d"), then {x} matches.
      {"/a/b/c", "/a/{x}/c", {{"x", "b"}}},
      {"/a/b/d", "/a/b/d", {}},
      {"/cased", "/CaseD", {}},
      {"/pets", nullptr, {}},
      {"/pets/", nullptr, {}},
      {"/pets//", nullptr, {}},
  };
  for (const auto& c : cases) {
    Route route;
    const char* e = r->Find("GET", c.url, &route);
    if (!c.path) {
      EXPECT_STREQ(e, kNoMatchingOperation) << c.url;
      continue;
    }
    ASSERT_EQ(e, nullptr) << c.url;
    EXPECT_EQ(route.operation->path, c.path) << c.url;
    std::vector<std::pair<std::string, std::string>> got;
    for (size_t i = 0; i < route.param_count; ++i)
      got.emplace_back(std::string(route.params[i].name), std::string(route.params[i].value));
    EXPECT_EQ(got, c.params) << c.url;
  }
  Route route;
  // The path exists with GET alone, so the answer differs from that for an unknown path. Methods
  // are matched by exact case, though paths are not.
  EXPECT_STREQ(r->Find("POST", "/pets/mine", &route), kMethodNotAllowed);
  EXPECT_STREQ(r->Find("CONNECT", "/pets/mine", &route), kMethodNotAllowed);
  EXPECT_STREQ(r->Find("get", "/pets/mine", &route), kMethodNotAllowed);
}

TEST(Router, Servers) {
  std::string err;
  auto r = Build(R"("servers": [{"url": "https://API.example.com:8443/v2/"}, {"url": "/local"},
                                {"url": "other.example.com:81"}, {"url": "http://[::1]:8080/six"}], )",
                 {"/x"}, &err);
  ASSERT_TRUE(r) << err;
  struct Case {
    const char* url;
    bool found;
  };
  // Scheme and port play no part: the https server on 8443 answers http on port 1. A base path has
  // to end at a segment border, so /v2x/x fails, and the server without a host answers for other
  // hosts too.
  const Case cases[] = {
      {"http://api.example.com/v2/x", true},      {"http://api.example.com:1/V2/x", true},
      {"http://api.example.com/x", false},        {"http://api.example.com/v2x/x", false},
      {"http://anyone/local/x", true},            {"/local/x", true},
      {"http://other.example.com/x", true},       {"http://other.example.com.evil/x", false},
      {"http://[::1]:9/six/x", true},             {"http://api.example.com/v2", false},
  };
  for (const auto& c : cases) {
    Route route;
    const char* e = r->Find("GET", c.url, &route);
    EXPECT_EQ(e == nullptr, c.found) << c.url << ": " << (e ? e : "");
  }
  // Hosts not matched: every base path, and the root, serves every host.
  r = Build(R"("servers": [{"url": "https://api.example.com/v2"}, {"url": "http://other.example.com/v3"}], )", {"/x"},
            &err, true);
  ASSERT_TRUE(r) << err;
  for (const char* url : {"http://elsewhere/v2/x", "http://elsewhere/v3/x", "http://elsewhere/x", "/v2/x"}) {
    Route route;
    EXPECT_EQ(r->Find("GET", url, &route), nullptr) << url;
  }
  Route route;
  EXPECT_STREQ(r->Find("GET", "http://elsewhere/v4/x", &route), kNoMatchingOperation);
  std::string host, base;
  SplitServerUrl("HTTP://Host.Example:80/Base//", &host, &base);
  EXPECT_EQ(host, "host.example");
  EXPECT_EQ(base, "/Base");
}

TEST(Router, RefusesTemplatesItCannotMatch) {
  std::string err;
  // Two parameters side by side leave no literal text to show where the first value ends.
  EXPECT_FALSE(Build("", {"/a/{x}{y}"}, &err));
  EXPECT_NE(err.find("unsupported template"), std::string::npos);
  EXPECT_FALSE(Build("", {"/a/{}"}, &err));
  std::string many = "";
  // The names p0 to p16 all differ, so it is their number that gets refused.
  for (int i = 0; i < 17; ++i) many += "/{p" + std::to_string(i) + "}";
  EXPECT_FALSE(Build("", {many}, &err));
  EXPECT_NE(err.find("too many parameters"), std::string::npos);
}

}  // namespace
}  // namespace dorrik::openapi
