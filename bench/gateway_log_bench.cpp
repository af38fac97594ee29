// The two gateway log normalizers alone, on the bodies bench/aws_agw_load.sh
// posts: an AWS execution-log batch of 10 events (1 KiB request and response
// bodies) and a Software AG merged entry (1 KiB payloads, base64 of gzip), each
// to a merged record. What the routes cost beyond the shared pipeline.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/http/client.h"
#include "core/json/writer.h"
#include "intake/aws/aws_lambda_accesslog_handler.h"
#include "intake/softwareag/softwareag_apigw_handler.h"

namespace {

// Letters that gzip shrinks only as far as real JSON text.
std::string Text(size_t n, std::mt19937& rnd) {
  // The array's size includes its closing NUL, so the modulus is 38 - 1 = 37 and the NUL is never
  // picked.
  static constexpr char kAbc[] = "abcdefghijklmnopqrstuvwxyz0123456789 ";
  std::string s(n, ' ');
  for (char& c : s) c = kAbc[rnd() % (sizeof kAbc - 1)];
  return s;
}

// The fixed seed gives the same batch on each run, so timings from different runs compare the same
// input.
std::string AwsBatch() {
  std::mt19937 rnd(7);
  // A braced list is evaluated left to right, so the request body takes the first 1024 draws from
  // `rnd` and the response body the next 1024. Reordering these events changes both texts.
  const std::string events[] = {
      "Extended Request Id: Ab1=", "Verifying Usage Plan for request: 8a",
      "HTTP Method: POST, Resource Path: /api/v1/orders", "Method request query string: {expand=items}",
      "Method request headers: {Accept=application/json, Host=shop.example, User-Agent=wrk}",
      "Method request body before transformations: " + Text(1024, rnd),
      "Endpoint request headers: {x-amzn-apigateway-api-id=abc, Host=backend.internal}",
      "Method response headers: {Content-Type=application/json}",
      "Method response body after transformations: " + Text(1024, rnd),
      "Received response. Status: 200, Integration latency: 45 ms"};
  boost::json::array list;
  int i = 0;
  for (const auto& m : events) {
    // Ids run from "0" to "9" and timestamps rise by 1 ms, from 1700000000000 to 1700000000009, so
    // the list order is also the time order.
    list.push_back({{"id", std::to_string(i)}, {"timestamp", 1700000000000 + i}, {"message", m}});
    ++i;
  }
  boost::json::object batch{{"owner", "123456789012"},
                            {"logGroup", "API-Gateway-Execution-Logs_abc/prod"},
                            {"logStream", "s"},
                            {"subscriptionFilters", boost::json::array{"f"}},
                            {"messageType", "DATA_MESSAGE"},
                            {"logEvents", list}};
  return boost::json::serialize(batch);
}

// Each `payload()` call moves the shared generator on, so the request and response payloads are
// different texts of the same 1024 characters.
std::string AgapigwEntry() {
  std::mt19937 rnd(7);
  auto payload = [&] {
    std::string b64;
    dorrik::AppendBase64(b64, dorrik::http::GzipCompress(Text(1024, rnd)).value());
    return b64;
  };
  boost::json::object e{{"operationName", "/api/v1/orders"},
                        {"nativeHttpMethod", "POST"},
                        {"responseCode", "200"},
                        {"applicationIp", "203.0.113.7"},
                        {"correlationID", "bench"},
                        {"nativeURL", "http://backend:8080/api/v1/orders?expand=items"},
                        {"requestHeaders", {{"Host", "shop.example"}, {"Content-Type", "application/json"}}},
                        {"responseHeaders", {{"Content-Type", "application/json"}}},
                        {"reqPayload", payload()},
                        {"resPayload", payload()},
                        {"creationDate", 1700000000000},
                        {"totalTime", 3}};
  return boost::json::serialize(e);
}

void BM_AwsBatchToRecord(benchmark::State& state) {
  // Built before the loop, so the timing leaves out the random text and the serializing.
  const std::string body = AwsBatch();
  std::string err;
  for (auto _ : state) {
    auto rec = dorrik::normalize_src_aws_accesslog(body, &err);
    if (!rec) state.SkipWithError(err.c_str());
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(BM_AwsBatchToRecord);

void BM_AgapigwEntryToRecord(benchmark::State& state) {
  const std::string body = AgapigwEntry();
  std::string err;
  for (auto _ : state) {
    // A new log for each pass keeps fields of the last parse out of this one; its construction and
    // destruction are part of the measured time.
    dorrik::ag_apigw_log log;
    if (!dorrik::ParseAGAPIGWLog(body, log, &err)) state.SkipWithError(err.c_str());
    auto rec = dorrik::normalize_src_ag_apigw_log(dorrik::PSrcInfo_PSourceType::MERGED_LOG, true, log, &err);
    // The size check shows that the payload was really unpacked: base64 text or gzip bytes left as
    // they came would not be the 1024 characters that `Text` made.
    if (!rec || rec->HTTPReq.Body.size() != 1024) state.SkipWithError("the entry did not decode");
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(BM_AgapigwEntryToRecord);

}  // namespace
