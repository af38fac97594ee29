/*
 * Exercises the rule actions through the registry: a test asks Get for an action, hands Init a
 * rule and an argument, and, where run-time behaviour matters, calls Evaluate on a fake
 * transaction. The Init tests compare the returned error text or the fields left in the rule. The
 * Evaluate tests look at the fake's collections, its interruption, its flow fields or the captured
 * debug log. Init has to precede Evaluate on the same action, because that is where the argument
 * is read. The setvar table runs its arguments on one transaction, so their order is part of each
 * case.
 */
#include "brackwin/internal/actions/actions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "brackwin/internal/actions/setenv.h"
#include "brackwin/internal/brackwinwaf/rule.h"
#include "brackwin/internal/brackwinwaf/testing/fake_rule_transaction.h"

namespace brackwin::actions {
namespace {

using brackwinwaf::Rule;
using brackwinwaf::testing::FakeRuleTransaction;

// Gives the text of whichever stage fails first, so lookup and argument failures fit one table:
// "nosuch" ends at Get, while "id" with "0" gets as far as Init. An empty string means both stages
// succeeded. The rule is local, so nothing one case configures reaches the next.
std::string InitError(std::string_view name, std::string_view arg) {
  Rule rule;
  auto a = Get(name);
  if (!a.ok()) return a.error;
  return a.value->Init(rule, arg);
}

TEST(ActionsTest, InitErrors) {
  struct Case {
    std::string_view name, arg, error;
  };
  // Numeric arguments fail in two stages with different wording. Text that is no integer, such as
  // "12x", gives the integer parser's message, while a readable number outside the action's range,
  // such as maturity 10, gives the action's own. Quotes come off before the check for emptiness,
  // so msg with '' counts as missing. "NoSuch" is reported as "nosuch" because the name is folded
  // before the lookup.
  const Case cases[] = {
      {"id", "0", "invalid id argument, 0 must be positive"},
      {"id", "-4", "invalid id argument, -4 must be positive"},
      {"id", "", "missing arguments"},
      {"id", "12x", "parsing \"12x\": invalid syntax"},
      {"id", "99999999999", "parsing \"99999999999\": value out of range"},
      {"setvar", "ip.x=1", "invalid arguments, expected collection TX"},
      {"setvar", "tx.=1", "invalid arguments, expected syntax TX.{key}={value}"},
      {"setvar", "tx. =1", "invalid arguments, expected syntax TX.{key}={value}"},
      {"setvar", "tx", "invalid arguments, expected syntax TX.{key}={value}"},
      {"setvar", "", "missing arguments"},
      {"setvar", "tx.a=", "empty data"},
      {"exec", "/bin/x", "unexpected arguments"},
      {"deny", "now", "unexpected arguments"},
      {"nolog", "x", "unexpected arguments"},
      {"chain", "x", "unexpected arguments"},
      {"maturity", "0", "invalid argument, 0 should be between 1 and 9"},
      {"maturity", "10", "invalid argument, 10 should be between 1 and 9"},
      {"maturity", "x", "parsing \"x\": invalid syntax"},
      {"skip", "", "missing arguments"},
      {"skip", "0", "invalid argument, skip count 0 must be at least 1"},
      {"skip", "two", "parsing \"two\": invalid syntax"},
      {"status", "4o3", "invalid argument: parsing \"4o3\": invalid syntax"},
      {"allow", "Phase", "invalid argument \"Phase\""},
      {"msg", "''", "missing arguments"},
      {"skipAfter", "\"\"", "missing arguments"},
      {"logdata", "", "missing arguments"},
      {"redirect", "", "missing arguments"},
      {"phase", "7", "invalid phase 7"},
      {"severity", "", "missing arguments"},
      {"setenv", "", "missing arguments"},
      {"setenv", "name", "invalid arguments, expected syntax {action}:{key}={value}"},
      {"setenv", "=1", "missing env key"},
      {"setenv", "name=", "missing env value"},
      {"initcol", "ip", "invalid arguments, expected syntax {action}:{key}={value}"},
      {"t", "nosuch", "invalid transformation name \"nosuch\""},
      {"nosuch", "", "invalid action \"nosuch\""},
      {"NoSuch", "", "invalid action \"nosuch\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InitError(c.name, c.arg), c.error) << c.name << ":" << c.arg;
  }
  // What the checks let through.
  for (auto [name, arg] : {std::pair{"maturity", "9"}, {"skip", "1"}, {"allow", ""}, {"allow", "phase"},
                           {"allow", "request"}, {"expirevar", "tx.a=60"}, {"status", "-1"},
                           {"id", "1"}, {"exec", ""}, {"initcol", "ip=%{REMOTE_ADDR}"}}) {
    // These arguments sit just inside the limits tested above: 9 is the highest maturity, 1 the
    // lowest skip count and the lowest id. A status of -1 is accepted, and exec, which refuses an
    // argument, passes without one.
    EXPECT_EQ(InitError(name, arg), "") << name << ":" << arg;
  }
}

TEST(ActionsTest, NamesAreCaseInsensitiveAndAllRegistered) {
  for (auto name : {"multiMatch", "skipAfter", "ID", "SetVar", "noAuditLog"}) {
    EXPECT_TRUE(Get(name).ok()) << name;
  }
  // Registering or dropping an action changes this number, so it has to be kept in step with the
  // registry.
  EXPECT_EQ(Names().size(), 32u);
  for (const auto& name : Names()) {
    auto a = Get(name);
    ASSERT_TRUE(a.ok()) << name;
    // The first action is still held by `a` during the comparison, so its address cannot be reused
    // for the second one. A shared object would let one rule's Init overwrite the argument that
    // another rule had already read.
    EXPECT_NE(a.value, Get(name).value) << "every lookup makes a new action";
  }
}

// The type is read from a new action before any Init, so it must not depend on the argument.
TEST(ActionsTest, Kinds) {
  using plugintypes::ActionType;
  struct Case {
    std::string_view name;
    ActionType type;
  };
  const Case cases[] = {
      {"allow", ActionType::Disruptive},  {"deny", ActionType::Disruptive},   {"block", ActionType::Disruptive},
      {"redirect", ActionType::Disruptive}, {"chain", ActionType::Flow},      {"skip", ActionType::Flow},
      {"skipafter", ActionType::Flow},    {"id", ActionType::Metadata},      {"msg", ActionType::Metadata},
      {"status", ActionType::Data},       {"setvar", ActionType::Nondisruptive}, {"t", ActionType::Nondisruptive},
      {"log", ActionType::Nondisruptive}, {"capture", ActionType::Nondisruptive},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.name).value->Type(), c.type) << c.name;
}

// One rule receives all the actions in turn, which also shows that they leave each other's fields
// alone. Repeated tags add up in the order given.
TEST(ActionsTest, InitConfiguresTheRule) {
  Rule rule;
  // The lambda returns nothing because the ASSERT macros contain a bare return. A failed assertion
  // leaves the lambda, not the test.
  auto init = [&](std::string_view name, std::string_view arg) {
    auto a = Get(name);
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(a.value->Init(rule, arg), "") << name;
  };
  init("id", "942100");
  // The phase can be written as a name; "request" stands for the request body phase, not the
  // request headers phase.
  init("phase", "request");
  // The outer quotes are stripped, but the macro is kept as written: String() gives back the
  // source text, and expansion needs a transaction.
  init("msg", "'SQL Injection %{MATCHED_VAR}'");
  init("severity", "CRITICAL");
  init("tag", "attack-sqli");
  init("tag", "OWASP_CRS");
  init("rev", "2");
  init("ver", "OWASP_CRS/4.0");
  init("maturity", "9");
  init("status", "403");
  init("capture", "");
  init("multiMatch", "");
  // log has to run before noauditlog here; the other way round, log would switch Audit back on.
  init("log", "");
  init("noauditlog", "");
  init("chain", "");
  EXPECT_EQ(rule.ID_, 942100);
  EXPECT_EQ(rule.Phase_, types::PhaseRequestBody);
  // Msg is a pointer, so it is checked before the next line reads through it.
  ASSERT_TRUE(rule.Msg);
  EXPECT_EQ(rule.Msg->String(), "SQL Injection %{MATCHED_VAR}");
  EXPECT_EQ(rule.Severity_, types::RuleSeverityCritical);
  EXPECT_TRUE(rule.HasSeverity);
  EXPECT_EQ(rule.Tags_, (std::vector<std::string>{"attack-sqli", "OWASP_CRS"}));
  EXPECT_EQ(rule.Rev_, "2");
  EXPECT_EQ(rule.Version_, "OWASP_CRS/4.0");
  EXPECT_EQ(rule.Maturity_, 9);
  EXPECT_EQ(rule.Status(), 403);
  EXPECT_TRUE(rule.Capture);
  EXPECT_TRUE(rule.MultiMatch);
  EXPECT_TRUE(rule.Log);
  EXPECT_FALSE(rule.Audit);  // log sets it, noauditlog clears it again
  EXPECT_TRUE(rule.HasChain);
}

TEST(ActionsTest, TransformationsNoneClearsOnlyInLowerCase) {
  Rule rule;
  // Each call makes a new action but passes the same rule, so the growing list is kept in the
  // rule.
  auto t = [&](std::string_view arg) { return Get("t").value->Init(rule, arg); };
  ASSERT_EQ(t("lowercase"), "");
  ASSERT_EQ(t("urlDecodeUni"), "");
  EXPECT_EQ(rule.Transformations().size(), 2u);
  ASSERT_EQ(t("none"), "");
  EXPECT_TRUE(rule.Transformations().empty());
  // Clearing must reset the id together with the list, or the rule would still carry the id of the
  // removed chain.
  EXPECT_EQ(rule.TransformationsID(), 0);
  ASSERT_EQ(t("None"), "");  // looked up as a transformation of that name
  ASSERT_EQ(rule.Transformations().size(), 1u);
  EXPECT_EQ(rule.Transformations()[0].Name, "None");
}

// Runs setvar arguments in order on one transaction.
struct SetVarFixture {
  // Shared by all runs of the fixture, so a variable set by one Run is there for the next.
  FakeRuleTransaction tx;
  // The logger and the tests hold the same stream, so messages can be read back after Evaluate.
  std::shared_ptr<std::ostringstream> out = std::make_shared<std::ostringstream>();
  Rule rule;
  SetVarFixture() {
    rule.ID_ = 7;
    tx.logger = debuglog::Logger::Noop().WithOutput(out).WithLevel(debuglog::LevelDebug);
  }
  void Run(std::string_view arg) {
    auto a = Get("setvar");
    ASSERT_EQ(a.value->Init(rule, arg), "") << arg;
    a.value->Evaluate(rule, tx);
  }
  // Tells a variable holding an empty string from one that does not exist, which a comparison of
  // values cannot. After "tx.flag" the key has one empty value and this is true; after "!tx.score"
  // the list is empty and this is false.
  bool Has(std::string_view key) { return !tx.vars.TX()->Get(key).empty(); }
};

TEST(ActionsTest, SetVarArithmetic) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view key;
    bool present;
    std::string_view value;
  };
  // A leading + or - does arithmetic on the stored number, anything else replaces it. An unset
  // score counts as 0, so +5 twice gives 5 and then 10. With a at 4, b becomes 4 and then 4+4=8. A
  // lone "+" adds 0. When either side is not a number, or the sum would pass the 64-bit maximum,
  // the old value stays. A value may refer to the variable it is about to overwrite, so it must be
  // fully expanded before the store.
  const Case cases[] = {
      {{"tx.score=+5"}, "score", true, "5"},
      {{"tx.score=+5", "tx.score=+5"}, "score", true, "10"},
      {{"tx.score=-5"}, "score", false, ""},
      {{"tx.score=10", "tx.score=-3"}, "score", true, "7"},
      {{"tx.score=10", "tx.score=3"}, "score", true, "3"},
      {{"tx.score=10", "tx.score=-x"}, "score", true, "10"},
      {{"tx.score=+"}, "score", true, "0"},
      {{"tx.score=3", "!tx.score"}, "score", false, ""},
      {{"tx.flag"}, "flag", true, ""},
      {{"TX.Mixed=abc"}, "mixed", true, "abc"},
      {{"tx.score=abc", "tx.score=+1"}, "score", true, "abc"},
      {{"tx.a=4", "tx.b=%{tx.a}", "tx.b=+%{tx.a}"}, "b", true, "8"},
      {{"tx.score=9223372036854775807", "tx.score=+1"}, "score", true, "9223372036854775807"},
      {{"tx.\xc3\x89TAT=1"}, "\xc3\xa9tat", true, "1"},  // ÉTAT: literal keys fold like any other
      {{"tx.name=Dyn", "tx.%{tx.name}=v"}, "dyn", true, "v"},
      {{"tx.name=Dyn", "tx.%{tx.name}_%{tx.name}=+2"}, "dyn_dyn", true, "2"},
      {{"tx.s=ab", "tx.s=%{tx.s}"}, "s", true, "ab"},  // the value views what it overwrites
      {{"tx.s=ab", "tx.s=%{tx.s}-%{tx.s}"}, "s", true, "ab-ab"},
      {{"tx.n=5", "tx.n=-%{tx.n}"}, "n", true, "0"},
      {{"tx.n=5", "tx.n=+%{tx.n}"}, "n", true, "10"},
  };
  for (const auto& c : cases) {
    // A new fixture for each row keeps variables of earlier rows out of the sums.
    SetVarFixture f;
    for (auto arg : c.args) f.Run(arg);
    EXPECT_EQ(f.Has(c.key), c.present) << c.args.back();
    EXPECT_EQ(f.tx.Tx(c.key), c.value) << c.args.back();
  }
}

// One compiled setvar runs for many matches and transactions.
TEST(ActionsTest, SetVarEvaluatedAgain) {
  SetVarFixture f;
  auto inc = Get("setvar");
  ASSERT_EQ(inc.value->Init(f.rule, "TX.Count=+1"), "");
  auto copy = Get("setvar");
  ASSERT_EQ(copy.value->Init(f.rule, "tx.last=%{tx.count}"), "");
  // Nothing Init prepared may be used up by the first Evaluate. In each round copy runs after inc,
  // so last equals count; run before it, last would lag one behind.
  for (int i = 1; i <= 3; ++i) {
    inc.value->Evaluate(f.rule, f.tx);
    copy.value->Evaluate(f.rule, f.tx);
    EXPECT_EQ(f.tx.Tx("count"), std::to_string(i));
    EXPECT_EQ(f.tx.Tx("last"), std::to_string(i));
  }
  // A transaction without a count starts again at 1, which shows that the total is kept in the
  // transaction and not in the action.
  FakeRuleTransaction other;
  inc.value->Evaluate(f.rule, other);
  EXPECT_EQ(other.Tx("count"), "1");
  // The log shows the key and value as written in the rule, "Count" and "+1", although the
  // variable is stored under "count".
  EXPECT_NE(f.out->str().find("var_key=\"Count\" var_value=\"+1\""), std::string::npos) << f.out->str();
}

TEST(ActionsTest, SetVarInvalidValuesAreLogged) {
  SetVarFixture f;
  f.Run("tx.score=+%{tx.missing}");  // the unset reference expands to its own text
  // What follows the plus sign is "tx.missing", which is no number, so the variable is not even
  // created.
  EXPECT_FALSE(f.Has("score"));
  EXPECT_NE(f.out->str().find("Invalid value"), std::string::npos) << f.out->str();
  EXPECT_NE(f.out->str().find("var_value=\"+tx.missing\""), std::string::npos) << f.out->str();

  SetVarFixture g;
  // Here the stored value is the part that is not a number. The addition is dropped, "word" stays,
  // and the message's var_key field carries that stored text.
  g.Run("tx.score=word");
  g.Run("tx.score=+2");
  EXPECT_NE(g.out->str().find("var_key=\"word\""), std::string::npos) << g.out->str();
  EXPECT_EQ(g.tx.Tx("score"), "word");
}

TEST(ActionsTest, SetEnvStaysInsideTheEngine) {
  FakeRuleTransaction tx;
  tx.vars.TX()->Set("who", {"attacker;id"});
  Rule rule;
  auto a = Get("setenv");
  ASSERT_EQ(a.value->Init(rule, "BRACKWIN_TEST_SETENV=%{tx.who}"), "");
  a.value->Evaluate(rule, tx);
  // The macro is expanded before the store, and the semicolon in the value arrives unchanged.
  EXPECT_EQ(tx.vars.Env()->Get("BRACKWIN_TEST_SETENV"), (std::vector<std::string>{"attacker;id"}));
  // This lookup takes no transaction, so the engine keeps the value outside the one that set it.
  EXPECT_EQ(EngineEnvironmentValue("BRACKWIN_TEST_SETENV"), std::optional<std::string>("attacker;id"));
  // A null pointer here proves that the environment of the process itself was not touched.
  EXPECT_EQ(std::getenv("BRACKWIN_TEST_SETENV"), nullptr);
  EXPECT_FALSE(EngineEnvironmentValue("BRACKWIN_TEST_UNSET").has_value());
}

TEST(ActionsTest, InterruptionsCarryTheChainsFirstID) {
  struct Case {
    std::string_view name, arg;
    int id, parent, status;
    types::Interruption want;
  };
  // The reported id is the rule's own, or the parent's where the rule has id 0, as with id 0 and
  // parent 100. A status of 0 is passed on as 0, with no default filled in. The last member of the
  // wanted interruption holds the redirect target and is empty for deny and drop.
  const Case cases[] = {
      {"deny", "", 100, 0, 403, {100, "deny", 403, ""}},
      {"deny", "", 0, 100, 0, {100, "deny", 0, ""}},  // a chained rule reports its parent
      {"drop", "", 5, 0, 0, {5, "drop", 0, ""}},
      {"redirect", "https://example.test/", 0, 9, 302, {9, "redirect", 302, "https://example.test/"}},
  };
  for (const auto& c : cases) {
    Rule rule;
    rule.ID_ = c.id;
    rule.ParentID_ = c.parent;
    rule.DisruptiveStatus = c.status;
    auto a = Get(c.name);
    ASSERT_EQ(a.value->Init(rule, c.arg), "");
    FakeRuleTransaction tx;
    a.value->Evaluate(rule, tx);
    // Stops the test before an empty optional is read on the next line.
    ASSERT_TRUE(tx.interruption.has_value()) << c.name;
    EXPECT_EQ(*tx.interruption, c.want) << c.name;
  }
}

TEST(ActionsTest, FlowAndAllowWriteTheTransaction) {
  Rule rule;
  FakeRuleTransaction tx;
  auto out = std::make_shared<std::ostringstream>();
  tx.logger = debuglog::Logger::Noop().WithOutput(out).WithLevel(debuglog::LevelDebug);
  auto run = [&](std::string_view name, std::string_view arg) {
    auto a = Get(name);
    ASSERT_EQ(a.value->Init(rule, arg), "");
    a.value->Evaluate(rule, tx);
  };
  run("skip", "3");
  EXPECT_EQ(tx.flow.skip, 3);
  // The quotes are not part of the marker name, neither in the flow field nor in the log.
  run("skipAfter", "'END-CHECKS'");
  EXPECT_EQ(tx.flow.skip_after, "END-CHECKS");
  EXPECT_NE(out->str().find("Starting secmarker value=\"END-CHECKS\""), std::string::npos) << out->str();
  for (auto [arg, want] : {std::pair{"", brackwinwaf::AllowType::All}, {"phase", brackwinwaf::AllowType::Phase},
                           {"request", brackwinwaf::AllowType::Request}}) {
    // The same transaction is used for all three arguments, so each run has to overwrite the
    // choice left by the one before.
    run("allow", arg);
    EXPECT_EQ(tx.flow.allow, want) << arg;
  }
  // expirevar passes Init, so a rule that uses it still loads; the notice is found once the rule
  // has run.
  run("expirevar", "tx.a=60");
  EXPECT_NE(out->str().find("Expirevar was used but it's not supported"), std::string::npos);
}

}  // namespace
}  // namespace brackwin::actions
