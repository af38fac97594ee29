/*
 * Drives the sensor routes end to end: one loopback listener serves the whole suite, and the tests
 * post to it with a real HTTP client and compare replies, headers and counters. The code under
 * test keeps process-wide state, so SetUp resets configuration, routes, registry and SensorStats
 * before a test, and TearDown resets again for whatever runs next. A test that needs a policy
 * calls Load, which writes a file and applies it in this process, so that the next Post sees its
 * effect. The last test posts from a child process, because that post is meant to kill it.
 */
#include "pipeline/sensors/sensor_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/config/app_domain_config.h"
#include "core/config/global_config.h"
#include "core/guard/exception_handler.h"
#include "core/http/client.h"
#include "core/http/server.h"
#include "core/policy/parse_policy.h"
#include "core/policy/policy.h"
#include "core/settings/env.h"
#include "core/stats/stats_records.h"
#include "pipeline/filters/bypass_filter.h"
#include "pipeline/sensors/sensor_config.h"
#include "pipeline/sensors/sensor_registry.h"

namespace dorrik {
namespace {

namespace fs = std::filesystem;

// The exact reply under an empty global policy and no ingress rules. It is compared as text, so
// the order of the four entries and the absence of spaces count as well as the values.
constexpr const char* kDefaultDocument =
    R"([{"Type":"urlbypass","Policy":[],"Version":""},{"Type":"headerbypass","Policy":[],"Version":""},)"
    R"({"Type":"backoff_milliseconds","Policy":[5000],"Version":""},{"Type":"sampling_rate","Policy":[100],"Version":""}])";

// The routes on a loopback listener of their own, driven by a real client.
class SensorRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterSensorRoutes(*router_, "/nginxstats");
    http::ListenerOptions o;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; Post asks the
    // server which one it got.
    o.address = "127.0.0.1:0";
    o.router = router_;
    std::string err;
    // release() hands ownership to the static pointer, which keeps the server running until
    // TearDownTestSuite deletes it. On failure the pointer is null and err holds the reason.
    server_ = http::Server::Start(o, &err).release();
    ASSERT_NE(server_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // "domain1" is the key under which a test files its per-domain settings in Load's third
  // argument; settings under another key would not be this process's own.
  void SetUp() override {
    Env.AppDomain = "domain1";
    ResetPolicyLoaderForTest();
    InitGlobalConfig();
    InitAppDomainConfig();
    ResetSensorRoutesForTest();
    ClearSensorRegistryForTest();
    SensorStats.Clear();
    // The process id keeps concurrent runs apart, including the re-executed child of the death
    // test, which gets a directory of its own.
    dir_ = fs::temp_directory_path() / ("sensor_routes_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  // Load has to come first, since it writes into dir_, which is removed further down; the resets
  // after it then discard the configuration it applied.
  void TearDown() override {
    Load(R"({})", R"({"headerbypass":{}})");  // empty bypass rules for the next suite
    ResetPolicyLoaderForTest();
    InitGlobalConfig();
    InitAppDomainConfig();
    ResetSensorRoutesForTest();
    ClearSensorRegistryForTest();
    fs::remove_all(dir_);
    Env.AppDomain.clear();
  }

  // Loads a policy as the main loop does, then the ingress filter's rules.
  void Load(const std::string& globalconfig, const std::string& ingress, const std::string& domain = "{}") {
    // Static, so the number keeps growing across the tests of one process and no two loads carry
    // the same version.
    static int version = 0;
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is parsed. An empty ingress string leaves the "ingress_filter" member out altogether, which
    // differs from passing "{}".
    std::ofstream(dir_ / "policy.json")
        << R"({"version":)" << ++version << R"(,"applications":["global"],"global":{"globalconfig":)" << globalconfig
        << (ingress.empty() ? "" : R"(,"ingress_filter":)" + ingress) << R"(},"app_domain_config":)" << domain << "}";
    auto policy = ParseSystemPolicy(dir_.string(), true);
    // A failed ASSERT returns from Load only: the calling test is marked failed but goes on with
    // the previous policy.
    ASSERT_TRUE(policy);
    ApplyCoreConfiguration(*policy);
    ingressGlobalFilterPolicyUpdate(*policy->at("global"));
  }

  // Blocks until the reply is in, so a test may check counters and handler effects right after it.
  // A fresh client per call keeps requests independent of each other.
  static http::ClientResponse Post(const std::string& target, std::string body = "",
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::HttpClient c;
    http::ClientRequest rq;
    rq.method = "POST";
    rq.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + target;
    rq.body = std::move(body);
    for (auto& [k, v] : headers) rq.headers.Add(k, v);
    return c.Do(rq);
  }

  // The router is not deleted, so it outlives the server, which was given only a raw pointer to
  // it.
  static inline http::Router* router_ = new http::Router();
  static inline http::Server* server_ = nullptr;
  fs::path dir_;
};

// Before a policy is loaded the heartbeat still answers 200, but with an empty array and no
// backoff header. Afterwards heartbeat and sensor-config give the same document and headers.
TEST_F(SensorRoutesTest, HeartbeatBeforeAndAfterThePolicy) {
  auto before = Post("/tervolan/heartbeat/v1?sensor=lambda_extn");
  EXPECT_EQ(before.status, 200) << before.error;
  EXPECT_EQ(before.body, "[]");
  EXPECT_FALSE(before.headers.Has("X-Qz-Backoff-Duration"));
  // The request names only its sensor type, which ends the registry key; the parts before it are
  // the fallbacks for what was not sent.
  EXPECT_TRUE(boost::json::parse(SensorRegistryJson()).as_object().contains("0.0.0.0-unknown-unknown-lambda_extn"));

  Load(R"({})", "");
  for (const char* route : {"/tervolan/heartbeat/v1?sensor=lambda_extn", "/tervolan/sensor-config/v1"}) {
    auto after = Post(route);
    EXPECT_EQ(after.status, 200) << route;
    EXPECT_EQ(after.headers.Value("Content-Type"), "application/json") << route;
    EXPECT_EQ(after.headers.Value("X-Qz-Logging-Level"), "default") << route;
    EXPECT_EQ(after.headers.Value("X-Qz-Backoff-Duration"), "5000") << route;
    EXPECT_EQ(after.headers.Value("X-Qz-Sampling-Rate"), "100") << route;
    EXPECT_EQ(after.body, kDefaultDocument) << route;
  }
  // One heartbeat before the policy plus one post to each of the two routes after it: 1 + 2 = 3.
  EXPECT_EQ(Get(SensorStats.SensorConfigMsg), 3u);
}

// The same ingress rules are loaded twice, so the difference in the first two entries comes from
// "sensor-config-sync" alone.
TEST_F(SensorRoutesTest, TheBypassEntriesFollowSensorConfigSync) {
  const std::string ingress =
      R"({"uribypass":{"regex-1":"^/health","regex-2":"status$"},"headerbypass":{"x-skip":"^yes$"}})";
  // Sync is not switched on here, so the bypass entries stay empty although rules exist. The
  // settings of "domain1" arrive as strings and replace the defaults: "250" becomes the number 250
  // in the document and the backoff header.
  Load(R"({})", ingress, R"({"domain1":{"sensor-backoff-milliseconds":"250","sensor-logging-level":"metadata"}})");
  auto off = Post("/tervolan/sensor-config/v1");
  auto doc = boost::json::parse(off.body).as_array();
  EXPECT_TRUE(doc.at(0).at("Policy").as_array().empty());
  EXPECT_EQ(doc.at(0).at("Version"), "");
  EXPECT_TRUE(doc.at(1).at("Policy").as_array().empty());
  EXPECT_EQ(boost::json::serialize(doc.at(2)), R"({"Type":"backoff_milliseconds","Policy":[250],"Version":""})");
  EXPECT_EQ(off.headers.Value("X-Qz-Backoff-Duration"), "250");
  EXPECT_EQ(off.headers.Value("X-Qz-Logging-Level"), "metadata");

  Load(R"({"sensor-config-sync":"yes"})", ingress);
  auto on = Post("/tervolan/sensor-config/v1");
  doc = boost::json::parse(on.body).as_array();
  ASSERT_EQ(doc.size(), 4u);
  // The two "uribypass" expressions are merged into one rule, hence one element in the served
  // policy. The expected text is taken from the rules themselves, so the test does not fix how
  // they are joined.
  auto url = IngressURLSensorRules();
  ASSERT_EQ(url.Rules.size(), 1u);
  EXPECT_EQ(doc.at(0).at("Type"), "urlbypass");
  EXPECT_EQ(doc.at(0).at("Policy"), boost::json::array({url.Rules[0].Expr.c_str()}));
  EXPECT_NE(url.Rules[0].Expr.find("^/health"), std::string::npos);
  EXPECT_EQ(doc.at(0).at("Version"), url.Version.c_str());
  EXPECT_EQ(url.Version.size(), 32u);
  EXPECT_EQ(doc.at(1).at("Type"), "headerbypass");
  EXPECT_EQ(boost::json::serialize(doc.at(1).at("Policy")), R"([{"X-Skip":"^yes$"}])");
  EXPECT_EQ(doc.at(1).at("Version").as_string().size(), 32u);

  // "sent" of the last sensor message is the document just served.
  auto last = boost::json::parse(LastSensorMessageJson()).as_object();
  EXPECT_EQ(last.at("sent").at("policy"), doc);
  EXPECT_TRUE(last.at("sent").at("timestamp").is_string());
}

// Follows the "received" half of the last message through a valid, an undecodable, an empty and a
// deeply nested body; each post replaces what the one before left.
TEST_F(SensorRoutesTest, TheLastSensorMessageKeepsTheBody) {
  EXPECT_EQ(LastSensorMessageJson(), R"({"received":null,"sent":null})");
  Post("/tervolan/heartbeat/v1?sensor=nginx", R"({"pid":42})");
  auto last = boost::json::parse(LastSensorMessageJson()).as_object();
  EXPECT_EQ(boost::json::serialize(last.at("received").at("data")), R"({"pid":42})");
  Post("/tervolan/heartbeat/v1?sensor=nginx", "not json");
  last = boost::json::parse(LastSensorMessageJson()).as_object();
  EXPECT_TRUE(last.at("received").at("data").is_null());
  EXPECT_EQ(Get(SensorStats.SensorConfigMessagesErrorUM), 1u);
  // An empty body also leaves null data but is no decoding error: the error count is still 1 after
  // the next post.
  Post("/tervolan/heartbeat/v1?sensor=nginx");
  EXPECT_TRUE(boost::json::parse(LastSensorMessageJson()).at("received").at("data").is_null());

  // Deep nesting decodes up to the bound; past it the body does not decode.
  auto nested = [](int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
  // A thousand arrays around a 1 still decode, so the body is kept and the error count does not
  // move; one level more gives null data and the second error.
  Post("/tervolan/sensor-config/v1?sensor=nginx", nested(1000));
  EXPECT_NE(LastSensorMessageJson().find(R"({"data":)" + nested(1000) + ","), std::string::npos);
  EXPECT_EQ(Get(SensorStats.SensorConfigMessagesErrorUM), 1u);
  Post("/tervolan/sensor-config/v1?sensor=nginx", nested(1001));
  EXPECT_NE(LastSensorMessageJson().find(R"({"data":null,)"), std::string::npos);
  EXPECT_EQ(Get(SensorStats.SensorConfigMessagesErrorUM), 2u);
}

TEST_F(SensorRoutesTest, StatisticsPostsGoToTheirIntakeHandler) {
  // Without handlers every post is still answered.
  auto bare = Post("/nginxstats?sensor=sniffer", "{}");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, "OK");
  EXPECT_EQ(bare.headers.Value("X-Qz-Logging-Level"), "default");

  std::vector<std::string> sniffer, nginx;
  std::mutex mu;
  // The handlers run on the listener's side while this thread waits in Post, hence the lock around
  // the vectors.
  SetSnifferStatsHandler([&](const http::Request& rq) {
    std::lock_guard g(mu);
    sniffer.push_back(rq.body);
  });
  SetNginxStatsHandler([&](const http::Request& rq) {
    std::lock_guard g(mu);
    nginx.push_back(rq.body);
  });
  // The body repeats the sensor name, so the vectors show which handler got which post. An empty
  // name sends no query at all. "sniffer2" lands with nginx, so the name must match exactly, not
  // by prefix.
  for (const char* q : {"sniffer", "lambda", "lambda_extn", "lambda_wrapper", "sniffer2", "", "nginx"}) {
    auto rs = Post(std::string("/nginxstats") + (*q ? std::string("?sensor=") + q : std::string()), q);
    EXPECT_EQ(rs.body, "OK") << q;
  }
  EXPECT_EQ(sniffer, (std::vector<std::string>{"sniffer", "lambda", "lambda_extn", "lambda_wrapper"}));
  EXPECT_EQ(nginx, (std::vector<std::string>{"sniffer2", "", "nginx"}));
  // Five, not four: the post made before a handler was set counts too.
  EXPECT_EQ(Get(SensorStats.SnifferStatsMsg), 5u);
  EXPECT_EQ(Get(SensorStats.NginxStatMsg), 3u);

  // A handler that fails is caught under its label; the listener goes on.
  SetNginxStatsHandler([](const http::Request&) { throw std::runtime_error("bad post"); });
  // Compared as a difference, because earlier failures in this process may already be in the
  // counter.
  uint64_t caught = Get(ExceptionStats.Stats);
  auto failed = Post("/nginxstats", "{}");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(Get(ExceptionStats.Stats), caught + 1);
  EXPECT_EQ(Post("/nginxstats?sensor=sniffer").body, "OK");
}

// With the exception handling switched off, a statistics post whose handler
// fails ends the process: neither the route's guard nor the listener stops it.
TEST_F(SensorRoutesTest, AFailingStatisticsPostEndsTheProcessWhileHandlingIsOff) {
  // The "threadsafe" style runs the binary again for the child, so the child starts its own
  // listener. A plain fork copies only the calling thread, and nothing would answer the post.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must end abnormally with "bad post" on its error output; reaching _exit(0) counts as
  // a failure here. The switched-off handling and the throwing handler stay in the child.
  EXPECT_DEATH(
      {
        SetNginxStatsHandler([](const http::Request&) { throw std::runtime_error("bad post"); });
        guard::SetExceptionHandling(false);
        Post("/nginxstats", "{}");
        ::_exit(0);  // still alive: the failure was stopped
      },
      "bad post");
}

}  // namespace
}  // namespace dorrik
