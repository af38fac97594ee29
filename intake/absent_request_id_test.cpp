// Records whose sender gave no request id, from every intake that makes
// request or response halves (and one that makes merged records): each
// keeps the text its intake writes for a missing id, and each gets a
// transaction of its own, never paired with another record.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/stats/merge_stats.h"
#include "envoy/data/accesslog/v3/accesslog.pb.h"
#include "intake/aws/aws_lambda_accesslog_handler.h"
#include "intake/envoy/envoy_accesslog_normalize.h"
#include "intake/envoy/envoy_normalize.h"
#include "intake/kong/kong_authz.h"
#include "intake/kong/kong_log.h"
#include "intake/kong/kong_normalize.h"
#include "intake/nginx/nginx_accesslog_handler.h"
#include "intake/nginx/nginx_downstream_handler.h"
#include "intake/otlp/otlp_trace_event.h"
#include "intake/softwareag/softwareag_apigw_handler.h"
#include "pipeline/merge/merge.h"
#include "pipeline/modules/registry_testing.h"
#include "pipeline/transaction/transaction_table.h"

namespace dorrik {
namespace {

using Src = PSrcInfo_PSourceType;

http::Request Req(std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  http::Request rq;
  rq.method = "POST";
  rq.target = target;
  auto q = target.find('?');
  rq.path = target.substr(0, q);
  if (q != std::string::npos) rq.query = target.substr(q + 1);
  rq.host = "shop.example";
  for (auto& [n, v] : headers) rq.headers.Add(n, v);
  rq.peer_address = "10.1.2.3";
  rq.peer_port = 5000;
  return rq;
}

struct Case {
  const char* intake;
  std::function<NormalizedMsgPtr(const std::string& path)> make;
  const char* id;  // what the record carries for the missing id; null: a number of its own
  Src source;
};

kong_log KongLog(const std::string& path) {
  kong_log log;
  log.Request.Uri = path;
  log.Request.Method = "GET";
  log.Request.Headers = {{"host", "shop.example"}};
  log.Response.Status = 200;
  return log;
}

std::vector<Case> Cases() {
  return {
      {"Envoy check", [](const std::string& p) { return normalize_src_envoy_req(Req(p, {})); }, "NOT PRESENT",
       Src::REQUEST_LOG},
      {"Envoy check, empty X-Request-Id",
       [](const std::string& p) { return normalize_src_envoy_req(Req(p, {{"X-Request-Id", ""}})); }, "",
       Src::REQUEST_LOG},
      {"Envoy response check",
       [](const std::string& p) { return normalize_src_envoy_http_access_log(Req(p, {{"X-Qz-Status", "200"}})); }, "",
       Src::RESPONSE_LOG},
      {"Envoy access log",
       [](const std::string& p) {
         envoy::data::accesslog::v3::HTTPAccessLogEntry e;
         e.mutable_request()->set_path(p);
         e.mutable_request()->set_authority("shop.example");
         e.mutable_response()->mutable_response_code()->set_value(200);
         std::string err;
         return normalize_src_envoy_access_log_v3(&e, &err);
       },
       "", Src::RESPONSE_LOG},
      {"NGINX auth check",
       [](const std::string& p) {
         std::string err;
         return normalize_src_nginx_req(Req("/auth", {{"X-Method", "GET"}, {"X-Req-Uri", p}}), &err);
       },
       "Not available", Src::REQUEST_LOG},
      {"NGINX access log",
       [](const std::string& p) {
         http::Request rq = Req("/nginxlog", {{"X-Method", "GET"}, {"X-Req-Uri", p}, {"X-Status", "200"}});
         std::string err;
         return normalize_src_nginx_accesslog(rq, &err);
       },
       "Not available", Src::RESPONSE_LOG},
      {"Software AG check",
       [](const std::string& p) {
         std::string err;
         return normalize_src_ag_apigw_req(Req("/agapigwauth", {{"X-Method", "GET"}, {"X-Req-Uri", p}}), &err);
       },
       "Not available", Src::REQUEST_LOG},
      {"Software AG response log",
       [](const std::string& p) {
         ag_apigw_log log;
         log.APIUri = p;
         log.ResponseCode = "200";
         std::string err;
         return normalize_src_ag_apigw_log(Src::RESPONSE_LOG, false, log, &err);
       },
       "", Src::RESPONSE_LOG},
      {"Kong log",
       [](const std::string& p) {
         std::string err;
         return normalize_src_kong_mergedlog("kong", "10.1.2.3:5000", "", KongLog(p), &err);
       },
       nullptr, Src::MERGED_LOG},
      {"Kong in-line check",
       [](const std::string& p) {
         http::Request rq = Req("/auth?sensor=kong", {});
         rq.body = R"({"request": {"uri": ")" + p + R"(", "method": "GET", "headers": {"host": "shop.example"}}})";
         std::string err;
         return normalize_src_kong_authz(rq, "kong", &err);
       },
       nullptr, Src::REQUEST_LOG},
      {"AWS execution log",
       [](const std::string& p) {
         std::string err;
         return normalize_src_aws_accesslog(
             R"({"logEvents": [{"id": "e", "timestamp": 1700000000123, "message": "HTTP Method: GET, Resource Path: )" + p +
                 R"("}]})",
             &err);
       },
       nullptr, Src::MERGED_LOG},
      {"OpenTelemetry span",
       [](const std::string& p) {
         HttpTraceEvent ev;
         ev.HTTPMethod = "GET";
         ev.HTTPTarget = p;
         ev.HTTPHost = "shop.example";
         ev.HTTPStatusCode = 200;
         std::string err;
         return normalize_src_otlp_trace(&ev, &err);
       },
       "", Src::MERGED_LOG},
  };
}

class AbsentRequestId : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSeamsForTest();
    ClearModuleSlotsForTest();
    testing::StartRegistry();
    Transactions().Reset();
    // The API path is the record's own path: two records of one intake on
    // two APIs.
    Seams().getAPIPathParams = [](const NormalizedMsgInfo& rec, const std::string&) {
      return std::pair<std::string, std::map<std::string, std::string>>{rec.HTTPReq.Uri, {}};
    };
    stats_detail::g_merge_stats.Replace();
  }
  void TearDown() override {
    Transactions().Reset();
    ResetSeamsForTest();
    ClearModuleSlotsForTest();
  }
};

TEST_F(AbsentRequestId, EveryIntakesRecordGetsATransactionOfItsOwn) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.intake);
    auto a = c.make("/shop/a");
    auto b = c.make("/shop/free");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->Src_info.Source, c.source);
    if (c.id) {
      EXPECT_EQ(a->Id, c.id);
    } else {
      EXPECT_FALSE(a->Id.empty());
      EXPECT_NE(a->Id, b->Id);
    }
    a->IdentifiedApp = b->IdentifiedApp = "shop";
    const size_t active = Transactions().ActiveCount();
    auto [ca, created_a] = Transactions().getTransactionContext(*a);
    auto [cb, created_b] = Transactions().getTransactionContext(*b);
    EXPECT_TRUE(created_a);
    EXPECT_TRUE(created_b);
    EXPECT_NE(ca.get(), cb.get());
    // A number of its own is an id no other record has: the record waits
    // under it like any record with an id, and no other can join it.
    if (c.id) {
      EXPECT_EQ(Transactions().ActiveCount(), active);
    }
    // Each on its own API (a response log without the request line has
    // none of its own: it learns nothing from the other either); the
    // upload keeps the intake's text.
    if (a->HTTPReq.Uri.empty()) {
      EXPECT_EQ(a->APIString, "");
      EXPECT_EQ(b->APIString, "");
    } else {
      EXPECT_EQ(a->APIString, a->HTTPReq.Method + " /shop/a");
      EXPECT_EQ(b->APIString, b->HTTPReq.Method + " /shop/free");
    }
    if (!c.id) continue;
    EXPECT_EQ(b->Id, c.id);

    // Never held for a partner, never paired: each goes on as it came.
    NormalizedMsgInfo* raw = b.get();
    const bool handled = checkAndHoldIfResponseAwaited(b, ModuleAction::Log);
    EXPECT_EQ(handled, c.source == Src::MERGED_LOG);
    ASSERT_EQ(b.get(), raw);
    EXPECT_EQ(b->Src_info.Source, c.source);
  }
  EXPECT_EQ(RequestResponseMergeStats().Merged.load(), 0u);
  EXPECT_EQ(RequestResponseMergeStats().RequestHeld.load(), 0u);
  EXPECT_EQ(RequestResponseMergeStats().ResponseHeld.load(), 0u);
}

}  // namespace
}  // namespace dorrik
