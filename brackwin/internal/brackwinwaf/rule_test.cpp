/*
 * Exercises how a rule is put together through the Add and Set calls, then how the resulting
 * targets collect values from a transaction. The first tests build small rules and inspect the
 * stored targets, transformations, actions and operator; builder calls report failure through a
 * returned string that is empty on success. Order matters in several of them: a negation reaches
 * back to targets added before it, and a transformation chain is identified by its sequence. The
 * last test keeps one rule while its collections are filled, changed, emptied and refilled, and
 * compares two ways of collecting at each stage.
 */
#include "brackwin/internal/brackwinwaf/rule.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <re2/re2.h>

#include "brackwin/internal/actions/actions.h"
#include "brackwin/internal/brackwinwaf/match_recording.h"
#include "brackwin/internal/transformations/transformation.h"

namespace brackwin::brackwinwaf {
namespace {

transformations::Transformation T(std::string_view name) {
  auto l = transformations::GetTransformation(name);
  // Only records a failure and carries on, so an unknown name still returns whatever function the
  // lookup left in its result.
  EXPECT_TRUE(l.ok()) << name;
  return l.fn;
}

TEST(Rule, AddVariableKeysAndExpressions) {
  Rule r;
  EXPECT_EQ(r.AddVariable(variables::Args, "/^id$/", false), "");
  EXPECT_EQ(r.AddVariable(variables::Args, "/ID/", false), "");
  EXPECT_EQ(r.AddVariable(variables::Args, "//", false), "");
  EXPECT_EQ(r.AddVariable(variables::RequestHeaders, "User-Agent", true), "");
  ASSERT_EQ(r.Variables().size(), 4u);
  // The enclosing slashes mark an expression and are stripped from the stored key; a key without
  // them, such as User-Agent below, is stored lower-cased with no slashes to strip.
  EXPECT_EQ(r.Variables()[0].KeyStr, "^id$");
  ASSERT_TRUE(r.Variables()[0].KeyRx);
  EXPECT_TRUE(RE2::PartialMatch("id", *r.Variables()[0].KeyRx));
  // Keys are compared lower-cased, so the expression ignores case: /ID/ selects "id".
  EXPECT_TRUE(RE2::PartialMatch("id", *r.Variables()[1].KeyRx));
  EXPECT_EQ(r.Variables()[1].KeyStr, "id");
  EXPECT_FALSE(r.Variables()[2].KeyRx);  // two slashes are a plain key
  EXPECT_EQ(r.Variables()[2].KeyStr, "//");
  EXPECT_EQ(r.Variables()[3].KeyStr, "user-agent");
  EXPECT_TRUE(r.Variables()[3].Count);

  // A lone "(" does not compile, so the call returns an error, and the count of 4 shows that the
  // rejected target was not appended.
  EXPECT_NE(r.AddVariable(variables::Args, "/(/", false), "");
  EXPECT_EQ(r.Variables().size(), 4u);
}

TEST(Rule, NegationAppliesToEarlierTargetsOfTheSameVariable) {
  Rule r;
  r.AddVariable(variables::Args, "", false);
  r.AddVariable(variables::ArgsGet, "", false);
  r.AddVariable(variables::Args, "", false);
  // At this point targets 0 and 2 are Args and target 1 is ArgsGet, so only 0 and 2 receive the
  // exception. Target 3 is added afterwards and stays without one, although it names the same
  // variable.
  EXPECT_EQ(r.AddVariableNegation(variables::Args, "Foo"), "");
  r.AddVariable(variables::Args, "", false);
  EXPECT_EQ(r.Variables()[0].Exceptions.size(), 1u);
  EXPECT_EQ(r.Variables()[0].Exceptions[0].KeyStr, "foo");
  EXPECT_TRUE(r.Variables()[1].Exceptions.empty());
  EXPECT_EQ(r.Variables()[2].Exceptions.size(), 1u);
  EXPECT_TRUE(r.Variables()[3].Exceptions.empty());

  // Negations accumulate: this one becomes the second exception of target 0, behind "foo", and
  // slashes make it an expression just as they do for a target's key.
  EXPECT_EQ(r.AddVariableNegation(variables::Args, "/^x/"), "");
  ASSERT_TRUE(r.Variables()[0].Exceptions[1].KeyRx);
  EXPECT_NE(r.AddVariableNegation(variables::Args, "/[/"), "");
  EXPECT_EQ(r.AddVariableNegation(variables::Files, "x"), "");  // no such target: nothing changes
}

TEST(Rule, TransformationChainIdsAreSharedByEqualChains) {
  Rule a, b, c, d, e;
  a.AddTransformation("lowercase", T("lowercase"));
  a.AddTransformation("urlDecode", T("urlDecode"));
  b.AddTransformation("lowercase", T("lowercase"));
  b.AddTransformation("urlDecode", T("urlDecode"));
  c.AddTransformation("urlDecode", T("urlDecode"));
  c.AddTransformation("lowercase", T("lowercase"));
  // Zero is the id of an empty chain, so a chain with steps must have another one.
  EXPECT_NE(a.TransformationsID(), 0);
  EXPECT_EQ(a.TransformationsID(), b.TransformationsID());
  // The same two steps in the opposite order can give a different text, so they must not share an
  // id.
  EXPECT_NE(a.TransformationsID(), c.TransformationsID());

  d.AddTransformation("lowercase", T("lowercase"));
  d.ClearTransformations();
  EXPECT_EQ(d.TransformationsID(), 0);
  EXPECT_TRUE(d.Transformations().empty());
  // After clearing, the id depends on the current steps alone: d once held lowercase, yet it
  // matches e, which never did.
  d.AddTransformation("urlDecode", T("urlDecode"));
  e.AddTransformation("urlDecode", T("urlDecode"));
  EXPECT_EQ(d.TransformationsID(), e.TransformationsID());

  // A missing function and an empty name are both refused with the same message, and the size
  // check below shows that e keeps its single step.
  EXPECT_EQ(e.AddTransformation("nope", nullptr), "invalid transformation \"nope\" not found");
  EXPECT_EQ(e.AddTransformation("", T("lowercase")), "invalid transformation \"\" not found");
  EXPECT_EQ(e.Transformations().size(), 1u);
}

TEST(Rule, ActionsKeepTheirTypeAndTheDisruptiveOneIsKnown) {
  Rule r;
  EXPECT_FALSE(r.HasDisruptiveAction());
  for (const char* name : {"setvar", "skipAfter", "pass", "msg"}) {
    auto a = actions::Get(name);
    ASSERT_TRUE(a.error.empty()) << name;
    ASSERT_EQ(r.AddAction(name, a.value), "");
  }
  // An action may be added without a function. It takes index 4 here, which the loop below leaves
  // out because it dereferences Function.
  ASSERT_EQ(r.AddAction("none", nullptr), "");
  ASSERT_EQ(r.Actions().size(), 5u);
  for (size_t i = 0; i + 1 < r.Actions().size(); ++i) {
    EXPECT_EQ(r.Actions()[i].Type, r.Actions()[i].Function->Type()) << r.Actions()[i].Name;
  }
  EXPECT_NE(r.Actions().back().Type, plugintypes::ActionType::Nondisruptive);
  EXPECT_TRUE(r.HasDisruptiveAction());  // pass
  // pass counts as disruptive but does not stop anything; deny, added next, turns this true.
  EXPECT_FALSE(r.HasStoppingAction());
  ASSERT_EQ(r.AddAction("deny", actions::Get("deny").value), "");
  EXPECT_TRUE(r.HasStoppingAction());
  ASSERT_EQ(r.AddAction("setvar", actions::Get("setvar").value), "");
  // setvar, skipAfter, pass, msg, none, deny, setvar: the ones with a
  // function each walk runs, in order.
  // Each step names its action's place and type and runs its function.
  auto places = [&](const std::vector<RuleActionStep>& steps) {
    std::vector<uint32_t> at;
    for (const auto& s : steps) {
      EXPECT_EQ(s.function, r.Actions()[s.index].Function.get()) << r.Actions()[s.index].Name;
      EXPECT_EQ(s.type, r.Actions()[s.index].Type) << r.Actions()[s.index].Name;
      at.push_back(s.index);
    }
    return at;
  };
  // The setvar actions at 0 and 6 belong to the match walk, while skipAfter at 1, pass at 2 and
  // deny at 5 belong to the rule walk. msg at 3 and the functionless action at 4 appear in
  // neither.
  EXPECT_EQ(places(r.MatchActions()), (std::vector<uint32_t>{0, 6}));
  EXPECT_EQ(places(r.RuleActions()), (std::vector<uint32_t>{1, 2, 5}));
  Rule quiet;
  ASSERT_EQ(quiet.AddAction("setvar", actions::Get("setvar").value), "");
  EXPECT_FALSE(quiet.HasDisruptiveAction());
}

TEST(Rule, SetOperatorReadsNegation) {
  Rule r;
  EXPECT_EQ(r.Operator(), nullptr);
  r.SetOperator(nullptr, "!rx", "abc");
  EXPECT_TRUE(r.Operator()->Negation);
  // The stored name keeps its exclamation mark; negation is held separately as a flag. A second
  // SetOperator replaces the first along with that flag.
  EXPECT_EQ(r.Operator()->Function, "!rx");
  EXPECT_EQ(r.Operator()->Data, "abc");
  r.SetOperator(nullptr, "rx", "abc");
  EXPECT_FALSE(r.Operator()->Negation);
}

// A target as AddVariable prepares it collects what the same target
// collects with nothing prepared (key lowered and hashed on every lookup,
// every key run through the expressions): same values, order, reported
// keys and counts, also after the collections change under the rule.
TEST(Rule, PreparedTargetsCollectAsUnpreparedOnes) {
  struct Target {
    variables::RuleVariable variable;
    std::string key;
    bool count;
    std::vector<std::string> negations;
  };
  // A negation applies to the earlier targets of its variable, so the
  // targets with negations come first.
  const std::vector<Target> targets = {
      {variables::RequestHeaders, "", false, {"User-Agent", "/^x-/"}},
      {variables::RequestHeaders, "User-Agent", false, {}},
      {variables::RequestHeaders, "user-agent", true, {}},
      {variables::RequestHeaders, "X-\xc3\x9cmlaut", false, {}},  // "X-Ümlaut": lowered beyond ASCII
      {variables::RequestHeaders, "x-\xc3\xbcmlaut", false, {}},
      {variables::RequestHeaders, "absent", false, {}},
      {variables::RequestHeaders, "absent", true, {}},
      {variables::RequestCookies, "", false, {"/^_pk_ref/", "/^_ga(?:_\\w+)?$/", "/__utm/"}},
      {variables::RequestCookies, "/^_ga(?:_\\w+)?$/", true, {}},
      {variables::Tx, "/^header_name_920450_/", false, {}},
      {variables::Tx, "/paramcounter_.*/", false, {}},
      {variables::Tx, "/MULTIPART_HEADERS_CONTENT_TYPES_*/", false, {}},
      {variables::Tx, "/^s/", false, {}},  // also selects the key U+017F begins
      {variables::Tx, "anomaly_score", false, {}},
      {variables::Args, "/^i/", false, {"/d$/"}},
      {variables::Args, "id", false, {}},
      {variables::Args, "ID", true, {}},
  };
  Rule rule;
  for (const auto& t : targets) {
    ASSERT_EQ(rule.AddVariable(t.variable, t.key, t.count), "") << t.key;
    for (const auto& n : t.negations) {
      // Applies to every earlier target of the variable, as in a rule file.
      ASSERT_EQ(rule.AddVariableNegation(t.variable, n), "") << n;
    }
  }

  TransactionVariables vars;
  const debuglog::Logger log = debuglog::Logger::Noop();
  auto check = [&](const char* when) {
    size_t found = 0;
    for (const auto& prepared : rule.Variables()) {
      // Works on a copy, so the rule's own targets stay prepared for the later stages. KeyStr and
      // KeyRx are left in place, since the plain path still needs them to select keys.
      RuleVariableParams plain = prepared;
      plain.KeyPrepared = false;
      plain.KeyLookup.clear();
      plain.KeyRxFilter = collection::KeyPrefilter();
      for (auto& ex : plain.Exceptions) ex.KeyRxFilter = collection::KeyPrefilter();
      const auto want = GetField(vars, plain, log);
      EXPECT_EQ(GetField(vars, prepared, log), want) << when << ": " << variables::Name(prepared.Variable) << ":"
                                                     << prepared.KeyStr;
      // Counting what was collected lets the caller rule out a comparison that agrees merely
      // because both sides are empty.
      found += want.size();
    }
    return found;
  };

  auto* h = vars.RequestHeaders();
  h->Add("User-Agent", "curl");
  h->Add("user-agent", "second");
  h->Add("X-\xc3\x9cmlaut", "u");
  h->Add("Host", "h");
  auto* c = vars.RequestCookies();
  c->Add("_pk_ref.1", "p");
  c->Add("_ga", "g");
  c->Add("_ga_X1", "g1");
  c->Add("__utma", "u");
  c->Add("session", "s");
  auto* tx = vars.TX();
  tx->SetOne("header_name_920450_host", "host");
  tx->SetOne("header_name_920450_x", "x");
  tx->SetOne("paramcounter_args", "1");
  tx->SetOne("multipart_headers_content_types_0", "t");
  // Ignoring case, U+017F folds to "s", so /^s/ must select this key even though its first byte is
  // not an ASCII letter. A prefilter that looked only for "s" or "S" would wrongly drop it.
  tx->SetOne("\xc5\xbfoo", "long s");  // U+017F
  tx->SetOne("Anomaly_Score", "5");
  vars.ArgsGet()->Add("ID", "7");
  vars.ArgsPost()->Add("id", "8");
  vars.ArgsGet()->Add("iD2", "9");
  EXPECT_GT(check("filled"), 15u);
  auto values = [&](size_t target) {
    std::vector<std::string> out;
    for (const auto& md : GetField(vars, rule.Variables()[target], log)) out.push_back(md.Key_ + "=" + md.Value_);
    // Sorted so that the expected lists below need not follow collection order; check() compares
    // the order itself.
    std::sort(out.begin(), out.end());
    return out;
  };
  // The User-Agent negation removes both spellings and /^x-/ removes the umlaut header, which
  // leaves Host.
  EXPECT_EQ(values(0), (std::vector<std::string>{"Host=h"}));
  EXPECT_EQ(values(1), (std::vector<std::string>{"User-Agent=curl", "user-agent=second"}));
  // A count target yields one value, the number of matches, reported under the target's own key
  // and not under a key found in the collection.
  EXPECT_EQ(values(2), (std::vector<std::string>{"user-agent=2"}));
  EXPECT_EQ(values(4), (std::vector<std::string>{"X-\xc3\x9cmlaut=u"}));
  EXPECT_EQ(values(7), (std::vector<std::string>{"session=s"}));
  EXPECT_EQ(values(8), (std::vector<std::string>{"^_ga(?:_\\w+)?$=2"}));
  EXPECT_EQ(values(11), (std::vector<std::string>{"multipart_headers_content_types_0=t"}));
  EXPECT_EQ(values(12), (std::vector<std::string>{"\xc5\xbfoo=long s"}));
  EXPECT_EQ(values(13), (std::vector<std::string>{"Anomaly_Score=5"}));
  // /^i/ selects ID, id and iD2, then the exception /d$/ drops the first two, again ignoring case.
  EXPECT_EQ(values(14), (std::vector<std::string>{"iD2=9"}));

  // Written between rules: keys removed, added, overwritten, the maps
  // emptied and refilled (entries then come from the spares).
  h->Remove("user-agent");
  tx->Remove("paramcounter_args");
  tx->SetOne("paramcounter_other", "2");
  tx->SetOne("anomaly_score", "10");
  vars.ArgsGet()->Add("id", "again");
  check("changed");
  h->Reset();
  tx->Reset();
  check("emptied");
  // Counting an absent key still produces a value, namely zero, instead of an empty result.
  EXPECT_EQ(values(2), (std::vector<std::string>{"user-agent=0"}));
  h->Add("USER-AGENT", "big");
  tx->SetOne("Header_Name_920450_Y", "y");
  tx->SetOne("anomaly_score", "1");
  // Only headers and TX were reset, so cookies and arguments still contribute to this total.
  EXPECT_GT(check("refilled"), 10u);
  // The key is reported in its new spelling, and neither "curl" nor "second" from before the reset
  // comes back.
  EXPECT_EQ(values(1), (std::vector<std::string>{"USER-AGENT=big"}));
  EXPECT_EQ(values(9), (std::vector<std::string>{"Header_Name_920450_Y=y"}));
  EXPECT_EQ(values(13), (std::vector<std::string>{"anomaly_score=1"}));
}

}  // namespace
}  // namespace brackwin::brackwinwaf
