/*
 * Checks the server keys, the scan, the rewrite on disk and the handles built from scans. Most
 * cases write a small document into a scratch directory, scan it and compare the result, and where
 * files should change or stay they read them back. The scan runs before the handle is made, as the
 * handle step consumes its result. The version tests load stored petstore files instead.
 */
#include "detection/openapi_module/spec_handle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "detection/openapi/document_file.h"
#include "detection/openapi/test_util.h"

namespace dorrik::openapi {
namespace {

using testing::ScratchDir;

// A missing file reads as an empty text, so a backup that was not made shows up as a failed
// comparison.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ServerKey, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://pets.example:8080/", "http://pets.example"},
      {"http://pets.example", "http://pets.example"},
      {"https://Pets.Example:8443/v1/", "http://pets.example"},
      {"http://pets.example/v1", "http://pets.example"},
      {"pets.example:8080", "http://pets.example"},
      {"pets.example", "http://pets.example"},
      {"http://[::1]:8080/", "http://[::1]"},
      {"/v1", "http:///v1"},
  };
  // The URL is streamed into the message so that a failing row of the table can be told from the
  // others.
  for (const auto& [url, key] : cases) EXPECT_EQ(ServerKey(url), key) << url;
}

TEST(SpecScan, ReadsServersApisVersionAndInternal) {
  ScratchDir dir;
  // Path "/x" mixes a text member, a list and two methods in different letter case, and "/z" is a
  // text, so each branch of the path walk is taken.
  std::string path = dir.Write("a.yaml", R"(
openapi: 3.0.3
info: {title: t, version: "1", internal: "true"}
servers: [{url: "http://a.example:1/"}, {url: "https://b.example/v2"}]
paths:
  /x:
    summary: text only
    parameters: []
    get: {responses: {"200": {description: ok}}}
    POST: {responses: {"200": {description: ok}}}
  /y:
    get: {responses: {"200": {description: ok}}}
  /z: "a reference text"
)");
  SpecScan s = getServersAndAPIsForValidator(path, true);
  EXPECT_EQ(s.version, "3.0.3");
  EXPECT_TRUE(s.internal);
  // Port 1 and the path "/v2" are dropped, and https turns into http.
  EXPECT_EQ(s.servers, (std::vector<std::string>{"http://a.example", "http://b.example"}));
  // "summary" and "/z" are missing because they are texts. The rest follows the document's order
  // and spelling.
  EXPECT_EQ(s.apis, (std::vector<std::string>{"parameters /x", "get /x", "POST /x", "get /y"}));
  // GET is 2 from "/x" and "/y"; the list under "parameters" is counted like a method.
  EXPECT_EQ(s.unique_methods, (std::map<std::string, uint32_t>{{"GET", 2}, {"PARAMETERS", 1}, {"POST", 1}}));

  // "internal" as a boolean does not count; servers without paths still scan.
  s = getServersAndAPIsForValidator(
      dir.Write("b.json", R"({"openapi": "3.0.0", "info": {"title": "t", "version": "1", "internal": true},
                             "servers": [{"url": "http://c.example"}]})"),
      true);
  EXPECT_FALSE(s.internal);
  // The version and one server are enough for a usable scan, even with no API found.
  EXPECT_TRUE(s.Usable());
  EXPECT_TRUE(s.apis.empty());
  auto h = NewvalidatorHandle(dir.path() + "/b.json", std::move(s));
  EXPECT_FALSE(h);  // no paths: a 3.0 document must have them

  // Unusable: other extensions, a top-level list, a path item that is a number.
  EXPECT_FALSE(getServersAndAPIsForValidator(dir.Write("c.yml", "openapi: 3.0.0"), true).Usable());
  EXPECT_FALSE(getServersAndAPIsForValidator(dir.Write("d.json", "[1]"), true).Usable());
  // The version is read before the bad path item is met, yet the result is still unusable, because
  // what was gathered so far is dropped.
  EXPECT_FALSE(getServersAndAPIsForValidator(dir.Write("e.json", R"({"openapi": "3.0.0", "paths": {"/a": 5}})"), true)
                   .Usable());
  EXPECT_FALSE(getServersAndAPIsForValidator(dir.Write("f.json", R"({"servers": [5]})"), true).Usable());
}

// Runs once per format, since JSON and YAML are written back by different code.
TEST(SpecScan, HostCheckOffRewritesTheFile) {
  for (const char* name : {"pets.json", "pets.yaml"}) {
    ScratchDir dir;
    std::string original = std::string(name) == std::string("pets.json")
                               ? R"({"openapi": "3.0.3", "info": {"title": "t", "version": "1.0"},
                                     "servers": [{"url": "http://pets.example:8080/"}],
                                     "paths": {"/pets": {"get": {"parameters": [{"name": "q", "in": "query",
                                        "schema": {"type": "string", "enum": ["true", "1"]}}],
                                        "responses": {"200": {"description": "ok"}}}}}})"
                               : R"(openapi: 3.0.3
info: {title: t, version: "1.0"}
servers: [{url: "http://pets.example:8080/"}]
paths:
  /pets:
    get:
      parameters: [{name: q, in: query, schema: {type: string, enum: ["true", "1"]}}]
      responses: {"200": {description: ok}}
)";
    std::string path = dir.Write(name, original);
    SpecScan s = getServersAndAPIsForValidator(path, false);
    // The server keys stay empty with host checking off, although the document in memory still has
    // its servers.
    EXPECT_TRUE(s.servers.empty()) << name;
    EXPECT_EQ(s.apis, std::vector<std::string>{"get /pets"});
    // The backup is the moved original, so it must match byte for byte and not just in meaning.
    EXPECT_EQ(Read(path + "-orig"), original) << name;
    boost::json::value again;
    std::string err;
    // Loading the result through the normal reader also proves that the written text parses.
    ASSERT_TRUE(ReadDocumentFile(path, &again, &err)) << err;
    EXPECT_FALSE(again.as_object().contains("servers")) << name;
    // Texts stay texts through the rewrite ("1.0", "true").
    EXPECT_EQ(again.at("info").at("version"), boost::json::value("1.0")) << name;
    EXPECT_EQ(again.at("paths").at("/pets").at("get").at("parameters").at(0).at("schema").at("enum"),
              (boost::json::array{"true", "1"}))
        << name;
    // Masking with perms::all leaves the nine read, write and execute bits for the comparison.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
    auto h = NewvalidatorHandle(path, std::move(s));
    ASSERT_TRUE(h) << name;
    EXPECT_TRUE(h->Servers.empty());
    EXPECT_EQ(h->SpecFile, name);
    Route route;
    // A null result means the route was found, here for a host the document never names.
    EXPECT_EQ(h->router->Find("GET", "http://anyhost/pets", &route), nullptr);
  }
}

TEST(SpecScan, FailedBackupLeavesTheFileAlone) {
  ScratchDir dir;
  std::string text = R"({"openapi": "3.0.3", "info": {"title": "t", "version": "1"},
      "servers": [{"url": "http://pets.example/"}], "paths": {}})";
  std::string path = dir.Write("a.json", text);
  // A directory where the backup would go that can't be removed or replaced.
  std::filesystem::create_directories(path + "-orig/inside");
  // The backup name is taken by a directory that is not empty, so both the removal and the rename
  // onto it fail.
  SpecScan s = getServersAndAPIsForValidator(path, false);
  EXPECT_TRUE(s.servers.empty());
  EXPECT_EQ(Read(path), text);
  // The handle can still be made, because it comes from the document in memory and not from the
  // file.
  auto h = NewvalidatorHandle(path, std::move(s));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Servers.empty());
}

TEST(SpecHandle, Versions) {
  auto h = NewvalidatorHandle(testing::TestData("petstore-v2.json"),
                              getServersAndAPIsForValidator(testing::TestData("petstore-v2.json"), true));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Version, "v2");
  // A Swagger file's host makes its server key.
  EXPECT_EQ(h->Servers, std::vector<std::string>{"http://petstore.example.com"});
  Route route;
  // The base path "/v1" is taken off before matching, so "/v1/pets/1" meets the template
  // "/pets/{petId}". The check is an ASSERT because the next line reads the route it fills in.
  ASSERT_EQ(h->router->Find("GET", "http://petstore.example.com/v1/pets/1", &route), nullptr);
  EXPECT_EQ(route.operation->path, "/pets/{petId}");
  h = NewvalidatorHandle(testing::TestData("petstore.yaml"),
                         getServersAndAPIsForValidator(testing::TestData("petstore.yaml"), true));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Version, "v3");
  EXPECT_EQ(h->UniqueMethods, (std::map<std::string, uint32_t>{{"GET", 2}, {"POST", 1}}));
}

}  // namespace
}  // namespace dorrik::openapi
