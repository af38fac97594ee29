/*
 * Checks route choice, refusal and concurrent registration, then the query decoding of Request and
 * the lookup in Headers. Named handlers write their name to a shared string, and the Route helper
 * sends one request through Dispatch and turns the outcome into a string to compare: the handler's
 * name, or the status when none ran.
 */
#include "core/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/log/log.h"

namespace dorrik::http {
namespace {

Handler Named(std::string name, std::string* hit) {
  return [name, hit](const ExchangePtr&) { *hit = name; };
}

// Runs the router on one request and answers which handler ran (or the
// status it answered itself).
std::string Route(const Router& r, std::string method, std::string path, std::string* hit) {
  // Cleared first, or a request that no handler takes would report the previous case's name.
  hit->clear();
  Request rq;
  rq.method = std::move(method);
  rq.path = std::move(path);
  Response got;
  {
    // The exchange goes out of scope before `got` is read, so a response handed over as late as
    // its destruction is still seen.
    auto ex = std::make_shared<Exchange>(std::move(rq), [&](Response&& rs) { got = std::move(rs); });
    r.Dispatch(ex);
  }
  return hit->empty() ? std::to_string(got.status) : *hit;
}

TEST(RouterTest, MatchesExactPathsPrefixesAndCatchAll) {
  Router r;
  std::string hit;
  ASSERT_TRUE(r.Add("POST", "/kong", Named("kong", &hit)));
  ASSERT_TRUE(r.Add("", "/nginxlog", Named("nginxlog", &hit)));
  ASSERT_TRUE(r.Add("", "/nginxlog/", Named("nginxlog/", &hit)));
  ASSERT_TRUE(r.Add("", "/a/", Named("a/", &hit)));
  ASSERT_TRUE(r.Add("", "/a/b/", Named("a/b/", &hit)));
  ASSERT_TRUE(r.Add("", "/", Named("root", &hit)));

  // "/nginxlog/x/y" tries "/nginxlog/x/" and then finds "/nginxlog/"; "/unknown/deep/path" falls
  // through to "/". The empty path is looked up as "/".
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  } cases[] = {
      {"POST", "/kong", "kong"},
      {"POST", "/kong/", "root"},          // exact routes do not take sub-paths
      {"POST", "/kongx", "root"},
      {"GET", "/nginxlog", "nginxlog"},    // empty method: every method
      {"PUT", "/nginxlog/", "nginxlog/"},
      {"PUT", "/nginxlog/x/y", "nginxlog/"},
      {"GET", "/a/b", "a/"},               // "/a/b" is below "/a/", not "/a/b/"
      {"GET", "/a/b/c", "a/b/"},           // longest prefix wins
      {"GET", "/a/b/", "a/b/"},
      {"GET", "/", "root"},
      {"GET", "/unknown/deep/path", "root"},
      {"GET", "", "root"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Route(r, c.method, c.path, &hit), c.want) << c.method << " " << c.path;
  }
}

// No "/" route is added, so a 404 can occur: "/v1/traces/" tries the prefixes "/v1/traces/",
// "/v1/" and "/", and the exact "/v1/traces" is not among them.
TEST(RouterTest, AnswersNotFoundAndMethodNotAllowed) {
  Router r;
  std::string hit;
  ASSERT_TRUE(r.Add("POST", "/v1/traces", Named("traces", &hit)));
  EXPECT_EQ(Route(r, "POST", "/v1/traces", &hit), "traces");
  EXPECT_EQ(Route(r, "GET", "/v1/traces", &hit), "405");
  EXPECT_EQ(Route(r, "POST", "/v1/other", &hit), "404");
  EXPECT_EQ(Route(r, "POST", "/v1/traces/", &hit), "404");
}

TEST(RouterTest, RefusesDuplicatesAndEmptyPathsWithALogLine) {
  std::vector<std::string> lines;
  log::SetLevel(log::Level::Error);
  log::SetOutputForTest([&](std::string_view l) { lines.emplace_back(l); });
  Router r;
  std::string hit;
  EXPECT_TRUE(r.Add("POST", "/kong", Named("first", &hit)));
  EXPECT_FALSE(r.Add("POST", "/kong", Named("second", &hit)));
  EXPECT_FALSE(r.Add("", "/kong", Named("any", &hit)));  // overlaps the POST route
  EXPECT_TRUE(r.Add("GET", "/kong", Named("get", &hit)));  // other method: fine
  EXPECT_FALSE(r.Add("", "", Named("empty", &hit)));
  EXPECT_TRUE(r.Add("", "/any", Named("any", &hit)));
  EXPECT_FALSE(r.Add("DELETE", "/any", Named("delete", &hit)));
  // `lines` is captured by reference, so the hook must go before the test returns. The checks
  // above are EXPECTs, which let the test run on to this line after a failure.
  log::SetOutputForTest(nullptr);

  EXPECT_EQ(Route(r, "POST", "/kong", &hit), "first");
  EXPECT_EQ(Route(r, "GET", "/kong", &hit), "get");
  // One line for each refused Add, in call order: the second POST, the overlapping empty method,
  // the empty path, then DELETE.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("route refused, already registered: POST /kong"), std::string::npos) << lines[0];
  EXPECT_NE(lines[2].find("route refused, empty path"), std::string::npos) << lines[2];
}

TEST(RouterTest, AddsRoutesWhileOthersAreLookedUp) {
  Router r;
  std::string unused;
  ASSERT_TRUE(r.Add("", "/", Named("root", &unused)));
  std::atomic<bool> stop{false};
  std::atomic<int> found{0};
  std::thread reader([&] {
    while (!stop.load()) {
      if (r.Find("GET", "/p/17")) found.fetch_add(1);
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(r.Add("GET", "/p/" + std::to_string(i), [](const ExchangePtr&) {}));
  }
  // The reader sees the route once it is there.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (found.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  // Set before the join, since the reader loops until it sees it.
  stop = true;
  reader.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(r.Paths().size(), 201u);
}

TEST(RequestTest, QueryValueDecodesFormEscapes) {
  Request rq;
  // The first of two equal keys wins, and a key without "=" counts as present with an empty value,
  // unlike a missing one.
  rq.query = "sensor=f5&cap=a%2Cb+c&empty=&flag&sensor=second";
  EXPECT_EQ(rq.QueryValue("sensor"), "f5");
  EXPECT_EQ(rq.QueryValue("cap"), "a,b c");
  EXPECT_EQ(rq.QueryValue("empty"), "");
  EXPECT_EQ(rq.QueryValue("flag"), "");
  EXPECT_EQ(rq.QueryValue("missing"), std::nullopt);
  // Neither "%zz" nor the cut-off "%4" is a valid escape, so both stay as text.
  rq.query = "bad=%zz%4";
  EXPECT_EQ(rq.QueryValue("bad"), "%zz%4");
}

TEST(HeadersTest, KeepsTextAndOrderAndIgnoresCaseOnLookup) {
  Headers h;
  h.Add("X-Qz-Sensor", "envoy");
  h.Add("x-qz-sensor", "second");
  h.Add("Content-Type", "text/plain");
  EXPECT_EQ(h.Get("X-QZ-SENSOR"), "envoy");
  EXPECT_EQ(h.GetAll("x-qz-sensor").size(), 2u);
  EXPECT_EQ(h.Fields()[1].first, "x-qz-sensor");
  // Set replaces both earlier fields with one, which goes to the end in its new spelling.
  h.Set("X-QZ-Sensor", "one");
  EXPECT_EQ(h.GetAll("x-qz-sensor").size(), 1u);
  EXPECT_EQ(h.Fields().back().first, "X-QZ-Sensor");
  EXPECT_EQ(h.Remove("content-type"), 1u);
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Value("nothing"), "");
}

}  // namespace
}  // namespace dorrik::http
