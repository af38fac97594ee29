/*
 * Drives the filter from both ends: policy JSON goes in through `Apply`, and votes, captured log
 * lines and the operator JSON are read back. The configuration and its match counters are shared
 * by the whole process, so the fixture resets them around each test. `Vote` runs the real handler
 * and so moves those counters too; within a test, the number and order of votes decide the counts
 * expected later.
 */
#include "pipeline/logfilter/logging_egress_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/policy/policy.h"
#include "core/settings/test_support.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

// An empty `filter_json` leaves `AppConfig` without the filter's key, which stands for an absent
// object. Other text is pasted in as the key's value, so it must be valid JSON of some kind, such
// as `[1]`, or the parse throws.
SystemPolicyObject Global(const std::string& filter_json) {
  SystemPolicyObject g;
  g.AppName = "global";
  if (!filter_json.empty()) {
    g.AppConfig = boost::json::parse(R"({"logging-egress-filter":)" + filter_json + "}").as_object();
  }
  return g;
}

// An empty `host` gives a record with no Host header, not one with an empty value. The second
// value matches none of the host patterns used below, so a match comes from the first.
NormalizedMsgInfo Record(const std::string& host, const std::string& uri) {
  NormalizedMsgInfo r;
  r.ValidHTTPReq = true;
  if (!host.empty()) r.HTTPReq.CannonicalHeaders["Host"] = {host, "other.example"};
  r.HTTPReq.Uri = uri;
  return r;
}

ModuleAction Vote(const std::string& host, const std::string& uri) {
  return loggingEgressFilterDataHandler(Record(host, uri)).action;
}

class LoggingEgressFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLoggingEgressFilterForTest(); }
  void TearDown() override { ResetLoggingEgressFilterForTest(); }
  static void Apply(const std::string& json) { loggingEgressFilterPolicyUpdate(Global(json)); }
  static boost::json::object Shown() { return boost::json::parse(LoggingEgressFilterConfigJson()).as_object(); }
};

TEST_F(LoggingEgressFilterTest, HostAndPathPatternsChooseTheVote) {
  // In the raw string the JSON parser sees `\\.` and yields the regex `\.`, a literal dot. The
  // unclosed group in "(bad" fails to compile next to a pattern that works.
  Apply(R"({"version":1,"action":"ModuleActionSkip","filters":[
      {"host-regex":"^internal\\."},
      {"host-regex":"^api\\.","path-regex":["^/health","(bad"]},
      {"host-regex":"shop$","path-regex":["^/orders"]}]})");
  struct Case {
    const char* host;
    const char* uri;
    ModuleAction want;
  } cases[] = {
      {"internal.shop", "/anything", ModuleAction::Skip},  // host alone
      {"shop", "/anything", ModuleAction::Log},            // matches nothing
      {"api.shop", "/health/live", ModuleAction::Skip},    // host and path
      {"api.shop", "/orders", ModuleAction::Skip},         // first entry's path misses, the third matches
      {"api.example", "/orders", ModuleAction::Log},
      {"", "/health", ModuleAction::Log},                  // no Host: always sent
  };
  for (const auto& c : cases) EXPECT_EQ(Vote(c.host, c.uri), c.want) << c.host << " " << c.uri;

  auto shown = Shown();
  EXPECT_EQ(shown.at("Enabled").as_bool(), true);
  EXPECT_EQ(shown.at("Action").to_number<int>(), 2);
  const auto& f = shown.at("Filters").as_array();
  ASSERT_EQ(f.size(), 3u);
  // Just "internal.shop" matches here. It ends in "shop" too, but the first entry that matches
  // settles the vote, so it adds nothing to the third entry's count.
  EXPECT_EQ(f[0].at("HostMatchCount").to_number<int>(), 1);
  EXPECT_TRUE(f[0].at("PathRegexStr").is_null());
  // The pattern that did not compile is left out, the entry kept.
  EXPECT_EQ(boost::json::serialize(f[1].at("PathRegexStr")), R"(["^/health"])");
  // "api.shop" comes twice and "api.example" once. The host counter moves even when the path then
  // misses; of the three, just "/health/live" reaches the path count.
  EXPECT_EQ(f[1].at("HostMatchCount").to_number<int>(), 3);
  EXPECT_EQ(f[1].at("PathMatchCount").to_number<int>(), 1);
  EXPECT_EQ(f[2].at("HostMatchCount").to_number<int>(), 2);  // "shop" and "api.shop"
  EXPECT_EQ(f[2].at("PathMatchCount").to_number<int>(), 1);
}

TEST_F(LoggingEgressFilterTest, VersionsGateTheReloadAndCountersSurviveAnUnchangedOne) {
  testing::LogCapture logs(log::Level::Error);
  Apply(R"({"version":1,"action":"ModuleActionSkip","filters":[{"host-regex":"^internal\\."}]})");
  EXPECT_TRUE(logs.Has("logging-egress-filter: version  1"));
  Vote("internal.a", "/");
  // Same version, but another action and no filters: were it loaded, the vote below would turn
  // from Skip to Log.
  Apply(R"({"version":1,"action":"ModuleActionBlock","filters":[]})");
  EXPECT_TRUE(logs.Has("logging-egress-filter.version not changed, no loading, keeping existing config"));
  EXPECT_EQ(Shown().at("Filters").as_array()[0].at("HostMatchCount").to_number<int>(), 1);
  EXPECT_EQ(Vote("internal.a", "/"), ModuleAction::Skip);

  // A new version starts its counters at zero; a block vote does not keep
  // a record from the feed, but it is the vote.
  Apply(R"({"version":2,"action":"ModuleActionBlock","filters":[{"host-regex":"^internal\\."}]})");
  EXPECT_EQ(Shown().at("Filters").as_array()[0].at("HostMatchCount").to_number<int>(), 0);
  EXPECT_EQ(Vote("internal.a", "/"), ModuleAction::Block);
}

TEST_F(LoggingEgressFilterTest, PolicyShapesSwitchOrKeepTheFilter) {
  // Version 5 is in force before each case, so a result of 5 means the old configuration stayed,
  // and 0 that it was replaced, even where the new policy says 6.
  const std::string on = R"({"version":5,"action":"ModuleActionSkip","filters":[{"host-regex":"^x"}]})";
  struct Case {
    const char* name;
    std::string policy;
    bool enabled;   // after applying `policy` over `on`
    double version;
    const char* line;
  } cases[] = {
      {"absent object keeps the one in force", "", true, 5, "logging-egress-filter config not present"},
      {"not an object is absent", "[1]", true, 5, "logging-egress-filter config not present"},
      {"no filters switches off", R"({"version":6})", false, 0, "logging-egress-filter not present"},
      {"filters not a list", R"({"version":6,"filters":{}})", false, 0, "logging-egress-filter not present"},
      {"enabled Yes is off", R"({"enabled":"Yes","version":6,"filters":[]})", false, 0,
       "logging-egress-filter: disabled"},
      {"enabled true is off", R"({"enabled":true,"version":6,"filters":[]})", false, 0,
       "logging-egress-filter: disabled"},
      {"no version: on without filters", R"({"enabled":"yes","filters":[{"host-regex":"^x"}]})", true, 0,
       "logging-egress-filter: version not available, loading default"},
  };
  for (const auto& c : cases) {
    ResetLoggingEgressFilterForTest();
    Apply(on);
    // Opened after `Apply(on)`, so the line looked for comes from the case's own policy.
    testing::LogCapture logs(log::Level::Error);
    loggingEgressFilterPolicyUpdate(Global(c.policy));
    auto cfg = LoggingEgressFilterConfig();
    EXPECT_EQ(cfg->Enabled, c.enabled) << c.name;
    EXPECT_EQ(cfg->Version, c.version) << c.name;
    EXPECT_TRUE(logs.Has(c.line)) << c.name;
  }
  // Without a version nothing matches.
  EXPECT_EQ(Vote("x.y", "/"), ModuleAction::Log);
}

TEST_F(LoggingEgressFilterTest, BadEntriesAreLeftOutAndLogged) {
  testing::LogCapture logs(log::Level::Error);
  // One of the five entries survives. "^ok" goes because its path-regex is not a list; kept
  // without path patterns, it would match any URI of that host. In the last entry just the 7 is
  // dropped.
  Apply(R"({"version":3,"filters":[
      "text", {"path-regex":["^/a"]}, {"host-regex":"(x"}, {"host-regex":"^ok","path-regex":"^/a"},
      {"host-regex":"^p","path-regex":[7,"^/b"]}]})");
  EXPECT_TRUE(logs.Has("logging-egress-filter: action not available, loading default"));
  EXPECT_TRUE(logs.Has("filter entry: map[host-regex:(x]"));
  EXPECT_TRUE(logs.Has("LogConnectorEgressFilter: host-regex not present"));
  EXPECT_TRUE(logs.Has("LogConnectorEgressFilter: Couldnt compile regex host expression:(x err:"));
  EXPECT_TRUE(logs.Has("LogConnectorEgressFilter: Couldnt compile regex path expression:7 err:"));
  auto cfg = LoggingEgressFilterConfig();
  ASSERT_EQ(cfg->Filters.size(), 1u);
  EXPECT_EQ(cfg->Filters[0]->PathRegexStr, std::vector<std::string>{"^/b"});
  EXPECT_EQ(cfg->Action, ModuleAction::Log);
}

// Connector tasks vote while policy updates publish new configurations:
// each record is judged whole under one of them (never a mix, never a
// freed one), and a task sees the last one on its next record.
TEST_F(LoggingEgressFilterTest, VotesWhileUpdatesPublish) {
  // Odd versions skip and even ones block, so a vote shows which kind of configuration judged the
  // record. The version must change each time, since an unchanged one is not loaded.
  auto policy = [](int version) {
    return R"({"version":)" + std::to_string(version) + R"(,"action":")" +
           (version % 2 ? "ModuleActionSkip" : "ModuleActionBlock") + R"(","filters":[{"host-regex":"^internal\\."}]})";
  };
  // Published before the tasks start; under the start configuration, which has no filters, they
  // would vote Log and count as bad.
  Apply(policy(1));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 3; ++t) {
    tasks.emplace_back([&] {
      const NormalizedMsgInfo rec = Record("internal.shop", "/x");
      while (!done.load(std::memory_order_acquire)) {
        const ModuleAction a = loggingEgressFilterDataHandler(rec).action;
        if (a != ModuleAction::Skip && a != ModuleAction::Block) bad.fetch_add(1);
      }
      // The acquire load that saw `done` pairs with the release store after the last `Apply`, so
      // version 200 is in force here; it is even, hence Block.
      if (loggingEgressFilterDataHandler(rec).action != ModuleAction::Block) bad.fetch_add(1);
    });
  }
  for (int v = 2; v <= 200; ++v) Apply(policy(v));
  done.store(true, std::memory_order_release);
  for (auto& t : tasks) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(LoggingEgressFilterConfig()->Version, 200);
}

}  // namespace
}  // namespace dorrik
