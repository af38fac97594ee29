/*
 * Checks how an application's policy text turns into location tables, a wildcard route tree and
 * include-header tables. The tests build a small JSON policy, run one of the two readers on it and
 * compare the returned tables. Broken pieces don't fail a read, so the tests also look at the
 * captured error lines and at the load flags. Those flags live outside the fixture and are cleared
 * before each test, while the captured log is cleared between reads where a later check must not
 * be met by an earlier line.
 */
#include "personaldata/metadata/metadata_config.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/config/config_test_util.h"
#include "core/settings/test_support.h"
#include "core/stats/config_load_flags.h"
#include "record/route/tree.h"

namespace dorrik::metadata {
namespace {

class MetaDataConfigTest : public ::testing::Test {
 protected:
  // The exact flag counts expected below hold because counting restarts from zero here.
  void SetUp() override { CurrentConfigLoadFlags().Clear(); }
  MetaDataConfigResult Read(const std::string& app_json) {
    return metadata::smartDetectionUpdateMetaDataConfig(*testing::PolicyObject("shop", app_json));
  }
  // One item "user_id" with one location, listed for `apis`.
  MetaDataConfigResult ReadLocation(const std::string& location, const std::string& apis = R"(["*"])") {
    // `location` must be the text of a JSON object whose last character is "}", because the next
    // step inserts just before that character.
    std::string loc = location;
    // Puts the api-list in as the last member: {"loc":"query"} becomes
    // {"loc":"query","api-list":["*"]}. An empty object "{}" has size 2 and gets no comma, which
    // would make the JSON invalid.
    loc.insert(loc.size() - 1, std::string(loc.size() > 2 ? "," : "") + R"("api-list":)" + apis);
    return Read(R"({"metadata":[{"name":"user_id","locations":[)" + loc + "]}]}");
  }
  // Captures from error level up, which is where the readers report what they skip.
  testing::LogCapture logs_{log::Level::Error};
};

// The words differ in case, in "req" against "request" and in what follows the recognised
// beginning, so a change to exact matching would break these cases.
TEST_F(MetaDataConfigTest, LocationWordsAreMatchedByTheirBeginning) {
  struct Case {
    std::string word;
    MetaDataLocation want;
    bool request_side;
  } cases[] = {
      {"REQ.HEADER", MetaDataLocation::RequestHeader, true},
      {"request.Header.x", MetaDataLocation::RequestHeader, true},
      {"req.headers", MetaDataLocation::RequestHeader, true},
      {"resp.bodyx", MetaDataLocation::ResponseBody, false},
  };
  for (const Case& c : cases) {
    auto r = ReadLocation(R"({"loc":")" + c.word + R"(","sub-location":"x-user-id"})");
    // Looking in one table is enough to prove the side: at() throws, and so fails the test, when
    // the location went to the other table.
    const auto& table = c.request_side ? r.ReqMetadataConfig : r.RespMetadataConfig;
    ASSERT_EQ(table.at("*").at("user_id").size(), 1u) << c.word;
    EXPECT_EQ(table.at("*").at("user_id")[0].Loc, c.want) << c.word;
  }
  logs_.Clear();
  auto r = ReadLocation(R"({"loc":"query","sub-location":"uid"})");
  EXPECT_TRUE(logs_.Has("metaDataLocationStringToType: unknown location:query"));
  // An unknown location, like the URI, the upstream address and composite
  // ones, is parsed but stored under no API.
  EXPECT_TRUE(r.ReqMetadataConfig.empty());
  EXPECT_TRUE(r.RespMetadataConfig.empty());
  for (std::string word : {"upstream.ip", "req.uri", "composite"}) {
    r = ReadLocation(R"({"loc":")" + word + R"(","sub-location":"x"})");
    EXPECT_TRUE(r.ReqMetadataConfig.empty() && r.RespMetadataConfig.empty()) << word;
  }
}

TEST_F(MetaDataConfigTest, ParsesEveryFieldOfALocation) {
  // Sets every optional key at once. The raw string keeps both backslashes, and JSON then reads
  // each pair as one, so the expression becomes ^4\d\d$.
  auto r = ReadLocation(R"({"loc":"req.header","sub-location":"cookie.SessionId","type":"jwt",
      "jwt-sub-key":"sub","header-on-redaction":false,"regex-string":"^4\\d\\d$","status-code":401.9,
      "run-on-status":["2XX","4xx","abc",5]})");
  const MetaDataType& m = r.ReqMetadataConfig.at("*").at("user_id").at(0);
  // The "cookie." prefix gets a capital letter while the cookie's own name is lower-cased.
  EXPECT_EQ(m.SubLocation, "Cookie.sessionid");
  EXPECT_TRUE(m.IsCookie);
  EXPECT_EQ(m.Type, MetaDataTokenType::jwt);
  EXPECT_EQ(m.JWTKey, "sub");
  EXPECT_FALSE(m.Redact);
  EXPECT_EQ(m.RespStatusRegexStr, "^4\\d\\d$");
  ASSERT_NE(m.RespStatusRegex, nullptr);
  EXPECT_TRUE(re2::RE2::FullMatch("404", *m.RespStatusRegex));
  // The fraction is cut off, not rounded: 401.9 gives 401.
  EXPECT_EQ(m.StatusCode, 401u);
  // "2XX" gives 200 and "4xx" gives 400, in either letter case. "abc" and the number 5 are dropped
  // without losing the rest of the list.
  EXPECT_EQ(m.RunOnStatus, (std::vector<uint64_t>{200, 400}));
  EXPECT_FALSE(logs_.Has("jwt-sub-key not present"));
}

TEST_F(MetaDataConfigTest, MissingKeysAreLoggedAndDefaulted) {
  // Two keys are present with the wrong JSON type, a string for a boolean and a string for a
  // number, and must act like absent ones.
  auto r = ReadLocation(R"({"loc":"req.header","sub-location":"x-user-id","header-on-redaction":"no",
                            "status-code":"401"})");
  const MetaDataType& m = r.ReqMetadataConfig.at("*").at("user_id").at(0);
  EXPECT_EQ(m.SubLocation, "X-User-Id");
  EXPECT_FALSE(m.IsCookie);
  EXPECT_TRUE(m.Redact);  // absent, or not a boolean
  EXPECT_EQ(m.Type, MetaDataTokenType::MetaDataTokenRaw);
  EXPECT_EQ(m.StatusCode, 0u);
  EXPECT_EQ(m.RespStatusRegex, nullptr);
  EXPECT_TRUE(m.RunOnStatus.empty());
  // A missing optional key is logged, yet the location is still stored with its default.
  for (const char* line : {"jwt-sub-key not present for name:user_id loc:1", "regex-string not present for name:user_id loc:1",
                           "status-code not present for name:user_id loc:1"})
    EXPECT_TRUE(logs_.Has(line)) << line;
}

TEST_F(MetaDataConfigTest, SkipsBrokenElementsAndLocations) {
  // The first element has no name and the second no locations. Item "b" has four faulty locations
  // before a good one, which shows that a fault costs that location alone and reading goes on.
  auto r = Read(R"({"metadata":[
      {"locations":[]},
      {"name":"a"},
      {"name":"b","locations":[
         {"sub-location":"x","api-list":["*"]},
         {"loc":"req.header","api-list":["*"]},
         {"loc":"req.header","sub-location":"x","regex-string":"(","api-list":["*"]},
         {"loc":"req.header","sub-location":"y"},
         {"loc":"req.header","sub-location":"z","api-list":["*"]}]}]})");
  // The regex fault is in the third location of "b" but is logged as loc:1, so that number is not
  // the position in the list.
  for (const char* line : {"No name provided", "No locations provided for :a", "loc not present",
                           "sub-location not present", "Failed to compile regex-string for name:b loc:1 error:",
                           "api-list not present"})
    EXPECT_TRUE(logs_.Has(line)) << line;
  EXPECT_EQ(Get(CurrentConfigLoadFlags().RespCodeRegexFailed), 1u);
  // Location "y" is well formed but has no api-list, so there is no key to store it under; "z"
  // alone remains.
  ASSERT_EQ(r.ReqMetadataConfig.at("*").at("b").size(), 1u);
  EXPECT_EQ(r.ReqMetadataConfig.at("*").at("b")[0].SubLocation, "Z");

  logs_.Clear();
  r = Read(R"({"smartdetection":{}})");
  EXPECT_TRUE(logs_.Has("smartdetection: metadata not present"));
  EXPECT_TRUE(r.ReqMetadataConfig.empty());
  // Even without a "metadata" list the tree pointer is set, so callers can search it without a
  // null check.
  ASSERT_NE(r.WildCardTreeConfig, nullptr);
}

TEST_F(MetaDataConfigTest, WildcardAPIStringsGoIntoTheTree) {
  // Mixes a valid pattern with an unknown method, a missing space after the method, a path
  // expression that doesn't compile and a plain path.
  auto r = ReadLocation(R"({"loc":"resp.header","sub-location":"x-role"})",
                        R"(["*","GET /users/*","FOO /x/*","GET/y*","GET /{id:a**}/*","POST /z"])");
  const auto& resp = r.RespMetadataConfig;
  EXPECT_EQ(resp.count("*"), 1u);
  EXPECT_EQ(resp.count("GET /users/*"), 1u);
  EXPECT_EQ(resp.count("FOO /x/*"), 1u);  // unknown method: stored, not inserted
  EXPECT_EQ(resp.count("POST /z"), 1u);
  // A string that can't be split or inserted is left out of the table as well, unlike the unknown
  // method above.
  EXPECT_EQ(resp.count("GET/y*"), 0u);
  EXPECT_EQ(resp.count("GET /{id:a**}/*"), 0u);
  EXPECT_TRUE(logs_.Has("api:GET /users/* has wildcard"));
  EXPECT_TRUE(logs_.Has("smartDetectionUpdateMetaDataConfig: Inserted api:GET /users/* into wildcard"));
  EXPECT_TRUE(logs_.Has("smartDetectionUpdateMetaDataConfig: Unknown method in wildcard based API stringFOO /x/*"));
  EXPECT_TRUE(logs_.Has("smartDetectionUpdateMetaDataConfig: Invalid wildcard based API stringGET/y*in config"));
  EXPECT_TRUE(logs_.Has("smartDetectionUpdateMetaDataConfig: Invalid wildcard based API stringGET /{id:a**}/* error:"));
  EXPECT_FALSE(logs_.Has("api:* has wildcard"));
  // Three strings log a fault, but the flag counts one.
  EXPECT_EQ(Get(CurrentConfigLoadFlags().APIConfigFailed), 1u);

  ASSERT_NE(r.WildCardTreeConfig, nullptr);
  route::Context ctx;
  // The closing "*" covers several segments, here "7/orders".
  route::FoundRoute found = r.WildCardTreeConfig->FindRoute(ctx, route::mGET, "/users/7/orders");
  ASSERT_NE(found.Endpoints, nullptr);
  ASSERT_NE(found.Endpoints->Find(route::mGET), nullptr);
  EXPECT_EQ(found.Endpoints->Find(route::mGET)->pattern, "/users/*");
  route::Context other;
  EXPECT_EQ(r.WildCardTreeConfig->FindRoute(other, route::mPOST, "/users/7").Node, nullptr);

  // "*" alone is the application's default: stored, nothing inserted.
  r = ReadLocation(R"({"loc":"resp.header","sub-location":"x-role"})", R"(["*"])");
  EXPECT_EQ(r.RespMetadataConfig.count("*"), 1u);
  ASSERT_NE(r.WildCardTreeConfig, nullptr);
  // An empty tree is a root with neither an endpoint nor children.
  EXPECT_FALSE(r.WildCardTreeConfig->isLeaf());
  for (const auto& list : r.WildCardTreeConfig->children) EXPECT_TRUE(list.empty());
}

TEST_F(MetaDataConfigTest, IncludeHeaderLists) {
  auto r = metadata::smartDetectionUpdateHeadersToPopulate(*testing::PolicyObject(
      "shop", R"({"smartdetection":{"request_include_headers":["X-User","Accept",3],"response_include_headers":[]}})"));
  // The number 3 is not a string and is skipped, leaving two names.
  EXPECT_EQ(r.RequestIncludeHeaders.size(), 2u);
  EXPECT_EQ(r.RequestIncludeHeaders.count("x-user"), 1u);
  EXPECT_TRUE(r.RequestIncludeHeaders.at("accept").empty());
  EXPECT_TRUE(r.ResponseIncludeHeaders.empty());
  // The logged names are in sorted order, not in the order of the policy.
  EXPECT_TRUE(logs_.Has("RequestIncludeHeaders:map[accept:[] x-user:[]]"));
  EXPECT_TRUE(logs_.Has("ResponseIncludeHeaders:map[]"));

  logs_.Clear();
  r = metadata::smartDetectionUpdateHeadersToPopulate(
      *testing::PolicyObject("shop", R"({"smartdetection":{"request_include_headers":["*","x-a"]}})"));
  // A "*" in the list leaves the whole table empty, dropping "x-a" too.
  EXPECT_TRUE(r.RequestIncludeHeaders.empty());
  EXPECT_TRUE(logs_.Has("smartdetection: response_include_headers config not present"));

  // Without this, the absence check below would find the table lines logged by the earlier reads.
  logs_.Clear();
  r = metadata::smartDetectionUpdateHeadersToPopulate(*testing::PolicyObject("shop", R"({"smartdetection":"yes"})"));
  EXPECT_TRUE(logs_.Has("smartdetection: no policy present"));
  // With no usable policy the reader stops before it logs the tables.
  EXPECT_FALSE(logs_.Has("RequestIncludeHeaders:"));
}

}  // namespace
}  // namespace dorrik::metadata
