/*
 * Checks target lookup, match variables, rule records, captures and per-transaction removals
 * against real TransactionVariables and TransactionMatchState objects. The fixture holds one set
 * of both, and its Match helper feeds rules through MatchRule so that the tests can read back the
 * records and HIGHEST_SEVERITY. Calling state.Reset between matches plays the part of a pooled
 * transaction starting again, while vars keeps its values unless a test sets them. The noted-match
 * test runs outside the fixture: it drives two sets of variables side by side, one through
 * NoteMatch and one through MatchVariable, and compares them after each step. RulePin and
 * MatchList are tested on their own, without a transaction.
 */
#include "brackwin/internal/brackwinwaf/match_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace brackwin::brackwinwaf {
namespace {

// An action that does nothing when evaluated and reports the type it was built with. Together with
// the name given to AddAction, that is enough to test whether a record counts as disruptive.
class FakeAction final : public plugintypes::Action {
 public:
  explicit FakeAction(plugintypes::ActionType t) : type_(t) {}
  std::string Init(plugintypes::RuleMetadata&, std::string_view) override { return {}; }
  void Evaluate(const plugintypes::RuleMetadata&, plugintypes::TransactionState&) override {}
  plugintypes::ActionType Type() const override { return type_; }

 private:
  plugintypes::ActionType type_;
};

// GoogleTest builds a new fixture object for each TEST_F, so vars, state, logger and ctx never
// carry over from one test to another.
class MatchRecordingTest : public ::testing::Test {
 protected:
  // Sorted, so that the expectations do not depend on the order in which GetField returns the
  // data.
  std::vector<std::string> Keys(const std::vector<types::MatchData>& mds) {
    std::vector<std::string> keys;
    for (const auto& md : mds) keys.push_back(md.Key_);
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // The tag is what gets the rule recorded, since MatchRule skips rules without tags. HasSeverity
  // is a flag apart from the number: a test that wants a rule naming no severity has to clear it.
  std::shared_ptr<Rule> TaggedRule(int id, int severity) {
    auto r = std::make_shared<Rule>();
    r->ID_ = id;
    r->Tags_ = {"attack"};
    r->Severity_ = types::RuleSeverity(severity);
    r->HasSeverity = true;
    return r;
  }

  // MatchRule takes a span, which views this parameter rather than taking it over. The vector is
  // gone once Match returns, so a record has to hold its own copy of the data.
  void Match(const std::shared_ptr<Rule>& rule, std::vector<types::MatchData> mds = {}) {
    MatchRule(vars, state, logger, ctx, rule, std::move(mds));
  }

  TransactionVariables vars;
  TransactionMatchState state;
  debuglog::Logger logger = debuglog::Logger::Noop();
  // transaction_id is a view: whatever a test assigns to it has to outlive the later Match calls.
  MatchContext ctx{"tx-9", true, nullptr};
};

TEST_F(MatchRecordingTest, GetFieldWithExceptionsAndCounts) {
  auto* h = vars.RequestHeaders();
  h->Add("User-Agent", "curl");
  h->Add("Host", "a");
  h->Add("Accept", "*/*");

  Rule r;
  r.AddVariable(variables::RequestHeaders, "", false);
  r.AddVariableNegation(variables::RequestHeaders, "User-Agent");
  r.AddVariableNegation(variables::RequestHeaders, "/^user-/");  // fits the same header: removed once
  // Of the three headers, both exceptions pick out User-Agent, the second through a lower-case
  // pattern, which leaves Accept and Host.
  EXPECT_EQ(Keys(GetField(vars, r.Variables()[0], logger)), (std::vector<std::string>{"Accept", "Host"}));

  Rule keyed;
  // Asked for as HOST but added as Host: the lookup ignores case, and the datum carries the key as
  // it was added.
  keyed.AddVariable(variables::RequestHeaders, "HOST", false);
  keyed.AddVariable(variables::RequestHeaders, "/^(host|accept)$/", false);
  // With true as the last argument the target is a count: one datum whose value is the number as
  // text, here "3" for the three headers.
  keyed.AddVariable(variables::RequestHeaders, "", true);
  keyed.AddVariable(variables::Args, "", true);
  keyed.AddVariable(variables::Args, "missing", true);
  auto host = GetField(vars, keyed.Variables()[0], logger);
  ASSERT_EQ(host.size(), 1u);
  EXPECT_EQ(host[0].Key_, "Host");
  EXPECT_EQ(host[0].Value_, "a");
  EXPECT_EQ(Keys(GetField(vars, keyed.Variables()[1], logger)), (std::vector<std::string>{"Accept", "Host"}));
  auto count = GetField(vars, keyed.Variables()[2], logger);
  ASSERT_EQ(count.size(), 1u);
  EXPECT_EQ(count[0].Value_, "3");
  EXPECT_EQ(count[0].Variable_, variables::RequestHeaders);
  // A count over nothing still gives a datum, with the value "0", so an operator has something to
  // compare. A plain target would give an empty list.
  auto none = GetField(vars, keyed.Variables()[3], logger);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].Value_, "0");
  auto missing = GetField(vars, keyed.Variables()[4], logger);
  ASSERT_EQ(missing.size(), 1u);
  // A count of one key names the key that was asked for, even though no such argument exists.
  EXPECT_EQ(missing[0].Key_, "missing");
  EXPECT_EQ(missing[0].Value_, "0");
}

TEST_F(MatchRecordingTest, KeyOnAVariableWithoutKeysSelectsNothingAndLogs) {
  auto out = std::make_shared<std::ostringstream>();
  // The fixture's logger discards its output. This one keeps error messages in a stream that the
  // test can search.
  logger = debuglog::Logger::Default().WithOutput(out).WithLevel(debuglog::LevelError);
  // Both variables are given content, and /h/ would fit the name Host. An empty result therefore
  // comes from the variable having no selectable keys, not from a lack of data.
  vars.RequestMethod()->Set("GET");
  vars.RequestHeaders()->Add("Host", "a");
  Rule r;
  r.AddVariable(variables::RequestMethod, "x", false);
  r.AddVariable(variables::RequestHeadersNames, "/h/", false);
  r.AddVariable(variables::Json, "", false);
  EXPECT_TRUE(GetField(vars, r.Variables()[0], logger).empty());
  EXPECT_TRUE(GetField(vars, r.Variables()[1], logger).empty());
  EXPECT_TRUE(GetField(vars, r.Variables()[2], logger).empty());
  EXPECT_NE(out->str().find("attempted to use string with non-selectable collection: REQUEST_METHOD"),
            std::string::npos);
  EXPECT_NE(out->str().find("attempted to use regex with non-selectable collection: REQUEST_HEADERS_NAMES"),
            std::string::npos);
}

TEST_F(MatchRecordingTest, MatchVariableAndHiddenValues) {
  types::MatchData md;
  md.Variable_ = variables::Args;
  md.Key_ = "q";
  md.Value_ = "secret";
  MatchVariable(vars, md, false);
  EXPECT_EQ(vars.MatchedVar()->Get(), "secret");
  // The name is the variable and the key joined by a colon, and the same text is the key in
  // MATCHED_VARS. Without a key it is the variable's name alone, as REQUEST_METHOD shows below.
  EXPECT_EQ(vars.MatchedVarName()->Get(), "ARGS:q");
  EXPECT_EQ(vars.MatchedVars()->Get("ARGS:q"), std::vector<std::string>{"secret"});

  TransactionVariables hidden;
  MatchVariable(hidden, md, true);
  EXPECT_EQ(hidden.MatchedVar()->Get(), kHiddenValue);
  EXPECT_EQ(hidden.MatchedVarName()->Get(), "ARGS:q");
  // Looked up in lower case, though the name is written ARGS:q: MATCHED_VARS finds its keys
  // whatever their case.
  EXPECT_EQ(hidden.MatchedVars()->Get("args:q"), std::vector<std::string>{std::string(kHiddenValue)});
  EXPECT_EQ(md.Value_, "secret");  // the match data keeps its value

  types::MatchData single;
  single.Variable_ = variables::RequestMethod;
  single.Value_ = "GET";
  MatchVariable(vars, single, false);
  EXPECT_EQ(vars.MatchedVarName()->Get(), "REQUEST_METHOD");
}

// Matches noted by rule evaluation show in MATCHED_VAR, MATCHED_VAR_NAME,
// MATCHED_VARS and MATCHED_VARS_NAMES as if each had been written when it
// was made: through reads in between, MATCHED_VARS being emptied before a
// rule, and the lists they were noted from taking new records.
TEST(NotedMatches, ShowAsWrittenOnes) {
  // The same matches go to both: `noted` gets them through NoteMatch, `written` through
  // MatchVariable at once. Whatever `written` shows is what `noted` has to show.
  TransactionVariables noted, written;
  MatchList level0, level1;
  // The record must be in the list before NoteMatch is called, because NoteMatch is handed the
  // list and not the match. `lower` is the key in its lookup form.
  auto note = [&](MatchList& list, variables::RuleVariable v, std::string_view key, std::string_view lower,
                  std::string_view value, bool hidden = false) {
    list.Add(v, key, value, 0);
    noted.NoteMatch(list, lower, hidden);
    MatchVariable(written, list.back(), hidden);
  };
  // ReusingMatches has to come before the list is cleared and refilled, while the noted records
  // still hold their own texts. As many records are then added as there were, so each old one is
  // overwritten and a late read of it would show "overwritten".
  auto reuse = [&](MatchList& list) {
    noted.ReusingMatches(list);
    const size_t n = list.size();
    list.Clear();
    for (size_t i = 0; i < n; ++i) list.Add(variables::Args, "overwritten", "by a later rule", 0);
  };
  // Empties MATCHED_VARS on both sides. MATCHED_VAR and MATCHED_VAR_NAME are left alone and go on
  // showing the last match.
  auto empty = [&] {
    noted.EmptyMatchedVars();
    written.MatchedVars()->Reset();
  };
  auto all = [](collection::Collection* c) {
    std::vector<std::string> out;
    for (const auto& md : c->FindAll()) out.push_back(md.Key_ + "=" + md.Value_);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The comparison is itself a read of the noted side, so where `same` is called decides which
  // matches are still unread when a list is reused. MATCHED_VARS is read both through Lookup and
  // through its accessor.
  auto same = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(noted.MatchedVar()->Get(), written.MatchedVar()->Get());
    EXPECT_EQ(noted.MatchedVarName()->Get(), written.MatchedVarName()->Get());
    EXPECT_EQ(all(noted.Lookup(variables::MatchedVars)), all(written.MatchedVars()));
    EXPECT_EQ(all(noted.MatchedVarsNames()), all(written.MatchedVarsNames()));
    EXPECT_EQ(noted.MatchedVars()->Get("request_headers:user-agent"),
              written.MatchedVars()->Get("request_headers:user-agent"));
  };

  note(level0, variables::Args, "q", "q", "x'1");
  note(level0, variables::RequestHeaders, "User-Agent", "user-agent", "curl");
  same("two matches, read once");
  EXPECT_EQ(noted.MatchedVar()->Get(), "curl");
  EXPECT_EQ(noted.MatchedVarName()->Get(), "REQUEST_HEADERS:User-Agent");

  // The last match is hidden and unread when the next rule empties
  // MATCHED_VARS and writes over the record: MATCHED_VAR still shows it.
  note(level0, variables::Args, "id", "id", "7", true);
  empty();
  reuse(level0);
  same("emptied and reused before a read");
  EXPECT_EQ(noted.MatchedVar()->Get(), kHiddenValue);
  EXPECT_EQ(noted.MatchedVarName()->Get(), "ARGS:id");
  EXPECT_TRUE(all(noted.MatchedVars()).empty());

  // A chain: its first rule's match is noted, a later link's too; then
  // the first list takes new records before anything read them.
  empty();
  note(level0, variables::Args, "a", "a", "first link");
  reuse(level1);
  note(level1, variables::RequestHeaders, "User-Agent", "user-agent", "second link");
  reuse(level0);
  same("a chain's matches");
  // ARGS:a and REQUEST_HEADERS:User-Agent. The records that `reuse` put in the lists were never
  // noted, so they do not count.
  EXPECT_EQ(all(noted.MatchedVars()).size(), 2u);

  // A marker's match, of no variable and no key; then one more after a
  // read that wrote everything noted so far.
  empty();
  reuse(level0);
  note(level0, variables::Unknown, "", "", "");
  same("a marker");
  note(level0, variables::RequestMethod, "", "", "GET");
  same("a match without a key");
  EXPECT_EQ(noted.MatchedVarName()->Get(), "REQUEST_METHOD");

  noted.Reset();
  written.Reset();
  same("the transaction's reset");
  // The reset touches the variables and not the lists: level1 still holds the second link at index
  // 0, and the new match goes to index 1. Only the new one may show.
  note(level1, variables::Args, "z", "z", "after reset");
  same("after the reset");
}

TEST_F(MatchRecordingTest, RulesWithoutTagsAreNotRecorded) {
  auto r = std::make_shared<Rule>();
  r->ID_ = 1;
  r->Severity_ = types::RuleSeverity(2);
  r->HasSeverity = true;
  // Set beforehand, so that a severity of 2 taken from the untagged rule would show as a change.
  vars.HighestSeverity()->Set("0");
  Match(r);
  EXPECT_TRUE(state.matched_rules.empty());
  EXPECT_EQ(vars.HighestSeverity()->Get(), "0");
  EXPECT_FALSE(state.audit);
}

TEST_F(MatchRecordingTest, HighestSeverityKeepsTheMostSevere) {
  vars.HighestSeverity()->Set("0");  // the transaction's starting value
  // 0 is smaller than 5, so keeping the plain minimum would never leave the starting value.
  // severity_seen tells a starting value from a matched rule's, and the first severity replaces it
  // whatever it is.
  Match(TaggedRule(1, 5));
  EXPECT_EQ(vars.HighestSeverity()->Get(), "5");
  Match(TaggedRule(2, 2));
  EXPECT_EQ(vars.HighestSeverity()->Get(), "2");
  Match(TaggedRule(3, 4));
  EXPECT_EQ(vars.HighestSeverity()->Get(), "2");
  // A rule that names no severity leaves it alone.
  auto plain = TaggedRule(4, 0);
  plain->HasSeverity = false;
  Match(plain);
  EXPECT_EQ(vars.HighestSeverity()->Get(), "2");
  EXPECT_EQ(state.matched_rules.size(), 4u);
}

TEST_F(MatchRecordingTest, MatchedRuleRecord) {
  vars.RequestURI()->Set("/login?x=1");
  vars.ServerAddr()->Set("10.0.0.1");
  vars.RemoteAddr()->Set("192.0.2.7");
  auto r = TaggedRule(942100, 2);
  r->Log = true;
  r->Audit = true;
  r->AddAction("deny", std::make_shared<FakeAction>(plugintypes::ActionType::Disruptive));
  // The first datum has no message or data and the second has both, so the record's message must
  // be looked for beyond the first datum.
  types::MatchData quiet, loud;
  quiet.Value_ = "a";
  loud.Value_ = "b";
  loud.Message_ = "SQL injection";
  loud.Data_ = "b found";
  int called = 0;
  std::function<void(const types::MatchedRule&)> cb = [&](const types::MatchedRule& mr) {
    ++called;
    EXPECT_EQ(mr.Rule().ID(), 942100);
  };
  // ctx keeps a pointer to the std::function, so `cb` has to stay alive for all later matches in
  // this test.
  ctx.error_callback = &cb;
  Match(r, {quiet, loud});
  ASSERT_EQ(state.matched_rules.size(), 1u);
  // Good until the next Match, which may grow the vector of records and move them. The checks
  // further down index the list again for that reason.
  const auto& mr = state.matched_rules[0];
  EXPECT_EQ(mr.URI(), "/login?x=1");
  EXPECT_EQ(mr.TransactionID(), "tx-9");
  EXPECT_EQ(mr.ServerIPAddress(), "10.0.0.1");
  EXPECT_EQ(mr.ClientIPAddress(), "192.0.2.7");
  EXPECT_EQ(mr.Message(), "SQL injection");
  EXPECT_EQ(mr.Data(), "b found");
  EXPECT_TRUE(mr.Disruptive());
  EXPECT_TRUE(mr.Log());
  EXPECT_EQ(mr.MatchedDatas().size(), 2u);
  EXPECT_TRUE(state.audit);
  EXPECT_EQ(called, 1);

  // In DetectionOnly nothing is disruptive; without the log flag there is no callback.
  ctx.engine_on = false;
  r->Log = false;
  Match(r, {loud});
  EXPECT_FALSE(state.matched_rules[1].Disruptive());
  EXPECT_EQ(called, 1);

  // A rule whose disruptive action is pass (the Core Rule Set's block
  // under its default actions) or a bare block denies nothing.
  ctx.engine_on = true;
  // Both actions report the Disruptive type, just like deny above. The name alone makes the
  // difference.
  for (const char* name : {"pass", "block"}) {
    auto p = TaggedRule(942101, 2);
    p->AddAction(name, std::make_shared<FakeAction>(plugintypes::ActionType::Disruptive));
    Match(p, {loud});
    EXPECT_FALSE(state.matched_rules.back().Disruptive()) << name;
    EXPECT_EQ(state.matched_rules.back().ErrorLog().find("Access denied"), std::string::npos) << name;
  }
}

// Each record keeps where the transaction stood when its rule matched,
// through later changes, a reset of the state and the next transaction.
TEST_F(MatchRecordingTest, MatchedRuleKeepsItsOriginThroughChanges) {
  struct Step {
    std::string uri, server, client, id;
  };
  // From the third step on, each step changes one thing: the URI, the server, the client, then the
  // id, and at last all four become empty. A record that shared an earlier origin when it should
  // not would show the previous step's value.
  const std::vector<Step> steps = {
      {"/a", "10.0.0.1", "192.0.2.7", "tx-1"},
      {"/a", "10.0.0.1", "192.0.2.7", "tx-1"},  // unchanged
      {"/a?q=" + std::string(40, 'x'), "10.0.0.1", "192.0.2.7", "tx-1"},
      {"/a?q=" + std::string(40, 'x'), "10.0.0.2", "192.0.2.7", "tx-1"},
      {"/a?q=" + std::string(40, 'x'), "10.0.0.2", "192.0.2.8", "tx-1"},
      {"/a?q=" + std::string(40, 'x'), "10.0.0.2", "192.0.2.8", "tx-2"},
      {"", "", "", ""},
  };
  // `st` refers into `steps`, which outlives the loop. A copy would leave ctx.transaction_id
  // dangling for the Match that follows the loop.
  for (const auto& st : steps) {
    vars.RequestURI()->Set(st.uri);
    vars.ServerAddr()->Set(st.server);
    vars.RemoteAddr()->Set(st.client);
    ctx.transaction_id = st.id;
    Match(TaggedRule(1, 2));
  }
  // Copied before Reset, because the next match is written over the first record. The copies have
  // to keep their own origins.
  std::vector<types::MatchedRule> copies(state.matched_rules.begin(), state.matched_rules.end());
  state.Reset();
  vars.RequestURI()->Set("/later");
  Match(TaggedRule(2, 2));
  ASSERT_EQ(copies.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(copies[i].URI(), steps[i].uri) << i;
    EXPECT_EQ(copies[i].ServerIPAddress(), steps[i].server) << i;
    EXPECT_EQ(copies[i].ClientIPAddress(), steps[i].client) << i;
    EXPECT_EQ(copies[i].TransactionID(), steps[i].id) << i;
  }
  ASSERT_EQ(state.matched_rules.size(), 1u);
  EXPECT_EQ(state.matched_rules[0].URI(), "/later");
  // A record made without an origin reads as empty.
  EXPECT_EQ(types::MatchedRule().URI(), "");
}

// Records emptied by Reset are filled again by later transactions: what
// a record shows is only what its own match gave, whatever the record
// held before, and a record handed out earlier is not touched.
TEST_F(MatchRecordingTest, ReusedRecordsHoldOnlyTheirOwnMatch) {
  auto md = [](variables::RuleVariable v, std::string key, std::string value, std::string msg, std::string data,
               int level) {
    types::MatchData d;
    d.Variable_ = v;
    d.Key_ = std::move(key);
    d.Value_ = std::move(value);
    d.Message_ = std::move(msg);
    d.Data_ = std::move(data);
    d.ChainLevel_ = level;
    return d;
  };
  // Longer than the 4096 characters that an emptied record may keep room for, as the next test
  // checks.
  const std::string long_value(5000, 'v');
  auto severe = TaggedRule(1, 2);
  severe->Log = true;
  Match(severe, {md(variables::Args, "a-long-argument-name", long_value, "first msg", "first data", 0),
                 md(variables::RequestHeaders, "host", "h", "", "", 1)});
  // The rule is a temporary and no pin is set here, so the record's own share is what keeps it
  // alive.
  Match(TaggedRule(2, 4), {md(variables::Args, "x", "1", "", "", 0)});
  const types::MatchedRule before = state.matched_rules[0];
  state.Reset();
  EXPECT_TRUE(state.matched_rules.empty());

  // Fewer data, no message; then a record more than the last transaction had.
  const types::MatchData fresh = md(variables::RequestUri, "", "/x", "", "", 0);
  Match(TaggedRule(3, 5), {fresh});
  Match(TaggedRule(4, 5), {});
  Match(TaggedRule(5, 5), {md(variables::Args, "k", "v", "m", "d", 0)});
  ASSERT_EQ(state.matched_rules.size(), 3u);
  // The first record was last used for a rule with Log set, so a flag left over from it would show
  // here.
  for (const auto& mr : state.matched_rules) EXPECT_FALSE(mr.Log()) << mr.Rule().ID();
  const auto& first = state.matched_rules[0];
  EXPECT_EQ(first.Rule().ID(), 3);
  EXPECT_EQ(first.Message(), "");
  EXPECT_EQ(first.Data(), "");
  EXPECT_EQ(first.MatchedDatas(), std::vector<types::MatchData>{fresh});
  EXPECT_TRUE(state.matched_rules[1].MatchedDatas().empty());
  EXPECT_EQ(state.matched_rules[1].ErrorLog(), "");
  EXPECT_EQ(state.matched_rules[2].Message(), "m");
  EXPECT_EQ(state.matched_rules[2].MatchedDatas().size(), 1u);
  // vars was not reset and still held "2" from the earlier rules. As Reset makes the state forget
  // that a severity was seen, the first new rule's 5 replaces the 2 although it is less severe.
  EXPECT_EQ(vars.HighestSeverity()->Get(), "5");

  ASSERT_EQ(before.MatchedDatas().size(), 2u);
  EXPECT_EQ(before.MatchedDatas()[0].Value(), long_value);
  EXPECT_EQ(before.Message(), "first msg");
  EXPECT_EQ(before.Rule().ID(), 1);
}

// Records of rules the pin holds, with short texts, are written over in
// place by the next transaction without being emptied first; a long text
// or a rule owned through its own count has Reset let go of them.
TEST_F(MatchRecordingTest, ResetLetsGoOfLongTextsAndUnpinnedRules) {
  auto md = [](std::string key, std::string value, std::string msg) {
    types::MatchData d;
    d.Variable_ = variables::Args;
    d.Key_ = std::move(key);
    d.Value_ = std::move(value);
    d.Message_ = std::move(msg);
    return d;
  };
  std::vector<std::shared_ptr<Rule>> rules = {TaggedRule(1, 2), TaggedRule(2, 3)};
  // Set before the first match, so that the records own these two rules through the pin and Reset
  // has no cause to sweep them.
  state.rules_pin = std::make_shared<const RulePin>(rules);
  Match(rules[0], {md("first-long-argument-name", "a value longer than a short string", "a message"),
                   md("second", "2", "")});
  Match(rules[1], {md("k", "v", "")});
  state.Reset();
  // Written over a record that held another rule, two data and a message. One datum and no message
  // must remain, so the fill has to shorten the list and clear the text itself.
  Match(rules[1], {md("x", "1", "")});
  ASSERT_EQ(state.matched_rules.size(), 1u);
  const types::MatchedRule& reused = state.matched_rules[0];
  EXPECT_EQ(reused.Rule().ID(), 2);
  EXPECT_EQ(reused.Message(), "");
  EXPECT_EQ(reused.MatchedDatas(), std::vector<types::MatchData>{md("x", "1", "")});
  EXPECT_EQ(reused.URI(), "");
  EXPECT_EQ(reused.TransactionID(), "tx-9");

  // A long text: its string does not stay with the emptied record.
  state.Reset();
  Match(rules[0], {md("k", std::string(5000, 'v'), "")});
  state.Reset();
  // Next hands out the emptied record without filling it, which lets the test see what Reset left
  // in its strings. The Reset below takes it out of the list again.
  types::MatchedRule& spare = state.matched_rules.Next();
  ASSERT_FALSE(spare.MatchedDatas_.empty());
  EXPECT_LE(spare.MatchedDatas_[0].Value_.capacity(), 4096u);
  state.Reset();

  // A rule the pin does not hold is let go with the transaction.
  auto unpinned = TaggedRule(3, 4);
  std::weak_ptr<Rule> watch = unpinned;
  Match(unpinned, {md("k", "v", "")});
  // From here the record is the rule's sole owner, so `watch` expires exactly when Reset lets go
  // of it.
  unpinned.reset();
  EXPECT_FALSE(watch.expired());
  state.Reset();
  EXPECT_TRUE(watch.expired());
}

TEST(RulePin, HoldsItsRulesOnly) {
  // With no rules the table still needs an empty slot, or Holds would never stop probing. A
  // thousand rules make shared slots likely, so probing past other rules gets exercised too.
  for (size_t n : {0u, 1u, 3u, 1000u}) {
    std::vector<std::shared_ptr<Rule>> rules, others;
    for (size_t i = 0; i < n; ++i) rules.push_back(std::make_shared<Rule>());
    // Created while `rules` is still alive, so no address can be in both sets.
    for (size_t i = 0; i < 50; ++i) others.push_back(std::make_shared<Rule>());
    const RulePin pin(rules);
    EXPECT_EQ(pin.size(), n);
    for (const auto& r : rules) EXPECT_TRUE(pin.Holds(r.get())) << n;
    for (const auto& r : others) EXPECT_FALSE(pin.Holds(r.get())) << n;
    EXPECT_FALSE(pin.Holds(nullptr)) << n;
  }
}

TEST(MatchList, EmptyingKeepsNothingVisible) {
  MatchList list;
  // The returned reference is used at once, because the next Add may grow the vector and move the
  // record.
  list.Add(variables::Args, "a", "1", 0).Message_ = "msg";
  list.Add(variables::Args, "b", "2", 1);
  ASSERT_EQ(list.size(), 2u);
  list.Clear();
  EXPECT_TRUE(list.empty());
  // Lands on the record that held "msg" before Clear. Add clears the message and data itself,
  // since Clear resets nothing but the count.
  const types::MatchData& again = list.Add(variables::RequestHeaders, "c", "3", 2);
  EXPECT_EQ(again.Message_, "");
  EXPECT_EQ(again.Data_, "");
  EXPECT_EQ(again.Key_, "c");
  EXPECT_EQ(again.ChainLevel_, 2);
  MatchList other;
  // `again` lives in `list`, so `other` may grow during the second Append without moving the
  // record being copied.
  other.Append(again);
  other.Append(again);
  EXPECT_EQ(other.View().size(), 2u);
  EXPECT_EQ(other.View()[1], again);
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(MatchRecordingTest, CapturesOnlyWhileCapturing) {
  CaptureField(vars, state, logger, 0, "ignored");
  EXPECT_TRUE(vars.TX()->Get("0").empty());
  state.capturing = true;
  // The key is already there with an empty value, and the capture has to replace that value rather
  // than add a second one.
  vars.TX()->Set("3", {""});
  CaptureField(vars, state, logger, 3, "value");
  EXPECT_EQ(vars.TX()->Get("3"), std::vector<std::string>{"value"});
}

TEST_F(MatchRecordingTest, RemovalsAreKeptPerTransaction) {
  RemoveRuleByID(state, 920100);
  RemoveRuleTargetByID(state, 942100, variables::Args, "password");
  RemoveRuleTargetByID(state, 942100, variables::RequestCookies, "session");
  EXPECT_EQ(state.removed_rules, std::vector<int>{920100});
  // operator[] adds an entry for an id that has none, so it is used here just for an id known to
  // be present. The checks for absence go through RemovedTargetsOf, which adds nothing.
  ASSERT_EQ(state.removed_targets[942100].size(), 2u);
  EXPECT_EQ(state.removed_targets[942100][0].KeyStr, "password");
  EXPECT_EQ(state.removed_targets[942100][1].Variable, variables::RequestCookies);
  // Ids sharing the quick test's bit with 942100, negative ids and 0.
  RemoveRuleTargetByID(state, -5, variables::Args, "x");
  // 942100, 942100 + 256 and 942100 - 512 all have the low byte 20 and so share a slot, where the
  // full id tells them apart. Likewise -5 and 251 share slot 251, while slot 0 is empty.
  ASSERT_NE(state.RemovedTargetsOf(942100), nullptr);
  EXPECT_EQ(state.RemovedTargetsOf(942100)->size(), 2u);
  EXPECT_EQ(state.RemovedTargetsOf(942100 + 256), nullptr);
  EXPECT_EQ(state.RemovedTargetsOf(942100 - 512), nullptr);
  ASSERT_NE(state.RemovedTargetsOf(-5), nullptr);
  EXPECT_EQ(state.RemovedTargetsOf(-5 + 256), nullptr);
  EXPECT_EQ(state.RemovedTargetsOf(0), nullptr);
  state.Reset();
  EXPECT_TRUE(state.removed_rules.empty());
  EXPECT_TRUE(state.removed_targets.empty());
  EXPECT_EQ(state.RemovedTargetsOf(942100), nullptr);
  RemoveRuleTargetByID(state, 942100 + 256, variables::Args, "y");
  EXPECT_EQ(state.RemovedTargetsOf(942100), nullptr);
  ASSERT_NE(state.RemovedTargetsOf(942100 + 256), nullptr);
  // The entry emptied by Reset comes back with only the new removal, and
  // a list handed out stays put while many more rules get removals.
  const auto* reused = state.RemovedTargetsOf(942100 + 256);
  EXPECT_EQ(reused->size(), 1u);
  // The thousand ids fill the 256 slots several times over. Slot 20 gains 20, 276, 532 and 788
  // beside 942356, whose list must keep its address and content.
  for (int id = 1; id <= 1000; ++id) RemoveRuleTargetByID(state, id, variables::Args, "z");
  EXPECT_EQ(state.RemovedTargetsOf(942100 + 256), reused);
  EXPECT_EQ(reused->front().KeyStr, "y");
  EXPECT_EQ(state.removed_targets.size(), 1001u);
  // 744 has the low byte 232, as do 232, 488 and 1000, so finding it means following a chain of
  // four.
  ASSERT_NE(state.RemovedTargetsOf(744), nullptr);
  EXPECT_EQ(state.RemovedTargetsOf(744)->front().KeyStr, "z");
}

}  // namespace
}  // namespace brackwin::brackwinwaf
