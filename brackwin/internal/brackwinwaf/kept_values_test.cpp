// Alike targets of several rules are collected once a phase while their
// collection is not written: every rule must still see exactly what
// collecting anew would give.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "brackwin/internal/brackwinwaf/testing/rule_builder.h"
#include "brackwin/internal/brackwinwaf/transaction.h"
#include "brackwin/internal/brackwinwaf/waf.h"

namespace brackwin::brackwinwaf {
namespace {

using testing::RuleBuilder;

std::string Tx(Transaction& tx, const std::string& key) {
  auto v = tx.RuleVariables().TX()->Get(key);
  return v.empty() ? "" : v.front();
}

// A rule adding one to tx.<name> for every value its targets give.
std::unique_ptr<Rule> Counter(int id, int phase, const std::vector<std::string>& targets, const std::string& name) {
  RuleBuilder b;
  for (const auto& t : targets) b.Target(t);
  return b.Op("rx", "^")
      .Act("id", std::to_string(id))
      .Act("phase", std::to_string(phase))
      .Act("pass")
      .Act("setvar", "tx." + name + "=+1")
      .Build();
}

void Add(WAF& waf, std::unique_ptr<Rule> r) { ASSERT_EQ(waf.Rules.Add(std::move(r)), ""); }

TEST(KeptTargetValues, RulesSeeWritesMadeBetweenThem) {
  WAF waf;
  waf.RequestBodyAccess = true;
  Add(waf, Counter(1, 1, {"ARGS"}, "before"));
  Add(waf, Counter(2, 1, {"ARGS_NAMES"}, "names_before"));
  // Writes ARGS_PATH, a member of ARGS, in the middle of the phase.
  Add(waf, RuleBuilder()
               .Target("REQUEST_FILENAME")
               .Op("restpath", "/users/{id}")
               .Act("id", "3")
               .Act("phase", "1")
               .Act("pass")
               .Build());
  Add(waf, Counter(4, 1, {"ARGS"}, "after"));
  Add(waf, Counter(5, 1, {"ARGS_NAMES"}, "names_after"));
  // Alike but for the exception: its own values.
  Add(waf, Counter(6, 1, {"ARGS", "!ARGS:a"}, "but_a"));
  Add(waf, Counter(7, 1, {"ARGS:/^[ab]$/"}, "ab"));
  // The body's arguments join ARGS between the phases.
  Add(waf, Counter(8, 2, {"ARGS"}, "body"));
  Add(waf, Counter(9, 2, {"ARGS"}, "body_again"));
  waf.Rules.NumberTargets();

  struct Case {
    std::string uri, body;
    std::vector<std::string> want;  // before, names_before, after, names_after, but_a, ab, body, body_again
  };
  const Case cases[] = {
      {"/users/7?a=1&b=2", "c=3", {"2", "2", "3", "3", "2", "2", "4", "4"}},
      // The same transaction object again: nothing of the last request.
      {"/items?a=1", "", {"1", "1", "1", "1", "", "1", "1", "1"}},
      // Lists too long for the always-kept length, kept all the same.
      {"/users/7?a=1&b=2&k0=v&k1=v&k2=v&k3=v&k4=v&k5=v&k6=v&k7=v&k8=v&k9=v&l0=v&l1=v&l2=v&l3=v&l4=v&l5=v&l6=v&"
       "l7=v&l8=v&l9=v&m0=v&m1=v&m2=v&m3=v&m4=v&m5=v&m6=v&m7=v&m8=v&m9=v&n0=v&n1=v&n2=v&n3=v&n4=v&n5=v&n6=v&n7=v",
       "c=3",
       {"40", "40", "41", "41", "40", "2", "42", "42"}},
      {"/users/8?x=1", "c=3&d=4&e=5", {"1", "1", "2", "2", "2", "", "5", "5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto* tx = waf.NewTransaction();
    tx->ProcessURI(c.uri, "POST", "HTTP/1.1");
    tx->AddRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    tx->ProcessRequestHeaders();
    if (!c.body.empty()) tx->WriteRequestBody(c.body);
    tx->ProcessRequestBody();
    const char* names[] = {"before", "names_before", "after", "names_after", "but_a", "ab", "body", "body_again"};
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(Tx(*tx, names[i]), c.want[i]) << names[i];
    tx->Close();
  }
}

// A rule writing what its counted target gave into tx.<name>.
std::unique_ptr<Rule> CountInto(int id, const std::string& target, const std::string& name) {
  return RuleBuilder()
      .Target(target)
      .Op("rx", "^([0-9]+)$")
      .Act("id", std::to_string(id))
      .Act("phase", "1")
      .Act("pass")
      .Act("capture")
      .Act("setvar", "tx." + name + "=%{tx.1}")
      .Build();
}

// Counts are kept like the values they count: a rule sees the count of
// what its collection holds at the time, whatever an earlier rule read.
TEST(KeptTargetValues, CountsFollowWritesMadeBetweenRules) {
  WAF waf;
  Add(waf, CountInto(1, "&ARGS", "args_first"));
  Add(waf, CountInto(2, "&ARGS", "args_again"));
  Add(waf, RuleBuilder()
               .Target("REQUEST_FILENAME")
               .Op("restpath", "/users/{id}")
               .Act("id", "3")
               .Act("phase", "1")
               .Act("pass")
               .Build());
  Add(waf, CountInto(4, "&ARGS", "args_after"));
  Add(waf, CountInto(5, "&TX:flag", "flag_before"));
  Add(waf, RuleBuilder().Act("id", "6").Act("phase", "1").Act("pass").Act("setvar", "tx.flag=1").Build());
  Add(waf, CountInto(7, "&TX:flag", "flag_after"));
  Add(waf, CountInto(8, "&REQUEST_HEADERS:Host", "host"));
  waf.Rules.NumberTargets();

  struct Case {
    std::string uri;
    bool host;
    std::vector<std::string> want;  // args_first, args_again, args_after, flag_before, flag_after, host
  };
  std::string many = "/users/7?";
  for (int i = 0; i < 300; ++i) many += "k" + std::to_string(i) + "=v&";
  const Case cases[] = {
      {"/users/7?a=1&b=2", true, {"2", "2", "3", "0", "1", "1"}},
      {"/items", false, {"0", "0", "0", "0", "1", "0"}},
      {many, true, {"300", "300", "301", "0", "1", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri.substr(0, 20));
    auto* tx = waf.NewTransaction();
    tx->ProcessURI(c.uri, "GET", "HTTP/1.1");
    if (c.host) tx->AddRequestHeader("Host", "example.com");
    tx->ProcessRequestHeaders();
    const char* names[] = {"args_first", "args_again", "args_after", "flag_before", "flag_after", "host"};
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(Tx(*tx, names[i]), c.want[i]) << names[i];
    tx->Close();
  }
}

TEST(KeptTargetValues, LongListsAndHeaders) {
  WAF waf;
  waf.ArgumentLimit = 5000;
  Add(waf, Counter(1, 1, {"ARGS"}, "first"));
  Add(waf, Counter(2, 1, {"ARGS_NAMES"}, "names"));
  Add(waf, Counter(3, 1, {"REQUEST_HEADERS", "!REQUEST_HEADERS:host"}, "headers"));
  Add(waf, Counter(4, 1, {"REQUEST_HEADERS"}, "all_headers"));
  Add(waf, Counter(5, 1, {"REQUEST_HEADERS", "!REQUEST_HEADERS:host"}, "headers_again"));
  Add(waf, Counter(6, 1, {"ARGS"}, "second"));
  Add(waf, Counter(7, 1, {"ARGS_NAMES"}, "names_again"));
  waf.Rules.NumberTargets();
  // Past the length up to which values are always kept, just below it, and
  // lists that together pass the budget for long ones (the second is
  // collected every time); the same transaction object, large then small.
  for (int n : {40, 31, 3000, 40, 5000, 31}) {
    SCOPED_TRACE(n);
    std::string uri = "/?";
    for (int i = 0; i < n; ++i) uri += "k" + std::to_string(i) + "=v&";
    auto* tx = waf.NewTransaction();
    tx->ProcessURI(uri, "GET", "HTTP/1.1");
    tx->AddRequestHeader("Host", "example.com");
    tx->AddRequestHeader("Accept", "*/*");
    tx->AddRequestHeader("X-A", "1");
    tx->ProcessRequestHeaders();
    EXPECT_EQ(Tx(*tx, "first"), std::to_string(n));
    EXPECT_EQ(Tx(*tx, "second"), std::to_string(n));
    EXPECT_EQ(Tx(*tx, "names"), std::to_string(n));
    EXPECT_EQ(Tx(*tx, "names_again"), std::to_string(n));
    EXPECT_EQ(Tx(*tx, "headers"), "2");
    EXPECT_EQ(Tx(*tx, "all_headers"), "3");
    EXPECT_EQ(Tx(*tx, "headers_again"), "2");
    tx->Close();
  }
}

TEST(KeptTargetValues, RemovalsMadeByTheRuleItself) {
  WAF waf;
  Add(waf, Counter(1, 1, {"REQUEST_HEADERS"}, "headers"));
  // Its first target's match removes a key of its second target.
  Add(waf, RuleBuilder()
               .Target("ARGS:a")
               .Target("REQUEST_HEADERS")
               .Op("rx", "^")
               .Act("id", "2")
               .Act("phase", "1")
               .Act("pass")
               .Act("ctl", "ruleRemoveTargetById=2;REQUEST_HEADERS:host")
               .Act("setvar", "tx.own=+1")
               .Build());
  Add(waf, Counter(3, 1, {"REQUEST_HEADERS"}, "headers_again"));
  waf.Rules.NumberTargets();
  struct Case {
    const char* uri;
    const char* own;  // a's values, then the headers left
  };
  for (const Case c : {Case{"/?a=1&a=2", "4"}, Case{"/?b=1", "3"}}) {
    SCOPED_TRACE(c.uri);
    auto* tx = waf.NewTransaction();
    tx->ProcessURI(c.uri, "GET", "HTTP/1.1");
    tx->AddRequestHeader("Host", "example.com");
    tx->AddRequestHeader("Accept", "*/*");
    tx->AddRequestHeader("X-A", "1");
    tx->ProcessRequestHeaders();
    EXPECT_EQ(Tx(*tx, "headers"), "3");
    EXPECT_EQ(Tx(*tx, "own"), c.own);
    EXPECT_EQ(Tx(*tx, "headers_again"), "3");
    tx->Close();
  }
}

// A removal of a key is one more exception of the rule's targets of that
// variable, before a count is taken, and leaves its other targets alone.
TEST(KeptTargetValues, RemovalsAreExceptionsOfTheirVariable) {
  WAF waf;
  RuleBuilder remover;
  remover.Target("REQUEST_URI").Op("rx", "^").Act("id", "1").Act("phase", "1").Act("pass");
  for (const char* ctl : {"ruleRemoveTargetById=10;ARGS:a", "ruleRemoveTargetById=11;ARGS:a",
                          "ruleRemoveTargetById=12;REQUEST_FILENAME", "ruleRemoveTargetById=13;ARGS:a",
                          "ruleRemoveTargetById=14;REQUEST_COOKIES:a", "ruleRemoveTargetById=15;ARGS:/^a/",
                          "ruleRemoveTargetById=17;REQUEST_HEADERS"})
    remover.Act("ctl", ctl);
  Add(waf, remover.Build());
  Add(waf, Counter(10, 1, {"ARGS"}, "args"));
  Add(waf, Counter(11, 1, {"ARGS", "!ARGS:b"}, "args_but_b"));
  Add(waf, Counter(12, 1, {"REQUEST_FILENAME", "REQUEST_METHOD"}, "filename"));
  Add(waf, RuleBuilder()
               .Target("&ARGS")
               .Op("rx", "^")
               .Act("id", "13")
               .Act("phase", "1")
               .Act("pass")
               .Act("setvar", "tx.count=%{MATCHED_VAR}")
               .Build());
  Add(waf, Counter(14, 1, {"ARGS", "REQUEST_COOKIES"}, "other"));
  // The key is taken as written, not as an expression.
  Add(waf, Counter(15, 1, {"ARGS"}, "rx_key"));
  Add(waf, Counter(16, 1, {"ARGS"}, "untouched"));
  // A variable named without a key is removed whole: of one value, that
  // value; of a keyed variable, every key.
  Add(waf, Counter(17, 1, {"REQUEST_HEADERS", "REQUEST_FILENAME"}, "whole"));
  waf.Rules.NumberTargets();
  struct Case {
    const char* key;
    const char* want;
  };
  for (int round = 0; round < 2; ++round) {
    auto* tx = waf.NewTransaction();
    tx->ProcessURI("/p?a=1&a=2&b=3&c=4", "GET", "HTTP/1.1");
    tx->AddRequestHeader("Cookie", "a=1; z=2");
    tx->ProcessRequestHeaders();
    for (const Case c : {Case{"args", "2"}, Case{"args_but_b", "1"}, Case{"filename", "1"}, Case{"count", "2"},
                         Case{"other", "5"}, Case{"rx_key", "4"}, Case{"untouched", "4"}, Case{"whole", "1"}}) {
      SCOPED_TRACE(c.key);
      EXPECT_EQ(Tx(*tx, c.key), c.want);
    }
    tx->Close();
  }
}

// TX is written by the rules that read it: each reader sees the values as
// they are then, also right after a write of its own, and in the next
// transaction of the same object; long values are not kept.
TEST(KeptTargetValues, TxReadersSeeEveryWrite) {
  WAF waf;
  auto reader = [](int id, const std::string& seen, const std::string& write = "") {
    RuleBuilder b;
    b.Target("TX:x").Op("rx", "^").Act("id", std::to_string(id)).Act("phase", "1").Act("pass");
    b.Act("setvar", "tx." + seen + "=%{MATCHED_VAR}");
    if (!write.empty()) b.Act("setvar", write);
    return b.Build();
  };
  auto writer = [](int id, const std::string& write) {
    return RuleBuilder()
        .Target("REQUEST_URI")
        .Op("rx", "^")
        .Act("id", std::to_string(id))
        .Act("phase", "1")
        .Act("pass")
        .Act("setvar", write)
        .Build();
  };
  Add(waf, Counter(1, 1, {"TX:x"}, "before"));
  Add(waf, writer(2, "tx.x=a"));
  Add(waf, reader(3, "seen3"));
  Add(waf, reader(4, "seen4", "tx.x=b"));
  Add(waf, reader(5, "seen5"));
  Add(waf, reader(6, "seen6"));
  Add(waf, writer(7, "tx.x=%{REQUEST_URI}"));
  Add(waf, reader(8, "seen8"));
  Add(waf, reader(9, "seen9"));
  Add(waf, Counter(10, 1, {"TX:x", "&TX:x"}, "values"));
  waf.Rules.NumberTargets();
  for (const std::string& uri : std::vector<std::string>{"/short", "/" + std::string(600, 'x'), "/again"}) {
    SCOPED_TRACE(uri.size());
    auto* tx = waf.NewTransaction();
    tx->ProcessURI(uri, "GET", "HTTP/1.1");
    tx->ProcessRequestHeaders();
    EXPECT_EQ(Tx(*tx, "before"), "");
    EXPECT_EQ(Tx(*tx, "seen3"), "a");
    EXPECT_EQ(Tx(*tx, "seen4"), "a");
    EXPECT_EQ(Tx(*tx, "seen5"), "b");
    EXPECT_EQ(Tx(*tx, "seen6"), "b");
    EXPECT_EQ(Tx(*tx, "seen8"), uri);
    EXPECT_EQ(Tx(*tx, "seen9"), uri);
    EXPECT_EQ(Tx(*tx, "values"), "2");
    tx->Close();
  }
}

TEST(KeptTargetValues, NumbersOnlyAlikeTargetsRulesDoNotWrite) {
  auto a = RuleBuilder().Target("ARGS").Target("TX:x").Target("&ARGS").Target("ARGS:id").Build();
  auto b = RuleBuilder().Target("ARGS:ID").Build();
  auto c = RuleBuilder().Target("ARGS").Target("!ARGS:q").Build();
  std::unordered_map<std::string, int> numbers;
  a->NumberTargets(numbers);
  b->NumberTargets(numbers);
  c->NumberTargets(numbers);
  const auto& av = a->Variables();
  EXPECT_GE(av[0].Number, 0);
  EXPECT_GE(av[1].Number, 0);   // TX: kept as copies while not written
  EXPECT_EQ(av[2].Number, -1);  // a count
  EXPECT_EQ(av[3].Number, b->Variables()[0].Number);  // keys are read lower-cased
  EXPECT_GE(c->Variables()[0].Number, 0);
  EXPECT_NE(av[0].Number, c->Variables()[0].Number);  // with an exception
  // A target changed after numbering is collected every time.
  ASSERT_EQ(a->AddVariableNegation(variables::Args, "z"), "");
  EXPECT_EQ(a->Variables()[0].Number, -1);
}

}  // namespace
}  // namespace brackwin::brackwinwaf
