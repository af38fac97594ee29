#include "pipeline/upload/encode.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "core/config/config_test_util.h"
#include "core/config/per_app_config.h"
#include "core/json/writer.h"
#include "record/findings.h"
#include "pipeline/upload/api_config.h"
#include "pipeline/upload/common_fields.h"

namespace dorrik {
namespace {

class EncodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    PublishPerAppConfigTable(nullptr);
  }
  void TearDown() override { PublishPerAppConfigTable(nullptr); }

  static NormalizedMsgPtr PlainGet() {
    auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
    r->ValidHTTPReq = r->ValidHTTPResp = true;
    r->Id = "req-1";
    r->Src_info.RemoteAddress = "10.0.0.1";
    r->SessionStats.TimeToLastDownstreamTxByte = std::chrono::microseconds(1500);
    r->DownstreamL3L4 = {"192.0.2.10", "127.0.0.1", PL3L4Headers_PL4Protocol::L4Proto_TCP, 0, 0};
    r->L7Protocol = "HTTP 1.1";
    r->HTTPReq.Method = "GET";
    r->HTTPReq.Url = "/api//Users?a=1";
    r->HTTPReq.RawUri = "/api//Users";
    r->HTTPReq.Uri = "/api/users";
    r->HTTPReq.Query = "a=1";
    r->HTTPReq.CannonicalHeaders = {{"User-Agent", {"curl/8"}}, {"Host", {"api.example", "other"}}, {"Accept", {"*/*"}}};
    r->HTTPResp.ResponseCode = 200;
    r->HTTPResp.CannonicalHeaders = {{"Content-Type", {"application/json"}}};
    r->TervolanAction.FinalActionLog = true;
    r->IdentifiedApp = "shop";
    return r;
  }

  // Publishes the application's options as the policy reader builds them.
  static void LoadOptions(const std::string& app, const std::string& globalconfig_json) {
    auto table = std::make_shared<PerAppConfigTable>();
    (*table)[app] = std::make_shared<const PerAppGlobalConfigurablesType>(
        ReadGetPerAppGlobalPolicy(*testing::PolicyObject(app, "{\"globalconfig\": " + globalconfig_json + "}")));
    PublishPerAppConfigTable(table);
  }

  static std::string Encode(NormalizedMsgInfo& r, RunContextType ctx = RunContextType::RunContextSaas) {
    PreEnqueuePopulateCommonData(r);
    SaasStatsType stats;
    auto e = EncodeNormalizedData(stats, r, ctx);
    std::string out;
    e->AppendJson(out);
    return out;
  }
};

TEST_F(EncodeTest, PlainGetIsMetadataOnly) {
  auto r = PlainGet();
  EXPECT_EQ(Encode(*r),
            R"({"SrcInfo.Source":3,"SrcInfo.RemoteAddress":"10.0.0.1","LogVersion":"v4","Id":"req-1",)"
            R"("SessionStats.StartTime":"","SessionStats.TimeToLastDownstreamTxByte":1500,)"
            R"("DownstreamL3L4.SourceIP":"192.0.2.10","DownstreamL3L4.DestIP":"127.0.0.1",)"
            R"("DownstreamL3L4.L4Protocol":"L4Proto_TCP","DownstreamL3L4.SourcePort":0,"DownstreamL3L4.DestPort":0,)"
            R"("UpstreamL3L4.SourceIP":"","UpstreamL3L4.DestIP":"","UpstreamL3L4.L4Protocol":"L4Proto_Unknown",)"
            R"("UpstreamL3L4.SourcePort":0,"UpstreamL3L4.DestPort":0,"L7Protocol":"HTTP 1.1",)"
            R"("HTTPReq.Method":"GET","HTTPReq.Uri":"/api//Users","HTTPReq.Query":"a=1","HTTPReq.BodyLength":0,)"
            R"("HTTPReq.Body":null,"HTTPReq.PathParams":"null","Req.Header.user-agent":"curl/8",)"
            R"("Req.Header.content-length":0,"Req.Header.content-type":"","Req.Header.content-encoding":"",)"
            R"("Req.Header.cookie":"","Req.Header.x-user-id":"","Req.Header.authentication":"",)"
            R"("Req.Header.authorization":"","Req.Header.x-Request-id":"","Req.Header.x-forwarded-for":"",)"
            R"("Req.Header.x-forwarded-proto":"","Req.Header.host":"api.example",)"
            R"("Req.Header.extra":"{\"Accept\":\"*/*\"}","HTTPResp.BodyLength":0,"HTTPResp.Body":null,)"
            R"("HTTPResp.ResponseCode":200,"HTTPResp.ResponseCodeDetails":"","Resp.Header.content-length":0,)"
            R"("Resp.Header.content-type":"application/json","Resp.Header.content-encoding":"",)"
            R"("Resp.Header.extra":"{}","session_id":"sid-0","auth_session_id":"0","user_id":"unknown",)"
            R"("user_role":"unknown","APIInfo.Name":"","APIInfo.Id":0,"APIInfo.File":"",)"
            R"("APIInfo.DebugErrorRecord":"","KelbrinAction.FinalActionLog":true,)"
            R"("KelbrinAction.ModuleActionBlock":false,"KelbrinAction.SimulationModeOverride":false,)"
            R"("KelbrinAction.DropModules":[],"KelbrinAction.MatchedRules":[],"KelbrinAction.Details":"",)"
            R"("MetaDataMap":{"auth_session_cfg_nf":"true","session_key_source":"NC"},"MetaDataOnly":true,)"
            R"("APIID":0,"error_flags":[],"Proto":"rest"})");
}

TEST_F(EncodeTest, JsonPostWith500IsComplete) {
  auto r = PlainGet();
  r->HTTPReq.Method = "POST";
  r->HTTPReq.Body = R"({"name":"a"})";
  r->HTTPReq.BodyLength = 12;
  r->HTTPReq.ContentType = ContentIdentifierType::ContentJSON;
  r->HTTPReq.CannonicalHeaders = {{"Content-Type", {"application/json"}},
                                  {"Content-Length", {"12"}},
                                  {"Cookie", {"a=1", "b=2"}},
                                  {"X-Note", {"a<b&c>"}}};
  r->HTTPResp.ResponseCode = 500;
  r->HTTPResp.Body = "oops";
  r->HTTPResp.BodyLength = 4;
  r->HTTPResp.ResponseCodeDetails = "upstream_reset";
  r->PathParams = {{"id", "42"}};
  r->HTTPReq.ErrFlags = std::vector<std::string>{"STREAM_GAP(f)", "X"};
  std::string got = Encode(*r);
  auto v = boost::json::parse(got).as_object();
  EXPECT_EQ(v["MetaDataOnly"].as_bool(), false);
  EXPECT_EQ(v["HTTPReq.Body"].as_string(), "eyJuYW1lIjoiYSJ9");
  EXPECT_EQ(v["HTTPResp.Body"].as_string(), "b29wcw==");
  EXPECT_EQ(v["Req.Header.cookie"].as_string(), "a=1,b=2");
  EXPECT_EQ(v["Req.Header.content-length"].as_int64(), 12);
  EXPECT_EQ(v["HTTPReq.PathParams"].as_string(), R"({"id":"42"})");
  EXPECT_EQ(v["error_flags"].as_array().size(), 1u);
  EXPECT_EQ(v["error_flags"].as_array()[0].as_string(), "STREAM_GAP(f),X");
  // A JSON text inside a string: its own escapes are escaped again, and
  // "<", ">", "&" never appear raw on the wire.
  EXPECT_NE(got.find(R"("Req.Header.extra":"{\"X-Note\":\"a\\u003cb\\u0026c\\u003e\"}")"), std::string::npos) << got;
  EXPECT_EQ(got.find('<'), std::string::npos);
}

TEST_F(EncodeTest, FindingsInOrder) {
  auto r = PlainGet();
  r->API.MatchedRules = {{9, 7001, ModuleAction::Log, "bad query"}, {12, 7002, ModuleAction::Block, ""}};
  r->AlertInfo = {{21, ModuleAction::Log, 1, 8001, "", "rel"}};
  r->WAFMatchedRules = {{942100, 9001, 19, ModuleAction::Block, "audit<1>"}};
  r->MergeOrder = MergeOrderType::resp_first;
  std::string got = Encode(*r);
  auto v = boost::json::parse(got).as_object();
  auto rules = v["KelbrinAction.MatchedRules"].as_array();
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].as_string(),
            R"({"Rule":"API_Query_Param_Failed","PolicyRuleId":7001,"Action":"ModuleActionLog","Details":"bad query"})");
  EXPECT_EQ(rules[1].as_string(), R"({"Rule":"API_Request_Body_Failed","PolicyRuleId":7002,"Action":"ModuleActionBlock"})");
  EXPECT_EQ(rules[2].as_string(),
            R"({"Rule":"SmartAlert","PolicyRuleId":8001,"Action":"ModuleActionLog","SubCategory":"SmartAlert_Control_Param"})");
  EXPECT_EQ(rules[3].as_string(),
            R"({"Rule":"WAF_RequestVulnerability","PolicyRuleId":9001,"Action":"ModuleActionBlock","Details":"audit\u003c1\u003e"})");
  EXPECT_EQ(v["MetaDataOnly"].as_bool(), false);  // findings send the record complete
  EXPECT_EQ(v["MetaDataMap"].as_object()["merge_order"].as_string(), "resp_first");
}

TEST_F(EncodeTest, AlertDataUploadedAsWritten) {
  auto r = PlainGet();
  std::string data = JsonText([](JsonWriter& w) {
    w.BeginObject();
    w.Member("IDOR", "a<b");
    w.EndObject();
  });
  AppendAlert(r->AlertInfo, kRuleSmartAlert, ModuleAction::Block, alert_sub::IDOR_QUERY_POLLUTION, 7, data, "");
  AppendAlert(r->AlertInfo, kRuleSmartAlert, ModuleAction::Log, 0, 0, "", "r1");
  std::string got = Encode(*r);
  auto v = boost::json::parse(got).as_object();
  auto rules = v["KelbrinAction.MatchedRules"].as_array();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].as_string(), R"({"Rule":"SmartAlert","PolicyRuleId":7,"Action":"ModuleActionBlock",)"
                                  R"("SubCategory":"IDOR_QUERY_POLLUTION","Data":"{\"IDOR\":\"a\\u003cb\"}"})");
  EXPECT_EQ(got.find('<'), std::string::npos);
}

TEST_F(EncodeTest, OptimizedKeepsOnlyAlwaysFields) {
  LoadOptions("shop", R"({"metadata-optimized": "yes"})");

  auto r = PlainGet();
  r->HTTPReq.CannonicalHeaders["X-Qz-Sensor"] = {"s1"};
  r->HTTPReq.CannonicalHeaders["X-Forwarded-For"] = {"1.1.1.1", "2.2.2.2"};
  r->HTTPReq.CannonicalHeaders["Content-Type"] = {"text/plain"};
  r->API.Name = "users";
  auto v = boost::json::parse(Encode(*r)).as_object();
  EXPECT_EQ(v["SrcInfo.RemoteAddress"].as_string(), "");
  EXPECT_EQ(v["DownstreamL3L4.DestIP"].as_string(), "");
  EXPECT_EQ(v["L7Protocol"].as_string(), "");
  EXPECT_EQ(v["APIInfo.Name"].as_string(), "");
  EXPECT_EQ(v["Req.Header.content-type"].as_string(), "");
  EXPECT_EQ(v["Req.Header.host"].as_string(), "");
  EXPECT_EQ(v["Req.Header.user-agent"].as_string(), "curl/8");
  EXPECT_EQ(v["Req.Header.x-forwarded-for"].as_string(), "1.1.1.1,2.2.2.2");
  EXPECT_EQ(v["HTTPReq.Uri"].as_string(), "/api//Users");
  EXPECT_EQ(v["HTTPResp.ResponseCode"].to_number<uint64_t>(), 200u);
  EXPECT_EQ(v["Req.Header.extra"].as_string(), R"({"X-Qz-Sensor":"s1"})");
  EXPECT_EQ(v["Resp.Header.extra"].as_string(), "{}");

  // The logging destination always gets the complete record.
  auto r2 = PlainGet();
  auto v2 = boost::json::parse(Encode(*r2, RunContextType::RunContextLogging)).as_object();
  EXPECT_EQ(v2["MetaDataOnly"].as_bool(), false);
  EXPECT_EQ(v2["L7Protocol"].as_string(), "HTTP 1.1");
  EXPECT_TRUE(v2["HTTPReq.Body"].is_string());
}

TEST_F(EncodeTest, OptimizedFiltersExtraHeadersWithTheApplicationsExpression) {
  LoadOptions("shop", R"({"metadata-optimized": "yes", "extra-header-match": "^X-Custom-"})");
  auto r = PlainGet();
  r->HTTPReq.CannonicalHeaders["X-Custom-A"] = {"a"};
  r->HTTPReq.CannonicalHeaders["X-Qz-B"] = {"b"};
  r->HTTPResp.CannonicalHeaders["X-Custom-R"] = {"r"};
  auto v = boost::json::parse(Encode(*r)).as_object();
  EXPECT_EQ(v["MetaDataOnly"].as_bool(), true);
  EXPECT_EQ(v["Req.Header.extra"].as_string(), R"({"X-Custom-A":"a"})");
  EXPECT_EQ(v["Resp.Header.extra"].as_string(), R"({"X-Custom-R":"r"})");
}

// A connector task encodes every record through one reused upload record:
// what one record set must not show in the next, whatever the two shapes
// (complete, metadata only, optimized for an application with options,
// findings, notes, path parameters, MCP), so each comes out as a fresh
// encoding of it would.
TEST_F(EncodeTest, AReusedRecordEncodesAsAFreshOne) {
  LoadOptions("lean", R"({"metadata-optimized": "yes", "extra-header-match": "^X-Custom-"})");
  std::vector<NormalizedMsgInfo*> recs;
  auto complete = PlainGet();
  complete->HTTPReq.Method = "POST";
  complete->HTTPReq.Body = "body";
  complete->HTTPResp.Body = "resp";
  complete->HTTPResp.ResponseCode = 503;
  complete->HTTPResp.ResponseCodeDetails = "overflow";
  complete->PathParams = {{"id", "42"}};
  complete->HTTPReq.ErrFlags = std::vector<std::string>{"GAP"};
  complete->HTTPReq.CannonicalHeaders["Cookie"] = {"a=1"};
  complete->HTTPReq.CannonicalHeaders["X-Custom-A"] = {"a"};
  complete->HTTPReq.SessionMetaData = {{"k", {"v1", "v2"}}, {"m", {"x"}}};
  complete->API.Name = "orders";
  complete->API.MatchedRules = {{9, 7001, ModuleAction::Log, "bad"}};
  complete->TervolanAction.DropModules = {"WAF"};
  complete->TervolanAction.SimulationModeOverride = true;
  complete->ParentSessionKey = "p1";
  complete->UserId = "u";
  recs.push_back(complete.get());
  auto lean = PlainGet();
  lean->IdentifiedApp = "lean";
  lean->HTTPReq.CannonicalHeaders["X-Custom-A"] = {"a"};
  recs.push_back(lean.get());
  auto plain = PlainGet();
  recs.push_back(plain.get());
  auto mcp = PlainGet();
  mcp->IsMCPApp = true;
  mcp->HTTPReq.SessionMetaData = {{"mcp_method", {"tools/call"}}, {"mcp_tool_name", {"t"}}};
  recs.push_back(mcp.get());
  recs.push_back(complete.get());
  SaasStatsType stats;
  PEncodedNormalizedMsgInfo reused;
  for (size_t i = 0; i < recs.size(); ++i) {
    PreEnqueuePopulateCommonData(*recs[i]);
    std::string fresh, again;
    EncodeNormalizedData(stats, *recs[i], RunContextType::RunContextSaas)->AppendJson(fresh);
    EncodeNormalizedData(stats, *recs[i], RunContextType::RunContextSaas, reused);
    reused.AppendJson(again);
    EXPECT_EQ(again, fresh) << "record " << i;
  }
}

TEST_F(EncodeTest, ResponseCodeBoundsForComplete) {
  for (auto [code, complete] : std::vector<std::pair<uint64_t, bool>>{{399, false}, {400, true}, {599, true}, {600, false}}) {
    auto r = PlainGet();
    r->HTTPResp.ResponseCode = code;
    EXPECT_EQ(ShouldSendCompleteMsg(*r), complete) << code;
  }
}

TEST_F(EncodeTest, SessionMetadataResponseWins) {
  auto r = PlainGet();
  r->HTTPReq.SessionMetaData = {{"k", {"req"}}, {"only_req", {"a", "b"}}};
  r->HTTPResp.SessionMetaData = {{"k", {"resp"}}};
  auto v = boost::json::parse(Encode(*r)).as_object();
  auto m = v["MetaDataMap"].as_object();
  EXPECT_EQ(m["k"].as_string(), "resp");
  EXPECT_EQ(m["only_req"].as_string(), "a,b");
}

TEST(CommonFieldsTest, NotesAndHeaderSplit) {
  struct Case {
    std::string method;
    const char* noted;  // nullptr: not noted
  };
  for (const auto& c : std::vector<Case>{{"GET", nullptr}, {"get", "get"}, {"", "UNKNOWN"}, {"UNKNOWN", nullptr}}) {
    NormalizedMsgInfo r;
    r.ValidHTTPReq = true;
    r.HTTPReq.Method = c.method;
    r.HTTPReq.CannonicalHeaders = {{"Content-Length", {"abc"}}, {"Origin", {"x"}}, {"User-Agent", {"ua"}}};
    PreEnqueuePopulateCommonData(r);
    auto& m = r.HTTPReq.SessionMetaData;
    if (c.noted) {
      ASSERT_TRUE(m.count("method_invalid")) << c.method;
      EXPECT_EQ(m["method_invalid"][0], c.noted);
    } else {
      EXPECT_FALSE(m.count("method_invalid")) << c.method;
    }
    EXPECT_EQ(r.HTTPReq.EncodeReqHeaders.ReqHeaderContentLength, 0);
    EXPECT_EQ(r.HTTPReq.EncodeReqHeaders.ReqHeaderUserAgent, "ua");
    EXPECT_EQ(r.HTTPReq.EncodeReqHeaders.ReqHeaderExtra, (HeaderTextList{{"Origin", "x"}}));
    EXPECT_EQ(r.HTTPReq.CannonicalHeaders.size(), 3u);  // the record's own map is untouched
  }
}

TEST(CommonFieldsTest, EveryKnownHeaderGoesToItsFieldAndNearNamesToTheExtras) {
  NormalizedMsgInfo r;
  r.ValidHTTPReq = true;
  r.HTTPReq.Method = "GET";
  r.HTTPReq.CannonicalHeaders = {
      {"User-Agent", {"ua"}}, {"Content-Length", {"12"}}, {"Content-Type", {"text/plain"}},
      {"Content-Encoding", {"gzip"}}, {"Cookie", {"a=1", "b=2"}}, {"X-User-Id", {"u1"}},
      {"Authentication", {"t1"}}, {"Authorization", {"Bearer x", "Basic y"}}, {"X-Request-Id", {"r1"}},
      {"X-Forwarded-For", {"192.0.2.1", "192.0.2.2"}}, {"X-Forwarded-Proto", {"https"}}, {"Host", {"h1", "h2"}},
      // Same length as a known name, a known name's prefix, or one longer.
      {"User-Agenx", {"e1"}}, {"Hos", {"e2"}}, {"Hosts", {"e3"}}, {"Content-Lengths", {"e4"}}};
  r.ValidHTTPResp = true;
  r.HTTPResp.CannonicalHeaders = {{"Content-Length", {"34"}}, {"Content-Type", {"application/json"}},
                                  {"Content-Encoding", {"br"}}, {"Content-Typo", {"e5"}}, {"Host", {"e6"}}};
  PreEnqueuePopulateCommonData(r);

  const auto& q = r.HTTPReq.EncodeReqHeaders;
  const std::vector<std::pair<std::string, std::string>> fields = {
      {q.ReqHeaderUserAgent, "ua"},         {q.ReqHeaderContentType, "text/plain"},
      {q.ReqHeaderContentEncoding, "gzip"}, {q.ReqHeaderCookie, "a=1,b=2"},
      {q.ReqHeaderXUserId, "u1"},           {q.ReqHeaderAuthentication, "t1"},
      {q.ReqHeaderAuthorization, "Bearer x,Basic y"}, {q.ReqHeaderXRequestId, "r1"},
      {q.ReqHeaderXFF, "192.0.2.1,192.0.2.2"}, {q.ReqHeaderXFP, "https"},
      {q.ReqHeaderHost, "h1"}};
  for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i].first, fields[i].second) << i;
  EXPECT_EQ(q.ReqHeaderContentLength, 12);
  EXPECT_EQ(q.ReqHeaderExtra, (HeaderTextList{
                                  {"Content-Lengths", "e4"}, {"Hos", "e2"}, {"Hosts", "e3"}, {"User-Agenx", "e1"}}));

  const auto& s = r.HTTPResp.EncodeRespHeaders;
  EXPECT_EQ(s.RespHeaderContentLength, 34);
  EXPECT_EQ(s.RespHeaderContentType, "application/json");
  EXPECT_EQ(s.RespHeaderContentEncoding, "br");
  EXPECT_EQ(s.RespHeaderExtra, (HeaderTextList{{"Content-Typo", "e5"}, {"Host", "e6"}}));
}

TEST(CommonFieldsTest, TokenClaimsSortedWithDoubles) {
  NormalizedMsgInfo r;
  r.ValidHTTPReq = true;
  auto t1 = std::make_shared<TokenDataType>();
  t1->TokenParsed = R"({"sub":"u1","big":9007199254740993,"a":{"z":1,"b":true}})";
  auto t2 = std::make_shared<TokenDataType>();
  t2->TokenParsed = "not json";
  auto t3 = std::make_shared<TokenDataType>();
  t3->TokenParsed = R"({"role":"admin"})";
  r.TokenData = {{"Request.Header.Authorization", t1}, {"Request.Query.t", t2}, {"A.first", t3}};
  prepareTokenClaims(r);
  ASSERT_TRUE(r.HTTPReq.SessionMetaData.count("TokenData"));
  EXPECT_EQ(r.HTTPReq.SessionMetaData["TokenData"][0],
            R"({"A.first":{"role":"admin"},"Request.Header.Authorization":{"a":{"b":true,"z":1},"big":9007199254740992,"sub":"u1"}})");
}

TEST(ApiConfigTest, DefaultsAndWildcard) {
  SetAPIConfigSource(nullptr);
  auto before = Get(TrafficStats.AppCfgMissingNormalize);
  auto item = apiGetAPIConfig("GET /x", "app");
  EXPECT_TRUE(item.SendCompleteMsg);
  EXPECT_EQ(item.ModuleRunList, 0x1ffbeeu);
  EXPECT_EQ(Get(TrafficStats.AppCfgMissingNormalize), before + 1);

  auto map = std::make_shared<APIConfigMap>();
  APIConfigItemType star;
  star.APIID = 77;
  (*map)["*"] = star;
  SetAPIConfigSource([map](std::string_view) { return map; });
  EXPECT_EQ(apiGetAPIConfig("GET /anything", "app").APIID, 77u);
  SetAPIConfigSource(nullptr);
}

TEST(UploadRecordTest, TimeTexts) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789LL));
  EXPECT_EQ(TimeStampToDateTimeString(t), "2023-11-14T22:13:20.123456");
  EXPECT_EQ(TimeStampToDateTimeString(std::nullopt), "");
  EXPECT_EQ(BatchMessageTime(t), "2023-11-14 22:13:20.123");
  // Zero padding of every field, the epoch and a time before it.
  struct Case {
    int64_t ns;
    const char* record;
    const char* batch;
  };
  for (const auto& c : std::vector<Case>{
           {0, "1970-01-01T00:00:00.000000", "1970-01-01 00:00:00.000"},
           {1704164645000007999LL, "2024-01-02T03:04:05.000007", "2024-01-02 03:04:05.000"},
           {1704164645999999999LL, "2024-01-02T03:04:05.999999", "2024-01-02 03:04:05.999"},
           {-1000, "1969-12-31T23:59:59.999999", "1969-12-31 23:59:59.999"},
       }) {
    auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(c.ns));
    EXPECT_EQ(TimeStampToDateTimeString(at), c.record) << c.ns;
    EXPECT_EQ(BatchMessageTime(at), c.batch) << c.ns;
  }
}

TEST(UploadRecordTest, BatchJson) {
  BatchedPEncodedNormalizedMsgInfo b;
  EXPECT_EQ(b.ToJson(), "{}");
  PMsgHeader h;
  h.Version = "2.0";
  h.TenantId = "shop";
  h.Sequence = 3;
  h.PolicyVersion = "7";
  b.MsgHeader = h;
  EXPECT_EQ(b.ToJson(), R"({"MsgHeader":{"Version":"2.0","TenantId":"shop","Sequence":3,"PolicyVersion":"7"}})");

  // Records written ahead and joined make the same batch as the records.
  auto r1 = std::make_shared<PEncodedNormalizedMsgInfo>(), r2 = std::make_shared<PEncodedNormalizedMsgInfo>();
  r1->Id = "a";
  r2->Id = "b";
  r2->HTTPReqBody = "x";
  b.Batch = {r1, r2};
  std::string j1, j2;
  r1->AppendJson(j1);
  r2->AppendJson(j2);
  BatchText text;
  text.Add(j1);
  text.Add(j2);
  EXPECT_EQ(text.Finish(h), b.ToJson());
  // Reused for a batch of one record with a header longer than the room
  // kept for it in front.
  text.Clear();
  text.Add(j2);
  h.TenantId = std::string(1000, 't');
  b.MsgHeader = h;
  b.Batch = {r2};
  EXPECT_EQ(text.Finish(h), b.ToJson());
  EXPECT_EQ(text.Record(0), j2);
  // Each record's JSON stays readable, before and after the header goes in
  // front (a batch refused as too large is sent again in parts).
  for (size_t header : {size_t{3}, size_t{1000}}) {
    text.Clear();
    text.Add(j1);
    text.Add(j2);
    text.Add(j1);
    EXPECT_EQ(text.Record(1), j2);
    EXPECT_EQ(text.Record(2), j1);
    h.TenantId = std::string(header, 't');
    text.Finish(h);
    EXPECT_EQ(text.Record(0), j1);
    EXPECT_EQ(text.Record(1), j2);
    EXPECT_EQ(text.Record(2), j1);
  }
}

// A record far longer than a typical one, with its long values at the
// start, in the middle and at the end, and escapes in them: written after
// text already in the buffer, it reads back whole, member for member.
TEST(UploadRecordTest, LongRecordsReadBackWhole) {
  for (size_t len : {size_t{0}, size_t{100}, size_t{3000}, size_t{5000}, size_t{70000}}) {
    PEncodedNormalizedMsgInfo e;
    const std::string odd = std::string(len, 'r') + "<\"\\\n\x01\xE2\x80\xA8\xFF";
    const std::string body(len, '\x9c');
    e.RemoteAddress = odd;
    e.Id = "id";
    e.HTTPReqBody = std::string_view(body);
    e.ReqHeaderExtra = std::string(len, 'x');
    e.KelbrinActionDropModules = {odd, "WAF"};
    e.MetaDataMap.SetView("k", odd);
    e.Proto = odd;
    std::string out = "before,";
    e.AppendJson(out);
    ASSERT_EQ(out.substr(0, 7), "before,");
    boost::json::object o = boost::json::parse(out.substr(7)).as_object();
    // What the writer makes of the odd bytes: the stray one as U+FFFD.
    const std::string read = std::string(len, 'r') + "<\"\\\n\x01\xE2\x80\xA8\xEF\xBF\xBD";
    EXPECT_EQ(o.at("SrcInfo.RemoteAddress").as_string(), read) << len;
    EXPECT_EQ(o.at("Id").as_string(), "id");
    EXPECT_EQ(o.at("HTTPReq.Body").as_string().size(), Base64Room(len)) << len;
    EXPECT_EQ(o.at("Req.Header.extra").as_string(), std::string(len, 'x'));
    EXPECT_EQ(o.at("KelbrinAction.DropModules").as_array().at(0).as_string(), read);
    EXPECT_EQ(o.at("MetaDataMap").as_object().at("k").as_string(), read);
    EXPECT_EQ(o.at("Proto").as_string(), read);
    EXPECT_EQ(o.size(), 63u);
  }
}

// Notes come out in name order, each once, whatever the order they were set
// in; a later value replaces an earlier one of either kind, and a copy holds
// its own made values.
TEST(UploadRecordTest, NotesKeepNameOrderAndReplaceValues) {
  const std::string zeta = "zeta", alpha = "alpha", long_value(40, 'v');
  std::optional<UploadNotes> notes(std::in_place);
  notes->SetView(zeta, "z");
  notes->SetOwned(alpha, "joined,list");
  notes->SetView("mid", long_value);
  notes->SetOwned("mid", "made");
  notes->SetView(alpha, "a");
  UploadNotes copy = *notes;
  notes.reset();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& n : copy) seen.emplace_back(n.name, n.value());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"alpha", "a"}, {"mid", "made"}, {"zeta", "z"}}));
  EXPECT_EQ(copy.Find("mid"), "made");
  EXPECT_EQ(copy.Find("absent"), "");

  // Names set in order, as a sorted map gives them, with the last one set
  // again and one falling between.
  UploadNotes sorted;
  for (auto [name, value] : {std::pair{"a", "1"}, {"b", "2"}, {"b", "3"}, {"c", "4"}, {"ab", "5"}, {"c", "6"}})
    sorted.SetView(name, value);
  seen.clear();
  for (const auto& n : sorted) seen.emplace_back(n.name, n.value());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"ab", "5"}, {"b", "3"}, {"c", "6"}}));
}

}  // namespace
}  // namespace dorrik
