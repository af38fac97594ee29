/*
 * Checks how one posted CloudWatch batch becomes a merged record, and what the route answers when
 * no worker queue has room. Batch writes the JSON and Build turns it into a record through
 * normalize_src_aws_accesslog, whose fields the tests then read; bodies that must be refused go to
 * the normalizer directly, for its error text. The queue test instead enters through aws_acl_data,
 * on a worker pool it starts and replaces itself. Failure counters and record ids are shared by
 * the whole process, so they are compared with an earlier value, not with a fixed number.
 */
#include "intake/aws/aws_lambda_accesslog_handler.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/stats/stats_records.h"
#include "core/stats/worker_queue_stats.h"
#include "intake/workers/log_worker_pool.h"

namespace dorrik {
namespace {

// A batch of events, in order, each with its timestamp.
std::string Batch(const std::vector<std::string>& messages, int64_t first_ts = 1700000000123) {
  boost::json::array events;
  int64_t ts = first_ts;
  // Timestamps rise by 1 ms per event, so a start time taken from an event other than the first
  // would show.
  for (const auto& m : messages) events.push_back(boost::json::object{{"id", "e"}, {"timestamp", ts++}, {"message", m}});
  return boost::json::serialize(boost::json::object{
      {"owner", "123456789012"}, {"logGroup", "API-Gateway-Execution-Logs"}, {"messageType", "DATA_MESSAGE"},
      {"subscriptionFilters", boost::json::array{"f"}}, {"logEvents", events}});
}

NormalizedMsgPtr Build(const std::string& body) {
  std::string err;
  auto rec = normalize_src_aws_accesslog(body, &err);
  EXPECT_TRUE(rec) << err;
  return rec;
}

std::string Header(const StringListMap& m, const std::string& name) {
  auto it = m.find(name);
  if (it == m.end()) return "<none>";
  std::string s;
  for (const auto& v : it->second) s += (s.empty() ? "" : "|") + v;
  return s;
}

TEST(AwsAccessLog, MarkerTable) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::function<void(const NormalizedMsgInfo&)> check;
  };
  const std::vector<Case> cases = {
      {"method, path and status with latency",
       {"(abc) Extended Request Id: x", "(abc) HTTP Method: GET, Resource Path: /Pets//",
        "(abc) Received response. Status: 201, Integration latency: 45 ms"},
       [](const NormalizedMsgInfo& r) {
         EXPECT_EQ(r.HTTPReq.Method, "GET");
         EXPECT_EQ(r.HTTPReq.RawUri, "/Pets//");
         // Uri is the normalized form, lower case and without the trailing slashes; RawUri keeps
         // the text as logged.
         EXPECT_EQ(r.HTTPReq.Uri, "/pets");
         EXPECT_EQ(r.HTTPResp.ResponseCode, 201u);
         // A failed ASSERT leaves only this lambda: it guards the dereferences below, and the loop
         // still goes on to the next case.
         ASSERT_TRUE(r.SessionStats.TimeToFirstDownstreamTxByte);
         EXPECT_EQ(*r.SessionStats.TimeToFirstDownstreamTxByte, std::chrono::milliseconds(45));
         EXPECT_EQ(*r.SessionStats.TimeToLastDownstreamTxByte, std::chrono::milliseconds(45));
       }},
      {"header pieces: a value with a comma is cut, the rest skipped",
       {"Method request headers: {Accept=text/html, application/json, Host=example}"},
       [](const NormalizedMsgInfo& r) {
         // The text is split at every comma, giving "Accept=text/html", "application/json" and
         // "Host=example"; the middle piece has no "=" and is skipped, hence two headers.
         EXPECT_EQ(Header(r.HTTPReq.Headers, "Accept"), "text/html");
         EXPECT_EQ(Header(r.HTTPReq.Headers, "Host"), "example");
         EXPECT_EQ(r.HTTPReq.Headers.size(), 2u);
         EXPECT_TRUE(r.ValidHTTPReq);
         EXPECT_FALSE(r.ValidHTTPResp);
         EXPECT_EQ(Header(r.HTTPReq.CannonicalHeaders, "Host"), "example");
       }},
      {"method request headers win over endpoint headers",
       {"Endpoint request headers: {X-Tag=endpoint, Via=1.1 gw}", "Method request headers: {X-Tag=method}"},
       [](const NormalizedMsgInfo& r) {
         // The markers are walked in table order and the events searched for each, so the method
         // headers are stored first although their event comes second. The endpoint headers then
         // only add names not yet present, here Via.
         EXPECT_EQ(Header(r.HTTPReq.Headers, "X-Tag"), "method");
         EXPECT_EQ(Header(r.HTTPReq.Headers, "Via"), "1.1 gw");
       }},
      {"response headers: method first, then endpoint; names case-sensitive",
       {"Method response headers: {Content-Type=application/json}",
        "Endpoint response headers: {Content-Type=text/plain, content-type=x, X-Amzn-Trace-Id=Root=1}"},
       [](const NormalizedMsgInfo& r) {
         EXPECT_EQ(Header(r.HTTPResp.Headers, "Content-Type"), "application/json");
         EXPECT_EQ(Header(r.HTTPResp.Headers, "content-type"), "x");
         // A piece is cut at its first "=" only, so the value keeps the second one.
         EXPECT_EQ(Header(r.HTTPResp.Headers, "X-Amzn-Trace-Id"), "Root=1");
         EXPECT_TRUE(r.ValidHTTPResp);
         EXPECT_FALSE(r.ValidHTTPReq);
       }},
      {"only pieces without '=' leave both halves invalid",
       {"HTTP Method: POST, Resource Path: /a", "Method request headers: {novalue, other}",
        "Method response headers: {}", "Received response. Status: 200, Integration latency: 3 ms"},
       [](const NormalizedMsgInfo& r) {
         // The valid flags are set only when a header piece was stored; the method, path and
         // status that were found do not set them.
         EXPECT_FALSE(r.ValidHTTPReq);
         EXPECT_FALSE(r.ValidHTTPResp);
         EXPECT_EQ(r.HTTPReq.Method, "POST");
         EXPECT_TRUE(r.HTTPReq.Headers.empty());
       }},
      {"a body of exactly [TRUNCATED] has length 11 and a Content-Length",
       {"Method request body before transformations: [TRUNCATED]"},
       [](const NormalizedMsgInfo& r) {
         EXPECT_EQ(r.HTTPReq.Body, "[TRUNCATED]");
         // Truncation counts only when text precedes the suffix: the body must be longer than the
         // 11 characters of "[TRUNCATED]", and this one is exactly 11.
         EXPECT_EQ(r.HTTPReq.BodyLength, 11);
         EXPECT_EQ(Header(r.HTTPReq.CannonicalHeaders, "Content-Length"), "11");
       }},
      {"a longer truncated body keeps its bytes, length 0, no Content-Length",
       {"Method request body before transformations: {\"a\":1}[TRUNCATED]",
        "Method response body after transformations: {\"b\":[TRUNCATED]"},
       [](const NormalizedMsgInfo& r) {
         EXPECT_EQ(r.HTTPReq.Body, "{\"a\":1}[TRUNCATED]");
         // The 18 bytes held are not the real size, so the length is reported as 0 and
         // get_req_body returns before it adds a Content-Length.
         EXPECT_EQ(r.HTTPReq.BodyLength, 0);
         EXPECT_EQ(Header(r.HTTPReq.CannonicalHeaders, "Content-Length"), "<none>");
         EXPECT_EQ(r.HTTPResp.Body, "{\"b\":[TRUNCATED]");
         EXPECT_EQ(r.HTTPResp.BodyLength, 0);
       }},
      {"an existing Content-Length is kept",
       {"Method request headers: {Content-Length=99}", "Method request body before transformations: abc",
        "Method response body after transformations: hello"},
       [](const NormalizedMsgInfo& r) {
         // The header marker comes before the body marker, so 99 is already in place when the body
         // offers "3", and the existing entry stays. BodyLength is counted from the text
         // regardless.
         EXPECT_EQ(Header(r.HTTPReq.CannonicalHeaders, "Content-Length"), "99");
         EXPECT_EQ(r.HTTPReq.BodyLength, 3);
         EXPECT_EQ(r.HTTPResp.BodyLength, 5);
       }},
      {"a status of letters leaves the code at 0; a signed one gives 0",
       {"Received response. Status: abc, Integration latency: x ms"},
       [](const NormalizedMsgInfo& r) {
         EXPECT_EQ(r.HTTPResp.ResponseCode, 0u);
         EXPECT_FALSE(r.SessionStats.TimeToFirstDownstreamTxByte);
       }},
      {"a marker in two events is read from the first only",
       {"HTTP Method: PUT, Resource Path: /first", "HTTP Method: DELETE, Resource Path: /second"},
       [](const NormalizedMsgInfo& r) {
         EXPECT_EQ(r.HTTPReq.Method, "PUT");
         EXPECT_EQ(r.HTTPReq.RawUri, "/first");
       }},
      {"text after a marker ends at the marker's second occurrence",
       {"Method request query string: {a=1, b=2} Method request query string: {c=3}",
        "HTTP Method: GET, Resource Path: /x Resource Path: /y"},
       [](const NormalizedMsgInfo& r) {
         // The text is cut before the second marker, leaving "{a=1, b=2} ". The closing brace
         // survives because the trailing blank stands behind it, and only braces at the very ends
         // are trimmed.
         EXPECT_EQ(r.HTTPReq.Query, "a=1, b=2} ");
         // Here "Resource Path: " is what repeats, inside one "HTTP Method: " text;
         // get_method_path cuts at it and keeps the blank before it.
         EXPECT_EQ(r.HTTPReq.RawUri, "/x ");
       }},
      {"no marker at all still gives a record with the batch's start time",
       {"Starting execution for request: 8a", "Execution failed"},
       [](const NormalizedMsgInfo& r) {
         EXPECT_EQ(r.HTTPReq.Method, "");
         EXPECT_FALSE(r.ValidHTTPReq);
         ASSERT_TRUE(r.SessionStats.StartTime);
         EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(r.SessionStats.StartTime->time_since_epoch())
                       .count(),
                   1700000000123);
       }},
      {"a batch with no events has no start time",
       {},
       [](const NormalizedMsgInfo& r) { EXPECT_FALSE(r.SessionStats.StartTime); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Build(Batch(c.events));
    // The checks dereference the record, so a null one ends the whole test here.
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Src_info.Source, PSrcInfo_PSourceType::MERGED_LOG);
    EXPECT_EQ(rec->L7Protocol, "HTTP11");
    EXPECT_EQ(rec->Msg_header.Version, "1.0");
    c.check(*rec);
  }
}

TEST(AwsAccessLog, SignedStatusAndIdsAndMemberCase) {
  auto rec = Build(Batch({"Received response. Status: -5"}));
  // "-5" is accepted as a decimal but has no unsigned value, so the code falls back to 0.
  EXPECT_EQ(rec->HTTPResp.ResponseCode, 0u);
  // Member names match in any case; every batch takes the next record id.
  auto a = Build(R"({"LOGEVENTS":[{"Message":"HTTP Method: GET, Resource Path: /m","TimeStamp":5}]})");
  auto b = Build(R"({"logevents":null})");
  EXPECT_EQ(a->HTTPReq.RawUri, "/m");
  // Ids are decimal numbers from one counter, and a batch without events takes one too. This holds
  // only while nothing else draws an id between the two builds.
  EXPECT_EQ(std::stoull(b->Id), std::stoull(a->Id) + 1);
}

// The typed-log rules every such intake shares: of two members of one name
// in different case the last counts, and a document nests up to 64 levels
// (an unknown member deeper than 32 was once refused here alone).
TEST(AwsAccessLog, ReadByTheTypedLogRules) {
  auto deep = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto rec = Build(R"({"logEvents":[{"message":"HTTP Method: GET, Resource Path: /a"}],)"
                   R"("LogEvents":[{"message":"HTTP Method: GET, Resource Path: /b"}],"extra":)" +
                   deep(40) + "}");
  ASSERT_TRUE(rec);
  // The later list replaces the earlier one whole. Were the two appended, "/a" would be found
  // first and win.
  EXPECT_EQ(rec->HTTPReq.RawUri, "/b");
  std::string err;
  // The enclosing object counts as a level: 40 arrays make 41 and pass, 64 make 65 and exceed the
  // limit.
  EXPECT_FALSE(normalize_src_aws_accesslog(R"({"logEvents":[],"extra":)" + deep(64) + "}", &err));
  EXPECT_FALSE(err.empty());
}

TEST(AwsAccessLog, BodiesThatAreNotCloudwatchJsonAreRefusedAndCounted) {
  // Wrong types are refused even in members whose values are not kept, such as owner and
  // subscriptionFilters, and so is text after the document.
  for (const char* body : {"", "not json", "[1,2]", R"({"logEvents":{}})", R"({"logEvents":[{"timestamp":"1"}]})",
                           R"({"logEvents":[{"timestamp":1.5}]})", R"({"logEvents":[{"message":7}]})",
                           R"({"owner":1})", R"({"subscriptionFilters":[1]})", R"({"logEvents":[]} x)"}) {
    SCOPED_TRACE(body);
    uint64_t before = TrafficStats.CloudwatchJSONFail.load();
    std::string err;
    EXPECT_FALSE(normalize_src_aws_accesslog(body, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(TrafficStats.CloudwatchJSONFail.load(), before + 1);
  }
}

// A batch the full worker queue cannot take is refused with 503, so that
// the sender sends it again: never "OK" for a batch that was dropped.
TEST(AwsAccessLog, FullWorkerQueueAnswers503) {
  constexpr int kWorkers = 4;
  StartLogProcessorWorkerPoolForTest(kWorkers, 1, false);  // queues of one task, not drained
  // An empty slot means not answered yet. The callbacks keep pointers into this vector, so it must
  // not be resized.
  std::vector<std::optional<http::Response>> answers(kWorkers + 1);
  auto post = [](std::optional<http::Response>* answer) {
    http::Request rq;
    rq.method = "POST";
    rq.path = "/awslog";
    rq.body = Batch({"HTTP Method: GET, Resource Path: /pets"});
    auto ex = std::make_shared<http::Exchange>(std::move(rq), [answer](http::Response&& r) { *answer = std::move(r); });
    aws_acl_data(ex);
  };
  // Summed over all workers, so the test need not know which queue turned the batch away.
  auto full = [] {
    uint64_t n = 0;
    for (int w = 0; w < kWorkers; ++w) n += DataplaneWorkerQueueStats.PerWorker(w).QueueFullCount.load();
    return n;
  };
  // The batches go to the queues in turn: one each fills them all.
  for (int i = 0; i < kWorkers; ++i) {
    post(&answers[i]);
    EXPECT_FALSE(answers[i]) << "a queued batch is answered once its worker ran the pipeline";
  }
  // Four queues of one task hold four batches, which leaves no room for the fifth.
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(LogWorkerQueueLength(w), 1u);
  const uint64_t before = full();
  post(&answers[kWorkers]);
  ASSERT_TRUE(answers[kWorkers]);
  EXPECT_EQ(answers[kWorkers]->status, 503);
  EXPECT_NE(answers[kWorkers]->body, "OK");
  // A refused batch is counted once in total, not once per worker.
  EXPECT_EQ(full(), before + 1);
  // The queued exchanges still point into answers, so they have to go before that vector does;
  // later tests also get queues with room.
  StartLogProcessorWorkerPoolForTest(kWorkers, 8, false);  // drops the queued batches with the old pool
}

}  // namespace
}  // namespace dorrik
