/*
 * Drives the lookup that turns a configured location into one string taken from a record, and the
 * response-code override that is configured with such locations. The base fixture publishes an
 * empty per-application table before and after each test, because that table is shared by the
 * process, and keeps one record that the tests fill by hand. The derived fixture adds a session
 * configuration built from policy JSON, so its tests call Configure and Body before
 * OverrideResponseCode. Counters outlive a test as well, so they are compared with a value read
 * just before the call.
 */
#include "personaldata/metadata/metadata_values.h"

#include <gtest/gtest.h>

#include "core/config/config_test_util.h"
#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"
#include "personaldata/metadata/metadata_config.h"

namespace dorrik {
namespace {

MetaDataType Loc(MetaDataLocation where, std::string sub, bool cookie = false) {
  MetaDataType m;
  m.Loc = where;
  m.SubLocation = std::move(sub);
  m.IsCookie = cookie;
  return m;
}

class MetaDataValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>());
    rec_.Id = "r1";
    rec_.IdentifiedApp = "shop";
    rec_.ValidHTTPReq = true;
  }
  void TearDown() override { PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>()); }
  // Makes path parameters be read by their position in the URI for "shop", the application named
  // in the record. Without this call the published table is empty, and a path location is looked
  // up by name in PathParams.
  void SegmentsOn() {
    PerAppGlobalConfigurablesType app;
    app.Config["param-attribute-from-segment"] = true;
    auto table = std::make_shared<PerAppConfigTable>();
    (*table)["shop"] = std::make_shared<const PerAppGlobalConfigurablesType>(std::move(app));
    PublishPerAppConfigTable(table);
  }
  NormalizedMsgInfo rec_;
};

TEST_F(MetaDataValuesTest, HeadersQueryAndPathParameters) {
  // Only the first value of a header is returned, so "x" must not show up. The cookie is stored as
  // SID and asked for as sid, which pins the case-insensitive match of cookie names.
  rec_.HTTPReq.CannonicalHeaders = {{"Authorization", {"Basic abc", "x"}}, {"Cookie", {"a=1; SID=xyz"}}};
  rec_.HTTPResp.CannonicalHeaders = {{"X-Code", {"404"}}};
  // "none" is present with an empty value list, which must read as an empty string just like the
  // absent "other".
  rec_.QueryParams = {{"uid", {"7", "8"}}, {"none", {}}};
  rec_.PathParams = {{"id", "42"}};
  const struct {
    MetaDataType loc;
    std::string want;
  } cases[] = {
      {Loc(MetaDataLocation::RequestHeader, "Authorization"), "Basic abc"},
      {Loc(MetaDataLocation::RequestHeader, "Cookie.sid", true), "xyz"},
      {Loc(MetaDataLocation::ResponseHeader, "X-Code"), "404"},
      {Loc(MetaDataLocation::ResponseHeader, "Authorization"), ""},
      {Loc(MetaDataLocation::RequestQuery, "uid"), "7"},
      {Loc(MetaDataLocation::RequestQuery, "none"), ""},
      {Loc(MetaDataLocation::RequestQuery, "other"), ""},
      {Loc(MetaDataLocation::RequestPath, "id"), "42"},
      {Loc(MetaDataLocation::RequestPath, "other"), ""},
      {Loc(MetaDataLocation::RequestURI, "x"), ""},
      {Loc(MetaDataLocation::UpstreamIP, ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loc.SubLocation);
    EXPECT_EQ(_getMetaDataFromLocation(rec_, c.loc), c.want);
  }

  // A record without query parameters counts the miss.
  rec_.QueryParams.clear();
  const uint64_t before = Get(SessionGlobalStats.APIQueryMissing);
  EXPECT_EQ(_getMetaDataFromLocation(rec_, Loc(MetaDataLocation::RequestQuery, "uid")), "");
  EXPECT_EQ(Get(SessionGlobalStats.APIQueryMissing), before + 1);
}

TEST_F(MetaDataValuesTest, PathSegments) {
  // Splitting "/v1/users/42" at "/" gives "", "v1", "users", "42", so sub-location n reads field
  // n+1: "0" gives "v1" and "2" gives "42". "3" asks for field 4 of four and is logged as such,
  // while "-2" becomes -1.
  SegmentsOn();
  rec_.HTTPReq.Uri = "/v1/users/42";
  // A parameter really named "1" is present, yet "1" must give "users": with the setting on, the
  // segment wins over the named parameter.
  rec_.PathParams = {{"1", "from-params"}};
  testing::LogCapture log;
  const struct {
    std::string sub;
    std::string want;
  } cases[] = {{"0", "v1"}, {"1", "users"}, {"2", "42"}, {"3", ""}, {"-1", ""}, {"-2", ""}, {"+1", "users"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    EXPECT_EQ(metaDataGetFromLocationParam(rec_, Loc(MetaDataLocation::RequestPath, c.sub)), c.want);
  }
  EXPECT_TRUE(log.Has(" Index:4 smaller than URI split, nothing found"));
  EXPECT_TRUE(log.Has(" Index:-1 smaller than URI split, nothing found"));
  EXPECT_FALSE(log.Has(" Index:0 "));  // -1 is the empty field before the leading "/"

  for (const char* bad : {"x", "", "1x", "+-1"}) {
    // Clearing first ties the message to this input. The whole text has to be a number, so "1x"
    // fails although it starts with a digit, while "+1" above is accepted.
    log.Clear();
    EXPECT_EQ(metaDataGetFromLocationParam(rec_, Loc(MetaDataLocation::RequestPath, bad)), "") << bad;
    EXPECT_TRUE(log.Has(std::string("Invalid index given in sublocation:") + bad + " err:invalid syntax")) << bad;
  }
}

// An array yields its first element, repeatedly: [[7,8],9] goes to [7,8] and then to 7. An empty
// array on that way ends the search, so [[],9] does not fall back to 9. An object comes back as
// its JSON text and an empty path as the whole body, valid JSON or not. The truncated last body
// still gives 404, because the value stands before the break.
TEST_F(MetaDataValuesTest, BodyPaths) {
  const struct {
    std::string body;
    std::string path;
    std::string want;
  } cases[] = {
      {R"({"data":{"user":{"id":[[7,8],9]}}})", "data.user.id", "7"},
      {R"({"data":{"user":{"id":[]}}})", "data.user.id", ""},
      {R"({"data":{"user":{"id":[[],9]}}})", "data.user.id", ""},
      {R"({"a":"text","n":null,"t":true,"o":{"k":1}})", "a", "text"},
      {R"({"a":"text","n":null,"t":true,"o":{"k":1}})", "n", ""},
      {R"({"a":"text","n":null,"t":true,"o":{"k":1}})", "t", "true"},
      {R"({"a":"text","n":null,"t":true,"o":{"k":1}})", "o", R"({"k":1})"},
      {R"({"a":"text"})", "missing", ""},
      {R"({"a":"x"} trailing garbage)", "", R"({"a":"x"} trailing garbage)"},
      {R"({"error":{"code":404},"rest":[1,)", "error.code", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " @ " + c.path);
    rec_.HTTPReq.Body = c.body;
    EXPECT_EQ(_getMetaDataFromLocation(rec_, Loc(MetaDataLocation::RequestBody, c.path)), c.want);
    rec_.HTTPResp.Body = c.body;
    EXPECT_EQ(_getMetaDataFromLocation(rec_, Loc(MetaDataLocation::ResponseBody, c.path)), c.want);
  }
  // The transformed body is read first.
  rec_.HTTPReq.Body = "a=1&b=2";
  // The plain body is not JSON, so the "1" can only have come from the transformed text.
  rec_.HTTPReq.TransformedBody = R"({"a":"1"})";
  EXPECT_EQ(_getMetaDataFromLocation(rec_, Loc(MetaDataLocation::RequestBody, "a")), "1");
  // Only body locations have a body.
  testing::LogCapture log(log::Level::Error);
  EXPECT_EQ(metaDataGetFromLocationBody(rec_, Loc(MetaDataLocation::RequestHeader, "a")), "");
  EXPECT_TRUE(log.Has("Invalid location loc:1 Sublocation:a"));
}

// The override over a session object read from an application's
// "metadata" list, as the policy update builds it.
class OverrideResponseCodeTest : public MetaDataValuesTest {
 protected:
  // The base set-up runs first because it fills the identity fields of the record; the lines after
  // it add a valid response with an upstream code of 200.
  void SetUp() override {
    MetaDataValuesTest::SetUp();
    InitGlobalConfig();
    rec_.ValidHTTPResp = true;
    rec_.APIString = "GET /v1/orders";
    rec_.HTTPReq.Method = "GET";
    rec_.HTTPResp.ResponseCode = 200;
  }
  void Configure(const std::string& locations) {
    auto meta = metadata::smartDetectionUpdateMetaDataConfig(*testing::PolicyObject(
        "shop", R"({"metadata":[{"name":"response_code","locations":)" + locations + "}]}"));
    // Just the two parts of the built configuration that these tests need are moved into the
    // session object.
    cfg_.RespMetadataConfig = std::move(meta.RespMetadataConfig);
    cfg_.WildCardTreeConfig = std::move(meta.WildCardTreeConfig);
  }
  void Body(std::string body) {
    // The length is taken before the move, since a moved-from string has no dependable size.
    rec_.HTTPResp.BodyLength = static_cast<int64_t>(body.size());
    rec_.HTTPResp.Body = std::move(body);
  }
  std::vector<std::string> Meta(const std::string& key) {
    // Uses find rather than operator[], so asking for an absent key does not add it to the record.
    auto it = rec_.HTTPReq.SessionMetaData.find(key);
    return it == rec_.HTTPReq.SessionMetaData.end() ? std::vector<std::string>{} : it->second.ToVector();
  }
  SessionPerAppConfigType cfg_;
};

// Both entries read the same path and differ only in the status range, so the upstream code
// selects the entry: 200 skips the first and uses the second.
constexpr const char* kTwoLocations = R"([
  {"loc":"resp.body","sub-location":"error.code","run-on-status":["4xx"],"api-list":["*"]},
  {"loc":"resp.body","sub-location":"error.code","run-on-status":["2xx"],"api-list":["*"]}])";

TEST_F(OverrideResponseCodeTest, BodyCodeReplacesTheUpstreamOne) {
  Configure(kTwoLocations);
  Body(R"({"error":{"code":404}})");
  const uint64_t runs = Get(MetaDataStats.RespCodeExecutionCount);
  const uint64_t overridden = Get(TrafficStats.ResponseCodeOverriden);
  OverrideResponseCode(rec_, cfg_);
  EXPECT_EQ(rec_.HTTPResp.ResponseCode, 404u);
  // The upstream code is not lost: it moves to the session metadata, next to the location that
  // supplied the new one.
  EXPECT_EQ(Meta("other_status_code"), (std::vector<std::string>{"200"}));
  EXPECT_EQ(Meta("status_code_source"), (std::vector<std::string>{"Response.Body.error.code"}));
  EXPECT_EQ(Get(MetaDataStats.RespCodeExecutionCount), runs + 1);
  EXPECT_EQ(Get(TrafficStats.ResponseCodeOverriden), overridden + 1);
}

// A body of 200 bytes is still read and one of 201 is counted as too large. For the range "2xx",
// 299 is inside while 199 and 300 are outside and keep their code.
TEST_F(OverrideResponseCodeTest, BodyLengthBoundsAndStatusRanges) {
  Configure(kTwoLocations);
  const struct {
    size_t body_len;
    uint64_t upstream;
    uint64_t want;
    bool too_large;
  } cases[] = {
      {200, 200, 404, false},
      {201, 200, 200, true},
      {200, 299, 404, false},
      {200, 300, 300, false},
      {200, 199, 199, false},
      {200, 404, 404, false},  // the 4xx location decides, with the same code
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.body_len) + " " + std::to_string(c.upstream));
    // The record is reused by all cases, so metadata written by the previous override is dropped
    // first.
    rec_.HTTPReq.SessionMetaData.clear();
    rec_.HTTPResp.ResponseCode = c.upstream;
    std::string body = R"({"error":{"code":404},"pad":")";
    // The 2 stands for the closing quote and brace. The prefix has 29 characters, so a target of
    // 200 takes 169 letters: 29 + 169 + 2.
    body += std::string(c.body_len - body.size() - 2, 'p') + "\"}";
    ASSERT_EQ(body.size(), c.body_len);
    Body(body);
    const uint64_t too_large = Get(MetaDataStats.RespCodeCheckTooLargeBody);
    OverrideResponseCode(rec_, cfg_);
    EXPECT_EQ(rec_.HTTPResp.ResponseCode, c.want);
    EXPECT_EQ(Get(MetaDataStats.RespCodeCheckTooLargeBody), too_large + (c.too_large ? 1 : 0));
  }
}

TEST_F(OverrideResponseCodeTest, RegexInvalidValuesAndSkips) {
  Configure(R"([
    {"loc":"resp.header","sub-location":"x-err","regex-string":"^E-4","status-code":403,"run-on-status":["2xx"],"api-list":["*"]},
    {"loc":"resp.body","sub-location":"code","run-on-status":["2xx"],"api-list":["GET /v1/orders"]}])");
  // Under the default API the header matches the expression: its fixed code.
  rec_.APIString = "GET /v1/users";
  Body(R"({"code":"abc"})");
  // The value contains 401, but a location with an expression yields its configured status-code,
  // here 403.
  rec_.HTTPResp.CannonicalHeaders = {{"X-Err", {"E-401"}}};
  OverrideResponseCode(rec_, cfg_);
  EXPECT_EQ(rec_.HTTPResp.ResponseCode, 403u);
  EXPECT_EQ(Meta("status_code_source"), (std::vector<std::string>{"Response.Header.X-Err"}));

  // The exact API's list stands before "*": the body value is no number.
  rec_.HTTPReq.SessionMetaData.clear();
  rec_.HTTPResp.ResponseCode = 200;
  // The X-Err header is still in place and would give 403 again through "*", so an unchanged 200
  // shows that the default list is not tried after the exact one.
  rec_.APIString = "GET /v1/orders";
  const uint64_t invalid = Get(TrafficStats.ResponseCodeInvalid);
  const uint64_t not_found = Get(TrafficStats.ResponseCodeOverrideNotFound);
  OverrideResponseCode(rec_, cfg_);
  EXPECT_EQ(rec_.HTTPResp.ResponseCode, 200u);
  EXPECT_EQ(Get(TrafficStats.ResponseCodeInvalid), invalid + 1);
  EXPECT_EQ(Get(TrafficStats.ResponseCodeOverrideNotFound), not_found + 1);
  EXPECT_TRUE(Meta("other_status_code").empty());

  // No response, or an empty body: nothing is read.
  testing::LogCapture log;
  // The body text itself is untouched; the recorded length alone makes the call skip.
  rec_.HTTPResp.BodyLength = 0;
  OverrideResponseCode(rec_, cfg_);
  EXPECT_TRUE(log.Has("OverrideResponseCode: skip invalid resp or empty body id=r1 validHTTPResp=true bodyLen=0"));
  rec_.APIString = "GET /other";
  Body(R"({"code":"abc"})");
  // "GET /other" has no list of its own, so once "*" is gone no location is left for it.
  cfg_.RespMetadataConfig.erase("*");
  OverrideResponseCode(rec_, cfg_);
  EXPECT_TRUE(log.Has("OverrideResponseCode: no response_code locations id=r1 app=shop APIString=GET /other upStatus=200"));
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("abc"), std::string::npos) << line;
}

}  // namespace
}  // namespace dorrik
