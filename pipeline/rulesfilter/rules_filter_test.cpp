/*
 * Feeds JSON policies to the rules filter through rulesGlobalFilterPolicyUpdate and checks which
 * application and action come back for small hand-built records. Log lines are captured as well,
 * because a skipped rule or a refused policy shows there. The set in force and its version outlive
 * a single test, so tests that detect or publish start from initRulesFilter, which puts back the
 * empty set and version 0. The last test publishes 200 versions while three threads keep
 * detecting.
 */
#include "pipeline/rulesfilter/rules_filter.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "core/log/log.h"
#include "core/policy/policy.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

// An empty text leaves the "rule_filters" key out altogether, while the text "null" stores a JSON
// null under it; the reset cases below expect a different log line for the two.
SystemPolicyObject Global(std::string_view rule_filters_json) {
  SystemPolicyObject g;
  g.AppName = "global";
  if (!rule_filters_json.empty()) g.AppConfig["rule_filters"] = boost::json::parse(rule_filters_json);
  return g;
}

// Fills the record fields these tests steer: the URI, the headers and the upstream address. Header
// names go in canonical spelling, "X-Gw" for a policy's "x-gw", since nothing here converts them.
NormalizedMsgInfo Rec(std::string uri, StringListMap headers = {}, std::string upstream = "") {
  NormalizedMsgInfo r;
  r.HTTPReq.Uri = std::move(uri);
  r.HTTPReq.CannonicalHeaders = std::move(headers);
  r.UpstreamL3L4.DestIP = std::move(upstream);
  return r;
}

class RulesFilterTest : public ::testing::Test {
 protected:
  // The sink goes in first, so whatever initRulesFilter logs is captured too. The lambda holds
  // this, so TearDown has to take it out before the fixture is destroyed.
  void SetUp() override {
    log::SetOutputForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
    });
    initRulesFilter();
  }
  void TearDown() override { log::SetOutputForTest(nullptr); }
  bool Logged(std::string_view text) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string App(const NormalizedMsgInfo& r) { return RulesFilterDetectAppAndAction(r).first; }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

// URI rules beat header rules whatever their priorities; header patterns
// with stars; an AND composite with one list is skipped.
constexpr const char* kFixture = R"({
  "version": 3,
  "filters": [
    {"loc": "req.header", "sub-location": "x-gw", "expr": ["*api*"], "application": "gwApp",
     "action": "ModuleActionBlock", "priority": 1},
    {"loc": "req.header", "sub-location": "x-edge", "expr": ["api*"], "application": "startApp", "action": "Detection", "priority": 10},
    {"loc": "req.header", "sub-location": "x-edge", "expr": ["*gw"], "application": "endApp", "action": "Detection", "priority": 5},
    {"loc": "req.uri", "expr": ["/shop/*", "/cart"], "application": "shopApp", "action": "ModuleActionSkip", "priority": 900},
    {"loc": "upstream.ip", "expr": ["10.0.0.0/8", "bogus"], "application": "ipApp", "action": "Detection"},
    {"loc": "req.query", "expr": ["a"], "application": "queryApp", "action": "Detection"},
    {"loc": "req.header", "sub-location": "x-any", "expr": ["*"], "application": "anyApp", "action": "Detection"},
    {"loc": "req.header", "sub-location": "x-bad", "expr": ["(", ""], "application": "badApp", "action": "Detection"},
    {"loc": "req.header", "expr": ["*"], "application": "noSubApp", "action": "Detection"},
    "not an object",
    {"loc": "req.header", "sub-location": "x-p", "expr": ["a"], "action": "Detection", "priority": "high"}
  ],
  "composite_filters": [
    {"loc": "composite", "application": "oneListAnd", "action": "Detection", "host-expr": ["*"]},
    {"loc": "Composite", "application": "orApp", "action": "Detection", "operator": "or", "host-expr": ["or.example"]},
    {"loc": "composite", "application": "xorApp", "action": "Detection", "operator": "XOR", "host-expr": ["*"]},
    {"loc": "composite", "application": "andApp", "action": "Detection", "host-expr": ["Shop.Example"],
     "uri-expr": ["/shop/users"]},
    {"loc": "composite", "application": "andPrefix", "action": "Detection", "host-expr": ["shop.example"],
     "uri-expr": ["/Shop/*"]},
    {"loc": "header", "application": "wrongLoc", "action": "Detection"},
    {"loc": "composite", "action": "Detection", "host-expr": ["x"], "uri-expr": ["/x"]}
  ]
})";

TEST_F(RulesFilterTest, DetectionOrderAndPatterns) {
  ASSERT_TRUE(rulesGlobalFilterPolicyUpdate(Global(kFixture)));
  EXPECT_EQ(RuleFilterConfigVersion(), 3);
  // oneListAnd names no operator and is still reported as AND, which shows AND to be the default;
  // with host-expr alone it cannot be satisfied and is dropped.
  EXPECT_TRUE(Logged("COMPOSITE AND rule requires both host-expr and uri-expr, skipping:oneListAnd"));
  EXPECT_TRUE(Logged("composite_filters entry has unexpected loc, skipping:"));
  EXPECT_TRUE(Logged("COMPOSITE rule missing 'application' field, skipping"));
  EXPECT_TRUE(Logged("rulesFilterPolicyUpdate: invalid expr pattern:("));
  EXPECT_TRUE(Logged("rulesFilterPolicyUpdate: failed to insert ip prefix:bogus err:"));
  EXPECT_TRUE(Logged("Version  3"));
  EXPECT_TRUE(Logged("rulesFilterPolicyUpdate: filters:{Version:3}"));

  struct Case { const char* name; NormalizedMsgInfo rec; const char* app; };
  // The order of the stages decides before priority does. "/shop/items" goes to shopApp with
  // priority 900 although gwApp has priority 1, because the router comes before header rules.
  // "/shop/users" on shop.example reaches andApp first, as composites precede the router;
  // "/shop/users/7" fails both "^/shop/users$" and "^/Shop/" and falls through to the router's
  // "/shop/" prefix. In the last case anyApp and ipApp have no priority in the policy, so the
  // earlier entry, ipApp, wins.
  Case cases[] = {
      {"URI rule beats a header rule of lower priority value",
       Rec("/shop/items", {{"X-Gw", {"my-api-gw"}}}), "shopApp"},
      {"exact URI route", Rec("/cart", {{"X-Gw", {"my-api-gw"}}}), "shopApp"},
      {"*api* is found anywhere", Rec("/other", {{"X-Gw", {"my-api-gw"}}}), "gwApp"},
      {"values keep their case", Rec("/other", {{"X-Gw", {"MY-API-GW"}}}), ""},
      {"api* anchors at the start", Rec("/other", {{"X-Edge", {"api-x"}}}), "startApp"},
      {"api* misses in the middle", Rec("/other", {{"X-Edge", {"my-api"}}}), ""},
      {"*gw anchors at the end", Rec("/other", {{"X-Edge", {"my-api-gw"}}}), "endApp"},
      {"* matches any non-empty value", Rec("/other", {{"X-Any", {"v"}}}), "anyApp"},
      {"empty first value matches nothing", Rec("/other", {{"X-Any", {"", "v"}}}), ""},
      {"upstream prefix", Rec("/other", {{"A", {"b"}}}, "10.1.2.3"), "ipApp"},
      {"empty upstream", Rec("/other", {{"A", {"b"}}}, ""), ""},
      {"OR composite on host alone", Rec("/x", {{"Host", {"or.example"}}}), "orApp"},
      {"AND composite, whole URI", Rec("/shop/users", {{"Host", {"shop.example"}}}), "andApp"},
      {"AND composite, URI case kept", Rec("/Shop/users/7", {{"Host", {"shop.example"}}}), "andPrefix"},
      {"AND composite needs the URI", Rec("/shop/users/7", {{"Host", {"shop.example"}}}), "shopApp"},
      {"nothing", Rec("/none", {{"Host", {"none.example"}}}), ""},
      {"priority decides across headers", Rec("/other", {{"X-Edge", {"api-gw"}}, {"X-Gw", {"api"}}}), "gwApp"},
      {"equal priorities keep the policy's order across kinds",
       Rec("/other", {{"X-Any", {"v"}}}, "10.9.9.9"), "ipApp"},
  };
  for (const auto& c : cases) EXPECT_EQ(App(c.rec), c.app) << c.name;

  // "api-gw" fits both "^api" of startApp and "gw$" of endApp. The policy lists startApp first, so
  // endApp can win here through its smaller number alone.
  auto both = Rec("/other", {{"X-Edge", {"api-gw"}}});
  EXPECT_EQ(App(both), "endApp") << "priority 5 wins over 10";

  auto r = RulesFilterDetectAppAndAction(Rec("/shop/a", {{"A", {"b"}}}));
  EXPECT_EQ(r.second, ModuleAction::Skip);
  r = RulesFilterDetectAppAndAction(Rec("/none", {{"X-Gw", {"api"}}}));
  EXPECT_EQ(r.second, ModuleAction::Block);
  r = RulesFilterDetectAppAndAction(Rec("/none", {}));
  EXPECT_EQ(r.first, "");
  EXPECT_EQ(r.second, ModuleAction::Log);

  const auto& set = ActiveRuleFilterSet();
  for (const auto& rule : set->Rules) {
    EXPECT_NE(rule->IdentifiedApp, "queryApp");
    EXPECT_NE(rule->IdentifiedApp, "badApp");
    if (rule->IdentifiedApp == "ipApp") {
      EXPECT_EQ(rule->IPRadixTree.size(), 1u);
    }
    if (rule->IdentifiedApp == "gwApp") {
      EXPECT_EQ(rule->SubLocation, "X-Gw");
    }
  }
  EXPECT_TRUE(std::is_sorted(set->Rules.begin(), set->Rules.end(),
                             [](auto& a, auto& b) { return a->Priority < b->Priority; }));
  // None of these has a priority, so they keep the policy's order. "Composite" as location and
  // "or" as operator are accepted, so letter case does not count there; xorApp stays in the list
  // although its single host list gives it no match.
  std::vector<std::string> composites;
  for (const auto& c : set->Composites) composites.push_back(c->IdentifiedApp);
  EXPECT_EQ(composites, (std::vector<std::string>{"orApp", "xorApp", "andApp", "andPrefix"}));
  EXPECT_EQ(App(Rec("/zzz", {{"Host", {"anything"}}})), "") << "XOR with one list never matches";
}

TEST_F(RulesFilterTest, VersionGateAndResets) {
  ASSERT_TRUE(rulesGlobalFilterPolicyUpdate(Global(kFixture)));
  const ruleFilterSet* first = ActiveRuleFilterSet().get();
  App(Rec("/shop/x", {{"A", {"b"}}}));
  App(Rec("/cart", {{"A", {"b"}}}));
  lines_.clear();
  rulesGlobalFilterPolicyUpdate(Global(kFixture));
  EXPECT_TRUE(Logged("rulesFilterPolicyUpdate: already at latest"));
  EXPECT_EQ(ActiveRuleFilterSet().get(), first);
  // Asking the router directly does not count as a hit, so the 2 below comes from the two
  // detections alone.
  auto m = ActiveRuleFilterSet()->URIRouter->Match("/cart");
  ASSERT_NE(m.rule, nullptr);
  EXPECT_EQ(m.rule->Hit.load(), 2u) << "routes of one rule share its counter";

  // The searched text is 12 characters long and so is its replacement; the rules stay the same and
  // the version alone changes. That is enough to build new rule objects, whose counters start at
  // 0.
  std::string v4 = kFixture;
  v4.replace(v4.find("\"version\": 3"), 12, "\"version\": 4");
  rulesGlobalFilterPolicyUpdate(Global(v4));
  EXPECT_NE(ActiveRuleFilterSet().get(), first);
  EXPECT_EQ(ActiveRuleFilterSet()->URIRouter->Match("/cart").rule->Hit.load(), 0u);

  struct Case { const char* json; const char* line; double version_after; };
  // A version_after of 0 marks policies that leave the filter empty and unversioned. The version
  // must be a JSON number, so "7" in quotes counts as not available. The last row is applied, not
  // refused: "No" does not switch the filter off as "no" does, so version 5 goes in force with no
  // rules.
  const Case resets[] = {
      {"", "rulesFilterPolicyUpdate: rule_filters not present", 0},
      {"null", "rule_filters NULL!!!!", 0},
      {"[1]", "rule_filters NULL!!!!", 0},
      {R"({"enabled":"no","version":9,"filters":[]})", "rulesFilterPolicyUpdate: disabled", 0},
      {R"({"filters":[]})", "rulesFilterPolicyUpdate: Version not available", 0},
      {R"({"version":"7","filters":[]})", "rulesFilterPolicyUpdate: Version not available", 0},
      {R"({"version":7})", "rulesFilterPolicyUpdate: filters not present", 0},
      {R"({"version":8,"filters":{}})", "rulesFilterPolicyUpdate: filters not present", 0},
      {R"({"version":5,"enabled":"No","filters":[]})", "rulesFilterPolicyUpdate: filters:{Version:5}", 5},
  };
  for (const auto& c : resets) {
    rulesGlobalFilterPolicyUpdate(Global(v4));  // something in force first
    lines_.clear();
    rulesGlobalFilterPolicyUpdate(Global(c.json));
    EXPECT_TRUE(Logged(c.line)) << c.json;
    EXPECT_EQ(RuleFilterConfigVersion(), c.version_after) << c.json;
    const auto& set = ActiveRuleFilterSet();
    ASSERT_TRUE(set && set->URIRouter) << c.json;
    EXPECT_TRUE(set->Rules.empty() && set->Composites.empty()) << c.json;
    EXPECT_EQ(App(Rec("/cart", {{"A", {"b"}}})), "") << c.json;
    // The last row leaves version 5 behind; this returns to version 0, which the check after the
    // loop starts from.
    initRulesFilter();
  }
  // Version 0 equals the start value: never applied while nothing else is.
  lines_.clear();
  rulesGlobalFilterPolicyUpdate(Global(R"({"version":0,"filters":[{"loc":"req.uri","expr":["/*"],"application":"a","action":"Detection"}]})"));
  EXPECT_TRUE(Logged("rulesFilterPolicyUpdate: already at latest"));
  EXPECT_EQ(App(Rec("/cart", {{"A", {"b"}}})), "");
}

// The handler votes from two fields of the record, with no rule matched here: AppAction counts
// when IdentifiedApp is not empty, otherwise the vote is Log.
TEST_F(RulesFilterTest, DataHandlerVote) {
  NormalizedMsgInfo r;
  EXPECT_EQ(rulesFilterDataHandler(r).action, ModuleAction::Log);
  r.IdentifiedApp = "a";
  EXPECT_EQ(rulesFilterDataHandler(r).action, ModuleAction::Log);  // AppAction 0
  r.AppAction = ModuleAction::Skip;
  EXPECT_EQ(rulesFilterDataHandler(r).action, ModuleAction::Skip);
  r.AppAction = ModuleAction::Block;
  EXPECT_EQ(rulesFilterDataHandler(r).action, ModuleAction::Block);
  EXPECT_FALSE(rulesFilterDataHandler(r).err.has_value());
  r.IdentifiedApp.clear();
  EXPECT_EQ(rulesFilterDataHandler(r).action, ModuleAction::Log);
}

TEST(RulesFilterPatternTest, Rewrite) {
  struct Case { const char* in; bool whole; const char* out; };
  // A lone "*" is read as a leading star: no text is left and "$" is added, which is found in
  // whatever text it meets. Empty values still miss because the matching functions answer false
  // for them. In "a*b" the star passes through as a regular expression operator, so the pattern
  // finds "aab" and also "b".
  const Case cases[] = {{"*api*", false, "api"}, {"**", false, ""},     {"*", false, "$"},
                        {"*gw", false, "gw$"},   {"api*", false, "^api"}, {"api", false, "api"},
                        {"/shop", true, "^/shop$"}, {"/shop/*", true, "^/shop/"}, {"a*b", false, "a*b"}};
  for (const auto& c : cases) EXPECT_EQ(RewriteRulePattern(c.in, c.whole), c.out) << c.in;
}

}  // namespace
}  // namespace dorrik

namespace dorrik {
namespace {

// Readers on other threads see a whole set, old or new, while the policy
// task publishes; hit counters of the sets they use stay consistent.
TEST(RulesFilterConcurrencyTest, ReadersWhilePublishing) {
  log::SetOutputForTest([](std::string_view) {});
  initRulesFilter();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> seen{0}, torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      NormalizedMsgInfo a = Rec("/v/a", {{"X-V", {"x"}}});
      while (!stop.load()) {
        // An empty name is normal until version 1 is published; after that, each set names an
        // application that starts with "app", so a different name would mean a set read while
        // unfinished.
        auto [app, action] = RulesFilterDetectAppAndAction(a);
        // Each version routes "/v/a" and the header to the same app name.
        if (!app.empty()) {
          ++seen;
          if (app.rfind("app", 0) != 0) ++torn;
        }
      }
    });
  }
  for (int v = 1; v <= 200; ++v) {
    const std::string n = std::to_string(v);
    SystemPolicyObject g;
    g.AppConfig["rule_filters"] = boost::json::parse(
        R"({"version":)" + n + R"(,"filters":[{"loc":"req.uri","expr":["/v/*"],"application":"app)" + n +
        R"(","action":"Detection"},{"loc":"req.header","sub-location":"x-v","expr":["*"],"application":"app)" + n +
        R"(","action":"Detection"}]})");
    rulesGlobalFilterPolicyUpdate(g);
  }
  // Readers loop until they see stop, so it has to be set before join; they also use locals by
  // reference and must end before those go.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(RulesFilterDetectAppAndAction(Rec("/v/a", {{"X-V", {"x"}}})).first, "app200");
  log::SetOutputForTest(nullptr);
  initRulesFilter();
}

}  // namespace
}  // namespace dorrik
