/*
 * Builds requests by hand, runs them through the NGINX and Kong intake, and checks the records,
 * error texts, answers and counters that come out. The NginxReq tests turn "X-" headers and bodies
 * into a record, while the KongAuthz tests close cut JSON and read checks from it. The
 * InlineVerdict tests send a request through a whole handler, with the registry started on fake
 * modules, and wait for the response. The route prefix, the Env flag, the normalize hooks and the
 * TrafficStats counters are shared by the whole process. So the fixtures put settings back after
 * each test, and counters are compared with a value read just before the call.
 */
#include "intake/nginx/nginx_downstream_handler.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/json/parse.hpp>

#include "core/bypass/bypass.h"
#include "core/settings/env.h"
#include "core/stats/stats_records.h"
#include "intake/envoy/envoy_downstream_handler.h"
#include "intake/envoy/envoy_normalize.h"
#include "intake/kong/kong_authz.h"
#include "pipeline/modules/registry_testing.h"
#include "record/normalize/normalize.h"

namespace dorrik {
namespace {

// Splits the target at its first '?': "/auth?sensor=kong" gives the path "/auth" and the query
// "sensor=kong". Headers are added one by one in the given order, so a test can send the same name
// twice. The peer address is fixed, which lets a test tell the connection's address from the one
// in X-Client-Addr.
http::Request Sub(std::string target, std::vector<std::pair<std::string, std::string>> headers, std::string body = {}) {
  http::Request rq;
  rq.method = "GET";
  rq.target = target;
  auto q = target.find('?');
  // Without a '?', q is npos and substr takes the whole target.
  rq.path = target.substr(0, q);
  if (q != std::string::npos) rq.query = target.substr(q + 1);
  rq.host = "127.0.0.1:9006";
  for (auto& [n, v] : headers) rq.headers.Add(n, v);
  rq.body = std::move(body);
  rq.peer_address = "10.9.9.9";
  rq.peer_port = 4000;
  return rq;
}

class NginxReq : public ::testing::Test {
 protected:
  // Both settings outlive a test. Left at "/authz" and true by InternalAndExternalUrl, they would
  // change how later tests read their paths.
  void TearDown() override {
    SetNginxAuthRoutePrefixForTest("");
    Env.UseInternalPathForApi = false;
  }
  // ASSERT_ macros need a function that returns void, so a null record is reported with EXPECT_
  // and its error text and is still returned.
  NormalizedMsgPtr Build(const http::Request& rq) {
    std::string err;
    auto rec = normalize_src_nginx_req(rq, &err);
    EXPECT_TRUE(rec) << err;
    return rec;
  }
};

TEST_F(NginxReq, UrlTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> host;
    std::string url, raw, query, uri;
    // True just for the row whose X-Req-Url does not parse; it also stands for the expected step
    // of the URLParsingFailed counter.
    bool url_header_stays;
  };
  // The host loses its port and brackets. Url and RawUri keep the case and the double slash, while
  // Uri is folded: "/api/Users//42" becomes "/api/users/42" and "/Orders/" becomes "/orders". A
  // URL that does not parse gives the host "Unknown" and empty parts, and X-Req-Uri is not used in
  // its place. The two empty paths differ: a bare host gives RawUri "/" and an empty Uri, whereas
  // "?a=1" gives an empty RawUri and Uri "/".
  const std::vector<Case> cases = {
      {{{"X-Req-Url", "http://10.1.2.3:8080/api/Users//42?x=1"}},
       {"10.1.2.3"}, "/api/Users//42?x=1", "/api/Users//42", "x=1", "/api/users/42", false},
      {{{"X-Req-Url", "https://[2001:db8::1]:443/a"}}, {"2001:db8::1"}, "/a", "/a", "", "/a", false},
      {{{"X-Req-Url", "http://shop.example"}}, {"shop.example"}, "/", "/", "", "", false},
      {{{"X-Req-Url", "http://h/%zz"}, {"X-Req-Uri", "/ignored"}}, {"Unknown"}, "", "", "", "", true},
      {{{"X-Req-Uri", "/Orders/?id=7"}, {"X-Req-Host", "shop"}}, {"shop"}, "/Orders/?id=7", "/Orders/", "id=7",
       "/orders", false},
      {{{"X-Req-Uri", "?a=1"}}, {}, "?a=1", "", "a=1", "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.front().second);
    uint64_t failed = TrafficStats.URLParsingFailed.load();
    auto rec = Build(Sub("/auth", c.headers));
    const auto& h = rec->HTTPReq.Headers;
    auto host = h.find("Host");
    // A missing Host header is compared as an empty list, so the last row can ask that no Host is
    // made up.
    EXPECT_EQ(host == h.end() ? std::vector<std::string>{} : host->second, c.host);
    EXPECT_EQ(rec->HTTPReq.Url, c.url);
    EXPECT_EQ(rec->HTTPReq.RawUri, c.raw);
    EXPECT_EQ(rec->HTTPReq.Query, c.query);
    EXPECT_EQ(rec->HTTPReq.Uri, c.uri);
    // Rows that never sent X-Req-Url expect 0 here too.
    EXPECT_EQ(h.count("X-Req-Url"), c.url_header_stays ? 1u : 0u);
    EXPECT_EQ(TrafficStats.URLParsingFailed.load(), failed + (c.url_header_stays ? 1 : 0));
  }
}

// X-Req-Url brings its own host, so X-Req-Host is not consumed and stays in the record as an
// ordinary header.
TEST_F(NginxReq, ReqHostStaysBesideReqUrl) {
  auto rec = Build(Sub("/auth", {{"X-Req-Url", "http://a/b"}, {"X-Req-Host", "other"}}));
  EXPECT_EQ(rec->HTTPReq.Headers.at("Host"), std::vector<std::string>{"a"});
  EXPECT_EQ(rec->HTTPReq.Headers.count("X-Req-Host"), 1u);
}

TEST_F(NginxReq, IdMethodClientAndTime) {
  // The id is sent in lower case on purpose: header names are matched whatever their case.
  auto rec = Build(Sub("/auth", {{"x-request-id", "rid"},
                                 {"X-Method", "POST"},
                                 {"X-Client-Addr", "10.0.0.5:5123"},
                                 {"X-Req-Time", "1700000000123"},
                                 {"Accept", "a"},
                                 {"Accept", "b"}}));
  EXPECT_EQ(rec->Id, "rid");
  EXPECT_EQ(rec->HTTPReq.Method, "POST");
  EXPECT_EQ(rec->DownstreamL3L4.SourceIP, "10.0.0.5");
  EXPECT_EQ(rec->DownstreamL3L4.SourcePort, 5123u);
  EXPECT_EQ(rec->DownstreamL3L4.L4Protocol, PL3L4Headers_PL4Protocol::L4Proto_TCP);
  // Of two headers with the same name the record keeps the first value.
  EXPECT_EQ(rec->HTTPReq.Headers.at("Accept"), std::vector<std::string>{"a"});
  // The remote address is the peer of the connection; X-Client-Addr fills the downstream source
  // and leaves this one alone.
  EXPECT_EQ(rec->Src_info.RemoteAddress, "10.9.9.9");
  for (const char* gone : {"X-Request-Id", "X-Method", "X-Client-Addr", "X-Req-Time"})
    EXPECT_EQ(rec->HTTPReq.Headers.count(gone), 0u) << gone;
  ASSERT_TRUE(rec->SessionStats.StartTime);

  // Qz-Msg-Id wins over X-Request-Id, which then stays among the headers because it was not used.
  // An address without a port does not split, so the source stays empty, yet the header's presence
  // alone sets TCP.
  rec = Build(Sub("/auth", {{"Qz-Msg-Id", "q"}, {"X-Request-Id", "x"}, {"X-Client-Addr", "10.0.0.5"}}));
  EXPECT_EQ(rec->Id, "q");
  EXPECT_EQ(rec->HTTPReq.Headers.count("X-Request-Id"), 1u);
  EXPECT_EQ(rec->DownstreamL3L4.SourceIP, "");
  EXPECT_EQ(rec->DownstreamL3L4.L4Protocol, PL3L4Headers_PL4Protocol::L4Proto_TCP);

  // An IPv6 client address is split as host and port, not at its first ':'.
  rec = Build(Sub("/auth", {{"X-Client-Addr", "[2001:db8::7]:443"}}));
  EXPECT_EQ(rec->DownstreamL3L4.SourceIP, "2001:db8::7");
  EXPECT_EQ(rec->DownstreamL3L4.SourcePort, 443u);

  // With neither id header the record gets a fixed placeholder as its Id.
  rec = Build(Sub("/auth", {}));
  EXPECT_EQ(rec->Id, "Not available");

  // A time beyond what a time point holds is clamped, not overflowed.
  rec = Build(Sub("/auth", {{"X-Req-Time", "-9223372036854775808"}}));
  ASSERT_TRUE(rec->SessionStats.StartTime);
  EXPECT_EQ(rec->SessionStats.StartTime->time_since_epoch(), -std::chrono::milliseconds(kMaxMillis));
}

TEST_F(NginxReq, InternalAndExternalUrl) {
  auto rec = Build(Sub("/auth", {}));
  // The internal URL is the path, a '?' and the query, so the '?' stays even when the query is
  // empty.
  EXPECT_EQ(rec->HTTPReq.SessionMetaData.at("internal_url"), std::vector<std::string>{"/auth?"});

  // With the flag on, the API path is what follows the prefix: "/authz/api/orders?id=7" less
  // "/authz" gives "/api/orders?id=7". X-Req-Uri then no longer sets the Url and is kept as
  // external_url.
  SetNginxAuthRoutePrefixForTest("/authz");
  Env.UseInternalPathForApi = true;
  rec = Build(Sub("/authz/api/orders?id=7", {{"X-Req-Uri", "/ext/path?q=1"}}));
  EXPECT_EQ(rec->HTTPReq.Url, "/api/orders?id=7");
  EXPECT_EQ(rec->HTTPReq.Uri, "/api/orders");
  EXPECT_EQ(rec->HTTPReq.SessionMetaData.at("external_url"), std::vector<std::string>{"/ext/path?q=1"});
  // Nothing is left after the prefix here, and the empty rest reads as "/".
  rec = Build(Sub("/authz", {}));
  EXPECT_EQ(rec->HTTPReq.Uri, "/");
}

TEST_F(NginxReq, PartialAndEncodedBodies) {
  std::string body(1024, 'a');
  // 1024 bytes arrived of 5000 declared, so the body counts as partial and X-Orig-Length stays.
  // When the two lengths agree, as in the next case, the header is dropped.
  auto rec = Build(Sub("/auth", {{"X-Orig-Length", "5000"}}, body));
  EXPECT_EQ(rec->HTTPReq.Headers.at("X-Envoy-Auth-Partial-Body"), std::vector<std::string>{"True"});
  EXPECT_TRUE(rec->ModuleSuggestions.RequestBodyPartial);
  EXPECT_EQ(rec->HTTPReq.Headers.count("X-Orig-Length"), 1u);

  rec = Build(Sub("/auth", {{"X-Orig-Length", "1024"}}, body));
  EXPECT_FALSE(rec->ModuleSuggestions.RequestBodyPartial);
  EXPECT_EQ(rec->HTTPReq.Headers.count("X-Orig-Length"), 0u);
  EXPECT_EQ(rec->HTTPReq.BodyLength, 1024);

  // A body that does not unzip still gives a record: the failure is noted in the metadata and the
  // body length is 0.
  rec = Build(Sub("/auth", {{"Content-Encoding", "gzip"}}, "not gzip at all"));
  EXPECT_EQ(rec->HTTPReq.SessionMetaData.count("ReqUnzipFailure"), 1u);
  EXPECT_EQ(rec->HTTPReq.BodyLength, 0);

  // Cut by the listener at its cap: partial, with the declared length,
  // and not decoded (the first bytes of a stream do not decode).
  auto cut = Sub("/auth", {{"Content-Encoding", "gzip"}, {"Content-Length", "2097152"}}, body);
  cut.body_partial = true;
  rec = Build(cut);
  EXPECT_TRUE(rec->ModuleSuggestions.RequestBodyPartial);
  EXPECT_EQ(rec->HTTPReq.BodyLength, 2097152);
  EXPECT_EQ(rec->HTTPReq.SessionMetaData.count("ReqUnzipFailure"), 0u);
}

// A check cut at the listener's cap is read from the text before the cut.
TEST(KongAuthz, CutJsonIsClosed) {
  // Pairs of a cut text and its closed form. Open containers are closed, and an open string is
  // closed if it is a value; a key without a finished value is dropped. A number at the very end
  // goes too, as more digits could follow: "12" is dropped, but "12 " is kept. Half an escape,
  // half a surrogate pair or half a UTF-8 character is cut from its string. Text after the first
  // complete value is ignored, and a text without an opened container or string gives "".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {R"({"a":1} {"b":2})", R"({"a":1})"},
      {R"({"request":{"uri":"/a","body":"abc)", R"({"request":{"uri":"/a","body":"abc"}})"},
      {R"({"request":{"uri":"/a","bo)", R"({"request":{"uri":"/a"}})"},
      {R"({"request":{"uri":"/a","body")", R"({"request":{"uri":"/a"}})"},
      {R"({"a":1,"b":)", R"({"a":1})"},
      {R"({"a":1,"b":12)", R"({"a":1})"},
      {R"({"a":1,"b":12 )", R"({"a":1,"b":12})"},
      {R"({"a":tr)", R"({})"},
      {R"({"a":"x\)", R"({"a":"x"})"},
      {R"({"a":"x\"y)", R"({"a":"x\"y"})"},
      {R"({"a":"x\u00)", R"({"a":"x"})"},
      {R"({"a":"x\u00e9)", R"({"a":"x\u00e9"})"},
      {R"({"a":"x\ud83d)", R"({"a":"x"})"},
      {R"({"a":"x\ud83d\ude0)", R"({"a":"x"})"},
      {R"({"a":"x\ud83d\ude00)", R"({"a":"x\ud83d\ude00"})"},
      {"{\"a\":\"x\xc3", R"({"a":"x"})"},
      {"{\"a\":\"x\xe2\x82", R"({"a":"x"})"},
      {"{\"a\":\"x\xe2\x82\xac", "{\"a\":\"x\xe2\x82\xac\"}"},
      {R"([1,2,{"x":)", R"([1,2,{}])"},
      {R"({"a":[{"b":"c"},{"d)", R"({"a":[{"b":"c"},{}]})"},
      {R"({"a":[1,[2,[3)", R"({"a":[1,[2,[]]]})"},
      {R"("abc)", R"("abc")"},
      {"", ""},
      {"  ", ""},
      {"12", ""},
  };
  for (const auto& [cut, want] : cases) {
    const std::string got = CloseCutJson(cut);
    EXPECT_EQ(got, want) << cut;
    // An empty result means nothing could be saved, and "" itself is not JSON.
    if (!got.empty()) {
      boost::system::error_code ec;
      boost::json::parse(got, ec);
      EXPECT_FALSE(ec) << got;
    }
  }
}

// Every prefix of a document, closed, reads as JSON; the whole document
// comes back as it was.
TEST(KongAuthz, EveryPrefixClosesToJson) {
  // The documents mix escapes, a surrogate pair, two- to four-byte characters, exponents, literals
  // and nested containers, so that some prefix ends inside each of them.
  const std::string docs[] = {
      R"({"request": {"uri": "/a?b=1", "method": "POST", "headers": {"host": "p", "x": ["1", "2"]},)"
      R"( "body": "line\n \"quoted\" \u00e9\ud83d\ude00 \/ end"}, "n": -12.5e3, "t": true, "f": false,)"
      R"( "z": null, "l": [[], {}, [1, {"k": [null]}]]})",
      "{\"u\": \"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
      "[1, 2.5, \"s\", [true, {\"a\": {}}], null]",
  };
  for (const std::string& doc : docs) {
    // This parse throws on a broken document, so a typing slip in the table shows here and not as
    // a failure of CloseCutJson.
    ASSERT_FALSE(boost::json::parse(doc).is_null());
    // The bound is inclusive: k runs from the empty text to the whole document.
    for (size_t k = 0; k <= doc.size(); ++k) {
      const std::string got = CloseCutJson(std::string_view(doc).substr(0, k));
      if (got.empty()) continue;
      boost::system::error_code ec;
      boost::json::parse(got, ec);
      EXPECT_FALSE(ec) << k << ": " << got;
    }
    EXPECT_EQ(CloseCutJson(doc), doc);
  }
}

TEST(KongAuthz, CheckCutAtTheCapIsJudgedWithoutItsBody) {
  // The text ends inside the body string, with no closing quote or braces, as a cut check does.
  const std::string body = std::string(R"({"request":{"uri":"/Pets/1?q=2","method":"POST",)") +
                           R"("headers":{"X-Request-Id":"k-cut","host":"p"},"body":")" + std::string(4096, 'a');
  // Three cuts: inside the body's value, inside the key "body" (after its "bo"), and inside the
  // name of the first header. The uri and method come earlier in the text, so they survive all
  // three.
  for (size_t cut : {body.size(), body.find("\"body\"") + 3, body.find("\"headers\"") + 20}) {
    auto rq = Sub("/auth?sensor=kong", {}, body.substr(0, cut));
    rq.body_partial = true;
    std::string err;
    auto rec = normalize_src_kong_authz(rq, "kong", &err);
    ASSERT_TRUE(rec) << cut << ": " << err;
    EXPECT_EQ(rec->HTTPReq.Uri, "/pets/1") << cut;
    EXPECT_EQ(rec->HTTPReq.Method, "POST") << cut;
    EXPECT_TRUE(rec->ModuleSuggestions.RequestBodyPartial) << cut;
    // The last cut loses the X-Request-Id header, and only the longest text holds the body, so the
    // id and body are compared for that one alone.
    if (cut == body.size()) {
      EXPECT_EQ(rec->Id, "k-cut");
      EXPECT_NE(rec->HTTPReq.Body.find(std::string(4096, 'a')), std::string::npos);
    }
  }
  // Not cut by the listener: a broken text is still refused.
  std::string err;
  EXPECT_FALSE(normalize_src_kong_authz(Sub("/auth?sensor=kong", {}, body), "kong", &err));
  EXPECT_EQ(err, "unmarshall failure");
  // Cut before the request's line: no verdict.
  auto rq = Sub("/auth?sensor=kong", {}, R"({"request":{"method":"GET","ur)");
  rq.body_partial = true;
  // Closed, this text reads {"request":{"method":"GET"}}, so the refusal is for the missing uri
  // and not for the JSON.
  EXPECT_FALSE(normalize_src_kong_authz(rq, "kong", &err));
  EXPECT_EQ(err, "Invalid kong authz");
}

TEST(KongAuthz, SensorKinds) {
  // The value is compared exactly and with its case: "kong" and "lambda_wrapper" mark a
  // Kong-format check, "Kong" does not.
  for (auto [target, want] : std::vector<std::pair<std::string, bool>>{{"/auth?sensor=kong", true},
                                                                       {"/auth?sensor=lambda_wrapper", true},
                                                                       {"/auth?sensor=Kong", false},
                                                                       {"/auth?sensor=f5", false},
                                                                       {"/auth?sensor=", false},
                                                                       {"/auth", false}}) {
    EXPECT_EQ(IsKongLog(Sub(target, {})), want) << target;
  }
}

TEST(KongAuthz, Records) {
  auto rq = Sub("/auth?sensor=kong", {},
                R"({"request":{"uri":"/Pets/1","method":"GET","headers":{"X-Request-Id":"k-7","host":"p"}},)"
                R"("client_ip":"192.0.2.1","started_at":1700000000000})");
  // Differs from client_ip, so the test can see that the connection's peer goes to RemoteAddress
  // and client_ip to the downstream source.
  rq.peer_address = "10.1.2.3";
  std::string err;
  auto rec = normalize_src_kong_authz(rq, "kong", &err);
  ASSERT_TRUE(rec) << err;
  EXPECT_EQ(rec->Id, "k-7");
  EXPECT_EQ(rec->Src_info.RemoteAddress, "10.1.2.3");
  EXPECT_EQ(rec->Src_info.Source, PSrcInfo_PSourceType::REQUEST_LOG);
  EXPECT_EQ(rec->DownstreamL3L4.SourceIP, "192.0.2.1");
  EXPECT_TRUE(rec->ValidHTTPReq);
  // A check is sent before there is a response, so just the request half is valid.
  EXPECT_FALSE(rec->ValidHTTPResp);

  // An empty uri passes the parse but is no valid check. An array fails as a whole, even though
  // its element would be a good check.
  for (auto [body, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"request":{"uri":""}})", "Invalid kong authz"},
           {R"([{"request":{"uri":"/a"}}])", "unmarshall failure"},
           {"not json", "unmarshall failure"}}) {
    err.clear();
    EXPECT_FALSE(normalize_src_kong_authz(Sub("/auth?sensor=kong", {}, body), "kong", &err)) << body;
    EXPECT_EQ(err, want) << body;
  }
}

// The in-line answers through the handlers, with a registry whose module
// votes the test picks.
class InlineVerdict : public ::testing::Test {
 protected:
  // The registry starts with the fakes already installed. The current hooks are saved before one
  // of them is replaced, so TearDown can put the full set back.
  void SetUp() override {
    testing::SetGlobalConfig({{"globalconfig.mode", "Enforcement"}});
    fakes_.Install();
    testing::StartRegistry();
    hooks_ = GetNormalizeHooks();
    NormalizeHooks h = hooks_;
    // Each request is detected as "app1" with the action Log, so the answers do not hang on any
    // rules. The other hooks keep their values from the copy.
    h.RulesFilterDetectAppAndAction = [](const NormalizedMsgInfo&) {
      return std::pair<std::string, ModuleAction>{"app1", ModuleAction::Log};
    };
    SetNormalizeHooks(h);
    testing::InstallEmptyQueues();
  }
  void TearDown() override {
    SetNormalizeHooks(hooks_);
    ClearModuleSlotsForTest();
    InitGlobalConfig();
  }
  // The hooks as they were before SetUp changed them.
  NormalizeHooks hooks_;
  // Runs a handler and waits for its response. The callback holds the promise by reference, which
  // works because Run stays in get() until the callback has set it. A second answer would make
  // set_value throw.
  static http::Response Run(void (*handler)(const http::ExchangePtr&), http::Request rq) {
    std::promise<http::Response> done;
    auto fut = done.get_future();
    {
      // The inner scope drops the test's own reference before the wait, so a response that is sent
      // when the last reference goes is not held up by it.
      auto ex = std::make_shared<http::Exchange>(std::move(rq), [&done](http::Response&& r) { done.set_value(std::move(r)); });
      handler(ex);
    }
    return fut.get();
  }
  testing::FakeRows fakes_;
};

TEST_F(InlineVerdict, Allow) {
  // Both entry points must give the same answer for the same subrequest.
  for (auto handler : {downstream_data, requestlog_data}) {
    auto rs = Run(handler, Sub("/auth", {{"X-Request-Id", "v1"}}));
    EXPECT_EQ(rs.status, 200);
    EXPECT_EQ(rs.body, "OK");
    EXPECT_EQ(rs.headers.Value("X-Qz-Logging-Level"), "default");
  }
}

TEST(InlineAnswer, Deny) {
  uint64_t fails = TrafficStats.DownstreamAuthzFail.load();
  http::Response rs;
  // Written before the deny to check that WriteDeny leaves headers already set in place.
  WriteLoggingLevel(rs);
  WriteDeny(rs);
  EXPECT_EQ(rs.status, 401);
  EXPECT_EQ(rs.body, "Unauthorized by Tervolan\n");
  EXPECT_EQ(rs.headers.Value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(rs.headers.Value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rs.headers.Value("X-Qz-Logging-Level"), "default");
  EXPECT_EQ(TrafficStats.DownstreamAuthzFail.load(), fails + 1);
}

// A message with X-Qz-Sensor is counted as an access log and not as a check, so the second counter
// must stand still.
TEST_F(InlineVerdict, ResponseLogCountsAccessLog) {
  uint64_t access = TrafficStats.AccessLogMessages.load();
  uint64_t checks = TrafficStats.DownstreamReqMessages.load();
  auto rs = Run(downstream_data, Sub("/kong", {{"X-Qz-Sensor", "envoy"}, {"X-Request-Id", "v3"}}));
  EXPECT_EQ(rs.status, 200);
  EXPECT_EQ(TrafficStats.AccessLogMessages.load(), access + 1);
  EXPECT_EQ(TrafficStats.DownstreamReqMessages.load(), checks);
}

TEST_F(InlineVerdict, FaultFailsOpenWithTheEmptyAnswer) {
  fakes_.Throw(ModulesID::WAF);
  // A failing module is the registry's to stop; the verdict still comes.
  auto rs = Run(downstream_data, Sub("/auth", {{"X-Request-Id", "v4"}}));
  EXPECT_TRUE(rs.status == 200);
}

// A Kong check that gives no record still ends with status 200, but without the "OK" text and the
// logging level of a normal verdict; the UnknownErrors counter is the trace it leaves.
TEST_F(InlineVerdict, KongFormatFailureWritesNothing) {
  uint64_t unknown = TrafficStats.UnknownErrors.load();
  auto rs = Run(requestlog_data, Sub("/auth?sensor=kong", {}, R"({"request":{"uri":""}})"));
  EXPECT_EQ(rs.status, 200);
  EXPECT_EQ(rs.body, "");
  EXPECT_FALSE(rs.headers.Has("X-Qz-Logging-Level"));
  EXPECT_EQ(TrafficStats.UnknownErrors.load(), unknown + 1);
}

}  // namespace
}  // namespace dorrik
