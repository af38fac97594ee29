/*
 * Checks how the gateway's log entries and in-line calls become normalized records, without a
 * server or the pipeline running. Log cases start from a JSON text made by Entry, which Build
 * passes through ParseAGAPIGWLog and then normalize_src_ag_apigw_log; call cases start from a
 * request made by Call and go straight to normalize_src_ag_apigw_req. Refusals are checked at the
 * stage that raises them, reading or building, mostly with their exact texts. The decoding
 * counters in TrafficStats are shared by the whole process, so they are compared with values read
 * just before.
 */
#include "intake/softwareag/softwareag_apigw_handler.h"

#include <gtest/gtest.h>

#include "core/http/client.h"
#include "core/json/writer.h"
#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

// Gzip first, then base64 over the result: the mirror of decompressAGAPIGWLogBody, which undoes
// base64 before gzip.
std::string Encoded(std::string_view body) {
  std::string out;
  AppendBase64(out, *http::GzipCompress(body));
  return out;
}

// A merged entry; `extra` members are spliced in after the defaults and
// win over them (the last of equal keys counts).
std::string Entry(const std::string& extra = "") {
  // The members in extra are joined by a comma, so they must come bare, without braces. With
  // "responseCode":"+201" the text holds responseCode twice and the reader keeps "+201", not
  // "201".
  std::string s = R"({"operationName":"/pets","nativeHttpMethod":"POST","responseCode":"201",)"
                  R"("applicationIp":"203.0.113.7","correlationID":"ag-7","nativeURL":"http://backend:8080/Pets//a%20b?x=1",)"
                  R"("requestHeaders":{"Host":"shop.example","Accept":["a","b"]},)"
                  R"("responseHeaders":{"Content-Type":"application/json"},)"
                  R"("creationDate":1700000000123,"totalTime":45)";
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

NormalizedMsgPtr Build(PSrcInfo_PSourceType type, bool encoded, const std::string& body) {
  ag_apigw_log log;
  std::string err;
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot stand in a
  // function that returns one. A failed build thus comes back as null, and the callers assert the
  // record before they use it.
  EXPECT_TRUE(ParseAGAPIGWLog(body, log, &err)) << err;
  auto rec = normalize_src_ag_apigw_log(type, encoded, log, &err);
  EXPECT_TRUE(rec) << err;
  return rec;
}

std::string Meta(const NormalizedMsgInfo& r, const std::string& key) {
  auto it = r.HTTPReq.SessionMetaData.find(key);
  return it == r.HTTPReq.SessionMetaData.end() || it->second.empty() ? "<none>" : it->second.front();
}

TEST(AgApigwLog, MergedEntryBecomesOneRecord) {
  auto rec = Build(PSrcInfo_PSourceType::MERGED_LOG, true,
                   Entry(R"("reqPayload":")" + Encoded("{\"name\":\"rex\"}") + R"(","resPayload":")" +
                         Encoded("{\"id\":1}") + "\""));
  ASSERT_TRUE(rec);
  const auto& r = *rec;
  EXPECT_EQ(r.Src_info.Source, PSrcInfo_PSourceType::MERGED_LOG);
  EXPECT_EQ(r.Id, "ag-7");
  EXPECT_EQ(r.L7Protocol, "HTTP11");
  EXPECT_TRUE(r.ValidHTTPReq);
  EXPECT_TRUE(r.ValidHTTPResp);
  EXPECT_EQ(r.HTTPReq.Method, "POST");
  // The path is percent-decoded, %20 to a blank, but keeps its case and its double slash. Uri,
  // checked below, is the form with letters lowered and slashes merged.
  EXPECT_EQ(r.HTTPReq.RawUri, "/Pets//a b");
  EXPECT_EQ(r.HTTPReq.Query, "x=1");
  // The head is the Host request header, not the backend named in nativeURL, and the path after it
  // is the decoded one.
  EXPECT_EQ(r.HTTPReq.Url, "shop.example/Pets//a b?x=1");
  EXPECT_EQ(r.HTTPReq.Uri, "/pets/a b");
  EXPECT_EQ(r.HTTPReq.Headers.at("Accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.HTTPReq.Body, "{\"name\":\"rex\"}");
  // Counts the decoded text: {"name":"rex"} is 14 bytes, whatever the length of its base64 form.
  EXPECT_EQ(r.HTTPReq.BodyLength, 14);
  EXPECT_EQ(r.HTTPResp.Body, "{\"id\":1}");
  // The entry's response headers carry no Content-Length, so the builder adds one from the 8
  // decoded bytes of {"id":1}.
  EXPECT_EQ(r.HTTPResp.Headers.at("Content-Length"), std::vector<std::string>{"8"});
  EXPECT_EQ(r.HTTPResp.ResponseCode, 201u);
  EXPECT_EQ(r.DownstreamL3L4.SourceIP, "203.0.113.7");
  // The host of nativeURL serves twice, as destination on the client's side and as source on the
  // upstream side. It is taken as text, here a name and not an address.
  EXPECT_EQ(r.DownstreamL3L4.DestIP, "backend");
  EXPECT_EQ(r.UpstreamL3L4.SourceIP, "backend");
  EXPECT_EQ(r.DownstreamL3L4.L4Protocol, PL3L4Headers_PL4Protocol::L4Proto_TCP);
  // applicationIp holds no port, so the source port stays 0.
  EXPECT_EQ(r.DownstreamL3L4.SourcePort, 0u);
  // Asserted first, since the next check reads through it.
  ASSERT_TRUE(r.SessionStats.StartTime);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(r.SessionStats.StartTime->time_since_epoch()).count(),
            1700000000123);
  // The entry has a single duration, totalTime, so the first-byte and last-byte times both get its
  // 45 ms.
  EXPECT_EQ(*r.SessionStats.TimeToFirstDownstreamTxByte, std::chrono::milliseconds(45));
  EXPECT_EQ(*r.SessionStats.TimeToLastDownstreamTxByte, std::chrono::milliseconds(45));
}

TEST(AgApigwLog, BuilderCases) {
  struct Case {
    const char* name;
    std::string extra;
    bool encoded;
    std::function<void(const NormalizedMsgInfo&)> check;
  };
  // Each case overrides some of Entry's defaults and checks just what that changes; members it
  // leaves alone keep the values seen in the merged test above.
  const std::vector<Case> cases = {
      {"a Host of \"\" gives Unknown, also at the head of Url",
       R"("requestHeaders":{"Host":""},"nativeURL":"/p")", true,
       [](const NormalizedMsgInfo& r) {
         // An empty Host is replaced before Url is put together, which is why the replacement also
         // shows up there.
         EXPECT_EQ(r.HTTPReq.Headers.at("Host"), std::vector<std::string>{"Unknown"});
         EXPECT_EQ(r.HTTPReq.Url, "Unknown/p");
       }},
      {"no Host (exact key) gives Unknown", R"("requestHeaders":{"host":"x"})", true,
       [](const NormalizedMsgInfo& r) {
         // The lookup is by exact case: "host" does not count as the Host header, and it stays in
         // the map beside the added one.
         EXPECT_EQ(r.HTTPReq.Headers.at("Host"), std::vector<std::string>{"Unknown"});
         EXPECT_EQ(r.HTTPReq.Headers.at("host"), std::vector<std::string>{"x"});
       }},
      {"nativeURL whose host has no port leaves the backend address empty", R"("nativeURL":"https://backend/a?q=2")",
       true,
       [](const NormalizedMsgInfo& r) {
         // Without a port the host is not taken as a backend address, yet path and query are still
         // read from the same URL.
         EXPECT_EQ(r.HTTPReq.RawUri, "/a");
         EXPECT_EQ(r.HTTPReq.Query, "q=2");
         EXPECT_EQ(r.DownstreamL3L4.DestIP, "");
         EXPECT_EQ(r.UpstreamL3L4.SourceIP, "");
       }},
      {"a v6 backend with a port", R"("nativeURL":"http://[2001:db8::5]:9000/v")", true,
       [](const NormalizedMsgInfo& r) {
         // The brackets belong to the URL syntax and are dropped with the port, leaving the plain
         // address.
         EXPECT_EQ(r.DownstreamL3L4.DestIP, "2001:db8::5");
         EXPECT_EQ(r.HTTPReq.RawUri, "/v");
       }},
      {"a nativeURL that does not parse takes the sorted queryParameters",
       R"("nativeURL":"http://h/%zz","queryParameters":{"z":"last one","a&b":"1=2","m":""})", true,
       [](const NormalizedMsgInfo& r) {
         // %zz is not a valid escape, so nothing of nativeURL is used and the path is empty. The
         // parameters come out in key order, a&b, m, z, with & as %26, = as %3D and the blank as
         // +; an empty value keeps its equals sign.
         EXPECT_EQ(r.HTTPReq.RawUri, "");
         EXPECT_EQ(r.HTTPReq.Query, "a%26b=1%3D2&m=&z=last+one");
         EXPECT_EQ(r.HTTPReq.Url, "shop.example?a%26b=1%3D2&m=&z=last+one");
       }},
      {"an encoded plain-text payload is kept as it came, length 0, noted",
       R"("reqPayload":"plain text!","resPayload":"also plain")", true,
       [](const NormalizedMsgInfo& r) {
         // The blanks make both payloads fail at the base64 step. The text is kept for the record,
         // but the lengths say 0, because no decoded bytes exist.
         EXPECT_EQ(r.HTTPReq.Body, "plain text!");
         EXPECT_EQ(r.HTTPReq.BodyLength, 0);
         EXPECT_NE(Meta(r, "ReqBodyDecodeErr"), "<none>");
         EXPECT_NE(Meta(r, "RespBodyDecodeErr"), "<none>");
         EXPECT_EQ(r.HTTPResp.Body, "also plain");
         EXPECT_EQ(r.HTTPResp.Headers.at("Content-Length"), std::vector<std::string>{"0"});
       }},
      {"base64 that is not gzip is kept likewise", R"("reqPayload":"aGVsbG8gd29ybGQgaGVsbG8=")", true,
       [](const NormalizedMsgInfo& r) {
         // This payload passes the base64 step and fails at the next one. The body is still the
         // text as posted, not the half-decoded bytes.
         EXPECT_EQ(r.HTTPReq.Body, "aGVsbG8gd29ybGQgaGVsbG8=");
         EXPECT_EQ(r.HTTPReq.BodyLength, 0);
         EXPECT_EQ(Meta(r, "ReqBodyDecodeErr"), "gzip: invalid header");
       }},
      {"payloads not encoded are the bodies with their real lengths",
       R"("reqPayload":"plain text!","responseHeaders":{"Content-Length":"99"},"resPayload":"r")", false,
       [](const NormalizedMsgInfo& r) {
         // Without decoding the length is that of the text itself, 11 characters, and no error
         // note is left.
         EXPECT_EQ(r.HTTPReq.Body, "plain text!");
         EXPECT_EQ(r.HTTPReq.BodyLength, 11);
         EXPECT_EQ(Meta(r, "ReqBodyDecodeErr"), "<none>");
         // A Content-Length that the entry brings is kept, even though the payload here is one
         // byte long.
         EXPECT_EQ(r.HTTPResp.Headers.at("Content-Length"), std::vector<std::string>{"99"});
       }},
      {"a responseCode that is not an unsigned decimal gives 0", R"("responseCode":"+201")", true,
       [](const NormalizedMsgInfo& r) { EXPECT_EQ(r.HTTPResp.ResponseCode, 0u); }},
      {"keys match in any case", R"("NATIVEHTTPMETHOD":"PATCH","CorrelationId":"c-2")", true,
       [](const NormalizedMsgInfo& r) {
         // Both members follow Entry's defaults, so PATCH replaces POST and c-2 replaces ag-7
         // although the spelling differs.
         EXPECT_EQ(r.HTTPReq.Method, "PATCH");
         EXPECT_EQ(r.Id, "c-2");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Build(PSrcInfo_PSourceType::MERGED_LOG, c.encoded, Entry(c.extra));
    // Stops before the check below reads through a null record.
    ASSERT_TRUE(rec);
    c.check(*rec);
  }
}

// The entry holds both halves, so the empty method and source address below show that the request
// half is left out on purpose of the type, not for lack of data. The Id must still be set, as it
// is what pairs this record with the earlier check.
TEST(AgApigwLog, ResponseLogCarriesOnlyTheResponseHalf) {
  auto rec = Build(PSrcInfo_PSourceType::RESPONSE_LOG, true, Entry(R"("resPayload":")" + Encoded("done") + "\""));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Src_info.Source, PSrcInfo_PSourceType::RESPONSE_LOG);
  EXPECT_EQ(rec->Id, "ag-7");
  EXPECT_FALSE(rec->ValidHTTPReq);
  EXPECT_TRUE(rec->ValidHTTPResp);
  EXPECT_EQ(rec->HTTPResp.Body, "done");
  EXPECT_EQ(rec->HTTPReq.Method, "");
  EXPECT_EQ(rec->UpstreamL3L4.L4Protocol, PL3L4Headers_PL4Protocol::L4Proto_TCP);
  EXPECT_EQ(rec->DownstreamL3L4.SourceIP, "");
}

TEST(AgApigwLog, RefusedEntries) {
  std::string err;
  ag_apigw_log log;
  ASSERT_TRUE(ParseAGAPIGWLog(Entry(), log, &err));
  // The entry itself is good; the source type alone gets it refused.
  EXPECT_FALSE(normalize_src_ag_apigw_log(PSrcInfo_PSourceType::REQUEST_LOG, true, log, &err));
  EXPECT_EQ(err, "Invalid AGAPIGW authz request log");
  ag_apigw_log unnamed;
  // Reading does not ask for operationName, so this entry parses and is refused only when the
  // record is built.
  ASSERT_TRUE(ParseAGAPIGWLog(R"({"nativeHttpMethod":"GET"})", unnamed, &err));
  EXPECT_FALSE(normalize_src_ag_apigw_log(PSrcInfo_PSourceType::MERGED_LOG, true, unnamed, &err));
  EXPECT_EQ(err, "Invalid AGAPIGW log");
  // Unreadable: a wrong JSON type anywhere, header values included; the
  // reason names the field.
  const std::string kNotHeader = "\" is not a string or a list of strings";
  // kNotHeader begins with the closing quote of the header name, so a reason is written up to the
  // name and the constant completes it. Host is refused as a list, while Accept in Entry's
  // defaults may be one, and a null header value is refused although a null field is not.
  for (const auto& [extra, reason] : std::vector<std::pair<std::string, std::string>>{
           {R"("responseCode":201)", "field responseCode is not a string"},
           {R"("creationDate":"1")", "field creationDate is not an unsigned 64-bit whole number"},
           {R"("totalTime":-1)", "field totalTime is not an unsigned 64-bit whole number"},
           {R"("totalTime":1.5)", "field totalTime is not an unsigned 64-bit whole number"},
           {R"("requestHeaders":{"X":1})", "AGAPIGW: requestHeaders value of \"X" + kNotHeader},
           {R"("requestHeaders":{"X":["a",null]})", "AGAPIGW: requestHeaders value of \"X" + kNotHeader},
           {R"("responseHeaders":{"X":{}})", "AGAPIGW: responseHeaders value of \"X" + kNotHeader},
           {R"("requestHeaders":{"X":null})", "AGAPIGW: requestHeaders value of \"X" + kNotHeader},
           {R"("requestHeaders":{"Host":["a"]})", "AGAPIGW: requestHeaders value of \"Host" + kNotHeader},
           {R"("requestHeaders":[])", "field requestHeaders is not an object"},
           {R"("queryParameters":{"a":1})", "field queryParameters is not a string"},
           {R"("reqPayload":true)", "field reqPayload is not a string"}}) {
    SCOPED_TRACE(extra);
    // A fresh log for each entry, so values read by an earlier round cannot hide anything.
    ag_apigw_log l;
    EXPECT_FALSE(ParseAGAPIGWLog(Entry(extra), l, &err));
    EXPECT_EQ(err, reason);
  }
  {
    ag_apigw_log l;
    EXPECT_FALSE(ParseAGAPIGWLog("[]", l, &err));
    EXPECT_EQ(err, "the log is not an object");
  }
  // In turn: no text, a value that is not an object, an object cut short, and text after a
  // complete object.
  for (const char* body : {"", "[]", "{", "{} x"}) {
    ag_apigw_log l;
    EXPECT_FALSE(ParseAGAPIGWLog(body, l, &err)) << body;
  }
}

// The typed-log rules every such intake shares: of two members of one name
// in different case the last counts, and a document nests up to 64 levels
// (an unknown member deeper than 32 was once refused here alone).
TEST(AgApigwLog, ReadByTheTypedLogRules) {
  // Gives nested empty lists, so deep(2) is [[]]. The object around them adds one level more:
  // deep(40) makes 41, within the limit, and deep(64) makes 65, just past it.
  auto deep = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  std::string err;
  ag_apigw_log log;
  ASSERT_TRUE(ParseAGAPIGWLog(R"({"httpMethod":"GET","HTTPMETHOD":"POST","totalTime":null,"TotalTime":7,"extra":)" +
                                  deep(40) + "}",
                              log, &err))
      << err;
  EXPECT_EQ(log.HTTPMethod, "POST");
  // The null comes first and leaves the field empty; the later spelling then sets 7.
  EXPECT_EQ(log.TotalTime, 7u);
  ag_apigw_log refused;
  EXPECT_FALSE(ParseAGAPIGWLog(R"({"extra":)" + deep(64) + "}", refused, &err));
}

TEST(AgApigwLog, PayloadDecodingCountsAndBounds) {
  std::string out, err;
  // Other tests in this program raise the same counters, so the checks below look for a rise of
  // one and not for a fixed total.
  uint64_t b64 = TrafficStats.AGAPIGWLogBodyDecodeFail.load(), gz = TrafficStats.AGAPIGWLogBodyGzipFail.load();
  // Fails at base64, so only that counter is due to move; the next payload is valid base64 and
  // reaches the gzip step.
  EXPECT_FALSE(decompressAGAPIGWLogBody("%%%", true, 1000, out, &err));
  EXPECT_EQ(TrafficStats.AGAPIGWLogBodyDecodeFail.load(), b64 + 1);
  EXPECT_FALSE(decompressAGAPIGWLogBody("aGVsbG8=", true, 1000, out, &err));  // "hello": not gzip
  EXPECT_EQ(TrafficStats.AGAPIGWLogBodyGzipFail.load(), gz + 1);
  // A small payload cannot expand past the bound.
  std::string big(1 << 20, 'a');
  // The million equal letters shrink to a small payload, which tries the bound on the output and
  // not on the input. The size check allows one 65536-byte step over the limit: 4096 + 65536 is
  // 69632, far below the 1048576 bytes of the full text.
  EXPECT_FALSE(decompressAGAPIGWLogBody(Encoded(big), true, 4096, out, &err));
  EXPECT_LE(out.size(), 4096u + 65536u);
  // The bound is inclusive: a text of exactly the limit is decoded.
  EXPECT_TRUE(decompressAGAPIGWLogBody(Encoded(big), true, big.size(), out, &err)) << err;
  EXPECT_EQ(out, big);
}

// Splits the target as a server would: "/agapigwauth?k=v" gives the path "/agapigwauth" and the
// query "k=v". Repeated headers are added in order, which the first-value checks rely on.
http::Request Call(std::vector<std::pair<std::string, std::string>> headers, std::string target = "/agapigwauth",
                   std::string body = {}) {
  http::Request rq;
  rq.method = "POST";
  rq.target = target;
  auto q = target.find('?');
  // Without a question mark q is npos, and substr then takes the whole target.
  rq.path = target.substr(0, q);
  if (q != std::string::npos) rq.query = target.substr(q + 1);
  rq.host = "127.0.0.1:9004";
  for (auto& [n, v] : headers) rq.headers.Add(n, v);
  rq.body = std::move(body);
  return rq;
}

TEST(AgApigwAuth, CallBecomesRequestRecord) {
  // The expected id, address and port of one call; has_addr says whether the transport protocol is
  // set as well.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string id, ip;
    uint32_t port;
    bool has_addr;
  };
  const std::vector<Case> cases = {
      {"address and port", {{"x-request-id", "ag-1"}, {"X-Client-Addr", "198.51.100.4:5123"}}, "ag-1",
       "198.51.100.4", 5123, true},
      {"address only", {{"X-Request-Id", "ag-2"}, {"X-Client-Addr", "198.51.100.4"}}, "ag-2", "198.51.100.4", 0, true},
      {"a port that is not a number", {{"X-Client-Addr", "198.51.100.4:http"}}, "Not available", "198.51.100.4", 0,
       true},
      {"no id, no address", {}, "Not available", "", 0, false},
      {"the first of two ids; the call's own Host is not the checked one",
       {{"X-Request-Id", "ag-3"}, {"Host", "127.0.0.1:9008"}, {"x-request-id", "ag-4"}}, "ag-3", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    auto rec = normalize_src_ag_apigw_req(Call(c.headers), &err);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Id, c.id);
    EXPECT_EQ(rec->DownstreamL3L4.SourceIP, c.ip);
    // Port 0 stands both for an address without a port and for a port that is not a number; the
    // address is kept in either case.
    EXPECT_EQ(rec->DownstreamL3L4.SourcePort, c.port);
    EXPECT_EQ(rec->DownstreamL3L4.L4Protocol,
              c.has_addr ? PL3L4Headers_PL4Protocol::L4Proto_TCP : PL3L4Headers_PL4Protocol::L4Proto_Unknown);
    // The two headers steer the intake and are not part of the checked request, so they must not
    // reach its header map.
    EXPECT_EQ(rec->HTTPReq.Headers.count("X-Client-Addr"), 0u);
    EXPECT_EQ(rec->HTTPReq.Headers.count("X-Request-Id"), 0u);
    // None of these calls names the checked host in X-Req-Host, so it is Unknown, even where the
    // call has a Host of its own.
    EXPECT_EQ(rec->HTTPReq.Headers.at("Host"), std::vector<std::string>{"Unknown"});
  }
}

TEST(AgApigwAuth, ControlHeadersAndBody) {
  std::string err;
  auto rec = normalize_src_ag_apigw_req(Call({{"X-Method", "DELETE"}, {"X-Req-Uri", "/Shop//Items/?a=1"},
                                              {"x-req-host", "shop.example"}, {"X-Tag", "first"}, {"X-Tag", "second"}},
                                             "/agapigwauth?k=v", "payload"),
                                        &err);
  ASSERT_TRUE(rec);
  const auto& q = rec->HTTPReq;
  EXPECT_EQ(rec->Src_info.Source, PSrcInfo_PSourceType::REQUEST_LOG);
  EXPECT_TRUE(rec->ValidHTTPReq);
  EXPECT_EQ(q.Method, "DELETE");
  EXPECT_EQ(q.Url, "/Shop//Items/?a=1");
  EXPECT_EQ(q.RawUri, "/Shop//Items/");
  // Lower-cased, with the double slash merged and the trailing one dropped, while RawUri above
  // loses just the query.
  EXPECT_EQ(q.Uri, "/shop/items");
  EXPECT_EQ(q.Query, "k=v");  // the call's own query
  EXPECT_EQ(q.Headers.at("Host"), std::vector<std::string>{"shop.example"});
  // Of a repeated header the record takes the first value, unlike a log entry, whose lists are
  // kept whole.
  EXPECT_EQ(q.Headers.at("X-Tag"), std::vector<std::string>{"first"});
  // Counts cannot be negative, so a sum of 0 shows that all three are gone.
  EXPECT_EQ(q.Headers.count("X-Method") + q.Headers.count("X-Req-Uri") + q.Headers.count("X-Req-Host"), 0u);
  EXPECT_EQ(q.Body, "payload");
  EXPECT_EQ(q.BodyLength, 7);
  auto bare = normalize_src_ag_apigw_req(Call({}), &err);
  EXPECT_EQ(bare->HTTPReq.Headers.at("Host"), std::vector<std::string>{"Unknown"});
}

TEST(AgApigwLog, TypeAndEncodingOfAPost) {
  const std::pair<const char*, PSrcInfo_PSourceType> types[] = {
      {"/agapigwlog?type=mergedlog", PSrcInfo_PSourceType::MERGED_LOG},
      {"/agapigwlog?type=responselog&type=mergedlog", PSrcInfo_PSourceType::RESPONSE_LOG},
      {"/agapigwlog?type=requestlog", PSrcInfo_PSourceType::REQUEST_LOG},
      {"/agapigwlog?type=MergedLog", PSrcInfo_PSourceType::SOURCE_TYPE_NONE},
      {"/agapigwlog", PSrcInfo_PSourceType::SOURCE_TYPE_NONE},
  };
  // The value must match in case and the first type counts. "requestlog" is still recognized here;
  // the refusal comes later, from the record builder.
  for (const auto& [target, type] : types) EXPECT_EQ(GetAGAPIGWMsgType(Call({}, target)), type) << target;
  EXPECT_TRUE(AGAPIGWPayloadsEncoded(Call({})));
  EXPECT_TRUE(AGAPIGWPayloadsEncoded(Call({{"X-Payload-Compressed", "true"}})));
  // With the header present, other spellings than "true" mean not encoded; the next check shows
  // that a later "true" does not change the first value.
  EXPECT_FALSE(AGAPIGWPayloadsEncoded(Call({{"X-Payload-Compressed", "TRUE"}})));
  EXPECT_FALSE(AGAPIGWPayloadsEncoded(Call({{"X-Payload-Compressed", "false"}, {"X-Payload-Compressed", "true"}})));
}

}  // namespace
}  // namespace dorrik
