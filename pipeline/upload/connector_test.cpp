#include "pipeline/upload/connector.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/http/server.h"
#include "core/queue/queue_limits.h"
#include "core/log/log.h"
#include "core/settings/env.h"
#include "core/settings/run_mode.h"
#include "core/settings/test_support.h"
#include "pipeline/upload/common_fields.h"
#include "record/findings.h"

namespace dorrik {
namespace {

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return out;
}

// A loopback cloud that records every POST and answers with a settable status.
class FakeCloud {
 public:
  struct Post {
    std::string target;
    std::string encoding;
    std::string apikey;
    std::string body;  // decompressed
    int status = 0;    // as answered
  };
  FakeCloud() {
    http::ListenerOptions o;
    o.address = "127.0.0.1:0";
    o.handler = [this](const http::ExchangePtr& ex) {
      Post p;
      p.target = ex->request().target;
      p.encoding = std::string(ex->request().headers.Get("Content-Encoding").value_or(""));
      p.apikey = std::string(ex->request().headers.Get("apikey").value_or(""));
      p.body = p.encoding == "gzip" ? Gunzip(ex->request().body) : ex->request().body;
      int status;
      int delay_ms;
      {
        // The answer is decided before a waiter can see the post, so a test
        // that changes the status after seeing it affects only later posts.
        std::lock_guard g(mu_);
        status = decide_ ? decide_(p) : status_.load();
        delay_ms = delay_ms_;
        p.status = status;
        posts_.push_back(std::move(p));
        cv_.notify_all();
      }
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ex->response().Set(status, "ok");
    };
    std::string err;
    server_ = http::Server::Start(o, &err);
    if (!server_) ADD_FAILURE() << err;
  }
  uint16_t Port() const { return server_->Port(); }
  void SetStatus(int s) { status_ = s; }
  // The answer to each post from what it holds, in place of the status.
  void Decide(std::function<int(const Post&)> f) {
    std::lock_guard g(mu_);
    decide_ = std::move(f);
  }
  // Answers only after this long.
  void SetDelay(std::chrono::milliseconds d) {
    std::lock_guard g(mu_);
    delay_ms_ = static_cast<int>(d.count());
  }
  std::vector<Post> WaitFor(size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock g(mu_);
    cv_.wait_for(g, limit, [&] { return posts_.size() >= n; });
    return posts_;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Post> posts_;
  std::atomic<int> status_{200};
  std::function<int(const Post&)> decide_;
  int delay_ms_ = 0;
};

// The records of a post's batch, by id.
std::vector<std::string> BatchIds(const FakeCloud::Post& p) {
  std::vector<std::string> ids;
  auto v = boost::json::parse(p.body);
  for (const auto& r : v.as_object().at("Batch").as_array()) ids.emplace_back(r.as_object().at("Id").as_string());
  return ids;
}

std::shared_ptr<const NormalizedMsgInfo> Record(const std::string& app, int i) {
  auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
  r->ValidHTTPReq = r->ValidHTTPResp = true;
  r->Id = "id-" + std::to_string(i);
  r->IdentifiedApp = app;
  r->HTTPReq.Method = "GET";
  r->HTTPResp.ResponseCode = 200;
  return r;
}

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEnvSettingsForTest();
    Env.TenantId = "tenant1";
    Env.AppDomain = "domain1";
    Env.InternalKRNId = "krn";
    SaasEnqueueEnabled = true;
    setenv("SAAS_PROTOCOL", "http", 1);
    setenv("SAAS_SERVER_NAME", "127.0.0.1", 1);
    setenv("SAAS_SERVER_PORT", std::to_string(cloud.Port()).c_str(), 1);
    setenv("SAAS_API_KEY_VALUE", "secret-key", 1);
    queue = create_queue("SAAS_CONNECTOR_QUEUE");
    SaasStats.Clear();
  }
  void TearDown() override {
    stop = true;
    for (auto& t : tasks) t.join();
    for (const char* v : {"SAAS_PROTOCOL", "SAAS_SERVER_NAME", "SAAS_SERVER_PORT", "SAAS_API_KEY_VALUE"}) unsetenv(v);
    ResetEnvSettingsForTest();
  }
  void StartTasks(int n) {
    connector = ConfigureSaasConnector(ReadSaasConnectorSettings());
    for (int i = 0; i < n; ++i) tasks.emplace_back([this, i] { RunConnectorTask(connector, *queue, i, &stop); });
  }

  FakeCloud cloud;
  std::unique_ptr<t_queue> queue;
  LogConnectorType connector;
  std::atomic<bool> stop{false};
  std::vector<std::thread> tasks;
};

TEST_F(ConnectorTest, BatchesOf16PerApplication) {
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(queue->enqueueNormalizedMsg(Record("shop", i)));
  StartTasks(1);
  auto posts = cloud.WaitFor(3);
  ASSERT_EQ(posts.size(), 3u);
  std::vector<size_t> sizes;
  uint64_t last_seq = 0;
  for (const auto& p : posts) {
    EXPECT_EQ(p.target, "/api/controller/v1/tenant1/domain1/shop/apilogsv4");
    EXPECT_EQ(p.encoding, "gzip");
    EXPECT_EQ(p.apikey, "secret-key");
    auto v = boost::json::parse(p.body).as_object();
    auto h = v["MsgHeader"].as_object();
    EXPECT_EQ(h["Version"].as_string(), "2.0");
    EXPECT_EQ(h["TenantId"].as_string(), "shop");
    EXPECT_EQ(h["InternalKRNID"].as_string(), "krn");
    uint64_t seq = h["Sequence"].to_number<uint64_t>();
    EXPECT_GT(seq, last_seq);
    last_seq = seq;
    sizes.push_back(v["Batch"].as_array().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{16, 16, 8}));
  for (int i = 0; i < 100 && Get(SaasStats.SaasNormalizedLogs) < 40; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Get(SaasStats.SaasNormalizedLogs), 40u);
}

TEST_F(ConnectorTest, FailedBatchIsRetriedWithTheSameBody) {
  cloud.SetStatus(500);
  ASSERT_TRUE(queue->enqueueNormalizedMsg(Record("shop", 1)));
  StartTasks(1);
  auto first = cloud.WaitFor(1);
  ASSERT_EQ(first.size(), 1u);
  cloud.SetStatus(202);  // any 2xx is an acceptance
  auto posts = cloud.WaitFor(2, std::chrono::seconds(6));
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, posts[1].body);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(cloud.WaitFor(2).size(), 2u) << "a 202 must not be sent again";
  EXPECT_GE(Get(SaasStats.SaasNormalizedMsgRetry), 1u);
  EXPECT_EQ(Get(SaasStats.SaasNormalizedMsg), 1u);
}

TEST_F(ConnectorTest, OverloadedQueueDropsFailedBatches) {
  cloud.SetStatus(500);
  SetQueueLimitsForTest(true, 4, 0);
  for (int i = 0; i < 10; ++i) queue->enqueueNormalizedMsg(Record("shop", i));
  Env.MinBatchedSaasMsg = 2;
  StartTasks(1);
  cloud.WaitFor(1);
  for (int i = 0; i < 50 && Get(SaasStats.SaasNormalizedMsgFailed) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(Get(SaasStats.SaasNormalizedMsgFailed), 1u);
  EXPECT_GE(queue->SendMsgFailed(), 1u);
  SetQueueLimitsForTest(false);
}

// A batch whose send fails while the queue is over its cap is dropped,
// and the loss is logged with its records; so are later ones, summed.
TEST_F(ConnectorTest, ADroppedBatchIsLoggedWithItsRecords) {
  testing::LogCapture logs(log::Level::Error);
  cloud.SetStatus(500);
  SetQueueLimitsForTest(true, 4, 0);
  Env.MinBatchedSaasMsg = 3;
  for (int i = 0; i < 3; ++i) queue->enqueueNormalizedMsg(Record("shop", i));
  StartTasks(1);
  // The first batch fails and waits; four more make the queue overloaded.
  cloud.WaitFor(1);
  for (int i = 3; i < 7; ++i) queue->enqueueNormalizedMsg(Record("shop", i));
  for (int i = 0; i < 100 && !logs.Has("QUEUE: SAAS_CONNECTOR_QUEUE dropped "); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(logs.Has("QUEUE: SAAS_CONNECTOR_QUEUE dropped 1 upload of 3 records after failed sends; 1 uploads of 3 "
                       "records dropped since start"));
  EXPECT_EQ(Get(SaasStats.SaasNormalizedLogsFailed), 3u);
  stop = true;
  for (auto& t : tasks) t.join();
  tasks.clear();
  // Whatever was dropped since the last line is said at the latest by the
  // exit's report.
  queue->ReportCulls(true);
  uint64_t logged = 0;
  static const std::regex kLine(R"(QUEUE: SAAS_CONNECTOR_QUEUE dropped \d+ uploads? of (\d+) records after failed sends)");
  for (const auto& m : logs.Messages()) {
    std::smatch sm;
    if (std::regex_search(m, sm, kLine)) logged += std::stoull(sm[1]);
  }
  EXPECT_EQ(logged, queue->SendLogsFailed());
  EXPECT_EQ(logged, Get(SaasStats.SaasNormalizedLogsFailed));
  SetQueueLimitsForTest(false);
}

// A destination that refuses a batch as too large gets it again in halves,
// down to single records; a record too large alone is dropped, counted and
// logged. No batch goes again unchanged, and no record goes twice.
TEST_F(ConnectorTest, ABatchRefusedAsTooLargeIsSplit) {
  testing::LogCapture logs(log::Level::Error);
  // At most 3 records a post, and never the record with id "id-5".
  cloud.Decide([](const FakeCloud::Post& p) {
    auto ids = BatchIds(p);
    return ids.size() > 3 || std::find(ids.begin(), ids.end(), "id-5") != ids.end() ? 413 : 200;
  });
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(queue->enqueueNormalizedMsg(Record("shop", i)));
  StartTasks(1);
  for (int i = 0; i < 200 && Get(SaasStats.SaasNormalizedLogs) + Get(SaasStats.SaasNormalizedLogsFailed) < 16; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto posts = cloud.WaitFor(0);
  std::map<std::string, int> delivered;
  std::set<std::vector<std::string>> refused;
  for (const auto& p : posts) {
    if (p.status == 200) {
      for (const auto& id : BatchIds(p)) ++delivered[id];
    } else {
      EXPECT_TRUE(refused.insert(BatchIds(p)).second) << "a refused batch went again unchanged";
    }
  }
  EXPECT_EQ(delivered.size(), 15u);
  for (const auto& [id, n] : delivered) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(delivered.count("id-5"), 0u);
  EXPECT_EQ(Get(SaasStats.SaasNormalizedLogs), 15u);
  EXPECT_EQ(Get(SaasStats.SaasNormalizedLogsFailed), 1u);
  EXPECT_EQ(Get(SaasStats.SaasNormalizedMsgRetry), 0u);
  EXPECT_EQ(queue->SendLogsFailed(), 1u);
  EXPECT_TRUE(logs.Has("thr:0 app: shop the destination refuses a record of "));
  EXPECT_TRUE(logs.Has("QUEUE: SAAS_CONNECTOR_QUEUE dropped 1 upload of 1 records"));
}

// A destination that answers only after the time-out is waited for longer
// on the next try, after a pause, instead of being sent the same batch
// again every pause; once it answers, later batches are waited for as long.
TEST_F(ConnectorTest, TimeOutsBackOffUntilTheSlowDestinationAnswers) {
  setenv("SAAS_RESPONSE_QUERY_TIMEOUT", "1", 1);
  cloud.SetDelay(std::chrono::milliseconds(1400));
  Env.MinBatchedSaasMsg = 4;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(queue->enqueueNormalizedMsg(Record("shop", i)));
  StartTasks(1);
  for (int i = 0; i < 500 && Get(SaasStats.SaasNormalizedLogs) < 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Get(SaasStats.SaasNormalizedLogs), 8u);
  auto posts = cloud.WaitFor(0);
  // The first batch twice (its first answer came too late), the second once.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(BatchIds(posts[0]), BatchIds(posts[1]));
  EXPECT_NE(BatchIds(posts[1]), BatchIds(posts[2]));
  EXPECT_EQ(Get(SaasStats.SaasNormalizedMsgRetry), 1u);
  unsetenv("SAAS_RESPONSE_QUERY_TIMEOUT");
}

// A relay record is posted when it is queued, not when the pause of the
// task that takes it ends; the other tasks keep pausing.
TEST_F(ConnectorTest, AWakeCutsOneTaskPauseShort) {
  connector = ConfigureSaasConnector(ReadSaasConnectorSettings());
  connector.Config.ConnectorSleep = 60;
  connector.Config.RemoteControllerURL = "http://127.0.0.1:" + std::to_string(cloud.Port()) + "/mergedlog";
  for (int i = 0; i < 3; ++i) tasks.emplace_back([this, i] { RunConnectorTask(connector, *queue, i, &stop); });
  auto relay = [&](const char* body) {
    ASSERT_TRUE(queue->enqueue_(kQueueMsgRelay, std::make_shared<const std::string>(body), ""));
    // A wake-up finds no task until one pauses: wake until the post arrives.
    const size_t seen = cloud.WaitFor(0).size();
    for (int i = 0; i < 250 && cloud.WaitFor(0).size() == seen; ++i) {
      WakeSaasConnectorTask();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  relay("[1]");
  relay("[2]");
  auto posts = cloud.WaitFor(2, std::chrono::seconds(1));
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].target, "/mergedlog");
  EXPECT_EQ(posts[0].body, "[1]");
  EXPECT_EQ(posts[1].body, "[2]");
  EXPECT_EQ(queue->MsgCount(), 0u);
}

// Four bulks' worth of queued records cut one pause short: full batches go
// out at once, while the partial ones the woken task cut stay open, counted
// busy, until its pause would have ended, and go out whole then.
TEST_F(ConnectorTest, FourQueuedBulksWakeOneTaskWhosePartialBatchesWaitForThePauseEnd) {
  connector = ConfigureSaasConnector(ReadSaasConnectorSettings());
  // Long enough that both parts below end well before the pauses do.
  connector.Config.ConnectorSleep = 6;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) tasks.emplace_back([this, i] { RunConnectorTask(connector, *queue, i, &stop); });
  auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  // Until every task pauses, and between the two parts until the task that
  // sent is done, so that one woken task takes all the records.
  auto settle = [] {
    for (int i = 0; i < 500 && (SaasConnectorTasksPausing() != 3 || ConnectorTasksBusy() != 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(SaasConnectorTasksPausing(), 3);
  };
  auto batch_size = [](const FakeCloud::Post& p) {
    return boost::json::parse(p.body).as_object()["Batch"].as_array().size();
  };
  settle();

  for (int i = 0; i < 63; ++i) ASSERT_TRUE(queue->enqueueNormalizedMsg(Record("shop", i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(cloud.WaitFor(0).size(), 0u) << "woken before four bulks were queued";
  ASSERT_TRUE(queue->enqueueNormalizedMsg(Record("shop", 63)));
  auto posts = cloud.WaitFor(4, std::chrono::seconds(3));
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_LT(elapsed(), std::chrono::seconds(6)) << "the full batches waited for the pause's end";
  for (const auto& p : posts) EXPECT_EQ(batch_size(p), 16u);

  settle();
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(queue->enqueueNormalizedMsg(Record("shop", 100 + i)));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue->enqueueNormalizedMsg(Record("billing", 200 + i)));
  posts = cloud.WaitFor(7, std::chrono::seconds(3));
  ASSERT_EQ(posts.size(), 7u);
  for (size_t p = 4; p < posts.size(); ++p) EXPECT_EQ(batch_size(posts[p]), 16u);
  for (int i = 0; i < 100 && queue->MsgCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(queue->MsgCount(), 0u);
  EXPECT_EQ(ConnectorTasksBusy(), 1) << "a task holding open batches counts as busy";

  posts = cloud.WaitFor(9, std::chrono::seconds(10));
  ASSERT_EQ(posts.size(), 9u);
  EXPECT_GE(elapsed(), std::chrono::seconds(6)) << "partial batches went out before the pause's end";
  std::map<std::string, size_t> sizes;
  for (size_t p = 7; p < posts.size(); ++p)
    sizes[std::string(boost::json::parse(posts[p].body).as_object()["MsgHeader"].as_object()["TenantId"].as_string())] =
        batch_size(posts[p]);
  EXPECT_EQ(sizes, (std::map<std::string, size_t>{{"billing", 4}, {"shop", 12}}));
  for (int i = 0; i < 100 && ConnectorTasksBusy() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ConnectorTasksBusy(), 0);
}

// Records of every shape the encoder distinguishes: metadata only, complete
// with bodies that need escaping, findings, binary bytes, a second
// application, the MCP protocol word.
std::shared_ptr<const NormalizedMsgInfo> GoldenRecord(int i) {
  auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
  r->ValidHTTPReq = r->ValidHTTPResp = true;
  r->Id = "golden-" + std::to_string(i);
  r->IdentifiedApp = i % 5 == 4 ? "billing" : "shop";
  r->Src_info.RemoteAddress = "10.0.0." + std::to_string(i);
  r->SessionStats.StartTime = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456LL + i));
  r->SessionStats.TimeToLastDownstreamTxByte = std::chrono::microseconds(1500 + i);
  r->DownstreamL3L4 = {"192.0.2.10", "127.0.0.1", PL3L4Headers_PL4Protocol::L4Proto_TCP, 40000u + i, 443};
  r->UpstreamL3L4 = {"127.0.0.1", "10.1.1.1", PL3L4Headers_PL4Protocol::L4Proto_TCP, 5000, 8080};
  r->L7Protocol = "HTTP 1.1";
  r->HTTPReq.Method = "GET";
  r->HTTPReq.Url = "/api/v1/orders?expand=items&n=" + std::to_string(i);
  r->HTTPReq.RawUri = "/api/v1/orders";
  r->HTTPReq.Uri = "/api/v1/orders";
  r->HTTPReq.Query = "expand=items&n=" + std::to_string(i);
  r->HTTPReq.CannonicalHeaders = {{"User-Agent", {"wrk"}},
                                  {"Host", {"shop.example"}},
                                  {"Accept", {"*/*"}},
                                  {"X-Qz-Trace", {"t" + std::to_string(i)}}};
  r->HTTPResp.ResponseCode = 200;
  r->HTTPResp.CannonicalHeaders = {{"Content-Type", {"application/json"}}, {"Server", {"up"}}};
  r->TervolanAction.FinalActionLog = true;
  r->HTTPReq.SessionMetaData = {{"note", {"a", "b"}}};
  switch (i % 5) {
    case 0:  // metadata only
      break;
    case 1:  // complete: a 500 with bodies and headers that need escaping
      r->HTTPReq.Method = "POST";
      r->HTTPReq.ContentType = ContentIdentifierType::ContentJSON;
      r->HTTPReq.Body = "{\"name\":\"a\\\"b\",\"t\":\"line\\nnext\",\"u\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"c\":\"\x01<&>\"}";
      r->HTTPReq.BodyLength = static_cast<int64_t>(r->HTTPReq.Body.size());
      r->HTTPReq.CannonicalHeaders["Content-Type"] = {"application/json"};
      r->HTTPReq.CannonicalHeaders["Content-Length"] = {std::to_string(r->HTTPReq.Body.size())};
      r->HTTPReq.CannonicalHeaders["Cookie"] = {"a=1", "b=2"};
      r->HTTPReq.CannonicalHeaders["Authorization"] = {"Bearer abc.def"};
      r->HTTPReq.CannonicalHeaders["X-Request-Id"] = {"rid-" + std::to_string(i)};
      r->HTTPReq.CannonicalHeaders["X-Forwarded-For"] = {"1.1.1.1", "2.2.2.2"};
      r->HTTPReq.CannonicalHeaders["X-Forwarded-Proto"] = {"https"};
      r->HTTPReq.CannonicalHeaders["X-Note"] = {"q\"uote\\ back\ttab"};
      r->HTTPResp.ResponseCode = 500;
      r->HTTPResp.ResponseCodeDetails = "upstream_reset";
      r->HTTPResp.Body = std::string(300, 'y') + "\"end\"";
      r->HTTPResp.BodyLength = static_cast<int64_t>(r->HTTPResp.Body.size());
      r->HTTPResp.CannonicalHeaders["Content-Encoding"] = {"identity"};
      r->PathParams = {{"id", "42"}, {"k", "v<w"}};
      r->HTTPReq.ErrFlags = std::vector<std::string>{"STREAM_GAP(f)", "X"};
      r->HTTPResp.ErrFlags = std::vector<std::string>{"TRUNC"};
      r->API.Name = "orders";
      r->API.Id = 12;
      r->API.File = "orders.yaml";
      r->UserId = "user-7";
      r->UserRole = "admin";
      r->ParentSessionKey = "parent-" + std::to_string(i);
      r->AuthSessionKey = "auth-1";
      r->TervolanAction.DropModules = {"WAF", "PII"};
      r->TervolanAction.SimulationModeOverride = true;
      break;
    case 2:  // findings of every kind; a body that is not UTF-8
      r->API.MatchedRules = {{9, 7001, ModuleAction::Log, "bad query"}, {12, 7002, ModuleAction::Block, ""}};
      AppendAlert(r->AlertInfo, kRuleSmartAlert, ModuleAction::Block, alert_sub::IDOR_QUERY_POLLUTION, 7,
                  "{\"IDOR\":\"a<b\"}", "rel");
      r->WAFMatchedRules = {{942100, 9001, 19, ModuleAction::Block, "audit<1>"}};
      r->TervolanAction.ModuleActionBlock = true;
      r->TervolanAction.FinalActionLog = false;
      r->HTTPReq.Body = std::string("\xff\xfe\x00\x80 raw", 8);
      r->HTTPReq.BodyLength = 8;
      r->HTTPResp.SessionMetaData = {{"note", {"resp"}}, {"resp_only", {"r"}}};
      r->MergeOrder = MergeOrderType::resp_first;
      break;
    case 3:  // sent complete on request, with an odd method word
      r->SendCompleteMsg = true;
      r->HTTPReq.Method = "get";
      r->HTTPResp.ResponseCode = 204;
      r->PathParams = {{"only", ""}};
      break;
    case 4:  // another application; the MCP protocol
      r->IsMCPApp = true;
      r->HTTPReq.SessionMetaData["mcp_method"] = {"tools/call"};
      r->HTTPReq.SessionMetaData["mcp_tool_name"] = {"lookup"};
      r->HTTPReq.SessionMetaData["mcp_server_hostname"] = {"mcp.example"};
      break;
  }
  PreEnqueuePopulateCommonData(*r);
  return r;
}

// The batch header's time and sequence change from run to run.
std::string MaskBatchHeader(const std::string& body) {
  static const std::regex kTime(R"("MessageTime":"[^"]*")");
  static const std::regex kSeq(R"("Sequence":[0-9]+)");
  return std::regex_replace(std::regex_replace(body, kTime, R"("MessageTime":"<time>")"), kSeq, R"("Sequence":<seq>)");
}

// What the cloud receives for a fixed set of records, decompressed, is kept
// byte for byte in testdata/upload_batches.golden (one post per line): the
// wire format may only change on purpose. Set DORRIK_WRITE_GOLDEN=1 to
// write the file anew after such a change.
TEST_F(ConnectorTest, UploadedBatchesMatchTheGoldenBytes) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string path = std::string(DORRIK_SOURCE_DIR) + "/pipeline/upload/testdata/upload_batches.golden";
  std::string want;
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    want = ss.str();
  }
  constexpr int kRecords = 23;  // one full batch of 16 for "shop", then the rest of both applications
  size_t sent = 0;
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    Env.DisableSaasCompression = !compress;
    // All queued before the task starts, so the batches are cut the same way every run.
    for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(queue->enqueueNormalizedMsg(GoldenRecord(i)));
    StartTasks(1);
    auto posts = cloud.WaitFor(sent + 3);
    ASSERT_EQ(posts.size(), sent + 3);
    stop = true;
    for (auto& t : tasks) t.join();
    tasks.clear();
    stop = false;
    std::string got;
    for (size_t p = sent; p < posts.size(); ++p) {
      EXPECT_EQ(posts[p].encoding, compress ? "gzip" : "");
      got += MaskBatchHeader(posts[p].body) + "\n";
    }
    sent = posts.size();
    if (std::getenv("DORRIK_WRITE_GOLDEN") && compress) {
      std::ofstream(path, std::ios::binary) << got;
      want = got;
    }
    EXPECT_EQ(got, want);
  }
}

TEST(ConnectorConfigTest, UrlsAndHiddenKey) {
  ResetEnvSettingsForTest();
  Env.TenantId = "org";
  Env.AppDomain = "dom";
  unsetenv("SAAS_API_KEY_VALUE");
  setenv("DEBUG_SAAS_URL", "http://127.0.0.1:1/x/<org-id>/<app-domain>/*/logs?k=v", 1);
  std::vector<std::string> lines;
  log::SetOutputForTest([&](std::string_view l) { lines.emplace_back(l); });
  log::SetLevel(log::Level::Info);
  auto c = ConfigureSaasConnector(ReadSaasConnectorSettings());
  log::SetLevel(log::Level::Error);
  log::SetOutputForTest(nullptr);
  unsetenv("DEBUG_SAAS_URL");
  EXPECT_EQ(c.Config.APILogsServerURL, "http://127.0.0.1:1/x/org/dom/*/logs?k=v");
  EXPECT_EQ(c.Config.APIStatsServerURL, "https://localhost:443/api/controller/v1/org/dom/*/stats");
  EXPECT_EQ(c.Config.APIKeyValue, "qmvtrwzkpu");
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("qmvtrwzkpu"), std::string::npos) << l;
    EXPECT_EQ(l.find("k=v"), std::string::npos) << l;
  }
  bool enabled = true;
  unsetenv("LOGGING_URL");
  ConfigureLogConnector(ReadLogConnectorSettings(), &enabled);
  EXPECT_FALSE(enabled);
}

TEST(ConnectorConfigTest, ProxyAndVerification) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    std::string proxy;
    bool verify;
  };
  std::vector<Case> cases = {
      {{{"HTTPS_PROXY", "http://proxy:3128"}, {"HTTPS_INSECURE_SKIP_VERIFY", "true"}, {"PROXY_INSECURE_SKIP_VERIFY", "false"}},
       "https://cloud", "http://proxy:3128", true},
      {{{"HTTP_PROXY", "http://p2:8080"}}, "https://cloud", "http://p2:8080", true},
      {{{"HTTPS_INSECURE_SKIP_VERIFY", "TRUE"}}, "https://cloud", "", true},
      {{{"HTTPS_INSECURE_SKIP_VERIFY", "True"}}, "https://cloud", "", false},
      {{{"HTTPS_INSECURE_SKIP_VERIFY", "True"}}, "http://cloud", "", true},
  };
  LogConnectorType c;
  c.Config.HTTPProxyEnvName = "HTTP_PROXY";
  c.Config.HTTPSProxyEnvName = "HTTPS_PROXY";
  c.Config.HTTPSInsecureSkipVerifyEnvName = "HTTPS_INSECURE_SKIP_VERIFY";
  c.Config.ProxyInsecureSkipVerifyEnvName = "PROXY_INSECURE_SKIP_VERIFY";
  for (const auto& cs : cases) {
    for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "HTTPS_INSECURE_SKIP_VERIFY", "PROXY_INSECURE_SKIP_VERIFY"}) unsetenv(v);
    for (auto [k, v] : cs.env) setenv(k, v, 1);
    c.Config.Proxy = ReadConnectorProxySettings("");
    auto o = ConnectorClientOptions(c, cs.url);
    EXPECT_EQ(o.proxy.value_or("<unset>"), cs.proxy) << cs.url;
    EXPECT_EQ(o.verify_tls, cs.verify) << cs.url;
  }
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "HTTPS_INSECURE_SKIP_VERIFY", "PROXY_INSECURE_SKIP_VERIFY"}) unsetenv(v);
}

// The proxy lines name the proxy's host and port, never its user
// information, path or query.
TEST(ConnectorConfigTest, ProxyLinesShowTheProxysHost) {
  struct Case {
    const char* var;
    const char* value;
    std::string line;
  };
  const Case cases[] = {
      {"HTTPS_PROXY", "http://user:S3cret@proxy.example:3128/p?token=t", "HTTPS_PROXY config present:proxy.example:3128 insecureskipverify:false"},
      {"HTTPS_PROXY", "user:S3cret@proxy.example:3128", "HTTPS_PROXY config present:proxy.example:3128 insecureskipverify:false"},
      {"HTTP_PROXY", "http://[::1]:8080", "HTTP_PROXY config present:[::1]:8080 insecureskipverify:false"},
  };
  LogConnectorType c;
  c.Config.HTTPProxyEnvName = "HTTP_PROXY";
  c.Config.HTTPSProxyEnvName = "HTTPS_PROXY";
  for (const auto& cs : cases) {
    testing::LogCapture logs(log::Level::Error);
    c.Config.Proxy = {};
    (std::string_view(cs.var) == "HTTPS_PROXY" ? c.Config.Proxy.https_proxy : c.Config.Proxy.http_proxy) = cs.value;
    auto o = ConnectorClientOptions(c, "https://cloud");
    EXPECT_EQ(o.proxy.value_or(""), cs.value);
    const std::string prefix = std::string(cs.var) + " config present:";
    EXPECT_EQ(logs.Count(prefix), 1) << cs.value;
    for (const auto& m : logs.Messages()) {
      if (m.rfind(prefix, 0) == 0) {
        EXPECT_EQ(m, cs.line);
      }
    }
    for (const auto& l : logs.Lines()) {
      EXPECT_EQ(l.find("S3cret"), std::string::npos) << l;
      EXPECT_EQ(l.find("token"), std::string::npos) << l;
    }
  }
}

// The logging connector's numbers: a text that is not a number keeps the
// default with an error line, a pause below a second becomes one second
// (said), and a time-out of 0 is no time-out.
TEST(ConnectorConfigTest, LoggingConnectorTimeoutAndPause) {
  struct Case {
    std::optional<std::string> timeout, sleep;
    std::chrono::milliseconds want_timeout;
    int64_t want_sleep;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::chrono::seconds(5), 1, {}},
      {"30", "3", std::chrono::seconds(30), 3, {}},
      {"0", "0", std::chrono::milliseconds(0), 1,
       {"LOG Connector: LOG_CONNECTOR_SLEEP_TIME_SEC val: 0 would keep the connector tasks spinning, 1 is used"}},
      {"soon", "often", std::chrono::seconds(5), 1,
       {"LOG Connector: Bad value in LOG_RESPONSE_QUERY_TIMEOUT val: soon err: ",
        "LOG Connector: Bad value in LOG_CONNECTOR_SLEEP_TIME_SEC val: often err: "}},
      {"-1", "-2", std::chrono::milliseconds(0), 1,
       {"LOG Connector: LOG_CONNECTOR_SLEEP_TIME_SEC val: -2 would keep"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.timeout.value_or("<unset>") + " " + cs.sleep.value_or("<unset>"));
    testing::LogCapture logs(log::Level::Error);
    LogConnectorSettings s;
    s.url = "http://127.0.0.1:1/logs";
    s.response_query_timeout = cs.timeout;
    s.sleep_time_sec = cs.sleep;
    bool enabled = false;
    LogConnectorType c = ConfigureLogConnector(s, &enabled);
    ASSERT_TRUE(enabled);
    EXPECT_EQ(c.Config.ConnectorSleep, cs.want_sleep);
    auto o = ConnectorClientOptions(c, c.Config.APILogsServerURL);
    EXPECT_EQ(o.timeout, cs.want_timeout);
    EXPECT_TRUE(o.tcp_keepalive);
    int connector_errors = 0;
    for (const auto& m : logs.Messages()) connector_errors += m.rfind("LOG Connector: ", 0) == 0;
    EXPECT_EQ(connector_errors, static_cast<int>(cs.errors.size()));
    for (const auto& e : cs.errors) EXPECT_TRUE(logs.Has(e)) << e;
  }
}

}  // namespace
}  // namespace dorrik
