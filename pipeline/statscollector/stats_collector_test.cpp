/*
 * Feeds hand-made records to the collector's data handler and reads the outcome back through
 * ApiStatsJson, so the counting and the JSON output are checked together. The helpers Api and Hits
 * cut one API or one parameter map out of that text. The fixture switches the process-wide table
 * on before a test and off after it, which also empties it. Name normalization and the rates need
 * no table and are tested as plain functions, the rates with times made up by the test.
 */
#include "pipeline/statscollector/stats_collector.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "core/settings/test_support.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

namespace json = boost::json;

NormalizedMsgInfo Record(const std::string& method, const std::string& uri) {
  NormalizedMsgInfo r;
  r.ValidHTTPReq = true;
  r.HTTPReq.Method = method;
  r.HTTPReq.Uri = uri;
  return r;
}

// Works only while the statistics are on: a null "ApiTable" makes as_object throw. A missing key
// gives an empty object, and the result is a copy that outlives the parsed document.
json::object Api(const std::string& key) {
  auto doc = json::parse(ApiStatsJson()).as_object();
  const auto& table = doc.at("ApiTable").as_object();
  auto it = table.find(key);
  return it == table.end() ? json::object() : it->value().as_object();
}

// Name -> hits of one parameter map of one API.
std::map<std::string, int> Hits(const std::string& key, const char* map) {
  // An API that was not counted looks the same as one without names: both give an empty map.
  std::map<std::string, int> out;
  auto api = Api(key);
  if (api.empty()) return out;
  for (const auto& m : api.at(map).as_object()) out[m.key()] = m.value().at("Hits").to_number<int>();
  return out;
}

class StatsCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { statsCollectorEnableAPIStats(true); }
  void TearDown() override { statsCollectorEnableAPIStats(false); }
};

// Covers the two steps alone and together: "start.m.0.1" has no closing dot after the 1, so only
// the trailing step turns it into '#'.
TEST(StatsCollectorNames, NumericPartsBecomeHashes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a.0.1.b", "a.#.1.b"},           {"start.items.0.id", "start.items.#.id"},
      {"start.items.3", "start.items.#"}, {"start.item2", "start.item.#"},
      {"page2", "page.#"},              {"start.m.0.1", "start.m.#.#"},
      {"", ""},                         {"plain", "plain"},
      {"a.12.b.3.c", "a.#.b.#.c"},      {"a..b", "a..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeParamName(c.in), c.out) << c.in;
}

// The first three records show the order of the key's sources: the Uri alone, an API name over the
// Uri, and APIString over both, taken without adding the method.
TEST_F(StatsCollectorTest, ApiKeysAndBodyAndQueryNames) {
  testing::LogCapture logs(log::Level::Error);
  auto plain = Record("GET", "/orders");
  statsCollectorDataHandler(plain);
  auto named = Record("GET", "/orders/7");
  named.API.Name = "listOrders";
  statsCollectorDataHandler(named);
  auto with_string = Record("GET", "/x");
  with_string.APIString = "GET /x/{id}";
  statsCollectorDataHandler(with_string);
  EXPECT_EQ(Api("GET /orders").at("Hits").to_number<int>(), 1);
  EXPECT_EQ(Api("GET listOrders").at("Hits").to_number<int>(), 1);
  EXPECT_EQ(Api("GET /x/{id}").at("Hits").to_number<int>(), 1);

  struct Case {
    const char* name;
    const char* req_body;
    const char* query;
    const char* resp_body;
    std::map<std::string, int> req, q, resp;
    const char* line;  // a line that must be logged, or empty
  } cases[] = {
      {"items and null", R"({"items":[{"id":1},{"id":2}],"note":null})", "", "",
       {{"start.items.#.id", 2}, {"start.note", 1}}, {}, {}, ""},
      {"array body counts nothing", "[1,2,3]", "", "", {}, {}, {}, ""},
      {"not json", "abc", "", "", {}, {}, {},
       "collectStats: Json unmarshall failed for json request body api: POST /c err: "},
      {"query keys once each", "", "a=1&a=2&b=", "", {}, {{"a", 1}, {"b", 1}}, {}, ""},
      // The query's values stay out of the line.
      {"bad escape counts nothing", "", "token=s3cr3t&%zz", "", {}, {}, {},
       "collectStats: Unable to prase query string: api: POST /c query: <hidden> err: "},
      {"nested array", R"({"m":[[1,2]]})", "", "", {{"start.m.#.#", 2}}, {}, {}, ""},
      {"response body and empty parts", "", "page2=1", R"({"ok":true,"e":[],"o":{},"s":"x"})", {},
       {{"page.#", 1}}, {{"start.ok", 1}, {"start.s", 1}}, ""},
      {"response not json", "", "", "<x>", {}, {}, {},
       "collectStats: Json marshall failed for json response body api: POST /c err: "},
  };
  for (const auto& c : cases) {
    // Switching on again empties the table, so each case counts from zero under the same key. The
    // log is cleared afterwards to drop the line the switch itself writes.
    statsCollectorEnableAPIStats(true);
    logs.Clear();
    auto r = Record("POST", "/c");
    r.HTTPReq.Body = c.req_body;
    r.HTTPReq.Query = c.query;
    r.ValidHTTPResp = true;
    r.HTTPResp.Body = c.resp_body;
    EXPECT_EQ(statsCollectorDataHandler(r).action, ModuleAction::Log);
    EXPECT_EQ(Hits("POST /c", "RequestBodyParams"), c.req) << c.name;
    EXPECT_EQ(Hits("POST /c", "QueryParams"), c.q) << c.name;
    EXPECT_EQ(Hits("POST /c", "ResponseBodyParams"), c.resp) << c.name;
    if (*c.line) {
      EXPECT_TRUE(logs.Has(c.line)) << c.name;
    }
    // Checked in every case, though only the query with the bad escape contains the secret: the
    // error line must not repeat it.
    for (const std::string& m : logs.Messages()) EXPECT_EQ(m.find("s3cr3t"), std::string::npos) << m;
  }
}

TEST_F(StatsCollectorTest, SwitchingLogsEmptiesAndDrops) {
  testing::LogCapture logs(log::Level::Error);
  auto r = Record("GET", "/a");
  r.HTTPReq.Query = "k=1";
  statsCollectorDataHandler(r);
  auto p = Api("GET /a").at("QueryParams").at("k").as_object();
  // Equal because the first hit takes both from a single clock reading.
  EXPECT_EQ(p.at("First_seen"), p.at("Last_seen"));
  statsCollectorEnableAPIStats(true);
  EXPECT_TRUE(logs.Has("collectStats: State: true"));
  EXPECT_TRUE(Api("GET /a").empty());
  statsCollectorEnableAPIStats(false);
  EXPECT_TRUE(logs.Has("collectStats: State: false"));
  EXPECT_EQ(ApiStatsJson(), R"({"ApiTable":null})");
  statsCollectorDataHandler(r);  // off: only votes
  EXPECT_EQ(ApiStatsJson(), R"({"ApiTable":null})");
}

TEST_F(StatsCollectorTest, BoundsKeepNewNamesOutWithOneLine) {
  testing::LogCapture logs(log::Level::Error);
  std::string body = "{";
  // The trailing "x" keeps the digits off the end of the name; plain "k0", "k1" and so on would
  // all fold into "k.#" and never reach the bound.
  for (size_t i = 0; i < kMaxParamNames + 5; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "x\":1";
  body += "}";
  auto r = Record("POST", "/wide");
  r.HTTPReq.Body = body;
  statsCollectorDataHandler(r);
  statsCollectorDataHandler(r);
  EXPECT_EQ(Hits("POST /wide", "RequestBodyParams").size(), kMaxParamNames);
  // Each of the two records has five names too many, so ten refusals lead to one line.
  EXPECT_EQ(logs.Count("collectStats: table bound reached"), 1);

  // Deeper than the decoder's nesting limit: a decoding error.
  auto deep = Record("POST", "/deep");
  deep.HTTPReq.Body = std::string(100, '[') + std::string(100, ']');
  deep.HTTPReq.Body = "{\"a\":" + deep.HTTPReq.Body + "}";
  statsCollectorDataHandler(deep);
  EXPECT_TRUE(logs.Has("collectStats: Json unmarshall failed for json request body api: POST /deep err: "));
}

// The threads race to add the same seven APIs and their names. A lost insertion or a non-atomic
// increment would show up as a total that is too small.
TEST_F(StatsCollectorTest, ConcurrentRecordsCountEveryHitOnce) {
  auto worker = [] {
    for (int i = 0; i < 500; ++i) {
      auto r = Record("POST", "/p" + std::to_string(i % 7));
      r.HTTPReq.Body = R"({"a":1,"b":{"c":[1,2]}})";
      statsCollectorDataHandler(r);
    }
  };
  std::thread t1(worker), t2(worker), t3(worker), t4(worker);
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  int total = 0;
  for (int i = 0; i < 7; ++i) total += Api("POST /p" + std::to_string(i)).at("Hits").to_number<int>();
  // Four threads with 500 records each.
  EXPECT_EQ(total, 2000);
  // i % 7 is 0 for i = 0, 7, ..., 497, which is 72 records per thread; four threads and two array
  // elements per record make 576.
  EXPECT_EQ(Hits("POST /p0", "RequestBodyParams")["start.b.c.#"], 2 * 4 * 72);
}

TEST(StatsCollectorRates, RatesFromCounterGrowth) {
  // Static, so the lambdas can read it without a capture and each row follows later changes.
  static uint64_t value = 0;
  RatesTable t;
  for (auto& row : t) row.Counter = [] { return value; };
  using Clock = std::chrono::system_clock;
  Clock::time_point last{};
  // Later times are offsets from this one, so the test needs no sleeping.
  const Clock::time_point t0 = Clock::now();
  value = 123456;
  // The elapsed time runs from the clock's epoch, so 123456 is divided by well over a billion
  // seconds and the rate is 0; no history slot is used.
  ComputeRates(t, last, t0);  // from the zero time: only sets the last values
  EXPECT_EQ(t[0].CurrentRate.load(), 0u);
  EXPECT_EQ(t[0].LastValue.load(), 123456u);

  value += 1000;
  // 1000 more in 2 seconds is 500 per second; being the first non-zero rate it goes into slot 0
  // and moves the index to 1.
  ComputeRates(t, last, t0 + std::chrono::seconds(2));
  EXPECT_EQ(t[0].CurrentRate.load(), 500u);
  EXPECT_EQ(t[0].LastRates[0].load(), 500u);
  EXPECT_EQ(t[0].Index.load(), 1u);
  EXPECT_EQ(t[0].MaxRate.load(), 500u);

  ComputeRates(t, last, t0 + std::chrono::milliseconds(3500));  // under 2 s since the last: nothing
  EXPECT_EQ(t[0].CurrentRate.load(), 500u);
  // Two seconds after the last computation that ran. Had the refused call at 3.5 s moved `last`,
  // this one would be refused too and the rate would still read 500.
  ComputeRates(t, last, t0 + std::chrono::seconds(4));  // no growth: history untouched
  EXPECT_EQ(t[0].CurrentRate.load(), 0u);
  EXPECT_EQ(t[0].Index.load(), 1u);
  EXPECT_EQ(t[0].MaxRate.load(), 500u);

  value -= 10;  // a counter that went back wraps modulo 2^32
  ComputeRates(t, last, t0 + std::chrono::seconds(6));
  // The difference is 2^32 - 10 = 4294967286, halved over 2 seconds to 2147483643.
  EXPECT_EQ(t[0].CurrentRate.load(), (uint32_t(0) - 10u) / 2u);
}

}  // namespace
}  // namespace dorrik
