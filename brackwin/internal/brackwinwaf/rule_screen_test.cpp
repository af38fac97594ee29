// Alike rules have their values screened once by their pre-filters: every
// rule must still match exactly the values it matches on its own, and see
// what the rules before it wrote.
#include "brackwin/internal/brackwinwaf/rule_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brackwin/internal/brackwinwaf/testing/rule_builder.h"
#include "brackwin/internal/brackwinwaf/transaction.h"
#include "brackwin/internal/brackwinwaf/waf.h"

namespace brackwin::brackwinwaf {
namespace screen_test {
namespace {

using testing::RuleBuilder;

std::string Tx(Transaction& tx, const std::string& key) {
  auto v = tx.RuleVariables().TX()->Get(key);
  return v.empty() ? "" : v.front();
}

// A rule on ARGS (lower-cased) counting its matches in tx.<name>.
RuleBuilder Counter(int id, const std::string& rx, const std::string& name) {
  RuleBuilder b;
  b.Target("ARGS").Target("ARGS_NAMES").Op("rx", rx);
  b.Act("id", std::to_string(id)).Act("phase", "1").Act("pass").Act("t", "lowercase");
  b.Act("setvar", "tx." + name + "=+1");
  return b;
}

void Add(WAF& waf, std::unique_ptr<Rule> r) { ASSERT_EQ(waf.Rules.Add(std::move(r)), ""); }

TEST(RuleScreen, GroupsOnlyAlikeScreenableRulesBetweenFlowRules) {
  WAF waf;
  Add(waf, Counter(1, "union", "a").Build());
  Add(waf, Counter(2, "select", "b").Build());
  Add(waf, Counter(3, "select", "c").Act("multiMatch").Build());
  Add(waf, Counter(4, "drop", "d").Build());
  // Negated, and on other targets: never in the group above.
  Add(waf, RuleBuilder().Target("ARGS").Target("ARGS_NAMES").Op("!rx", "union").Act("id", "5").Act("phase", "1")
               .Act("t", "lowercase").Build());
  Add(waf, RuleBuilder().Target("ARGS").Op("rx", "union").Act("id", "6").Act("phase", "1").Act("t", "lowercase")
               .Build());
  // A skip ends the group: the rules after it form their own.
  Add(waf, RuleBuilder().Target("ARGS").Op("rx", "x").Act("id", "7").Act("phase", "1").Act("skip", "1").Build());
  Add(waf, Counter(8, "union", "e").Build());
  Add(waf, Counter(9, "insert", "f").Build());
  Add(waf, Counter(10, "delete", "g").Act("phase", "2").Build());
  waf.Rules.NumberTargets();
  auto screen = [&](int id) { return waf.Rules.FindByID(id)->Screen_; };
  ASSERT_NE(screen(1), nullptr);
  EXPECT_EQ(screen(1), screen(2));
  EXPECT_EQ(screen(1), screen(4));
  EXPECT_EQ(screen(2)->filters.size(), 3u);
  EXPECT_EQ(waf.Rules.FindByID(4)->ScreenIndex_, 2u);
  for (int id : {3, 5, 6, 7, 10}) EXPECT_EQ(screen(id), nullptr) << id;
  ASSERT_NE(screen(8), nullptr);
  EXPECT_NE(screen(8), screen(1));
  EXPECT_EQ(screen(8), screen(9));
}

TEST(RuleScreen, MatchesAsUnscreened) {
  WAF waf;
  Add(waf, Counter(1, "union", "union").Build());
  Add(waf, Counter(2, "sel(ect)", "select").Act("capture").Act("setvar", "tx.cap=%{tx.1}").Build());
  Add(waf, Counter(3, "nothing_here", "none").Build());
  // Writes ARGS_PATH, a member of ARGS, in the middle of the group.
  Add(waf, RuleBuilder().Target("REQUEST_FILENAME").Op("restpath", "/p/{id}").Act("id", "4").Act("phase", "1")
               .Act("pass").Build());
  Add(waf, Counter(5, "union", "union_after").Build());
  // Its first match removes ARGS:b from rule 7, which then matches less.
  Add(waf, Counter(6, "drop", "drop").Act("ctl", "ruleRemoveTargetById=7;ARGS:b").Build());
  Add(waf, Counter(7, "union", "union_removed").Build());
  waf.Rules.NumberTargets();
  ASSERT_NE(waf.Rules.FindByID(1)->Screen_, nullptr);
  ASSERT_EQ(waf.Rules.FindByID(1)->Screen_, waf.Rules.FindByID(7)->Screen_);

  struct Case {
    std::string uri;
    std::vector<std::string> want;  // union, select, cap, none, union_after, drop, union_removed
  };
  const Case cases[] = {
      {"/p/x?a=1&b=2", {"", "", "", "", "", "", ""}},
      {"/p/UNION?a=Union&b=SELECT", {"1", "1", "ect", "", "2", "", "2"}},
      // Only the value the restpath rule adds passes the later rules.
      {"/p/UNION?a=1", {"", "", "", "", "1", "", "1"}},
      {"/p/x?a=union&b=union&drop=1", {"2", "", "", "", "2", "1", "1"}},
      // The same transaction object again: nothing of the last request.
      {"/q?union=1", {"1", "", "", "", "1", "", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto* tx = waf.NewTransaction();
    tx->ProcessURI(c.uri, "GET", "HTTP/1.1");
    tx->ProcessRequestHeaders();
    const char* names[] = {"union", "select", "cap", "none", "union_after", "drop", "union_removed"};
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(Tx(*tx, names[i]), c.want[i]) << names[i];
    tx->Close();
  }
}

}  // namespace
}  // namespace screen_test
}  // namespace brackwin::brackwinwaf
