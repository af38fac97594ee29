/*
 * Tests ctl at three depths: parseCtl and rangeToInts called directly, one action evaluated on a
 * real transaction, and small rule sets run over a whole request. Fixture provides the loaded
 * rules and a captured debug log, and CtlRun makes a transaction from it, sets the phase, then
 * runs Init and Evaluate in its constructor. The test reads the result while the CtlRun is alive,
 * since its destructor closes the transaction. Real transactions are needed because ctl does
 * nothing on any other kind of state.
 */
#include "brackwin/internal/actions/ctl.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "brackwin/internal/actions/actions.h"
#include "brackwin/internal/brackwinwaf/testing/rule_builder.h"
#include "brackwin/internal/brackwinwaf/transaction.h"
#include "brackwin/internal/brackwinwaf/waf.h"

namespace brackwin::actions {
namespace {

using brackwinwaf::Rule;
using brackwinwaf::Transaction;
using brackwinwaf::WAF;
using brackwinwaf::testing::RuleBuilder;

// Every '|'-separated fragment of `want` is in `log`.
bool HasAll(const std::string& log, std::string_view want) {
  // Each fragment is searched for from the start of the log, so their order is not checked. For
  // "a|b" the first round looks for "a" and drops two characters, and the second finds no bar,
  // looks for "b" and ends.
  while (true) {
    const size_t bar = want.find('|');
    // Without a bar, substr takes all that is left, so the last fragment is checked before the
    // next line returns.
    if (log.find(want.substr(0, bar)) == std::string::npos) return false;
    if (bar == std::string_view::npos) return true;
    want.remove_prefix(bar + 1);
  }
}

// An empty tag or message leaves the action out altogether. The rule then has no tag or no message
// at all, which is what the by-tag and by-msg options must pass over.
std::unique_ptr<Rule> Marked(int id, std::string_view tag, std::string_view msg) {
  RuleBuilder b;
  b.Target("ARGS").Op("rx", "x").Act("id", std::to_string(id)).Act("phase", "2");
  if (!tag.empty()) b.Act("tag", tag);
  if (!msg.empty()) b.Act("msg", msg);
  return b.Build();
}

// An instance with rules 100, 105, 110, 120 (tag "t1", msg "m1" on 105 and
// 120) and a debug log captured in `out`.
struct Fixture {
  WAF waf;
  std::shared_ptr<std::ostringstream> out = std::make_shared<std::ostringstream>();
  Fixture() {
    // The debug level lets the debug, warning and error messages of ctl through to the stream. It
    // is set before any transaction is made.
    waf.Logger = debuglog::Logger::Noop().WithOutput(out).WithLevel(debuglog::LevelDebug);
    for (int id : {100, 105, 110, 120}) {
      const bool marked = id == 105 || id == 120;
      // Add returns an error text, so an empty string means that the rule was loaded.
      EXPECT_EQ(waf.Rules.Add(Marked(id, marked ? "t1" : "", marked ? "m1" : "")), "");
    }
  }
  std::string Log() const { return out->str(); }
};

// Runs ctl:<arg> on a fresh transaction as if its rule were in `phase`.
struct CtlRun {
  // The transaction comes from this fixture's instance, so the fixture must be declared first and
  // outlive the run.
  Fixture& f;
  Transaction* tx;
  // The default phase is the latest one in which the request body options still act, so a test
  // that does not care about phases gets past the phase checks.
  CtlRun(Fixture& fx, std::string_view arg, types::RulePhase phase = types::PhaseRequestHeaders)
      : f(fx), tx(fx.waf.NewTransaction()) {
    auto a = Get("ctl");
    // A bare rule is enough, because ctl takes all it needs from its argument and the transaction.
    Rule rule;
    EXPECT_EQ(a.value->Init(rule, arg), "") << arg;
    // Stands in for processing the phases. It must come before Evaluate, which reads the last
    // phase from the transaction.
    tx->SetLastPhase(phase);
    a.value->Evaluate(rule, *tx);
  }
  // The transaction is handed back with Close and not deleted here.
  ~CtlRun() { tx->Close(); }
};

TEST(CtlTest, ParseErrors) {
  struct Case {
    std::string_view arg, error;
  };
  // Without "=" the argument has no form at all, while "=1" does split and is rejected for its
  // empty name. Option names must match in case, so "ruleengine" and "RuleEngine" are both
  // unknown. A well-formed target does not rescue an unknown name.
  const Case cases[] = {
      {"ruleEngine", "invalid syntax"},
      {"", "invalid syntax"},
      {"ruleengine=Off", "unknown ctl action \"ruleengine\""},
      {"RuleEngine=Off", "unknown ctl action \"RuleEngine\""},
      {"noSuch=1;ARGS:x", "unknown ctl action \"noSuch\""},
      {"=1", "unknown ctl action \"\""},
  };
  for (const auto& c : cases) {
    Rule rule;
    EXPECT_EQ(Get("ctl").value->Init(rule, c.arg), c.error) << c.arg;
  }
}

TEST(CtlTest, ParseSplitsValueAndTarget) {
  struct Case {
    std::string_view arg;
    CtlFunctionType action;
    std::string_view value;
    variables::RuleVariable collection;
    std::string_view key;
  };
  // The second row shows that only the first "=" splits and that blanks around both the variable
  // and the key are dropped. The value is treated differently: " json " keeps its blanks. An
  // unknown variable such as NOPE is no error, and a target without a colon leaves the key empty.
  const Case cases[] = {
      {"ruleRemoveTargetById=120;ARGS:Password", CtlFunctionType::RuleRemoveTargetById, "120", variables::Args,
       "password"},
      {"ruleRemoveTargetByTag=a=b; REQUEST_COOKIES : Sess ", CtlFunctionType::RuleRemoveTargetByTag, "a=b",
       variables::RequestCookies, "sess"},
      {"ruleRemoveTargetById=1;NOPE:x", CtlFunctionType::RuleRemoveTargetById, "1", variables::Unknown, "x"},
      {"ruleRemoveTargetById=1;ARGS", CtlFunctionType::RuleRemoveTargetById, "1", variables::Args, ""},
      {"requestBodyProcessor= json ", CtlFunctionType::RequestBodyProcessor, " json ", variables::Unknown, ""},
      {"debugLogLevel=9", CtlFunctionType::DebugLogLevel, "9", variables::Unknown, ""},
  };
  for (const auto& c : cases) {
    CtlParsed p = parseCtl(c.arg);
    ASSERT_TRUE(p.ok()) << c.arg << ": " << p.error;
    EXPECT_EQ(p.action, c.action) << c.arg;
    EXPECT_EQ(p.value, c.value) << c.arg;
    EXPECT_EQ(p.collection, c.collection) << c.arg;
    EXPECT_EQ(p.colKey, c.key) << c.arg;
  }
}

TEST(CtlTest, RangeToInts) {
  Fixture f;
  struct Case {
    std::string_view text;
    std::vector<int> ids;
    std::string_view error;
  };
  // A range that reads well but covers no loaded rule, such as "101" or "0-99", gives an empty
  // list without an error. In "100-" the second half is empty text, so the integer parser's
  // message quotes an empty string.
  const Case cases[] = {
      {"100-110", {100, 105, 110}, ""},
      {"105", {105}, ""},
      {"101", {}, ""},
      {"0-99", {}, ""},
      {"110-110", {110}, ""},
      {"", {}, "empty input"},
      {"110-100", {}, "invalid range, start > end"},
      {"a-100", {}, "parsing \"a\": invalid syntax"},
      {"100-", {}, "parsing \"\": invalid syntax"},
      {"x", {}, "parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    CtlRange r = rangeToInts(f.waf.Rules.GetRules(), c.text);
    EXPECT_EQ(r.error, c.error) << c.text;
    // The list is compared only where the range is meant to read; on an error just the text
    // counts.
    if (c.error.empty()) {
      EXPECT_EQ(r.value, c.ids) << c.text;
    }
  }
}

TEST(CtlTest, RuleRemoveById) {
  struct Case {
    std::string_view arg;
    // Compared as a whole vector, so the order counts too: ids appear in the order of the rule
    // list.
    std::vector<int> removed;
    std::string_view log;  // expected in the debug log, when not empty
  };
  // 4242 is recorded although no rule has it, because a lone id is not looked up, while "101-104"
  // is a range and finds nothing. 99999999999 fits in 64 bits but not in an int, so it is refused.
  // The tag "t" does not match "t1", as whole tags are compared.
  const Case cases[] = {
      {"ruleRemoveById=100", {100}, ""},
      {"ruleRemoveById=4242", {4242}, ""},  // not loaded, still removed
      {"ruleRemoveById=100-110", {100, 105, 110}, ""},
      {"ruleRemoveById=101-104", {}, ""},
      {"ruleRemoveById=5-3", {}, "Invalid range|ctl=\"RuleRemoveByID\""},
      {"ruleRemoveById=abc", {}, "Invalid rule ID|ctl=\"RuleRemoveByID\" value=\"abc\""},
      {"ruleRemoveById=99999999999", {}, "Invalid rule ID"},
      {"ruleRemoveByTag=t1", {105, 120}, ""},
      {"ruleRemoveByTag=t", {}, ""},
      {"ruleRemoveByMsg=m1", {105, 120}, ""},
  };
  for (const auto& c : cases) {
    // A new fixture for each row means that the log holds only the messages of this row.
    Fixture f;
    CtlRun r(f, c.arg);
    EXPECT_EQ(r.tx->MatchState().removed_rules, c.removed) << c.arg;
    if (!c.log.empty()) {
      EXPECT_TRUE(HasAll(f.Log(), c.log)) << c.arg << "\n" << f.Log();
    }
  }
}

TEST(CtlTest, RuleRemoveTarget) {
  struct Case {
    std::string_view arg;
    std::vector<int> rules;  // rules that lose ARGS:password
  };
  // Unlike the removal of whole rules, a target removal by single id looks at the loaded rules, so
  // 121 has no effect. The tag and message rows reach rules 105 and 120, the two marked ones.
  const Case cases[] = {
      {"ruleRemoveTargetById=120;ARGS:Password", {120}},
      {"ruleRemoveTargetById=121;ARGS:Password", {}},  // only loaded rules
      {"ruleRemoveTargetById=100-105;ARGS:password", {100, 105}},
      {"ruleRemoveTargetByTag=t1;ARGS:password", {105, 120}},
      {"ruleRemoveTargetByMsg=m1;ARGS:password", {105, 120}},
  };
  for (const auto& c : cases) {
    Fixture f;
    CtlRun r(f, c.arg);
    const auto& removed = r.tx->MatchState().removed_targets;
    // Together with the loop below this fixes the exact set of rules: the listed ones are present
    // and there is no room for others.
    EXPECT_EQ(removed.size(), c.rules.size()) << c.arg;
    for (int id : c.rules) {
      const auto* targets = removed.Find(id);
      // Find gives null for a rule without removed targets, so this must hold before the size is
      // read.
      ASSERT_NE(targets, nullptr) << c.arg << " " << id;
      ASSERT_EQ(targets->size(), 1u);
      EXPECT_EQ((*targets)[0].Variable, variables::Args);
      // The key was written as "Password" in two of the rows and arrives here in lower case.
      EXPECT_EQ((*targets)[0].KeyStr, "password");
    }
  }
  Fixture f;
  // A reversed range must be logged and remove nothing, rather than being read as 1 to 9.
  CtlRun r(f, "ruleRemoveTargetById=9-1;ARGS:x");
  EXPECT_TRUE(r.tx->MatchState().removed_targets.empty());
  EXPECT_TRUE(HasAll(f.Log(), "Invalid range|ctl=\"RuleRemoveTargetByID\"")) << f.Log();
}

// One action, shared by every transaction of its instance, names the same
// rules each time.
TEST(CtlTest, SharedActionSelectsTheSameRules) {
  Fixture f;
  auto a = Get("ctl");
  Rule rule;
  ASSERT_EQ(a.value->Init(rule, "ruleRemoveByTag=t1"), "");
  // The first round makes the action scan the rules, and the second uses the ids it kept. Each
  // round has its own transaction, so two ids are expected each time; four would mean that
  // removals carried over.
  for (int i = 0; i < 2; ++i) {
    Transaction* tx = f.waf.NewTransaction();
    tx->SetLastPhase(types::PhaseRequestHeaders);
    a.value->Evaluate(rule, *tx);
    EXPECT_EQ(tx->MatchState().removed_rules, (std::vector<int>{105, 120})) << i;
    tx->Close();
  }
}

// The removed target is skipped only in the transaction that asked, and
// only for the named key.
TEST(CtlTest, RemovedTargetIsNotEvaluated) {
  WAF waf;
  // This rule matches any request and runs in phase 1, so its ctl takes effect before rule 2 is
  // evaluated in phase 2. It is loaded before the rule it names, which works because ids are
  // resolved when the rule runs and not when it is parsed.
  ASSERT_EQ(waf.Rules.Add(RuleBuilder()
                              .Target("REQUEST_URI")
                              .Op("unconditionalMatch", "")
                              .Act("id", "1")
                              .Act("phase", "1")
                              .Act("pass")
                              .Act("ctl", "ruleRemoveTargetById=2;ARGS:password")
                              .Build()),
            "");
  ASSERT_EQ(waf.Rules.Add(RuleBuilder()
                              .Target("ARGS")
                              .Op("rx", "evil")
                              .Act("id", "2")
                              .Act("phase", "2")
                              .Act("tag", "t")
                              .Act("pass")
                              .Build()),
            "");
  // Runs one request through the phases in order and tells whether rule 2 matched. Both rules only
  // pass, so nothing interrupts the request on the way.
  auto matched = [&](std::string_view query) {
    auto* tx = waf.NewTransaction();
    tx->ProcessURI(std::string("/?") + std::string(query), "GET", "HTTP/1.1");
    tx->ProcessRequestHeaders();
    tx->ProcessRequestBody();
    bool hit = false;
    // The matches are read before Close, while the transaction is still open.
    for (const auto& m : tx->MatchedRules()) hit = hit || m.Rule().ID() == 2;
    tx->Close();
    return hit;
  };
  // The key is removed whatever the case of the parameter's name, so "PassWord" is skipped as
  // well. The other parameters are still inspected: in the last query, user=evil makes the rule
  // match although password is left out.
  EXPECT_FALSE(matched("password=evil"));
  EXPECT_FALSE(matched("PassWord=evil"));
  EXPECT_TRUE(matched("user=evil"));
  EXPECT_TRUE(matched("password=ok&user=evil"));
}

// A removal that names a variable without a key removes the whole of it,
// from keyed targets and counts too; one with a key removes that key.
TEST(CtlTest, RemovalWithoutAKeyTakesTheWholeVariable) {
  struct Case {
    std::string ctl;
    // An id missing from this list is a rule that lost its target and therefore could not match.
    std::vector<int> want;  // the rules of 2..5 that match "a=evil&b=evil"
  } cases[] = {
      {"ruleRemoveTargetById=1;ARGS", {2, 3, 4, 5}},
      {"ruleRemoveTargetById=2;ARGS", {3, 4, 5}},
      {"ruleRemoveTargetById=2-4;ARGS", {5}},
      {"ruleRemoveTargetByTag=t;ARGS", {5}},
      {"ruleRemoveTargetByMsg=m;ARGS", {4, 5}},
      {"ruleRemoveTargetById=2;ARGS:a", {2, 3, 4, 5}},
      {"ruleRemoveTargetById=2;ARGS_GET", {2, 3, 4, 5}},
      {"ruleRemoveTargetById=5;ARGS_NAMES", {2, 3, 4}},
      {"ruleRemoveTargetById=5;ARGS_NAMES:a", {2, 3, 4}},
  };
  for (const auto& c : cases) {
    WAF waf;
    // Returns nothing, since ASSERT_EQ can only be used in a function without a result.
    auto add = [&](std::unique_ptr<Rule> r) { ASSERT_EQ(waf.Rules.Add(std::move(r)), ""); };
    // Runs the ctl under test in phase 1, ahead of the rules 2 to 5 in phase 2.
    add(RuleBuilder().Target("REQUEST_URI").Op("unconditionalMatch", "").Act("id", "1").Act("phase", "1")
            .Act("pass").Act("ctl", c.ctl).Build());
    // Looks at both parameters, so removing only ARGS:a is not enough to stop it: b=evil still
    // matches.
    add(RuleBuilder().Target("ARGS").Op("rx", "evil").Act("id", "2").Act("phase", "2").Act("tag", "t")
            .Act("msg", "m").Act("pass").Build());
    // Names the key itself, yet a removal of plain ARGS must reach it too.
    add(RuleBuilder().Target("ARGS:a").Op("rx", "evil").Act("id", "3").Act("phase", "2").Act("tag", "t")
            .Act("msg", "m").Act("pass").Build());
    // Matches on the number of parameters, which is 2 here and so greater than 0. With ARGS
    // removed there is nothing left to count. It has the tag but no message, so the by-msg row
    // leaves it alone.
    add(RuleBuilder().Target("&ARGS").Op("gt", "0").Act("id", "4").Act("phase", "2").Act("tag", "t")
            .Act("pass").Build());
    // Matches the name "a" only, so removing the key a leaves just "b" and the rule fails, as it
    // does when the whole variable goes. It has another tag than the rest, which keeps it out of
    // the by-tag row.
    add(RuleBuilder().Target("ARGS_NAMES").Op("rx", "^a$").Act("id", "5").Act("phase", "2").Act("tag", "n")
            .Act("pass").Build());
    auto* tx = waf.NewTransaction();
    tx->ProcessURI("/?a=evil&b=evil", "GET", "HTTP/1.1");
    tx->ProcessRequestHeaders();
    tx->ProcessRequestBody();
    std::vector<int> got;
    for (const auto& m : tx->MatchedRules()) got.push_back(m.Rule().ID());
    EXPECT_EQ(got, c.want) << c.ctl;
    tx->Close();
  }
}

TEST(CtlTest, TransactionSettings) {
  using types::PhaseRequestBody;
  using types::PhaseRequestHeaders;
  using types::PhaseResponseBody;
  using types::PhaseResponseHeaders;
  struct Case {
    std::string_view arg;
    types::RulePhase phase;
    // Each row brings its own test of the transaction, since the options change fields of
    // different types.
    std::function<bool(Transaction&)> check;
    std::string_view log;  // expected in the debug log, when not empty
  };
  // Several options appear twice with the same argument, once in the last phase that allows the
  // change and once in a later one, where the old setting must stay and a warning is logged. Rows
  // with bad values check that the starting value survives: the engine stays On and the limit
  // stays at kMaxBodyLimit. 1073741825 is refused as above that limit and 0 as below 1. A debug
  // level of 9 ends as LevelTrace, while 128 does not fit the 8-bit level and changes nothing.
  const Case cases[] = {
      {"ruleEngine=Off", PhaseRequestHeaders, [](Transaction& t) { return t.RuleEngine_ == types::RuleEngineOff; }, ""},
      {"ruleEngine=detectiononly", PhaseResponseBody,
       [](Transaction& t) { return t.RuleEngine_ == types::RuleEngineDetectionOnly; }, ""},
      {"ruleEngine=maybe", PhaseRequestHeaders, [](Transaction& t) { return t.RuleEngine_ == types::RuleEngineOn; },
       "Invalid status|ctl=\"RuleEngine\" value=\"maybe\""},
      {"auditEngine=RelevantOnly", PhaseRequestHeaders,
       [](Transaction& t) { return t.AuditEngine == types::AuditEngineRelevantOnly; }, ""},
      {"auditEngine=x", PhaseRequestHeaders, [](Transaction& t) { return t.AuditEngine == types::AuditEngineOn; },
       "Invalid status|ctl=\"AuditEngine\""},
      {"auditLogParts=ABKZ", PhaseRequestHeaders,
       [](Transaction& t) {
         // The letters A and Z are accepted in the text but do not appear in the parsed list,
         // which holds just the parts for B and K.
         return t.AuditLogParts ==
                types::AuditLogParts{types::AuditLogPartRequestHeaders, types::AuditLogPartRulesMatched};
       },
       ""},
      {"auditLogParts=AXZ", PhaseRequestHeaders, [](Transaction&) { return true; },
       "Invalid audit log part|ctl=\"AuditLogParts\""},
      {"forceRequestBodyVariable=On", PhaseRequestBody, [](Transaction& t) { return t.ForceRequestBodyVariable; },
       "Forcing request body var|value=true"},
      {"forceRequestBodyVariable=yes", PhaseRequestHeaders, [](Transaction& t) { return !t.ForceRequestBodyVariable; },
       "Unknown toggle|ctl=\"ForceRequestBodyVariable\" value=\"yes\""},
      {"requestBodyAccess=On", PhaseRequestHeaders, [](Transaction& t) { return t.RequestBodyAccess; }, ""},
      {"requestBodyAccess=On", PhaseRequestBody, [](Transaction& t) { return !t.RequestBodyAccess; },
       "Cannot change request body access after request headers phase|ctl=\"RequestBodyAccess\""},
      {"requestBodyAccess=sure", PhaseRequestHeaders, [](Transaction& t) { return !t.RequestBodyAccess; },
       "Unknown toggle|ctl=\"RequestBodyAccess\""},
      {"requestBodyLimit=2048", PhaseRequestHeaders, [](Transaction& t) { return t.RequestBodyLimit == 2048; }, ""},
      {"requestBodyLimit=2048", PhaseRequestBody, [](Transaction& t) { return t.RequestBodyLimit != 2048; },
       "Cannot change request body limit after request headers phase"},
      {"requestBodyLimit=0", PhaseRequestHeaders, [](Transaction& t) { return t.RequestBodyLimit == brackwinwaf::kMaxBodyLimit; },
       "Invalid limit|ctl=\"RequestBodyLimit\" value=\"0\""},
      {"requestBodyLimit=1073741825", PhaseRequestHeaders,
       [](Transaction& t) { return t.RequestBodyLimit == brackwinwaf::kMaxBodyLimit; },
       "Invalid limit|ctl=\"RequestBodyLimit\" value=\"1073741825\""},
      {"responseBodyLimit=-1", PhaseResponseHeaders,
       [](Transaction& t) { return t.ResponseBodyLimit == brackwinwaf::kMaxBodyLimit; },
       "Invalid limit|ctl=\"ResponseBodyLimit\" value=\"-1\""},
      {"requestBodyLimit=2k", PhaseRequestHeaders, [](Transaction& t) { return t.RequestBodyLimit != 2048; },
       "Invalid limit|ctl=\"RequestBodyLimit\" value=\"2k\""},
      {"requestBodyProcessor=json", PhaseRequestHeaders,
       [](Transaction& t) { return t.RuleVariables().RequestBodyProcessor()->Get() == "JSON"; }, ""},
      {"requestBodyProcessor=XML", PhaseRequestBody,
       [](Transaction& t) { return t.RuleVariables().RequestBodyProcessor()->Get().empty(); },
       "Cannot change request body processor after request headers phase"},
      {"responseBodyProcessor=json", PhaseResponseHeaders,
       [](Transaction& t) { return t.RuleVariables().ResponseBodyProcessor()->Get() == "JSON"; }, ""},
      {"responseBodyProcessor=json", PhaseResponseBody,
       [](Transaction& t) { return t.RuleVariables().ResponseBodyProcessor()->Get().empty(); },
       "Cannot change response body processor after response headers phase"},
      {"responseBodyAccess=on", PhaseResponseHeaders, [](Transaction& t) { return t.ResponseBodyAccess; }, ""},
      {"responseBodyAccess=on", PhaseResponseBody, [](Transaction& t) { return !t.ResponseBodyAccess; },
       "Cannot change response body access after response headers phase|ctl=\"ResponseBodyAccess\""},
      {"responseBodyLimit=10", PhaseResponseHeaders, [](Transaction& t) { return t.ResponseBodyLimit == 10; }, ""},
      {"responseBodyLimit=10", PhaseResponseBody, [](Transaction& t) { return t.ResponseBodyLimit != 10; },
       "Cannot change response body limit after response headers phase|ctl=\"ResponseBodyLimit\""},
      {"forceResponseBodyVariable=off", PhaseRequestHeaders,
       [](Transaction& t) { return !t.ForceResponseBodyVariable; }, "Forcing response body var|value=false"},
      {"debugLogLevel=9", PhaseRequestHeaders,
       [](Transaction& t) { return t.DebugLogger().level() == debuglog::LevelTrace; }, ""},
      {"debugLogLevel=128", PhaseRequestHeaders,
       [](Transaction& t) { return t.DebugLogger().level() == debuglog::LevelDebug; },
       "Invalid log level|ctl=\"DebugLogLevel\" value=\"128\""},
      {"hashEngine=On", PhaseRequestHeaders, [](Transaction&) { return true; }, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The transaction stays open until the end of this round, so the check below can still read
    // it.
    CtlRun r(f, c.arg, c.phase);
    EXPECT_TRUE(c.check(*r.tx)) << c.arg << " in phase " << c.phase;
    // A row with an empty log text makes no claim about the log, not even that it is empty.
    if (!c.log.empty()) {
      EXPECT_TRUE(HasAll(f.Log(), c.log)) << c.arg << "\n" << f.Log();
    }
  }
}

// A phase-1 ctl changes only its own transaction.
TEST(CtlTest, OnlyTheMatchingTransactionChanges) {
  WAF waf;
  // Whether the engine is switched off depends on the request: the rule matches only when the
  // parameter `off` contains a 1.
  ASSERT_EQ(waf.Rules.Add(RuleBuilder()
                              .Target("ARGS:off")
                              .Op("rx", "1")
                              .Act("id", "1")
                              .Act("phase", "1")
                              .Act("pass")
                              .Act("ctl", "ruleEngine=Off")
                              .Build()),
            "");
  // Both transactions are open at once and take turns, so a change written to the shared instance
  // instead of the transaction would show up in `b`.
  auto* a = waf.NewTransaction();
  auto* b = waf.NewTransaction();
  a->ProcessURI("/?off=1", "GET", "HTTP/1.1");
  b->ProcessURI("/?off=0", "GET", "HTTP/1.1");
  a->ProcessRequestHeaders();
  b->ProcessRequestHeaders();
  EXPECT_TRUE(a->IsRuleEngineOff());
  EXPECT_FALSE(b->IsRuleEngineOff());
  a->Close();
  b->Close();
  // Made after the others are closed, so it also shows that the switch is not carried over into
  // later transactions.
  auto* c = waf.NewTransaction();
  EXPECT_FALSE(c->IsRuleEngineOff());
  c->Close();
}

}  // namespace
}  // namespace brackwin::actions
