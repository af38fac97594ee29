/*
 * Checks what evaluating a rule leaves behind: the returned match data, the MATCHED_*, RULE and TX
 * variables, the interruption, the flow state and the reported matches. A test fills a fake
 * transaction's collections, builds a rule, passes both to DoEvaluate and reads the results back
 * from the transaction. Several tests evaluate more than once on one transaction, because the
 * transformation cache, RULE's kept fields and the TX counters carry over between evaluations, so
 * the order of those calls is part of the test. The call counter and the two diagnostic switches
 * are process-wide: tests zero the counter before counting, and put a switch back after changing
 * it.
 */
#include "brackwin/internal/brackwinwaf/rule_eval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <tuple>
#include <sstream>

#include "brackwin/internal/brackwinwaf/testing/fake_rule_transaction.h"
#include "brackwin/internal/brackwinwaf/testing/rule_builder.h"
#include "brackwin/internal/transformations/transformation.h"

namespace brackwin::brackwinwaf {
namespace {

using testing::FakeRuleTransaction;
using testing::RuleBuilder;

// Counts its calls, so tests can see how often a chain really ran.
std::atomic<int> g_counted{0};
// Works in the caller's buffer and reports a change just when the upper-cased text differs from
// the input: "abc" gives "ABC" and true, "ABC" gives itself and false. The counter goes up either
// way, so it measures runs, not changes.
transformations::Result Counted(std::string_view in, std::string& buf) {
  ++g_counted;
  buf.assign(in);
  // The cast to unsigned char matters for bytes above 0x7f, since toupper is undefined for
  // negative values other than EOF.
  for (char& c : buf) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {buf, buf != in, {}};
}
// Hands its input back unchanged together with an error text, so a test can see both what the next
// step receives and what gets logged.
transformations::Result Failing(std::string_view in, std::string&) { return {in, false, "step failed"}; }

// Hangs a transformation of the test's own on the rule, outside the
// registry.
std::shared_ptr<const Rule> With(std::unique_ptr<Rule> rule, std::string_view name,
                                 transformations::Transformation fn) {
  // The step has to be added while the rule is still a mutable unique_ptr; the returned shared_ptr
  // is to const and allows no more changes.
  rule->AddTransformation(name, fn);
  return rule;
}

std::string First(collection::Single* s) { return s->Get(); }

// A counted target gives the number of entries as text, and gives it for an empty collection too.
// The operator therefore gets "0" and matches, where a plain ARGS target would have no value to
// test.
TEST(RuleEvalTest, CountedTargetOnEmptyArgsIsZero) {
  FakeRuleTransaction tx;
  auto rule = RuleBuilder().Act("id", "1").Target("&ARGS").Op("eq", "0").Act("setvar", "tx.none=1").Shared();
  auto md = DoEvaluate(rule, types::PhaseRequestHeaders, tx, 0);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Value_, "0");
  EXPECT_EQ(tx.Tx("none"), "1");

  // With one argument the count becomes "1", so the same rule on the same transaction no longer
  // equals 0.
  tx.vars.ArgsGet()->Add("a", "1");
  EXPECT_TRUE(DoEvaluate(rule, types::PhaseRequestHeaders, tx, 0).empty());
}

// A negated operator matches the values its pattern misses: "safe" has no "<" and matches,
// "<script>" has one and does not.
TEST(RuleEvalTest, NegationAndEmptyTargets) {
  FakeRuleTransaction tx;
  tx.vars.ArgsGet()->Add("a", "safe");
  tx.vars.ArgsGet()->Add("b", "<script>");
  auto neg = RuleBuilder().Act("id", "2").Target("ARGS").Op("!rx", "<").Shared();
  auto md = DoEvaluate(neg, types::PhaseRequestHeaders, tx, 0);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Key_, "a");
  EXPECT_EQ(First(tx.vars.MatchedVarName()), "ARGS:a");

  // A target with nothing in it: no match and no action.
  auto none = RuleBuilder().Act("id", "3").Target("ARGS:missing").Op("!rx", "x").Act("setvar", "tx.ran=1").Shared();
  // "!rx x" would match a text without an x, the empty text included, so an empty result shows
  // that the operator was not asked at all.
  EXPECT_TRUE(DoEvaluate(none, types::PhaseRequestHeaders, tx, 0).empty());
  EXPECT_EQ(tx.Tx("ran"), "");
}

// The same chain is run with a link that matches and with one that does not, to separate what
// waits for the whole chain (deny) from what runs at each rule's own match (setvar).
TEST(RuleEvalTest, ChainedDenyReportsTheFirstRule) {
  auto make = [] {
    auto child = RuleBuilder().Target("ARGS:b").Op("rx", "evil").Act("setvar", "tx.child=+1").Build();
    return RuleBuilder()
        .Act("id", "100")
        .Target("ARGS:a")
        .Op("rx", "x")
        .Act("chain")
        .Act("status", "403")
        .Act("deny")
        .Act("setvar", "tx.parent=+1")
        .Chain(std::move(child))
        .Shared();
  };
  // One rule object serves both blocks. Each block has its own transaction, so the =+1 counters
  // start from nothing and no interruption carries over.
  auto rule = make();
  {
    FakeRuleTransaction tx;
    tx.vars.ArgsGet()->Add("a", "x");
    tx.vars.ArgsGet()->Add("b", "evil");
    auto md = DoEvaluate(rule, types::PhaseRequestBody, tx, 0);
    // One datum for each link that matched, the first rule's ahead of its child's, told apart by
    // the chain level.
    ASSERT_EQ(md.size(), 2u);
    EXPECT_EQ(md[0].ChainLevel_, 0);
    EXPECT_EQ(md[1].ChainLevel_, 1);
    ASSERT_TRUE(tx.interruption);
    // The id and the status come from the first rule; the child was built without either.
    EXPECT_EQ(*tx.interruption, (types::Interruption{100, "deny", 403, ""}));
  }
  {
    // The link does not match: no interruption, but the first rule's
    // non-disruptive actions have run for its own match.
    FakeRuleTransaction tx;
    tx.vars.ArgsGet()->Add("a", "x");
    tx.vars.ArgsGet()->Add("b", "fine");
    EXPECT_TRUE(DoEvaluate(rule, types::PhaseRequestBody, tx, 0).empty());
    EXPECT_FALSE(tx.interruption);
    EXPECT_EQ(tx.Tx("parent"), "1");
    EXPECT_EQ(tx.Tx("child"), "");
  }
}

// The first two links match "1" with "." and the third looks for "never" in "1". The setvar of
// each matching link has run by then, while skip, deny and the report depend on the last link and
// must leave no trace.
TEST(RuleEvalTest, ThreeLinkChainFailingAtTheEnd) {
  auto third = RuleBuilder().Target("ARGS:c").Op("rx", "never").Act("setvar", "tx.third=+1").Build();
  auto second = RuleBuilder().Target("ARGS:b").Op("rx", ".").Act("chain").Act("setvar", "tx.second=+1").Build();
  auto rule = RuleBuilder()
                  .Act("id", "200")
                  .Act("tag", "t")
                  .Target("ARGS:a")
                  .Op("rx", ".")
                  .Act("chain")
                  .Act("skip", "1")
                  .Act("deny")
                  .Act("setvar", "tx.first=+1")
                  .Chain(std::move(second))
                  .Chain(std::move(third))
                  .Shared();
  FakeRuleTransaction tx;
  tx.vars.ArgsGet()->Add("a", "1");
  tx.vars.ArgsGet()->Add("b", "1");
  tx.vars.ArgsGet()->Add("c", "1");
  EXPECT_TRUE(DoEvaluate(rule, types::PhaseRequestBody, tx, 0).empty());
  EXPECT_EQ(tx.Tx("first"), "1");
  EXPECT_EQ(tx.Tx("second"), "1");
  EXPECT_EQ(tx.Tx("third"), "");
  // The rule asks for skip 1; a 0 here shows that flow actions wait for the whole chain just as
  // disruptive ones do.
  EXPECT_EQ(tx.flow.skip, 0);
  EXPECT_FALSE(tx.interruption);
  EXPECT_TRUE(tx.state.matched_rules.empty());
}

// Without multiMatch the message and log data are expanded once and put on the first datum; with
// it each datum gets a message of its own.
TEST(RuleEvalTest, MessagesOnFirstDatumUnlessMultiMatch) {
  FakeRuleTransaction tx;
  tx.vars.ArgsGet()->Add("a", "x1");
  tx.vars.ArgsGet()->Add("b", "x2");
  tx.vars.ArgsGet()->Add("c", "x3");
  auto plain = RuleBuilder()
                   .Act("id", "300")
                   .Act("tag", "t")
                   .Target("ARGS")
                   .Op("rx", "x")
                   .Act("msg", "hit %{MATCHED_VAR}")
                   .Act("logdata", "%{MATCHED_VAR_NAME}")
                   .Shared();
  auto md = DoEvaluate(plain, types::PhaseRequestBody, tx, 0);
  ASSERT_EQ(md.size(), 3u);
  // Expanded once after the whole rule matched: it sees the last match.
  EXPECT_EQ(md[0].Message_, "hit " + md[2].Value_);
  // The last match is looked up through md[2] instead of a fixed key, so the check does not depend
  // on the order in which ARGS gives its entries.
  EXPECT_EQ(md[0].Data_, "ARGS:" + md[2].Key_);
  EXPECT_EQ(md[1].Message_, "");
  EXPECT_EQ(md[2].Message_, "");
  // Three values matched, but the rule is reported once, carrying the message of its first datum.
  ASSERT_EQ(tx.state.matched_rules.size(), 1u);
  EXPECT_EQ(tx.state.matched_rules[0].Message_, md[0].Message_);

  auto multi = RuleBuilder()
                   .Act("id", "301")
                   .Target("ARGS")
                   .Op("rx", "x")
                   .Act("multiMatch")
                   .Act("msg", "hit %{MATCHED_VAR}")
                   .Shared();
  md = DoEvaluate(multi, types::PhaseRequestBody, tx, 0);
  ASSERT_EQ(md.size(), 3u);
  // Each message names its own datum's value, so under multiMatch the expansion takes place while
  // MATCHED_VAR still holds that match.
  for (const auto& d : md) EXPECT_EQ(d.Message_, "hit " + d.Value_);
}

TEST(RuleEvalTest, MultiMatchTestsEveryChangedStep) {
  FakeRuleTransaction tx;
  tx.vars.ArgsGet()->Add("q", "%3Cscript");
  auto rule = RuleBuilder()
                  .Act("id", "302")
                  .Target("ARGS:q")
                  .Op("rx", "script")
                  .Act("t", "urlDecode")
                  .Act("t", "lowercase")
                  .Act("multiMatch")
                  .Shared();
  auto md = DoEvaluate(rule, types::PhaseRequestBody, tx, 0);
  // The original, the decoded text, and lowercase's output (lowercase
  // always reports a change); a step that reports none adds nothing.
  ASSERT_EQ(md.size(), 3u);
  EXPECT_EQ(md[0].Value_, "%3Cscript");
  EXPECT_EQ(md[1].Value_, "<script");
  EXPECT_EQ(md[2].Value_, "<script");

  tx.vars.ArgsGet()->Set("q", {"script"});
  // Two texts remain for "script": the original, and lowercase's output, which counts although it
  // is the same text.
  EXPECT_EQ(DoEvaluate(rule, types::PhaseRequestBody, tx, 0).size(), 2u) << "urlDecode changed nothing";
}

// Steps that provably give a text back as it is are passed over without
// being run; the texts tested, in their order, are those of running every
// step (as the transformation trace does).
TEST(RuleEvalTest, MultiMatchPassesOverStepsThatLeaveTheTextAlone) {
  // Some chains repeat steps or put a decoder after a step that may produce input for it, so
  // passing over a step has to be judged on the text as it stands at that point, not on the
  // original value.
  const std::vector<std::vector<std::string>> chains = {
      {"urlDecodeUni", "jsDecode", "removeWhitespace", "base64Decode", "urlDecodeUni", "jsDecode", "removeWhitespace"},
      {"utf8toUnicode", "urlDecodeUni", "removeNulls", "cmdLine"},
      {"lowercase", "trim", "compressWhitespace", "replaceComments", "removeNulls", "lowercase"},
  };
  // A mix of texts that some steps alter and others leave alone: escapes, base64, comments, edge
  // spaces, non-ASCII bytes and the empty text. The value with a NUL gives its length of 8, as a
  // plain literal would end at the NUL.
  const std::vector<std::string> values = {
      "plain", "Blue cotton shirt size M", "SGVsbG8gV29ybGQ=", "a%20b+c", "A\\x41", std::string("nul\0byte", 8),
      "", " edge ", "x/*c*/y", "caf\xc3\xa9", "%55%6e%69", "YSBi"};
  auto texts = [](const std::vector<types::MatchData>& mds) {
    std::vector<std::string> out;
    for (const auto& md : mds) out.push_back(md.Value_);
    return out;
  };
  // The trace switch is process-wide, so its value is kept here and put back after the loops.
  const bool before = PrintTransformationRulesOn();
  for (const auto& chain : chains) {
    RuleBuilder b;
    // "^" matches any text, even an empty one, so each text handed to the operator becomes a
    // datum. The list of Value_ is thus the list of texts tested, in order.
    b.Act("id", "303").Target("ARGS").Op("rx", "^").Act("multiMatch");
    for (const auto& t : chain) b.Act("t", t);
    auto rule = b.Shared();
    for (const auto& value : values) {
      // A new transaction for each value keeps results cached for one value out of the next
      // value's runs.
      FakeRuleTransaction tx;
      tx.vars.ArgsGet()->Add("q", value);
      const auto skipped = texts(DoEvaluate(rule, types::PhaseRequestBody, tx, 0));
      ::testing::internal::CaptureStdout();
      // Turned on only once standard output is being captured, since both the switch and the trace
      // print there.
      UpdatePrintTransformationRules(true);
      const auto all = texts(DoEvaluate(rule, types::PhaseRequestBody, tx, 0));
      UpdatePrintTransformationRules(false);
      ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(skipped, all) << chain.front() << " on \"" << value << "\"";
      // Two empty lists would compare equal and prove nothing. The original text is tested in any
      // case, so at least one datum has to be there.
      EXPECT_FALSE(all.empty());
    }
  }
  UpdatePrintTransformationRules(before);
}

// Answers whether the text is `hit`, counting its calls.
class CountingOperator final : public operators::Operator {
 public:
  explicit CountingOperator(std::string hit) : hit_(std::move(hit)) {}
  // Compares the whole text and keeps no state beyond the counter, so its answer is the same under
  // whatever operator name a test registers it.
  bool Evaluate(plugintypes::TransactionState&, std::string_view value) const override {
    ++calls;
    return value == hit_;
  }
  // Mutable because Evaluate is const. Tests keep their own shared_ptr to the operator and read
  // the count from it after the evaluation.
  mutable int calls = 0;

 private:
  std::string hit_;
};

// A step that gives the text back as it is but reports a change adds the
// text again; a text that just missed is not tested again by an operator
// whose answer depends on the text alone, while every other operator, and
// every match, sees each text.
TEST(RuleEvalTest, MultiMatchTestsARepeatedTextOnlyAfterAMatch) {
  // Here `calls` counts operator runs and `matches` counts recorded data. They differ for "@eq"
  // with "miss", where three tests give no match, and agree for "!@rx", where each of three failed
  // comparisons is turned into a match.
  struct Case {
    std::string name;  // as the rule names its operator
    std::string hit;   // the text it matches
    int calls;
    size_t matches;
  } cases[] = {
      {"@rx", "miss", 1, 0},  {"rx", "miss", 1, 0},     {"@detectSQLi", "miss", 1, 0},
      {"@rx", "abc", 3, 3},   {"@eq", "miss", 3, 0},
      {"!@rx", "miss", 3, 3},  // matches every text, as it misses none
  };
  for (const auto& c : cases) {
    auto rule = RuleBuilder().Act("id", "304").Target("ARGS").Act("multiMatch").Build();
    // Both steps leave "abc" as it is but report a change, so together with the original there are
    // three equal texts to test. An operator that may skip repeats stops after the first miss,
    // giving 1 call; one that may not makes 3.
    rule->AddTransformation("removeNulls", transformations::GetTransformation("removeNulls").fn);
    rule->AddTransformation("lowercase", transformations::GetTransformation("lowercase").fn);
    auto op = std::make_shared<CountingOperator>(c.hit);
    // The same class stands behind each name, so the differing call counts can come only from the
    // name given here: that is what tells evaluation whether a repeat may be passed over.
    rule->SetOperator(op, c.name, "");
    std::shared_ptr<const Rule> shared(std::move(rule));
    FakeRuleTransaction tx;
    tx.vars.ArgsGet()->Add("q", "abc");
    const auto md = DoEvaluate(shared, types::PhaseRequestBody, tx, 0);
    EXPECT_EQ(op->calls, c.calls) << c.name << " " << c.hit;
    EXPECT_EQ(md.size(), c.matches) << c.name << " " << c.hit;
  }
}

// In a long list (a body's array) a value whose text an earlier value had
// is not tested again by an operator whose answer depends on the text
// alone when that copy missed; a copy that matched is tested, and
// recorded, every time.
TEST(RuleEvalTest, RepeatedValueOfALongListIsTestedAgainOnlyAfterAMatch) {
  // The expected `calls` do not change with `multi`: the rule has no transformations, so
  // multiMatch has no further texts to add.
  struct Case {
    std::string name;
    bool multi;
    int calls;
  } cases[] = {
      {"@rx", false, 6}, {"@rx", true, 6}, {"@detectSQLi", false, 6},
      {"@eq", false, 12}, {"@eq", true, 12},
  };
  // Twelve values: "a" four times, "b" three times, "c" twice and "hit" three times. Skipping
  // repeated misses leaves one test each for a, b and c plus three for "hit", which makes 6;
  // without skipping all 12 are tested.
  const std::vector<std::string> values = {"a", "b", "a", "hit", "a", "hit", "b", "c", "a", "hit", "c", "b"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.multi ? " multiMatch" : ""));
    RuleBuilder b;
    b.Act("id", "305").Target("ARGS");
    if (c.multi) b.Act("multiMatch");
    auto rule = b.Build();
    auto op = std::make_shared<CountingOperator>("hit");
    rule->SetOperator(op, c.name, "");
    std::shared_ptr<const Rule> shared(std::move(rule));
    FakeRuleTransaction tx;
    // Distinct keys k0 to k11 keep equal texts as separate entries and let the matches be traced
    // back to positions 3, 5 and 9.
    for (size_t i = 0; i < values.size(); ++i) tx.vars.ArgsGet()->Add("k" + std::to_string(i), values[i]);
    const auto md = DoEvaluate(shared, types::PhaseRequestBody, tx, 0);
    EXPECT_EQ(op->calls, c.calls);
    std::vector<std::string> keys;
    for (const auto& m : md) keys.push_back(m.Key_);
    // Sorted before comparing, so the test does not rely on the order in which ARGS is walked.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"k3", "k5", "k9"}));
  }
}

// With the engine in detection only, deny must not interrupt, while skipAfter, a flow action,
// still takes effect and the match is still reported.
TEST(RuleEvalTest, DetectionOnlySkipsDisruptiveButRunsFlow) {
  FakeRuleTransaction tx;
  tx.engine = types::RuleEngineDetectionOnly;
  tx.vars.ArgsGet()->Add("a", "x");
  auto rule = RuleBuilder()
                  .Act("id", "400")
                  .Act("tag", "t")
                  .Target("ARGS")
                  .Op("rx", "x")
                  .Act("deny")
                  .Act("skipAfter", "END")
                  .Shared();
  DoEvaluate(rule, types::PhaseRequestBody, tx, 0);
  EXPECT_FALSE(tx.interruption);
  EXPECT_EQ(tx.flow.skip_after, "END");
  ASSERT_EQ(tx.state.matched_rules.size(), 1u);
  // The rule does carry deny; the reported match is marked by what took place in this transaction,
  // where nothing was blocked.
  EXPECT_FALSE(tx.state.matched_rules[0].Disruptive_);
}

// With hiding on, the MATCHED_* variables hold the placeholder, while the returned datum and the
// captured groups keep the real text.
TEST(RuleEvalTest, HiddenValues) {
  FakeRuleTransaction tx;
  tx.hide_values = true;
  tx.vars.ArgsGet()->Add("pw", "secret-123");
  auto rule = RuleBuilder()
                  .Act("id", "500")
                  .Act("tag", "t")
                  .Target("ARGS:pw")
                  .Op("rx", "(secret)")
                  .Act("capture")
                  .Act("msg", "%{MATCHED_VAR} / %{TX.1}")
                  .Act("setvar", "tx.seen=%{TX.1}")
                  .Shared();
  auto md = DoEvaluate(rule, types::PhaseRequestBody, tx, 0);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Value_, "secret-123");
  // The message mixes both sources: %{MATCHED_VAR} reads the variable, which holds the
  // placeholder, and %{TX.1} reads the captured group, which is not replaced.
  EXPECT_EQ(md[0].Message_, "TERVOLAN_HIDDEN / secret");
  EXPECT_EQ(First(tx.vars.MatchedVar()), "TERVOLAN_HIDDEN");
  EXPECT_EQ(tx.vars.MatchedVars()->Get("ARGS:pw"), (std::vector<std::string>{"TERVOLAN_HIDDEN"}));
  EXPECT_EQ(tx.Tx("1"), "secret");
  EXPECT_EQ(tx.Tx("seen"), "secret");
}

// A rule without an operator has no target to walk. It still gives exactly one datum, for the
// Unknown variable, so its message and setvar run once.
TEST(RuleEvalTest, RuleWithoutOperatorMatchesOnce) {
  FakeRuleTransaction tx;
  auto rule = RuleBuilder().Act("id", "600").Act("msg", "m").Act("setvar", "tx.n=+1").Shared();
  auto md = DoEvaluate(rule, types::PhaseRequestHeaders, tx, 0);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Variable_, variables::Unknown);
  EXPECT_EQ(md[0].Message_, "m");
  EXPECT_EQ(tx.Tx("n"), "1");
  // The datum has no key, so the name is the bare variable name, without the ":key" part seen for
  // ARGS.
  EXPECT_EQ(First(tx.vars.MatchedVarName()), "UNKNOWN");
  EXPECT_EQ(tx.vars.Rule()->Get("id"), (std::vector<std::string>{"600"}));
  EXPECT_EQ(tx.vars.Rule()->Get("msg"), (std::vector<std::string>{"m"}));
}

// Every match of one rule lands in MATCHED_VARS under "VAR:key", keys
// differing only in letter case (ASCII or not) sharing one entry, exactly
// as recording each datum on its own would store them.
TEST(RuleEvalTest, MatchedVarsAfterSeveralMatchesOfOneRule) {
  // "Id" and "id" are added as separate arguments but end up under one key in MATCHED_VARS, as do
  // the two cases of the accented letter when looked up.
  FakeRuleTransaction tx;
  tx.vars.ArgsGet()->Add("Id", "1");
  tx.vars.ArgsGet()->Add("id", "2");
  tx.vars.ArgsGet()->Add("\xc3\x89TAT", "3");  // ÉTAT
  tx.vars.ArgsGet()->Add("plain", "4");
  tx.vars.RequestHeaders()->Add("X-Up", "5");
  auto rule = RuleBuilder().Act("id", "700").Target("ARGS").Target("REQUEST_HEADERS").Op("rx", ".").Shared();
  auto mds = DoEvaluate(rule, types::PhaseRequestHeaders, tx, 0);
  ASSERT_EQ(mds.size(), 5u);

  // The reference result: a new set of variables into which the same data are recorded one by one,
  // in the order the rule returned them.
  TransactionVariables expected;
  for (const auto& md : mds) MatchVariable(expected, md, false);
  // Key and value together make a complete sort order, needed because the two "id" entries have
  // the same key apart from case.
  auto sorted = [](std::vector<types::MatchData> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
      return std::tie(a.Key_, a.Value_) < std::tie(b.Key_, b.Value_);
    });
    return v;
  };
  EXPECT_EQ(sorted(tx.vars.MatchedVars()->FindAll()), sorted(expected.MatchedVars()->FindAll()));
  // Five matches under four keys, because ARGS:Id and ARGS:id fall together; the next line finds
  // both values there.
  EXPECT_EQ(tx.vars.MatchedVars()->Len(), 4u);
  EXPECT_EQ(tx.vars.MatchedVars()->Get("ARGS:ID").size(), 2u);
  EXPECT_EQ(tx.vars.MatchedVars()->Get("args:\xc3\xa9tat"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(tx.vars.MatchedVars()->Get("request_headers:x-up"), (std::vector<std::string>{"5"}));
  // REQUEST_HEADERS is the rule's second target, so its match is the last one and is what
  // MATCHED_VAR and MATCHED_VAR_NAME are left with. The name keeps the header's original spelling.
  EXPECT_EQ(First(tx.vars.MatchedVarName()), "REQUEST_HEADERS:X-Up");
  EXPECT_EQ(First(tx.vars.MatchedVar()), "5");
}

// Cached results are shared between rules that apply the same steps to the same value, are not
// reused once the value changes, and are not used for TX.
TEST(RuleEvalTest, TransformationCache) {
  FakeRuleTransaction tx;
  tx.vars.ArgsGet()->Add("id", "abc");
  tx.vars.TX()->Set("score", {"abc"});
  // Builds a new rule on each call with the same step name and function, so a shared result cannot
  // come from the rule object itself.
  auto on_args = [](int id, std::string_view pattern) {
    return With(RuleBuilder().Act("id", std::to_string(id)).Target("ARGS:id").Op("rx", pattern).Build(),
                "countedUpper", Counted);
  };
  g_counted = 0;
  EXPECT_EQ(DoEvaluate(on_args(700, "ABC"), types::PhaseRequestBody, tx, 0).size(), 1u);
  EXPECT_EQ(DoEvaluate(on_args(701, "ABC"), types::PhaseRequestBody, tx, 0).size(), 1u);
  EXPECT_EQ(g_counted, 1) << "the same chain on the same value runs once per phase";

  // The value changes between two rules: the second sees the new text.
  tx.vars.ArgsGet()->Set("id", {"xyz"});
  EXPECT_EQ(DoEvaluate(on_args(702, "XYZ"), types::PhaseRequestBody, tx, 0).size(), 1u);
  // The earlier result belongs to "abc"; the new text "xyz" needs one more run, which takes the
  // count from 1 to 2.
  EXPECT_EQ(g_counted, 2);

  // TX values are transformed afresh every time.
  auto on_tx = With(RuleBuilder().Act("id", "703").Target("TX:score").Op("rx", "ABC").Build(), "countedUpper",
                    Counted);
  g_counted = 0;
  DoEvaluate(on_tx, types::PhaseRequestBody, tx, 0);
  DoEvaluate(on_tx, types::PhaseRequestBody, tx, 0);
  // Rules can change TX while a phase runs. Two evaluations of an unchanged score still run the
  // step twice.
  EXPECT_EQ(g_counted, 2);
}

// Steps that leave a value as it was are not run: a chain that leaves it
// alone as a whole gives the value itself, and chains that differ only in
// such leading steps share one cached result.
TEST(RuleEvalTest, StepsThatLeaveTheValueAloneArePassedOver) {
  FakeRuleTransaction tx;
  tx.vars.ArgsGet()->Add("id", "abc");
  tx.vars.ArgsGet()->Add("name", "Abc");
  auto lowercase = transformations::GetTransformation("lowercase").fn;
  auto url_decode = transformations::GetTransformation("urlDecodeUni").fn;
  // `lower_first` puts lowercase ahead of the counted step. The two chains then differ in their
  // steps but may agree in their effect on a given value.
  auto rule = [&](int id, std::string_view target, std::string_view pattern, bool lower_first) {
    auto r = RuleBuilder().Act("id", std::to_string(id)).Target(target).Op("rx", pattern).Build();
    if (lower_first) r->AddTransformation("lowercase", lowercase);
    r->AddTransformation("countedUpper", Counted);
    return std::shared_ptr<const Rule>(std::move(r));
  };
  // A reference into the transaction's flow state, so each Size() below reads the cache as it is
  // at that moment.
  TransformationCache& cache = tx.Flow().cache;
  g_counted = 0;
  EXPECT_EQ(DoEvaluate(rule(710, "ARGS:id", "^ABC$", true), types::PhaseRequestBody, tx, 0).size(), 1u);
  EXPECT_EQ(DoEvaluate(rule(711, "ARGS:id", "^ABC$", false), types::PhaseRequestBody, tx, 0).size(), 1u);
  EXPECT_EQ(g_counted, 1) << "lowercase leaves abc alone: both chains are countedUpper on it";
  EXPECT_EQ(cache.Size(), 1u);

  // Where the first step acts, the chains differ.
  EXPECT_EQ(DoEvaluate(rule(712, "ARGS:name", "^ABC$", true), types::PhaseRequestBody, tx, 0).size(), 1u);
  EXPECT_EQ(DoEvaluate(rule(713, "ARGS:name", "^ABC$", false), types::PhaseRequestBody, tx, 0).size(), 1u);
  // On "Abc" rule 712 goes through "abc" to "ABC", while rule 713 upper-cases "Abc" directly. That
  // is two runs on top of the first, each leaving a cache entry of its own even though the final
  // texts are equal.
  EXPECT_EQ(g_counted, 3);
  EXPECT_EQ(cache.Size(), 3u);

  // A chain with nothing to do on the value tests the value itself.
  auto decoding = RuleBuilder().Act("id", "714").Target("ARGS:id").Op("streq", "abc").Build();
  decoding->AddTransformation("urlDecodeUni", url_decode);
  decoding->AddTransformation("lowercase", lowercase);
  std::shared_ptr<const Rule> decode_rule(std::move(decoding));
  const auto md = DoEvaluate(decode_rule, types::PhaseRequestBody, tx, 0);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Value_, "abc");
  EXPECT_EQ(cache.Size(), 3u) << "nothing to cache";
  // ...and the same chain transforms a value it acts on.
  tx.vars.ArgsGet()->Add("q", "A%42c");
  // Both steps act here: "A%42c" is decoded to "ABc" and then lowered to "abc", which streq
  // accepts. Had either step been passed over, the rule would not match.
  auto on_q = RuleBuilder().Act("id", "715").Target("ARGS:q").Op("streq", "abc").Build();
  on_q->AddTransformation("urlDecodeUni", url_decode);
  on_q->AddTransformation("lowercase", lowercase);
  EXPECT_EQ(DoEvaluate(std::shared_ptr<const Rule>(std::move(on_q)), types::PhaseRequestBody, tx, 0).size(), 1u);
}

// A failing step is logged and the chain goes on with the text that step was given.
TEST(RuleEvalTest, FailingTransformationKeepsItsInput) {
  FakeRuleTransaction tx;
  auto out = std::make_shared<std::ostringstream>();
  // The level has to admit debug lines, as the test looks for the error in the log output.
  tx.logger = debuglog::Logger::Noop().WithOutput(out).WithLevel(debuglog::LevelDebug);
  tx.vars.ArgsGet()->Add("a", "Mixed");
  // The operator wants "mixed" while the argument is "Mixed", so a match proves that lowercase
  // still ran after the failure and got the original text.
  auto failing = RuleBuilder().Act("id", "800").Target("ARGS").Op("streq", "mixed").Build();
  failing->AddTransformation("failingStep", Failing);
  auto rule = With(std::move(failing), "lowercase", transformations::GetTransformation("lowercase").fn);
  EXPECT_EQ(DoEvaluate(rule, types::PhaseRequestBody, tx, 0).size(), 1u);
  EXPECT_NE(out->str().find("Error transforming argument for rule"), std::string::npos);
  EXPECT_NE(out->str().find("errors[0]=\"step failed\""), std::string::npos) << out->str();
}

// A target removed for one transaction is left out of the evaluation without touching the rule,
// which other transactions may share.
TEST(RuleEvalTest, TargetRemovalsOfTheTransaction) {
  FakeRuleTransaction tx;
  tx.vars.ArgsGet()->Add("Password", "x");
  tx.vars.ArgsGet()->Add("user", "x");
  auto rule = RuleBuilder().Act("id", "120").Target("ARGS").Op("rx", "x").Shared();
  // The key is given as "password" and the argument is "Password": removal ignores letter case.
  RemoveRuleTargetByID(tx.state, 120, variables::Args, "password");
  auto md = DoEvaluate(rule, types::PhaseRequestBody, tx, 0);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].Key_, "user");
  EXPECT_TRUE(rule->Variables()[0].Exceptions.empty()) << "the rule itself is not changed";
}

TEST(RuleEvalTest, RuleTimings) {
  // The call returns the previous setting, which the last line puts back. The table is emptied
  // next, so entries made by earlier evaluations cannot count here.
  const bool before = UpdateRecordRuleTimings(true);
  ClearRuleTimingsRecord();
  FakeRuleTransaction tx;
  auto rule = RuleBuilder().Act("id", "900").Target("ARGS").Op("rx", "x").Shared();
  DoEvaluate(rule, types::PhaseRequestBody, tx, 0);
  auto timings = RuleTimings();
  ASSERT_EQ(timings.count(900), 1u);
  EXPECT_EQ(timings[900], 0) << "the first evaluation only creates the entry";
  DoEvaluate(rule, types::PhaseRequestBody, tx, 0);
  DoEvaluate(rule, types::PhaseRequestBody, tx, 0);
  // The second and third evaluations each add their elapsed time to the entry the first one made.
  EXPECT_GT(RuleTimings()[900], 0);
  ClearRuleTimingsRecord();
  EXPECT_TRUE(RuleTimings().empty());
  UpdateRecordRuleTimings(false);
  // With the switch off an evaluation does not even create the zero entry.
  DoEvaluate(rule, types::PhaseRequestBody, tx, 0);
  EXPECT_TRUE(RuleTimings().empty());
  UpdateRecordRuleTimings(before);
}

TEST(RuleEvalTest, SwitchesPrintWhatChanged) {
  const bool before = PrintTransformationRulesOn();
  ::testing::internal::CaptureStdout();
  UpdatePrintTransformationRules(true);
  FakeRuleTransaction tx;
  tx.vars.ArgsGet()->Add("a", "X");
  auto rule = RuleBuilder().Act("id", "901").Target("ARGS").Op("rx", "x").Act("t", "lowercase").Shared();
  DoEvaluate(rule, types::PhaseRequestBody, tx, 0);
  // A second evaluation of the same chain on the same value, needed to get the "cached" trace line
  // next to the "non-cached" one.
  DoEvaluate(rule, types::PhaseRequestBody, tx, 0);
  UpdatePrintTransformationRules(false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("rules UpdatePrintTransformationRules:  false true\n"), std::string::npos) << out;
  EXPECT_NE(out.find("rules UpdatePrintTransformationRules:  true false\n"), std::string::npos) << out;
  EXPECT_NE(out.find("---- transformArg: ----: non-cached"), std::string::npos) << out;
  EXPECT_NE(out.find("---- transformArg: ----: cached"), std::string::npos) << out;
  UpdatePrintTransformationRules(before);
}

TEST(RuleEvalTest, FormatDuration) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    std::string_view text;
  };
  // One case for each form: zero has the plain unit "0s", fractions appear below a minute, a minus
  // sign goes in front. Once hours appear, minutes and seconds are written even when they are 0,
  // so 7200 s is "2h0m0s".
  const Case cases[] = {
      {0, "0s"},           {999, "999ns"},        {1500, "1.5µs"},       {12000000, "12ms"},
      {2250000000, "2.25s"}, {90000000000, "1m30s"}, {7200000000000, "2h0m0s"}, {-1500, "-1.5µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

// Operators may hand the text to memchr and the like: an empty text still
// points somewhere, transformed, cached or not.
TEST(RuleEvalTest, EmptyTextsReachOperatorsAsValidViews) {
  // Matches only an empty text with a non-null pointer. A default-constructed string_view is empty
  // too but has a null pointer, so it would fail here.
  struct SeesText final : operators::Operator {
    bool Evaluate(plugintypes::TransactionState&, std::string_view value) const override {
      return value.data() != nullptr && value.empty();
    }
  };
  FakeRuleTransaction tx;
  tx.vars.ArgsGet()->Add("blank", "   ");
  tx.vars.RequestMethod()->Set("");
  // Three sources of an empty text: spaces that trim removes, a single variable set to "", and a
  // TX entry this test never sets.
  for (const char* target : {"ARGS:blank", "REQUEST_METHOD", "TX:0"}) {
    for (bool trim : {true, false}) {
      auto built = RuleBuilder().Act("id", "900").Target(target).Build();
      if (trim) built->AddTransformation("trim", transformations::GetTransformation("trim").fn);
      built->SetOperator(std::make_shared<SeesText>(), "seesText", "");
      std::shared_ptr<const Rule> rule(std::move(built));
      // Only the untrimmed "ARGS:blank" reaches the operator with text in it, its three spaces;
      // the other five combinations are empty and must match.
      const bool want = trim || std::string_view(target) != "ARGS:blank";
      // Twice: the second run answers from the cache.
      EXPECT_EQ(DoEvaluate(rule, types::PhaseRequestBody, tx, 0).size(), want ? 1u : 0u) << target << trim;
      EXPECT_EQ(DoEvaluate(rule, types::PhaseRequestBody, tx, 0).size(), want ? 1u : 0u) << target << trim;
    }
  }
}

// RULE as the rules read it: the rule under evaluation, with msg and
// logdata kept from the last rule that had them; also after the earlier
// rules are gone.
TEST(RuleEvalTest, RuleCollectionShowsTheRuleUnderEvaluation) {
  FakeRuleTransaction tx;
  // The rule is a temporary and the test keeps no reference to it, so its msg and logdata must
  // still be readable in later evaluations without the test's help.
  DoEvaluate(RuleBuilder().Act("id", "10").Act("msg", "first").Act("logdata", "d1").Act("rev", "2").Shared(),
             types::PhaseRequestHeaders, tx, 0);
  auto second = RuleBuilder()
                    .Act("id", "11")
                    .Act("severity", "CRITICAL")
                    .Target("REQUEST_METHOD")
                    .Op("rx", "^GET$")
                    .Act("setvar", "tx.seen=%{rule.id}/%{rule.msg}/%{rule.logdata}/%{rule.severity}")
                    .Shared();
  tx.vars.RequestMethod()->Set("GET");
  ASSERT_EQ(DoEvaluate(second, types::PhaseRequestHeaders, tx, 0).size(), 1u);
  // The id and severity are those of rule 11, msg and logdata are still those of rule 10. The
  // severity set as CRITICAL reads back as "critical".
  EXPECT_EQ(tx.Tx("seen"), "11/first/d1/critical");
  // Unlike msg and logdata, rev is not carried over from rule 10: rule 11 has none, so it reads as
  // an empty text.
  EXPECT_EQ(tx.vars.Rule()->Get("rev"), std::vector<std::string>{""});

  // msg and logdata may come from different earlier rules, each gone; a
  // chain link shows its parent's id.
  auto read = [&](const char* field) {
    // "-" stands for a field with no entry at all, which keeps it apart from a field that is there
    // but empty, as rev is for rule 15.
    auto v = tx.vars.Rule()->Get(field);
    return v.empty() ? std::string("-") : v[0];
  };
  DoEvaluate(RuleBuilder().Act("id", "12").Act("msg", "third").Shared(), types::PhaseRequestHeaders, tx, 0);
  EXPECT_EQ(read("msg"), "third");
  EXPECT_EQ(read("logdata"), "d1");
  DoEvaluate(RuleBuilder().Act("id", "13").Act("logdata", "d4").Act("rev", "4").Shared(), types::PhaseRequestHeaders,
             tx, 0);
  EXPECT_EQ(read("id"), "13");
  EXPECT_EQ(read("msg"), "third");
  EXPECT_EQ(read("logdata"), "d4");
  EXPECT_EQ(read("rev"), "4");
  // Two rules in a row with neither field: what is kept has to outlast more than one evaluation,
  // with msg from rule 12 and logdata from rule 13.
  DoEvaluate(RuleBuilder().Act("id", "14").Shared(), types::PhaseRequestHeaders, tx, 0);
  DoEvaluate(RuleBuilder().Act("id", "15").Shared(), types::PhaseRequestHeaders, tx, 0);
  EXPECT_EQ(read("id"), "15");
  EXPECT_EQ(read("msg"), "third");
  EXPECT_EQ(read("logdata"), "d4");
  EXPECT_EQ(read("rev"), "");
  auto same = RuleBuilder().Act("id", "16").Act("msg", "again").Shared();
  // Evaluating the same rule twice must not lose the logdata kept from rule 13 when the rule under
  // evaluation is also the one that gave msg.
  DoEvaluate(same, types::PhaseRequestHeaders, tx, 0);
  DoEvaluate(same, types::PhaseRequestHeaders, tx, 0);
  EXPECT_EQ(read("msg"), "again");
  EXPECT_EQ(read("logdata"), "d4");

  tx.vars.Reset();
  EXPECT_TRUE(tx.vars.Rule()->Get("msg").empty());
}

// A rule group's rules are pointed at, any other rule is held: RULE reads
// the same either way, and a rule held for msg stays until a later rule
// has a msg of its own.
TEST(RuleEvalTest, RuleCollectionMixesGroupRulesAndOthers) {
  FakeRuleTransaction tx;
  auto read = [&](const char* field) {
    auto v = tx.vars.Rule()->Get(field);
    return v.empty() ? std::string("-") : v[0];
  };
  auto group = [](std::unique_ptr<Rule> r) {
    // Marks the rule as one that RULE only points at. The test therefore has to keep g1, g2 and g3
    // alive itself for as long as the transaction may read them.
    r->GroupOwned = true;
    return std::shared_ptr<const Rule>(std::move(r));
  };
  auto g1 = group(RuleBuilder().Act("id", "20").Act("msg", "g1").Build());
  DoEvaluate(g1, types::PhaseRequestHeaders, tx, 0);
  EXPECT_EQ(read("id") + read("msg"), "20g1");
  // Observes the rule's lifetime without extending it: expired() turns true once the last
  // shared_ptr to it is gone.
  std::weak_ptr<const Rule> watch;
  {
    auto loose = RuleBuilder().Act("id", "21").Act("msg", "loose").Shared();
    watch = loose;
    DoEvaluate(loose, types::PhaseRequestHeaders, tx, 0);
  }
  // The test's own pointer went out of scope with the block, so the transaction's hold is what
  // keeps this rule readable.
  EXPECT_EQ(read("id") + read("msg"), "21loose");
  auto g2 = group(RuleBuilder().Act("id", "22").Act("logdata", "g2").Build());
  DoEvaluate(g2, types::PhaseRequestHeaders, tx, 0);
  EXPECT_EQ(read("id") + read("msg") + read("logdata"), "22looseg2");
  // Rule 22 brought logdata but no msg, so the msg is still read from rule 21 and that rule must
  // stay alive.
  EXPECT_FALSE(watch.expired());
  auto g3 = group(RuleBuilder().Act("id", "23").Act("msg", "g3").Build());
  DoEvaluate(g3, types::PhaseRequestHeaders, tx, 0);
  EXPECT_EQ(read("id") + read("msg") + read("logdata"), "23g3g2");
  // Rule 23 has a msg of its own, so nothing is read from rule 21 any longer and the hold on it
  // has been released.
  EXPECT_TRUE(watch.expired());
  // Going back to the first group rule replaces id and msg together, while logdata stays with g2,
  // as g1 has none.
  DoEvaluate(g1, types::PhaseRequestHeaders, tx, 0);
  EXPECT_EQ(read("id") + read("msg") + read("logdata"), "20g1g2");
}

// A marker (no operator, no actions) is walked by every phase and matches
// like any rule without an operator: the same MATCHED_* variables, RULE
// and match data with the debug lines on (every step taken) as without,
// and with matched values hidden.
TEST(RuleEvalTest, MarkerMatchesLikeAnyRuleWithoutOperator) {
  auto marker = RuleBuilder().Shared();
  ASSERT_EQ(marker->ID_, 0);
  // Run before the marker so that MATCHED_* and RULE already hold something: values left over from
  // rule 5 would show up in the comparison.
  auto earlier = RuleBuilder().Target("ARGS").Op("rx", "b").Act("id", "5").Act("msg", "m").Shared();
  struct Seen {
    // Copies of what an evaluation left, as the transaction they are read from ends with each run.
    std::string var, name, vars, rule_id;
    size_t matches;
    bool matched;
    bool operator==(const Seen&) const = default;
  };
  auto run = [&](bool debug, bool hide) {
    FakeRuleTransaction tx;
    auto out = std::make_shared<std::ostringstream>();
    // At this level the debug lines are on, which rules out the short way for markers, so this run
    // takes the full evaluation.
    if (debug) tx.logger = debuglog::Logger::Default().WithOutput(out).WithLevel(9);
    tx.hide_values = hide;
    tx.vars.ArgsGet()->Add("a", "abc");
    EXPECT_FALSE(DoEvaluate(earlier, types::PhaseRequestHeaders, tx, 0).empty());
    // Drops what the earlier rule recorded, so that the formatted MATCHED_VARS hold the marker's
    // entry alone.
    tx.vars.MatchedVars()->Reset();
    const bool matched = !DoEvaluate(marker, types::PhaseRequestHeaders, tx, 0).empty();
    std::string vars;
    tx.vars.MatchedVars()->Format(vars);
    auto id = tx.vars.Rule()->Get("id");
    return Seen{tx.vars.MatchedVar()->Get(), tx.vars.MatchedVarName()->Get(), vars,
                id.empty() ? "-" : id.front(), tx.state.Pending(0).size(), matched};
  };
  for (bool hide : {false, true}) {
    SCOPED_TRACE(hide);
    const Seen plain = run(false, hide);
    EXPECT_TRUE(plain.matched);
    // The earlier rule's match is no longer in the list: the marker's evaluation starts level 0
    // afresh and leaves only its own datum.
    EXPECT_EQ(plain.matches, 1u);
    // The placeholder is stored even though the marker's value is empty, so hiding does not depend
    // on there being text to hide.
    EXPECT_EQ(plain.var, hide ? std::string(kHiddenValue) : "");
    // The marker has no id, and the 0 it shows has replaced the 5 of the rule before it.
    EXPECT_EQ(plain.rule_id, "0");
    EXPECT_TRUE(plain == run(true, hide));
  }
}

}  // namespace
}  // namespace brackwin::brackwinwaf
