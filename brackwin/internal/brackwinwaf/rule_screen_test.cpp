// Alike rules have their values screened once by their pre-filters: every
// rule must still match exactly the values it matches on its own, and see
// what the rules before it wrote.
#include "brackwin/internal/brackwinwaf/rule_screen.h"

#include <gtest/gtest.h>

#include <functional>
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

TEST(RuleScreen, GroupsAlikeTargetsOfScreenableRulesBetweenSkippingRules) {
  WAF waf;
  Add(waf, Counter(1, "union", "a").Build());
  Add(waf, Counter(2, "select", "b").Build());
  Add(waf, Counter(3, "select", "c").Act("multiMatch").Build());
  // A chain skips nothing: the group goes on past it, and the chain's
  // first rule is a member.
  Add(waf, Counter(11, "where", "h").Act("chain")
               .Chain(RuleBuilder().Target("ARGS").Op("rx", "x").Build()).Build());
  Add(waf, Counter(4, "drop", "d").Build());
  // Negated: in no group.
  Add(waf, RuleBuilder().Target("ARGS").Target("ARGS_NAMES").Op("!rx", "union").Act("id", "5").Act("phase", "1")
               .Act("t", "lowercase").Build());
  // ARGS alone, through the same chain: a member of the ARGS group.
  Add(waf, RuleBuilder().Target("ARGS").Op("rx", "union").Act("id", "6").Act("phase", "1").Act("t", "lowercase")
               .Build());
  // A skip ends the groups: the rules from it on form their own.
  Add(waf, RuleBuilder().Target("ARGS").Op("rx", "x").Act("id", "7").Act("phase", "1").Act("skip", "1").Build());
  Add(waf, Counter(8, "union", "e").Build());
  Add(waf, Counter(9, "insert", "f").Build());
  Add(waf, Counter(10, "delete", "g").Act("phase", "2").Build());
  waf.Rules.NumberTargets();
  auto slot = [&](int id, size_t k) { return waf.Rules.FindByID(id)->Screens_.at(k); };
  const ScreenGroup* args = slot(1, 0).group;
  const ScreenGroup* names = slot(1, 1).group;
  ASSERT_NE(args, nullptr);
  ASSERT_NE(names, nullptr);
  EXPECT_NE(args, names);
  EXPECT_EQ(args->target.Variable, variables::Args);
  for (int id : {2, 11, 4, 6}) EXPECT_EQ(slot(id, 0).group, args) << id;
  for (int id : {2, 11, 4}) EXPECT_EQ(slot(id, 1).group, names) << id;
  EXPECT_EQ(args->filters.size(), 5u);
  EXPECT_EQ(names->filters.size(), 4u);
  EXPECT_EQ(slot(4, 0).index, 3u);
  EXPECT_EQ(slot(6, 0).index, 4u);
  EXPECT_EQ(args->chains.size(), 1u);
  for (int id : {3, 5, 10}) EXPECT_TRUE(waf.Rules.FindByID(id)->Screens_.empty()) << id;
  // Rule 7 reads ARGS through no transformation, 8 and 9 lower-cased: one
  // group of two chains.
  const ScreenGroup* after = slot(7, 0).group;
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, args);
  EXPECT_EQ(slot(8, 0).group, after);
  EXPECT_EQ(slot(9, 0).group, after);
  ASSERT_EQ(after->chains.size(), 2u);
  EXPECT_EQ(after->chains[0].members, 0b001u);
  EXPECT_EQ(after->chains[1].members, 0b110u);
  EXPECT_EQ(slot(8, 1).group, slot(9, 1).group);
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
  // ARGS through another chain, in the same groups: it must be screened
  // by its own texts.
  Add(waf, RuleBuilder().Target("ARGS").Op("rx", "<x").Act("id", "8").Act("phase", "1").Act("pass")
               .Act("t", "urlDecode").Act("setvar", "tx.decoded=+1").Build());
  // Removes REQUEST_FILENAME from rule 10 on every request: its ARGS and
  // ARGS_NAMES, which no removal names, are screened as before, and it
  // counts what rule 5 counts.
  Add(waf, RuleBuilder().Target("REQUEST_FILENAME").Op("rx", "^/").Act("id", "9").Act("phase", "1").Act("pass")
               .Act("ctl", "ruleRemoveTargetById=10;REQUEST_FILENAME").Build());
  Add(waf, Counter(10, "union", "union_kept").Target("REQUEST_FILENAME").Build());
  waf.Rules.NumberTargets();
  ASSERT_EQ(waf.Rules.FindByID(10)->Screens_.at(0).group, waf.Rules.FindByID(1)->Screens_[0].group);
  ASSERT_EQ(waf.Rules.FindByID(8)->Screens_.at(0).group, waf.Rules.FindByID(1)->Screens_[0].group);
  ASSERT_FALSE(waf.Rules.FindByID(1)->Screens_.empty());
  ASSERT_NE(waf.Rules.FindByID(1)->Screens_[0].group, nullptr);
  ASSERT_EQ(waf.Rules.FindByID(1)->Screens_[0].group, waf.Rules.FindByID(7)->Screens_[0].group);

  struct Case {
    std::string uri;
    // union, select, cap, none, union_after, drop, union_removed, decoded, union_kept
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/p/x?a=1&b=2", {"", "", "", "", "", "", "", "", ""}},
      {"/p/UNION?a=Union&b=SELECT", {"1", "1", "ect", "", "2", "", "2", "", "2"}},
      // Only the value the restpath rule adds passes the later rules.
      {"/p/UNION?a=1", {"", "", "", "", "1", "", "1", "", "1"}},
      {"/p/x?a=union&b=union&drop=1", {"2", "", "", "", "2", "1", "1", "", "2"}},
      // The same transaction object again: nothing of the last request.
      {"/q?union=1", {"1", "", "", "", "1", "", "1", "", "1"}},
      // "%3Cx": only the decoded text can match.
      {"/q?a=%253Cx&b=%3Cx", {"", "", "", "", "", "", "", "2", ""}},
      // Repeated texts pass as their first copy did, each through its own
      // chain: "%3Cx" decodes to "<x" for rule 8, and "Union" is another
      // text than "union" until lower-cased.
      {"/q?a=union&b=1&c=union&d=Union&e=%3Cx&f=1&g=%3Cx&h=union&i=2",
       {"4", "", "", "", "4", "", "4", "2", "4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto* tx = waf.NewTransaction();
    tx->ProcessURI(c.uri, "GET", "HTTP/1.1");
    tx->ProcessRequestHeaders();
    const char* names[] = {"union",         "select",  "cap",       "none", "union_after", "drop",
                           "union_removed", "decoded", "union_kept"};
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(Tx(*tx, names[i]), c.want[i]) << names[i];
    tx->Close();
  }
}

// A long list read by many rules: its repeated texts are found once for
// the phase, and each rule, screened or not, still matches every copy of a
// text it matches and none of one it does not, request after request on
// the same transaction object.
TEST(RuleScreen, RepeatedValuesOfALongListMatchEachCopy) {
  WAF waf;
  Add(waf, Counter(1, "union", "u").Build());
  Add(waf, Counter(2, "select", "s").Build());
  // Without a pre-filter, in a phase of their own: not screened; the
  // second reads the list the first kept.
  Add(waf, RuleBuilder().Target("ARGS").Op("validateByteRange", "1-255").Act("id", "4").Act("phase", "2")
               .Act("pass").Build());
  Add(waf, RuleBuilder().Target("ARGS").Op("validateByteRange", "32-126").Act("id", "3").Act("phase", "2")
               .Act("pass").Act("setvar", "tx.p2=+1").Build());
  waf.Rules.NumberTargets();
  struct Case {
    std::string uri;
    std::string u, s, p2;
  };
  const Case cases[] = {
      {"/q?a=union&b=x&c=union&d=%01&e=x&f=Union&g=%01&h=x&i=select", "3", "1", "2"},
      {"/q?a=x&b=%01&c=x&d=x&e=%01&f=x&g=x&h=x&i=union", "1", "", "2"},
      {"/q?a=x&b=x&c=x&d=x&e=x&f=x&g=x&h=x&i=x", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto* tx = waf.NewTransaction();
    tx->ProcessURI(c.uri, "GET", "HTTP/1.1");
    tx->ProcessRequestHeaders();
    tx->ProcessRequestBody();
    EXPECT_EQ(Tx(*tx, "u"), c.u);
    EXPECT_EQ(Tx(*tx, "s"), c.s);
    EXPECT_EQ(Tx(*tx, "p2"), c.p2);
    tx->Close();
  }
}

// A rule its screenings turn away is decided without reading it, yet
// leaves what evaluating it would: it is the rule RULE shows, so a later
// rule without a msg or logdata of its own shows the last one's.
TEST(RuleScreen, RulesTurnedAwayStillBecomeTheCurrentRule) {
  WAF waf;
  Add(waf, Counter(1, "union", "a").Act("msg", "first").Build());
  Add(waf, Counter(2, "select", "b").Act("msg", "second").Act("logdata", "two").Build());
  Add(waf, RuleBuilder().Target("REQUEST_FILENAME").Op("rx", "^/").Act("id", "3").Act("phase", "1").Act("pass")
               .Act("setvar", "tx.after=%{rule.id}/%{rule.msg}/%{rule.logdata}").Build());
  waf.Rules.NumberTargets();
  ASSERT_FALSE(waf.Rules.FindByID(2)->Screens_.empty());
  struct Case {
    std::string uri;
    std::string a, b, after;
  };
  const Case cases[] = {
      {"/q?x=1", "", "", "3/second/two"},
      {"/q?x=select", "", "1", "3/second/two"},
      {"/q?x=union", "1", "", "3/second/two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto* tx = waf.NewTransaction();
    tx->ProcessURI(c.uri, "GET", "HTTP/1.1");
    tx->ProcessRequestHeaders();
    EXPECT_EQ(Tx(*tx, "a"), c.a);
    EXPECT_EQ(Tx(*tx, "b"), c.b);
    EXPECT_EQ(Tx(*tx, "after"), c.after);
    tx->Close();
  }
}

// Once the targets are numbered, the group lays out what evaluation reads
// of each rule's operator and targets in a block of its own: a rule set
// matches the same requests numbered as not, negated operators, counted
// and keyed targets, chain links and several rules reading one target
// included.
TEST(RuleScreen, NumberedRulesMatchAsUnnumbered) {
  auto build = [](WAF& waf) {
    Add(waf, Counter(1, "union", "a").Build());
    Add(waf, Counter(2, "select", "b").Build());
    Add(waf, RuleBuilder().Target("REQUEST_HEADERS:User-Agent").Target("REQUEST_COOKIES").Op("!rx", "^mozilla")
                 .Act("id", "3").Act("phase", "1").Act("pass").Act("t", "lowercase").Act("setvar", "tx.c=+1")
                 .Build());
    Add(waf, RuleBuilder().Target("REQUEST_HEADERS").Target("REQUEST_COOKIES").Op("rx", "evil").Act("id", "4")
                 .Act("phase", "1").Act("pass").Act("setvar", "tx.d=+1").Build());
    Add(waf, RuleBuilder().Target("REQUEST_COOKIES").Op("rx", "evil").Act("id", "5").Act("phase", "1").Act("pass")
                 .Act("setvar", "tx.e=+1").Act("chain")
                 .Chain(RuleBuilder().Target("ARGS").Target("&REQUEST_COOKIES").Op("rx", "^1$").Build()).Build());
    Add(waf, RuleBuilder().Target("REQUEST_HEADERS:User-Agent").Op("pm", "curl wget").Act("id", "6")
                 .Act("phase", "1").Act("pass").Act("setvar", "tx.f=+1").Build());
    Add(waf, RuleBuilder().Target("ARGS").Op("!rx", "^[0-9]*$").Act("id", "7").Act("phase", "1").Act("pass")
                 .Act("setvar", "tx.g=+1").Build());
    // Removals for the transaction: rule 9 loses its REQUEST_FILENAME,
    // which names none of its other targets, rule 11 its ARGS:y, whose
    // kept ARGS the rules before it read whole, and rule 12, screened
    // like 10 and 11 on both targets, its cookie s.
    Add(waf, RuleBuilder().Target("REQUEST_FILENAME").Op("rx", "^/").Act("id", "8").Act("phase", "1").Act("pass")
                 .Act("ctl", "ruleRemoveTargetById=9;REQUEST_FILENAME").Act("ctl", "ruleRemoveTargetById=11;ARGS:y")
                 .Act("ctl", "ruleRemoveTargetById=12;REQUEST_COOKIES:s").Build());
    Add(waf, RuleBuilder().Target("ARGS").Target("REQUEST_COOKIES").Target("REQUEST_FILENAME").Op("rx", "evil|^/q|2")
                 .Act("id", "9").Act("phase", "1").Act("pass").Act("setvar", "tx.h=+1").Build());
    Add(waf, RuleBuilder().Target("ARGS").Target("REQUEST_COOKIES").Op("rx", "evil|2").Act("id", "10")
                 .Act("phase", "1").Act("pass").Act("setvar", "tx.i=+1").Build());
    Add(waf, RuleBuilder().Target("ARGS").Target("REQUEST_COOKIES").Op("rx", "evil|2").Act("id", "11")
                 .Act("phase", "1").Act("pass").Act("setvar", "tx.j=+1").Build());
    Add(waf, RuleBuilder().Target("ARGS").Target("REQUEST_COOKIES").Op("rx", "evil|2").Act("id", "12")
                 .Act("phase", "1").Act("pass").Act("setvar", "tx.k=+1").Build());
  };
  WAF plain, numbered;
  build(plain);
  build(numbered);
  numbered.Rules.NumberTargets();
  for (int id : {10, 11, 12}) {
    const auto& screens = numbered.Rules.FindByID(id)->Screens_;
    ASSERT_EQ(screens.size(), 2u) << id;
    ASSERT_NE(screens[0].group, nullptr) << id;
    ASSERT_NE(screens[1].group, nullptr) << id;
  }
  struct Case {
    std::string uri, agent, cookie;
  };
  const Case cases[] = {
      {"/q?a=1", "Mozilla/5.0", "s=1"},
      {"/q?a=UNION&b=select", "curl/8.0", "s=evil"},
      {"/q?x=1", "Wget", "s=evil; t=2"},
      {"/q?evil=x&y=2", "mozilla evil", ""},
  };
  const char* keys[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
  size_t matched = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + " " + c.agent + " " + c.cookie);
    auto run = [&](WAF& waf) {
      auto* tx = waf.NewTransaction();
      tx->ProcessURI(c.uri, "GET", "HTTP/1.1");
      tx->AddRequestHeader("User-Agent", c.agent);
      if (!c.cookie.empty()) tx->AddRequestHeader("Cookie", c.cookie);
      tx->ProcessRequestHeaders();
      std::vector<std::string> seen;
      for (const char* k : keys) seen.push_back(Tx(*tx, k));
      tx->Close();
      return seen;
    };
    const std::vector<std::string> want = run(plain);
    EXPECT_EQ(run(numbered), want);
    for (const auto& v : want) matched += !v.empty();
  }
  // The cases make most rules match somewhere.
  EXPECT_GE(matched, 16u);
}

// The rule set may still change once its targets are numbered: a rule
// given another target, or a rule added, is evaluated as it now stands,
// not by the screenings its group noted before.
TEST(RuleScreen, ChangesAfterNumberingAreEvaluatedAsWritten) {
  struct Case {
    const char* name;
    std::function<void(WAF&)> change;
    std::string uri;
    std::string a, b, c;
  };
  const Case cases[] = {
      {"a target added to a screened rule",
       [](WAF& waf) {
         ASSERT_EQ(waf.Rules.FindByID(1)->AddVariable(variables::RequestFilename, "", false), "");
       },
       "/union?x=1", "1", "", ""},
      {"a rule added",
       [](WAF& waf) { Add(waf, Counter(3, "select", "c").Build()); },
       "/q?x=select", "", "1", "1"},
      {"a screened rule removed",
       [](WAF& waf) { waf.Rules.DeleteByID(1); },
       "/q?x=select", "", "1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WAF waf;
    Add(waf, Counter(1, "union", "a").Build());
    Add(waf, Counter(2, "select", "b").Build());
    waf.Rules.NumberTargets();
    c.change(waf);
    auto* tx = waf.NewTransaction();
    tx->ProcessURI(c.uri, "GET", "HTTP/1.1");
    tx->ProcessRequestHeaders();
    EXPECT_EQ(Tx(*tx, "a"), c.a);
    EXPECT_EQ(Tx(*tx, "b"), c.b);
    EXPECT_EQ(Tx(*tx, "c"), c.c);
    tx->Close();
  }
}

}  // namespace
}  // namespace screen_test
}  // namespace brackwin::brackwinwaf
