#include "record/param/param_retrieve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/config_test_util.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "record/metadata/token_data.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

using R = ParamRetType;
using Strings = std::vector<std::string>;

ParamCfgType Param(std::string_view path) {
  ParamCfgType p;
  std::tie(p.Location, p.Name) = GetParamNameAndLocationTypeFromPath(path);
  if (pathHasDereivedVar(p.Name)) p.DereivedDetails = getVarDetails(p.Name);
  return p;
}

Strings Values(const ParamRetrieveResult& r) {
  Strings out;
  for (const auto& v : r.values) {
    EXPECT_EQ(v.DataType, 3);
    out.push_back(v.Value);
  }
  return out;
}

bool AlwaysInvalid(std::string_view) { return false; }

NormalizedMsgInfo Record() {
  NormalizedMsgInfo rec;
  rec.ValidHTTPReq = true;
  rec.ValidHTTPResp = true;
  rec.HTTPReq.Uri = "/Api/Users/42";
  rec.HTTPReq.CannonicalHeaders = {{"X-Api-Key", {"KeyOne", "KeyTwo"}}, {"X-Empty", {}}};
  rec.QueryParams = {{"ids", {"A,B", "c"}}, {"n", {"NULL"}}, {"holes", {"x,,y"}}};
  rec.PathParams = {{"user-id", "U42"}};
  rec.HTTPReq.Body = R"({"a":[[1,"X"],[{"K":"V"}],"Y"],"e":"","up":"CAPS","num":1.50,"big":12345678901234567890,)"
                     R"("t":true,"nil":null,
                        "users":[{"role":"admin","id":"A1"},{"role":"user","id":"B"},
                                 [{"role":"admin","id":["X","Y"]}]],
                        "odd":[{"id":"z"},{"role":null},{"role":true},{"role":5},{"role":{"x":1}}]})";
  rec.HTTPResp.Body = R"({"account":{"id":"RESP-1"}})";
  rec.HTTPResp.TransformedBody = R"({"account":{"id":"TRANSFORMED"}})";
  rec.HTTPResp.CannonicalHeaders = {{"Content-Type", {"Application/JSON"}}};
  return rec;
}

class ParamRetrieveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutputForTest([this](std::string_view line) { lines_.emplace_back(line); });
    excluded_ = ParamUpdatePolicy(*testing::PolicyObject("shop", "{}")).values;  // no "models"
  }
  void TearDown() override { log::SetOutputForTest(nullptr); }
  size_t Count(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines_;
  ParamsExcludeValuesType excluded_;
};

TEST_F(ParamRetrieveTest, ByLocation) {
  struct Case {
    const char* path;
    bool filter;
    R ret;
    Strings values;
  };
  const Case cases[] = {
      {"Request.Header.x-api-key", true, R::Found, {"keyone"}},
      {"Request.Header.X-Empty", true, R::NotFound, {}},  // a header with no value is absent
      {"Request.Header.X-Missing", true, R::NotFound, {}},
      {"Request.URI.any", true, R::Found, {"/api/users/42"}},
      {"Request.Query.ids", true, R::Found, {"a", "b", "c"}},
      {"Request.Query.n", true, R::Found, {}},                // "NULL" is excluded
      {"Request.Query.n", false, R::Found, {"null"}},
      {"Request.Query.holes", true, R::Found, {"x", "y"}},
      {"Request.Query.holes", false, R::Found, {"x", "", "y"}},
      {"Request.Query.none", true, R::NotFound, {}},
      {"Request.Path.user-id", true, R::Found, {"u42"}},
      {"Request.Path.other", true, R::NotFound, {}},
      {"Request.Body.a", true, R::Found, {"1", "x", R"({"k":"v"})", "y"}},  // lists of lists flattened
      {"Request.Body.up", true, R::Found, {"caps"}},
      {"Request.Body.e", true, R::Found, {}},
      {"Request.Body.e", false, R::Found, {""}},
      {"Request.Body.num", true, R::Found, {"1.5"}},
      {"Request.Body.big", true, R::Found, {"12345678901234567890"}},
      {"Request.Body.t", true, R::Found, {"true"}},
      {"Request.Body.nil", false, R::Found, {""}},
      {"Request.Body.missing", true, R::NotFound, {}},
      {"Request.Body.users.role.<admin>.id", true, R::Found, {"a1", "x", "y"}},
      {"Request.Body.users.#.role.<admin>.id", true, R::Found, {"a1", "x", "y"}},
      {"Request.Body.users.#.role.<nobody>.id", true, R::NotFound, {}},
      {"Response.Body.account.id", true, R::Found, {"transformed"}},  // the transformed body wins
      {"Response.Header.content-type", true, R::Found, {"application/json"}},
      {"Response.Header.X-None", true, R::NotFound, {}},
      {"Upstream.IP.x", true, R::NotFound, {}},
      {"Composite.a.b", true, R::NotFound, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.filter ? " filtered" : ""));
    NormalizedMsgInfo rec = Record();
    ParamRetrieveResult r = ParamRetrieveData(rec, Param(c.path), c.filter, excluded_);
    EXPECT_EQ(r.ret, c.ret);
    EXPECT_EQ(Values(r), c.values);
  }
}

TEST_F(ParamRetrieveTest, WrongSide) {
  NormalizedMsgInfo respOnly = Record();
  respOnly.ValidHTTPReq = false;
  NormalizedMsgInfo reqOnly = Record();
  reqOnly.ValidHTTPResp = false;
  for (const char* path : {"Request.Header.x-api-key", "Request.URI.x", "Request.Query.ids", "Request.Path.user-id",
                           "Request.Body.up"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ParamRetrieveData(respOnly, Param(path), true, excluded_).ret, R::WrongSide);
  }
  for (const char* path : {"Response.Body.account.id", "Response.Header.content-type"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ParamRetrieveData(reqOnly, Param(path), true, excluded_).ret, R::WrongSide);
  }
}

TEST_F(ParamRetrieveTest, BodyContentCheckOnlyUnderTheFilter) {
  NormalizedMsgInfo rec = Record();
  rec.HTTPReq.ValidateContent = &AlwaysInvalid;
  const uint64_t before = MetaDataStats.JSONValidateFailed.load();
  ParamRetrieveResult r = ParamRetrieveData(rec, Param("Request.Body.up"), true, excluded_);
  EXPECT_EQ(r.ret, R::BodyInvalid);
  EXPECT_TRUE(r.values.empty());
  EXPECT_EQ(MetaDataStats.JSONValidateFailed.load(), before + 1);
  EXPECT_EQ(Count("JSON unparsable"), 1u);
  EXPECT_EQ(ParamRetrieveData(rec, Param("Request.Body.up"), false, excluded_).ret, R::Found);

  rec.HTTPReq.Body.clear();
  EXPECT_EQ(ParamRetrieveData(rec, Param("Request.Body.up"), true, excluded_).ret, R::NotFound);
}

TEST_F(ParamRetrieveTest, DerivedSearchLogsNonStringKeys) {
  NormalizedMsgInfo rec = Record();
  ParamRetrieveResult r = ParamRetrieveData(rec, Param("Request.Body.odd.#.role.<admin>.id"), true, excluded_);
  EXPECT_EQ(r.ret, R::NotFound);
  EXPECT_EQ(Count("TODO: Expectation everything is a string but Type is NULL"), 2u);  // missing and null
  EXPECT_EQ(Count("TODO: Expectation everything is a string but Type is BOOL"), 1u);
  EXPECT_EQ(Count("TODO: Expectation everything is a string but Type is NUM"), 1u);
}

TEST_F(ParamRetrieveTest, DeepListsStayBounded) {
  NormalizedMsgInfo rec = Record();
  rec.HTTPReq.Body = "{\"d\":" + std::string(5000, '[') + "\"v\"" + std::string(5000, ']') + ",\"s\":[[\"w\"]]}";
  ParamRetrieveResult r = ParamRetrieveData(rec, Param("Request.Body.d"), false, excluded_);
  EXPECT_EQ(r.ret, R::Found);
  EXPECT_TRUE(r.values.empty());  // deeper than the body depth limit: left out
  EXPECT_EQ(Values(ParamRetrieveData(rec, Param("Request.Body.s"), false, excluded_)), Strings{"w"});
}

TEST_F(ParamRetrieveTest, CookieIsSavedThenServedFromTheTokenCache) {
  NormalizedMsgInfo rec = Record();
  rec.HTTPReq.CannonicalHeaders["Cookie"] = {"a=1; SessionID=ABC-1; b=2"};
  rec.HTTPReq.CannonicalHeaders["Authorization"] = {"Bearer T"};
  const ParamCfgType cookie = Param("Request.Header.Cookie.SessionID");
  ASSERT_EQ(cookie.Name, "Cookie.sessionid");
  const uint64_t saves = MetaDataStats.UnparsedTokenSaves.load();
  const uint64_t gets = MetaDataStats.RawTokenGetSuccess.load();

  ParamRetrieveResult first = ParamRetrieveData(rec, cookie, true, excluded_);
  EXPECT_EQ(first.ret, R::Found);
  EXPECT_EQ(Values(first), Strings{"abc-1"});
  EXPECT_EQ(MetaDataStats.UnparsedTokenSaves.load(), saves + 1);
  EXPECT_EQ(MetaDataStats.RawTokenGetSuccess.load(), gets);

  rec.HTTPReq.CannonicalHeaders["Cookie"] = {"SessionID=OTHER"};  // the cache answers now
  ParamRetrieveResult second = ParamRetrieveData(rec, cookie, true, excluded_);
  EXPECT_EQ(second.ret, R::Found);
  EXPECT_EQ(Values(second), Strings{"abc-1"});
  EXPECT_EQ(MetaDataStats.RawTokenGetSuccess.load(), gets + 1);
  EXPECT_EQ(MetaDataStats.UnparsedTokenSaves.load(), saves + 1);
  const TokenDataType* token = metaDataGetSavedTokenData(rec, MetaDataLocation::RequestHeader, "Cookie.sessionid");
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->TokenRaw, "ABC-1");
  EXPECT_EQ(token->KeyNames, (Strings{"Cookie.sessionid", "Cookie.sessionid"}));

  EXPECT_EQ(ParamRetrieveData(rec, Param("Request.Header.Cookie.missing"), true, excluded_).ret, R::NotFound);
  // A member of another header reads that header's value and caches nothing.
  ParamRetrieveResult auth = ParamRetrieveData(rec, Param("Request.Header.Authorization.sub"), true, excluded_);
  EXPECT_EQ(Values(auth), Strings{"bearer t"});
  EXPECT_EQ(metaDataGetSavedTokenData(rec, MetaDataLocation::RequestHeader, "Authorization.sub"), nullptr);
}

TEST_F(ParamRetrieveTest, ValidParamString) {
  ParamsExcludeValuesType excluded = ParamUpdatePolicy(*testing::PolicyObject(
      "shop", R"({"models": {"param-exclude-values": ["Guest"]}})")).values;
  const uint64_t before = SessionGlobalStats.ExcludedID.load();
  EXPECT_FALSE(ParamValidParamString("", excluded));
  EXPECT_FALSE(ParamValidParamString("NA", excluded));
  EXPECT_FALSE(ParamValidParamString("gUEST", excluded));
  EXPECT_TRUE(ParamValidParamString("alice", excluded));
  EXPECT_EQ(SessionGlobalStats.ExcludedID.load(), before + 2);
  // Without "models" the four built-in values are still excluded.
  for (const char* v : {"empty", "Nil", "NULL", "na"}) EXPECT_FALSE(ParamValidParamString(v, excluded_)) << v;
}

}  // namespace
}  // namespace dorrik
