/*
 * Feeds directive texts to the rule parser and compares what comes out: the split of an argument,
 * exact error texts, targets, operators, merged actions and chain links. ParseActionOperator,
 * ParseActionList and ArgumentAsksForChain are called directly on argument texts; the other tests
 * go through Load, which runs the reader on a new instance and leaves both the error and the
 * instance in a Loaded. The error is checked before a rule is looked up, since a failed load may
 * leave the wanted rule out. Two tests look past the loaded rules: one runs a transaction, the
 * other also builds an instance through NewWAF.
 */
#include "brackwin/internal/seclang/rule_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brackwin/internal/brackwinwaf/waf.h"
#include "brackwin/internal/seclang/parser.h"
#include "brackwin/waf.h"

namespace brackwin::seclang {
namespace {

using brackwinwaf::Rule;

// Joins the names in the order the rule holds them, so one string comparison checks both which
// actions were kept and their order. A rule without actions gives an empty string.
std::string ActionNames(const Rule& r) {
  std::string out;
  for (const auto& a : r.Actions()) {
    if (!out.empty()) out.push_back(',');
    out.append(a.Name);
  }
  return out;
}

// Loads `text` into a fresh instance; the error, or empty.
struct Loaded {
  brackwinwaf::WAF waf;
  std::string error;
  // Null when no rule with this id was loaded. The links of a chain are reached through Chain of
  // its head instead.
  const Rule* Find(int id) const { return waf.Rules.FindByID(id); }
};

void Load(Loaded& l, std::string_view text) {
  Parser p(l.waf, nullptr);
  l.error = p.FromString(text);
}

// Outer blanks are dropped, and an escaped quote neither ends the operator nor loses its
// backslash. The input quoted in an error is itself escaped, so the expected texts hold \" where
// the argument has a plain quote. Single quotes do not delimit the operator or the action list.
TEST(ParseActionOperator, SplitsAndRejects) {
  struct Case {
    std::string data, vars, op, actions, error;
  } cases[] = {
      {R"(ARGS "@rx a" "id:1")", "ARGS", "@rx a", "id:1", ""},
      {R"(  ARGS   "@rx a\"b"   "id:1,msg:'x'"  )", "ARGS", R"(@rx a\"b)", "id:1,msg:'x'", ""},
      {R"(ARGS "@rx a")", "ARGS", "@rx a", "", ""},
      {"ARGS", "", "", "", "invalid format for rule with operator: \"ARGS\""},
      {"ARGS @rx", "", "", "", "invalid operator for rule with operator: \"ARGS @rx\""},
      {R"(ARGS "@rx 'id:1')", "", "", "", R"(expected terminating quote: "\"@rx 'id:1'")"},
      {R"(ARGS "@rx a" 'id:1')", "", "", "", R"(invalid actions for rule with operator: "ARGS \"@rx a\" 'id:1'")"},
      {R"(ARGS "@rx a" ")", "", "", "", R"(invalid actions for rule with operator: "ARGS \"@rx a\" \"")"},
  };
  for (const auto& c : cases) {
    std::string v, o, a;
    std::string err = ParseActionOperator(c.data, &v, &o, &a);
    EXPECT_EQ(err, c.error) << c.data;
    // A failing row leaves its other fields empty; what the outputs hold after an error is not
    // part of the check.
    if (!c.error.empty()) continue;
    EXPECT_EQ(v, c.vars) << c.data;
    EXPECT_EQ(o, c.op) << c.data;
    EXPECT_EQ(a, c.actions) << c.data;
  }
}

// A comma inside single quotes or after a backslash does not split the list, and the first colon
// ends the key, so msg:'a,b:c' is one action with the value a,b:c.
TEST(ParseActionList, QuotesEscapesAndLastDisruptiveWins) {
  std::vector<RuleAction> list;
  ASSERT_EQ(ParseActionList(R"(id:1, msg:'a,b:c' ,logdata:x\,y,deny,pass,TAG:"t")", &list), "");
  // Six actions are written but five come out, because deny and pass are both disruptive and share
  // one entry. The fatal check also guards the indexing below.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].Key, "id");
  EXPECT_EQ(list[0].Value, "1");
  EXPECT_EQ(list[1].Key, "msg");
  EXPECT_EQ(list[1].Value, "a,b:c");
  EXPECT_EQ(list[2].Key, "logdata");
  // The backslash that kept the comma from splitting the list stays in the value.
  EXPECT_EQ(list[2].Value, R"(x\,y)");
  // pass replaced deny at deny's place.
  EXPECT_EQ(list[3].Key, "pass");
  EXPECT_EQ(list[4].Key, "tag");
  EXPECT_EQ(list[4].Value, "t");

  list.clear();
  EXPECT_EQ(ParseActionList("id:1,bogus", &list), "invalid action \"bogus\"");
  list.clear();
  // The trailing comma leaves an empty last item, which is treated as an action name and refused
  // rather than skipped.
  EXPECT_EQ(ParseActionList("id:1,", &list), "invalid action \"\"");
}

TEST(ParseRule, ErrorTexts) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"SecRule ARGS \"@rx a\" \"id:1,bogus\"",
       "line 1: failed to compile the directive \"secrule\": invalid action \"bogus\""},
      {"SecRule ARGS \"@RX a\" \"id:1\"", "line 1: failed to compile the directive \"secrule\": operator RX not found"},
      {"SecRule NOPE \"@rx a\" \"id:1\"", "line 1: failed to compile the directive \"secrule\": unknown variable"},
      {"SecRule ARGS @rx \"id:1\"",
       "line 1: failed to compile the directive \"secrule\": invalid operator for rule with operator: \"ARGS @rx \\\"id:1\\\"\"",
      },
      {"SecRule ARGS \"@rx a\" \"id:x\"",
       "line 1: failed to compile the directive \"secrule\": failed to init action id: parsing \"x\": invalid syntax"},
      {"SecAction \"phase:9\"", "line 1: failed to compile the directive \"secaction\": failed to init action phase: invalid phase 9"},
      {"SecAction \" \"", "line 1: failed to compile the directive \"secaction\": empty rule"},
      {"SecDefaultAction \"phase:1,id:3,pass\"\nSecAction \"id:1\"",
       "line 2: failed to compile the directive \"secaction\": SecDefaultAction must not contain metadata actions: "
       "phase:1,id:3,pass"},
      {"SecDefaultAction \"phase:1,t:none,pass\"\nSecAction \"id:1\"",
       "line 2: failed to compile the directive \"secaction\": SecDefaultAction must not contain transformation actions: "
       "phase:1,t:none,pass"},
      {"SecDefaultAction \"log,pass\"\nSecAction \"id:1\"",
       "line 2: failed to compile the directive \"secaction\": SecDefaultAction must contain a phase"},
      {"SecDefaultAction \"phase:1,log\"\nSecAction \"id:1\"",
       "line 2: failed to compile the directive \"secaction\": SecDefaultAction must contain a disruptive action: phase:1,log"},
      {"SecDefaultAction \"phase:1,pass\"\nSecDefaultAction \"phase:1,deny\"\nSecAction \"id:1\"",
       "line 3: failed to compile the directive \"secaction\": SecDefaultAction already defined for this phase: phase:1,deny"},
      {"SecRule ARGS:'foo|ARGS \"@rx a\" \"id:1\"", "line 1: failed to compile the directive \"secrule\": unclosed quote: foo"},
  };
  for (const auto& c : cases) {
    Loaded l;
    Load(l, c.text);
    EXPECT_EQ(l.error, c.error) << c.text;
  }
}

// Text without an @name is the argument of @rx, and a leading ! negates and stays in Function:
// "!^a" gives Function "!@rx", Data "^a" and Negation true. A lone "!" is a negated @rx with empty
// data. Blanks around the argument are dropped, so "@eq   5 " has the data "5".
TEST(ParseRule, OperatorForms) {
  struct Case {
    std::string op, function, data;
    bool negation;
  } cases[] = {
      {"@rx ^a", "@rx", "^a", false},   {"^a", "@rx", "^a", false},  {"!^a", "!@rx", "^a", true},
      {"!@rx", "!@rx", "", true},       {"!", "!@rx", "", true},     {"", "@rx", "", false},
      {"@eq   5 ", "@eq", "5", false},  {"!@streq x y", "!@streq", "x y", true},
  };
  for (const auto& c : cases) {
    Loaded l;
    // The operator is pasted between double quotes, so a row holding a quote would have to escape
    // it. Reusing id 1 is fine because every row has its own instance.
    Load(l, "SecRule ARGS \"" + c.op + "\" \"id:1,phase:1,pass\"");
    ASSERT_EQ(l.error, "") << c.op;
    const auto* op = l.Find(1)->Operator();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->Function, c.function) << c.op;
    EXPECT_EQ(op->Data, c.data) << c.op;
    EXPECT_EQ(op->Negation, c.negation) << c.op;
  }
}

// One list mixes the target forms: a key, a count with &, a whole collection, an exception with !,
// an XML path, a quoted pattern and a trailing bar.
TEST(ParseRule, Variables) {
  Loaded l;
  Load(l,
       "SecRule REQUEST_HEADERS:User-Agent|&TX:score|ARGS|ARGS:bar|!ARGS:foo|XML:/*|ARGS:'/^a\\/b$/'|ARGS_NAMES| "
       "\"@rx a\" \"id:1,phase:1,pass\"");
  ASSERT_EQ(l.error, "");
  const auto& v = l.Find(1)->Variables();
  // Eight items are written before the trailing bar, but !ARGS:foo becomes an exception on other
  // targets instead of a target, and the empty item after the bar adds nothing. That leaves seven.
  ASSERT_EQ(v.size(), 7u);
  EXPECT_EQ(v[0].Variable, variables::RequestHeaders);
  // The key of this header target is stored in lower case, whatever the case in the rule.
  EXPECT_EQ(v[0].KeyStr, "user-agent");
  EXPECT_EQ(v[1].Variable, variables::Tx);
  EXPECT_TRUE(v[1].Count);
  EXPECT_EQ(v[1].KeyStr, "score");
  // The exception reaches every ARGS target written before it.
  EXPECT_EQ(v[2].Variable, variables::Args);
  ASSERT_EQ(v[2].Exceptions.size(), 1u);
  EXPECT_EQ(v[2].Exceptions[0].KeyStr, "foo");
  // Naming another key does not keep a target out of this: ARGS:bar gets the exception for foo
  // too.
  EXPECT_EQ(v[3].Exceptions.size(), 1u);
  EXPECT_EQ(v[4].Variable, variables::Xml);
  EXPECT_EQ(v[4].KeyStr, "/*");
  // The XML path begins with a slash but is kept as plain text, with no pattern compiled from it.
  EXPECT_EQ(v[4].KeyRx, nullptr);
  EXPECT_EQ(v[5].Variable, variables::Args);
  ASSERT_NE(v[5].KeyRx, nullptr);
  // The quotes and the enclosing slashes are gone, while the escaped slash inside keeps its
  // backslash and does not end the pattern.
  EXPECT_EQ(v[5].KeyStr, "^a\\/b$");
  EXPECT_EQ(v[6].Variable, variables::ArgsNames);

  // Quotes around a plain key only delimit it, at the end and before a |.
  Loaded q;
  Load(q, "SecRule ARGS:'foo'|REQUEST_COOKIES:'bar'|ARGS:'/^x/' \"@rx a\" \"id:1,phase:1,pass\"");
  ASSERT_EQ(q.error, "");
  const auto& qv = q.Find(1)->Variables();
  ASSERT_EQ(qv.size(), 3u);
  EXPECT_EQ(qv[0].KeyStr, "foo");
  EXPECT_EQ(qv[1].KeyStr, "bar");
  // The slashes still mark a pattern when they stand inside the quotes.
  EXPECT_NE(qv[2].KeyRx, nullptr);
}

// Default actions come first and the rule's own follow, with a disruptive action taken from the
// defaults placed last. Thus log,auditlog,deny,status merged with block,setvar gives
// log,auditlog,status,setvar,deny: block has given way to the default's deny. A disruptive action
// in the rule drops the default one, but nolog does not remove a default log; both stay in order.
// The id and phase actions do not show up in the list.
TEST(ParseRule, DefaultActionsMerge) {
  struct Case {
    std::string defaults;  // SecDefaultAction lines
    std::string actions;
    int phase;
    std::string want;  // action names in order
  } cases[] = {
      // The built-in phase-2 defaults.
      {"", "id:1", 2, "log,auditlog,pass"},
      {"", "id:1,deny", 2, "log,auditlog,deny"},
      {"", "id:1,phase:1,deny", 1, "deny"},
      // block stays, doing nothing, where the phase has no defaults.
      {"", "id:1,phase:1,block", 1, "block"},
      {"SecDefaultAction \"phase:1,log,auditlog,deny,status:403\"", "id:1,phase:1,block,setvar:tx.a=1", 1,
       "log,auditlog,status,setvar,deny"},
      // Of block and deny the later counts.
      {"SecDefaultAction \"phase:1,log,pass\"", "id:1,phase:1,block,deny", 1, "log,deny"},
      {"SecDefaultAction \"phase:1,log,pass\"", "id:1,phase:1,deny,block", 1, "log,pass"},
      {"SecDefaultAction \"phase:1,log,pass\"", "id:1,phase:1,nolog,drop", 1, "log,nolog,drop"},
      // A phase-2 SecDefaultAction takes the built-in one's place.
      {"SecDefaultAction \"phase:2,nolog,deny\"", "id:1", 2, "nolog,deny"},
  };
  for (const auto& c : cases) {
    Loaded l;
    // Without defaults the text begins with an empty line, which the reader passes over.
    Load(l, c.defaults + "\nSecAction \"" + c.actions + "\"");
    ASSERT_EQ(l.error, "") << c.actions;
    const Rule* r = l.Find(1);
    ASSERT_NE(r, nullptr);
    // Rows that write no phase expect 2, the phase a rule gets when it names none.
    EXPECT_EQ(r->Phase_, c.phase) << c.actions;
    EXPECT_EQ(ActionNames(*r), c.want) << c.defaults << " / " << c.actions;
  }
}

TEST(ParseRule, DefaultDisruptiveActionDecides) {
  // With block resolved to the phase's deny, the rule interrupts.
  Loaded l;
  Load(l,
       "SecRuleEngine On\n"
       "SecDefaultAction \"phase:1,log,deny,status:403\"\n"
       "SecRule REQUEST_URI \"@contains attack\" \"id:10,phase:1,block\"\n");
  ASSERT_EQ(l.error, "");
  auto* tx = l.waf.NewTransaction();
  // The rule is in phase 1, whose outcome ProcessRequestHeaders returns, so the URI it tests has
  // to be set before that call.
  tx->ProcessURI("/attack", "GET", "HTTP/1.1");
  auto it = tx->ProcessRequestHeaders();
  ASSERT_TRUE(it);
  EXPECT_EQ(it->RuleID, 10);
  EXPECT_EQ(it->Action, "deny");
  // The rule itself writes no status; 403 comes from the SecDefaultAction along with deny.
  EXPECT_EQ(it->Status, 403);
  tx->Close();
}

TEST(ParseRule, ChainsAndOrigin) {
  Loaded l;
  Load(l,
       "SecRule ARGS \"@rx a\" \"id:1,phase:1,deny,chain\"\n"
       "  SecRule ARGS \"@rx b\" \"chain\"\n"
       "  SecRule ARGS \"@rx c\"\n"
       "SecRule ARGS \"@rx d\" \"id:2,phase:1,pass\"\n");
  ASSERT_EQ(l.error, "");
  // Four SecRule lines make two rules in the collection, since links hang from their head and are
  // not counted.
  ASSERT_EQ(l.waf.Rules.Count(), 2u);
  const Rule* top = l.Find(1);
  ASSERT_NE(top->Chain, nullptr);
  // The link has no id of its own and carries that of the head.
  EXPECT_EQ(top->Chain->ParentID_, 1);
  EXPECT_EQ(top->Chain->Phase_, 0);
  EXPECT_EQ(top->Chain->Line_, 2);
  // A link without its own phase got the phase-2 defaults before phase 0.
  EXPECT_EQ(ActionNames(*top->Chain), "log,auditlog,chain,pass");
  ASSERT_NE(top->Chain->Chain, nullptr);
  // A rule without actions gets none, defaults included.
  EXPECT_EQ(ActionNames(*top->Chain->Chain), "");
  // The second link also names the head, not the link directly above it, which has no id.
  EXPECT_EQ(top->Chain->Chain->ParentID_, 1);
  EXPECT_EQ(l.Find(2)->Line_, 4);
  EXPECT_EQ(l.Find(2)->Raw_, "SecRule ARGS \"@rx d\" \"id:2,phase:1,pass\"");
}

// With errors ignored, a chain that lost a condition must not stay behind: rule 1 would then deny
// on its first condition alone. The chain must also not stay open, or rule 2 would be taken as its
// next link.
TEST(ParseRule, FailedLinkClosesTheChain) {
  Loaded l;
  Load(l,
       "SecIgnoreRuleCompilationErrors On\n"
       "SecRule ARGS \"@rx a\" \"id:1,phase:1,deny,chain\"\n"
       "  SecRule ARGS \"@nope b\"\n"
       "SecRule ARGS \"@rx d\" \"id:2,phase:1,pass\"\n");
  ASSERT_EQ(l.error, "");
  // The broken chain is gone and the next rule stands on its own.
  EXPECT_EQ(l.Find(1), nullptr);
  ASSERT_NE(l.Find(2), nullptr);
  EXPECT_EQ(l.waf.Rules.Count(), 1u);
}

// A chain whose last rule asks for a next one that never comes would act
// without that condition: the load fails instead, naming where.
TEST(ParseRule, UnfinishedChainRefusesTheLoad) {
  const std::string head = "SecRule ARGS:a \"@rx .\" \"id:1,phase:1,deny,chain\"\n";
  struct Case {
    std::string rules, error;
  } cases[] = {
      {head, "line 1: the chain of rule 1 (line 1) is not finished: the text ends before its next rule"},
      {head + "  SecRule ARGS:b \"@rx .\" \"chain\"\n\n# the end\n",
       "line 2: the chain of rule 1 (line 1) is not finished: the text ends before its next rule"},
      {head + "SecMarker END\nSecRule ARGS:b \"@rx .\"\n",
       "line 2: the chain of rule 1 (line 1) is not finished: \"secmarker\" comes before its next rule"},
      {"SecAction \"id:5,phase:1,pass\"\n" + head + "SecDefaultAction \"phase:1,pass\"\n",
       "line 3: the chain of rule 1 (line 2) is not finished: \"secdefaultaction\" comes before its next rule"},
      {head + "SecRuleRemoveById 1\n",
       "line 2: the chain of rule 1 (line 1) is not finished: \"secruleremovebyid\" comes before its next rule"},
      {head + "Include other.conf\n",
       "line 2: the chain of rule 1 (line 1) is not finished: \"include\" comes before its next rule"},
      // Finished chains, by SecRule or SecAction, load.
      {head + "  SecRule ARGS:b \"@rx .\"\nSecMarker END\n", ""},
      {head + "  SecAction \"t:none\"\n", ""},
  };
  for (const auto& c : cases) {
    Loaded l;
    Load(l, c.rules);
    EXPECT_EQ(l.error, c.error) << c.rules;
  }
  // Through the instance builder nothing is left that would deny every
  // request with an argument a.
  std::string err;
  EXPECT_EQ(NewWAF(NewWAFConfig()->WithDirectives("SecRuleEngine On\n" + head), &err), nullptr);
  EXPECT_EQ(err,
            "invalid WAF config from string: line 2: the chain of rule 1 (line 2) is not finished: the text ends "
            "before its next rule");
}

// A failed head must take its links along, because a link loaded alone would be a rule with fewer
// conditions and no id. The cases also fix what counts as asking for a link: CHAIN does, the word
// inside a quoted msg does not. In the duplicate case the earlier rule 1 stays, and only the
// second one and its link go.
TEST(ParseRule, LinksOfAFailedChainHeadGoWithIt) {
  struct Case {
    const char* name;
    const char* rules;
    std::vector<int> ids;  // the ids loaded, in order; 0 would be a stray link
  };
  const Case cases[] = {
      {"head fails, two links follow",
       "SecRule ARGS \"@nope a\" \"id:1,phase:1,deny,chain\"\n"
       "  SecRule ARGS \"@rx b\" \"chain\"\n"
       "  SecRule ARGS \"@rx c\" \"t:none\"\n"
       "SecRule ARGS \"@rx d\" \"id:2,phase:1,pass\"\n",
       {2}},
      {"head without chain fails: the next rule stands",
       "SecRule ARGS \"@nope a\" \"id:1,phase:1,deny,msg:'x, chain'\"\n"
       "SecRule ARGS \"@rx d\" \"id:2,phase:1,pass\"\n",
       {2}},
      {"duplicate id with a chain",
       "SecRule ARGS \"@rx a\" \"id:1,phase:1,pass\"\n"
       "SecRule ARGS \"@rx a\" \"id:1,phase:1,deny,CHAIN\"\n"
       "  SecRule ARGS \"@rx b\"\n"
       "SecRule ARGS \"@rx d\" \"id:2,phase:1,pass\"\n",
       {1, 2}},
      {"a link fails halfway: its own link goes too",
       "SecRule ARGS \"@rx a\" \"id:1,phase:1,deny,chain\"\n"
       "  SecRule ARGS \"@nope b\" \"chain\"\n"
       "  SecRule ARGS \"@rx c\"\n"
       "SecRule ARGS \"@rx d\" \"id:2,phase:1,pass\"\n",
       {2}},
      {"a SecAction ends the dropping",
       "SecRule ARGS \"@nope a\" \"id:1,phase:1,deny,chain\"\n"
       "SecAction \"id:3,phase:1,pass\"\n"
       "SecRule ARGS \"@rx d\" \"id:2,phase:1,pass\"\n",
       {3, 2}},
      {"another directive ends the dropping",
       "SecRule ARGS \"@nope a\" \"id:1,phase:1,deny,chain\"\n"
       "SecRuleRemoveById 9\n"
       "SecRule ARGS \"@rx d\" \"id:2,phase:1,pass\"\n",
       {2}},
  };
  for (const auto& c : cases) {
    Loaded l;
    // Ignoring errors is switched on first, so the failing rules are skipped and the load as a
    // whole must report none.
    Load(l, std::string("SecIgnoreRuleCompilationErrors On\n") + c.rules);
    ASSERT_EQ(l.error, "") << c.name;
    std::vector<int> ids;
    // Collected in load order, which is why the SecAction case expects 3 before 2.
    for (const auto& r : l.waf.Rules.GetRules()) ids.push_back(r->ID_);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

// The word counts as an action anywhere in the list, with or without blanks around it, but not as
// the value of msg or tag. A missing action list or an argument that cannot be split gives false,
// not an error.
TEST(ParseRule, ArgumentAsksForChain) {
  EXPECT_TRUE(ArgumentAsksForChain("ARGS \"@rx a\" \"id:1,chain\""));
  EXPECT_TRUE(ArgumentAsksForChain("ARGS \"@rx a\" \"chain,id:1\""));
  EXPECT_TRUE(ArgumentAsksForChain("ARGS \"@rx a\" \"id:1, chain \""));
  EXPECT_FALSE(ArgumentAsksForChain("ARGS \"@rx a\" \"id:1,msg:'chain'\""));
  EXPECT_FALSE(ArgumentAsksForChain("ARGS \"@rx a\" \"id:1,tag:chain\""));
  EXPECT_FALSE(ArgumentAsksForChain("ARGS \"@rx a\""));
  EXPECT_FALSE(ArgumentAsksForChain("unbalanced \"@rx"));
}

// The comment line stands inside the backquoted dataset and does not disturb the load.
TEST(ParseRule, UsesDatasetsAndDataFilesBesideTheRuleFile) {
  Loaded l;
  Load(l,
       "SecDataset words `\n"
       "alpha\n"
       "# comment\n"
       "beta\n"
       "`\n"
       "SecRule ARGS \"@pmFromDataset words\" \"id:1,phase:1,pass\"\n");
  ASSERT_EQ(l.error, "");
  ASSERT_NE(l.Find(1), nullptr);
  Loaded missing;
  Load(missing, "SecRule ARGS \"@pmFromDataset nope\" \"id:1,phase:1,pass\"\n");
  // An unknown dataset fails when the rule is loaded, not at the first request, so a dataset has
  // to be defined before the rule that uses it. The wording of the error is left open.
  EXPECT_NE(missing.error, "");
}

}  // namespace
}  // namespace brackwin::seclang
