/*
 * Runs groups of small built rules through Eval on a fake transaction and checks which rules ran,
 * and checks the member list and id lookup after adds and removals. Counting rules leave the trace
 * by raising tx.ran_<id>, which Phases::Ran reads back. A Phases value pairs one group with one
 * transaction, so a pending skipAfter, an allow or an interruption carries from one Eval to the
 * next and the phases have to be evaluated in rising order. Several tests repeat the same rules
 * with debug lines on, or after NumberTargets, and expect the same outcome from each walk.
 */
#include "brackwin/internal/brackwinrules/rule_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "brackwin/internal/brackwinwaf/rule_eval.h"

#include "brackwin/internal/brackwinwaf/testing/fake_rule_transaction.h"
#include "brackwin/internal/brackwinwaf/testing/rule_builder.h"

namespace brackwin::brackwinrules {
namespace {

using brackwinwaf::AllowType;
using brackwinwaf::Rule;
using brackwinwaf::testing::FakeRuleTransaction;
using brackwinwaf::testing::RuleBuilder;

// An action-only rule that counts its runs in TX:ran_<id>, with more
// actions after it.
RuleBuilder Counting(int id, int phase) {
  RuleBuilder b;
  b.Act("id", std::to_string(id)).Act("phase", std::to_string(phase));
  // "=+1" adds to the variable instead of setting it, so a rule evaluated in two phases leaves 2
  // and a rule that never ran leaves the variable unset.
  b.Act("setvar", "tx.ran_" + std::to_string(id) + "=+1");
  return b;
}

// Only SecMark_ is filled in. The id stays 0, so Add accepts as many markers as wanted, even of
// one name, and the phase stays 0, which files the marker in the list of every phase.
std::unique_ptr<Rule> Marker(std::string_view name) {
  auto r = std::make_unique<Rule>();
  r->SecMark_.assign(name);
  return r;
}

// The ids in file order; a marker shows up as 0.
std::vector<int> IDs(const RuleGroup& g) {
  std::vector<int> ids;
  for (const auto& r : g.GetRules()) ids.push_back(r->ID_);
  return ids;
}

TEST(RuleGroupTest, AddRefusesDuplicateIDs) {
  RuleGroup g;
  EXPECT_EQ(g.Add(Counting(1000, 1).Build()), "");
  EXPECT_EQ(g.Add(Counting(1000, 2).Build()), "there is a another rule with id 1000");
  EXPECT_EQ(g.Add(Marker("A")), "");
  EXPECT_EQ(g.Add(Marker("B")), "");
  EXPECT_EQ(g.Add(nullptr), "");
  // Rule 1000 and the two markers. The refused duplicate and the null rule added nothing, although
  // the null one also returned an empty string.
  EXPECT_EQ(g.Count(), 3u);
  ASSERT_NE(g.FindByID(1000), nullptr);
  // The refused duplicate was of phase 2, so finding phase 1 here shows that the index still leads
  // to the first rule.
  EXPECT_EQ(g.FindByID(1000)->Phase_, types::PhaseRequestHeaders);
  EXPECT_EQ(g.FindByID(1), nullptr);
}

TEST(RuleGroupTest, Removals) {
  RuleGroup g;
  // 100 and 200 are the ends of the removed range and go with it; 99 and 201 lie just outside and
  // stay.
  for (int id : {99, 100, 150, 200, 201}) g.Add(Counting(id, 1).Build());
  g.DeleteByRange(100, 200);
  EXPECT_EQ(IDs(g), (std::vector<int>{99, 201}));
  g.DeleteByID(99);
  // An id that no member has is ignored, without an error and without touching the list.
  g.DeleteByID(12345);
  EXPECT_EQ(IDs(g), (std::vector<int>{201}));

  RuleGroup m;
  // Rule 1 goes although the text passed to DeleteByMsg has no quotes, so the quotes around the
  // action's value are not part of the msg. Rule 2 differs only in the case of one letter and
  // stays.
  m.Add(Counting(1, 1).Act("msg", "'SQL Injection'").Build());
  m.Add(Counting(2, 1).Act("msg", "SQL injection").Build());
  m.Add(Counting(3, 1).Build());
  m.DeleteByMsg("SQL Injection");
  EXPECT_EQ(IDs(m), (std::vector<int>{2, 3}));

  RuleGroup t;
  // One equal tag among several is enough to remove rule 1. The comparison respects case, which
  // keeps rule 2, and a rule without tags is never hit.
  t.Add(Counting(1, 1).Act("tag", "attack-sqli").Act("tag", "paranoia-level/1").Build());
  t.Add(Counting(2, 1).Act("tag", "Attack-sqli").Build());
  t.Add(Counting(3, 1).Build());
  t.Add(Counting(4, 1).Act("tag", "attack-sqli").Build());
  t.DeleteByTag("attack-sqli");
  EXPECT_EQ(IDs(t), (std::vector<int>{2, 3}));
}

// Rules are found by id after any removal, and an id removed can be used
// again; a rule of every phase removed by id runs in none.
TEST(RuleGroupTest, IdsFollowAddsAndRemovals) {
  // Each kind of removal is set up to take out rule 20 and nothing else, so one set of checks
  // serves all four.
  const std::vector<std::pair<const char*, std::function<void(RuleGroup&)>>> removals = {
      {"id", [](RuleGroup& g) { g.DeleteByID(20); }},
      {"range", [](RuleGroup& g) { g.DeleteByRange(15, 25); }},
      {"tag", [](RuleGroup& g) { g.DeleteByTag("gone"); }},
      {"msg", [](RuleGroup& g) { g.DeleteByMsg("gone"); }},
  };
  for (const auto& [kind, remove] : removals) {
    SCOPED_TRACE(kind);
    RuleGroup g;
    for (int id : {10, 20, 30}) {
      RuleBuilder b = Counting(id, 1);
      if (id == 20) b.Act("tag", "gone").Act("msg", "gone");
      ASSERT_EQ(g.Add(b.Build()), "");
    }
    remove(g);
    EXPECT_EQ(g.FindByID(20), nullptr);
    ASSERT_NE(g.FindByID(10), nullptr);
    ASSERT_NE(g.FindByID(30), nullptr);
    EXPECT_EQ(g.FindByID(30)->ID_, 30);
    // The survivors must still be in the id index after the removal, or this duplicate of rule 10
    // would be let in.
    EXPECT_EQ(g.Add(Counting(10, 2).Build()), "there is a another rule with id 10");
    ASSERT_EQ(g.Add(Counting(20, 2).Build()), "");
    ASSERT_NE(g.FindByID(20), nullptr);
    // The new rule 20 is of phase 2 and the removed one was of phase 1, so the phase tells which
    // of them the lookup returns.
    EXPECT_EQ(g.FindByID(20)->Phase_, types::PhaseRequestBody);
    // A reused id does not get its old place back: the new rule stands at the end.
    EXPECT_EQ(IDs(g), (std::vector<int>{10, 30, 20}));
  }
  // Id 0 names the first marker; removing it leaves the next.
  RuleGroup m;
  m.Add(Marker("A"));
  m.Add(Counting(1, 1).Build());
  m.Add(Marker("B"));
  ASSERT_NE(m.FindByID(0), nullptr);
  EXPECT_EQ(m.FindByID(0)->SecMark_, "A");
  m.DeleteByID(0);
  EXPECT_EQ(m.FindByID(0)->SecMark_, "B");
  EXPECT_EQ(IDs(m), (std::vector<int>{1, 0}));
}

// A group with the one transaction it is evaluated against. Run counts and flow state add up over
// the Eval calls, so a check that needs a fresh start needs a fresh Phases.
struct Phases {
  RuleGroup group;
  FakeRuleTransaction tx;
  // How often the rule ran so far, over all phases evaluated. A rule that never ran has no
  // variable and reads as an empty string, on which std::stoi would throw, hence the test for
  // empty.
  int Ran(int id) {
    const std::string v = tx.Tx("ran_" + std::to_string(id));
    return v.empty() ? 0 : std::stoi(v);
  }
};

TEST(RuleGroupTest, SkipAfterEndsAtTheMarker) {
  Phases p;
  p.group.Add(Counting(1, 1).Act("skipAfter", "END").Build());
  p.group.Add(Counting(2, 1).Build());
  p.group.Add(Counting(3, 2).Build());  // another phase: not counted as skipped
  p.group.Add(Marker("END"));
  p.group.Add(Counting(4, 1).Build());
  EXPECT_FALSE(p.group.Eval(types::PhaseRequestHeaders, p.tx));
  EXPECT_EQ(p.Ran(1), 1);
  EXPECT_EQ(p.Ran(2), 0);
  EXPECT_EQ(p.Ran(4), 1);
  // Meeting the marker clears the name that was waited for; left in place, it would go on passing
  // over rules in the next phase.
  EXPECT_EQ(p.tx.flow.skip_after, "");
  EXPECT_EQ(p.tx.last_phase, types::PhaseRequestHeaders);
  // Evaluating a phase leaves a stop watch entry under the phase's number.
  EXPECT_EQ(p.tx.flow.stop_watches.count(1), 1u);
}

// A skipAfter ends at the next marker of its name after the rule that met
// it, wherever other markers of that name stand; with no such marker left
// in the phase, the rest of it and the next phase up to the marker are
// passed over; a marker removed by id, or one the transaction removed,
// does not end it. The quiet walk, which goes straight to the marker,
// and the debug walk, which reads every rule, run the same rules, both
// before the targets are numbered and after (the walk then reads what it
// needs of each rule from the group's own table).
TEST(RuleGroupTest, SkipAfterGoesToTheNextMarkerOfItsName) {
  // `build` fills the group, including any removal by id or range. `before` may be null; otherwise
  // it changes the transaction before the first phase. `ran` is in rising id order, not in the
  // order the rules ran, because the loop below collects it by id.
  struct Case {
    const char* name;
    std::function<void(RuleGroup&)> build;
    std::function<void(Phases&)> before;  // the transaction's own state
    std::vector<int> ran;                 // of ids 1..9, in phases 1 and 2
  };
  const std::vector<Case> cases = {
      {"the marker after, not the one before",
       [](RuleGroup& g) {
         // This B stands before rule 1 and is already behind it. The skip passes rule 2, marker A
         // with its other name and rule 3, ends at the second B and lets 4 run; the third B then
         // finds nothing pending.
         g.Add(Marker("B"));
         g.Add(Counting(1, 1).Act("skipAfter", "B").Build());
         g.Add(Counting(2, 1).Build());
         g.Add(Marker("A"));
         g.Add(Counting(3, 1).Build());
         g.Add(Marker("B"));
         g.Add(Counting(4, 1).Build());
         g.Add(Marker("B"));
         g.Add(Counting(5, 1).Build());
       },
       nullptr, {1, 4, 5}},
      {"into the next phase",
       [](RuleGroup& g) {
         // In phase 1 the marker C comes before rule 1, so the skip is still open when the phase
         // ends. Phase 2 then starts by passing over rule 6, meets C and runs rule 7.
         g.Add(Counting(6, 2).Build());
         g.Add(Marker("C"));
         g.Add(Counting(7, 2).Build());
         g.Add(Counting(1, 1).Act("skipAfter", "C").Build());
         g.Add(Counting(2, 1).Build());
       },
       nullptr, {1, 7}},
      {"a rule before the marker removed by id",
       [](RuleGroup& g) {
         // Removing rule 8 moves D from place 3 to place 2 of the phase 1 list. Marker places
         // noted before the removal would then be wrong, so they have to be worked out again.
         g.Add(Counting(1, 1).Act("skipAfter", "D").Build());
         g.Add(Counting(2, 1).Build());
         g.Add(Counting(8, 1).Build());
         g.Add(Marker("D"));
         g.Add(Counting(3, 1).Build());
         g.DeleteByID(8);
       },
       nullptr, {1, 3}},
      {"the marker removed by id",
       [](RuleGroup& g) {
         // With the first D gone the skip has to run on to the second one, passing over rule 3 as
         // well as rule 2.
         g.Add(Counting(1, 1).Act("skipAfter", "D").Build());
         g.Add(Counting(2, 1).Build());
         g.Add(Marker("D"));
         g.Add(Counting(3, 1).Build());
         g.Add(Marker("D"));
         g.Add(Counting(4, 1).Build());
         g.DeleteByID(0);  // the first marker
       },
       nullptr, {1, 4}},
      {"markers after a range removal",
       [](RuleGroup& g) {
         // The same shift of the marker's place as after a removal by id, reached through
         // DeleteByRange.
         g.Add(Counting(1, 1).Act("skipAfter", "D").Build());
         g.Add(Counting(2, 1).Build());
         g.Add(Counting(8, 1).Build());
         g.Add(Marker("D"));
         g.Add(Counting(3, 1).Build());
         g.DeleteByRange(8, 8);
       },
       nullptr, {1, 3}},
      {"markers the transaction removed",
       [](RuleGroup& g) {
         // All markers share id 0, so a transaction that removes id 0 loses every marker. The skip
         // from rule 1 never meets E and takes in rule 2 and, in the next phase, rule 3.
         g.Add(Counting(1, 1).Act("skipAfter", "E").Build());
         g.Add(Marker("E"));
         g.Add(Counting(2, 1).Build());
         g.Add(Counting(3, 2).Build());
       },
       [](Phases& p) { p.tx.state.removed_rules.push_back(0); }, {1}},
      {"no marker of that name",
       [](RuleGroup& g) {
         // G does not end a skip to F. The name stays pending past the end of phase 1, so rule 3
         // of phase 2 does not run either.
         g.Add(Counting(1, 1).Act("skipAfter", "F").Build());
         g.Add(Marker("G"));
         g.Add(Counting(2, 1).Build());
         g.Add(Counting(3, 2).Build());
       },
       nullptr, {1}},
  };
  for (const auto& c : cases) {
    // Each case runs four times, once for each pairing of debug lines off or on with targets
    // unnumbered or numbered, and has to give the same ids each time.
    for (const auto& [debug, numbered] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
      SCOPED_TRACE(std::string(c.name) + (debug ? ", debug lines" : "") + (numbered ? ", numbered" : ""));
      Phases p;
      // Level 9 makes the walk write its debug lines; they go into a string stream that nobody
      // reads.
      if (debug) {
        p.tx.logger = debuglog::Logger::Default().WithOutput(std::make_shared<std::ostringstream>()).WithLevel(9);
      }
      c.build(p.group);
      // Numbering comes after every add and removal of the case, since the table it makes
      // describes the members as they stand at that moment.
      if (numbered) p.group.NumberTargets();
      if (c.before) c.before(p);
      // Both phases use the same transaction, which lets a skipAfter left open by phase 1 carry on
      // into phase 2.
      p.group.Eval(types::PhaseRequestHeaders, p.tx);
      p.group.Eval(types::PhaseRequestBody, p.tx);
      std::vector<int> ran;
      for (int id = 1; id <= 9; ++id) {
        if (p.Ran(id) > 0) ran.push_back(id);
      }
      EXPECT_EQ(ran, c.ran);
    }
  }
}

// Markers are evaluated apart from the general walk, which the debug
// lines take: either way, a rule after a marker reads the marker's match
// in MATCHED_VAR_NAME and MATCHED_VAR, and a phase that ends with one
// leaves its match behind.
TEST(RuleGroupTest, MarkersLeaveTheMatchedVariablesAsTheGeneralWalkDoes) {
  // What a walk leaves visible. The two *_before texts are copied out by rules 2 and 3 in the
  // middle of the phase; the other three are read once Eval has returned, with marker M2 as the
  // last member evaluated.
  struct Seen {
    std::string name_before, value_before, var, var_name, vars;
    bool operator==(const Seen&) const = default;
  };
  auto run = [](bool debug, bool hide, bool numbered) {
    Phases p;
    p.tx.hide_values = hide;
    if (debug) {
      p.tx.logger =
          debuglog::Logger::Default().WithOutput(std::make_shared<std::ostringstream>()).WithLevel(9);
    }
    p.tx.vars.ArgsGet()->Add("a", "abc");
    // Matches "abc" and so makes ARGS:a the matched variable. Marker M1 has to replace it before
    // rule 2 looks.
    p.group.Add(RuleBuilder().Target("ARGS").Op("rx", "b").Act("id", "1").Act("phase", "1").Build());
    p.group.Add(Marker("M1"));
    // The pattern matches any one-line text, even an empty one, so the rule matches whatever the
    // marker left. Its capture puts the text in TX:1, and setvar keeps it in a variable that later
    // matches do not overwrite.
    p.group.Add(RuleBuilder()
                    .Target("MATCHED_VAR_NAME")
                    .Op("rx", "^(.*)$")
                    .Act("id", "2")
                    .Act("phase", "1")
                    .Act("capture")
                    .Act("setvar", "tx.name_before=%{tx.1}")
                    .Build());
    // Rule 2's own match has replaced the matched variables by now. A second marker is needed so
    // that rule 3 also reads a marker's match, not rule 2's.
    p.group.Add(Marker("M1b"));
    p.group.Add(RuleBuilder()
                    .Target("MATCHED_VAR")
                    .Op("rx", "^(.*)$")
                    .Act("id", "3")
                    .Act("phase", "1")
                    .Act("capture")
                    .Act("setvar", "tx.value_before=%{tx.1}")
                    .Build());
    p.group.Add(Marker("M2"));
    if (numbered) p.group.NumberTargets();
    p.group.Eval(types::PhaseRequestHeaders, p.tx);
    std::string vars;
    p.tx.vars.MatchedVars()->Format(vars);
    return Seen{p.tx.Tx("name_before"), p.tx.Tx("value_before"), p.tx.vars.MatchedVar()->Get(),
                p.tx.vars.MatchedVarName()->Get(), vars};
  };
  for (bool hide : {false, true}) {
    SCOPED_TRACE(hide);
    // The quiet walk without numbering is the yardstick; the debug walk and the numbered walk are
    // compared with it in all five fields.
    const Seen quiet = run(false, hide, false);
    EXPECT_EQ(quiet.value_before, hide ? "TERVOLAN_HIDDEN" : "");
    // Were rule 1's match still there, the name would read ARGS:a.
    EXPECT_NE(quiet.name_before, "ARGS:a");
    EXPECT_TRUE(quiet == run(true, hide, false)) << quiet.name_before << " " << quiet.var_name << " " << quiet.vars;
    EXPECT_TRUE(quiet == run(false, hide, true)) << "numbered";
  }
}

TEST(RuleGroupTest, SkipCountsRulesOfThePhaseAndEndsWithIt) {
  Phases p;
  // The count of 2 is used up by rules 3 and 4. Rule 2 stands between them and rule 1 but belongs
  // to phase 2 and does not count, so rule 5 is the next to run.
  p.group.Add(Counting(1, 1).Act("skip", "2").Build());
  p.group.Add(Counting(2, 2).Build());
  p.group.Add(Counting(3, 1).Build());
  p.group.Add(Counting(4, 1).Build());
  p.group.Add(Counting(5, 1).Build());
  // Only rule 7 is left in the phase to skip, which would leave 4 of the 5 over. They must not
  // reach phase 2, where rule 2 is expected to run.
  p.group.Add(Counting(6, 1).Act("skip", "5").Build());
  p.group.Add(Counting(7, 1).Build());
  p.group.Eval(types::PhaseRequestHeaders, p.tx);
  EXPECT_EQ(p.Ran(1), 1);
  EXPECT_EQ(p.Ran(3), 0);
  EXPECT_EQ(p.Ran(4), 0);
  EXPECT_EQ(p.Ran(5), 1);
  EXPECT_EQ(p.Ran(7), 0);
  EXPECT_EQ(p.tx.flow.skip, 0) << "a count left at the end of the phase is dropped";
  p.group.Eval(types::PhaseRequestBody, p.tx);
  EXPECT_EQ(p.Ran(2), 1);
}

TEST(RuleGroupTest, InterruptionStopsLaterPhasesButLogging) {
  Phases p;
  p.group.Add(Counting(20, 2).Act("deny").Build());
  p.group.Add(Counting(21, 2).Build());
  for (int phase = 3; phase <= 5; ++phase) p.group.Add(Counting(30 + phase, phase).Build());
  // Phase 1 has no rules here and nothing is interrupted yet, hence false.
  EXPECT_FALSE(p.group.Eval(types::PhaseRequestHeaders, p.tx));
  EXPECT_TRUE(p.group.Eval(types::PhaseRequestBody, p.tx));
  EXPECT_EQ(p.Ran(20), 1);
  EXPECT_EQ(p.Ran(21), 0);
  ASSERT_TRUE(p.tx.interruption);
  EXPECT_EQ(p.tx.interruption->RuleID, 20);
  // The interruption stands, so Eval answers true for each later phase, whether its rules ran or
  // not. Rules 33 and 34 are left out; rule 35, of the logging phase, still runs, and the answer
  // is true there too.
  EXPECT_TRUE(p.group.Eval(types::PhaseResponseHeaders, p.tx));
  EXPECT_TRUE(p.group.Eval(types::PhaseResponseBody, p.tx));
  EXPECT_TRUE(p.group.Eval(types::PhaseLogging, p.tx));
  EXPECT_EQ(p.Ran(33), 0);
  EXPECT_EQ(p.Ran(34), 0);
  EXPECT_EQ(p.Ran(35), 1);
}

TEST(RuleGroupTest, AllowKinds) {
  struct Case {
    std::string_view allow;
    std::vector<int> ran;  // the rules that ran, of 10 (allowing), 11 (phase 1), 2..5 (one per later phase)
  };
  const Case cases[] = {
      {"", {10}},                    // silences everything after it, logging included
      {"phase", {10, 2, 3, 4, 5}},   // ends only phase 1
      {"request", {10, 3, 4, 5}},    // ends phase 1 and phase 2 at its first rule
  };
  for (const auto& c : cases) {
    Phases p;
    p.group.Add(Counting(10, 1).Act("allow", c.allow).Build());
    p.group.Add(Counting(11, 1).Build());
    // Rules 2 to 5 carry the number of their phase, so an id missing from the result names the
    // phase that was silenced.
    for (int phase = 2; phase <= 5; ++phase) p.group.Add(Counting(phase, phase).Build());
    for (int phase = 1; phase <= 5; ++phase) p.group.Eval(static_cast<types::RulePhase>(phase), p.tx);
    std::vector<int> ran;
    for (int id : {10, 11, 2, 3, 4, 5}) {
      if (p.Ran(id)) ran.push_back(id);
    }
    EXPECT_EQ(ran, c.ran) << "allow:" << c.allow;
  }

  // allow:request in phase 2 ends phase 2 and is cleared there.
  Phases p;
  p.group.Add(Counting(20, 2).Act("allow", "request").Build());
  p.group.Add(Counting(21, 2).Build());
  p.group.Add(Counting(30, 3).Build());
  p.group.Eval(types::PhaseRequestBody, p.tx);
  EXPECT_EQ(p.tx.flow.allow, AllowType::None);
  p.group.Eval(types::PhaseResponseHeaders, p.tx);
  EXPECT_EQ(p.Ran(21), 0);
  EXPECT_EQ(p.Ran(30), 1);
}

TEST(RuleGroupTest, PerTransactionRemovalsAndPhaseZero) {
  Phases p;
  p.group.Add(Counting(1, 1).Build());
  p.group.Add(Counting(2, 1).Build());
  // No phase action: phase 0.
  auto every_phase = RuleBuilder().Act("id", "3").Act("setvar", "tx.ran_3=+1").Build();
  p.group.Add(std::move(every_phase));
  // The removal is noted in this transaction's state alone. The group keeps rule 2 and may go on
  // serving other transactions.
  brackwinwaf::RemoveRuleByID(p.tx.state, 2);
  p.group.Eval(types::PhaseRequestHeaders, p.tx);
  p.group.Eval(types::PhaseRequestBody, p.tx);
  EXPECT_EQ(p.Ran(1), 1);
  EXPECT_EQ(p.Ran(2), 0);
  EXPECT_EQ(p.Ran(3), 2) << "a rule of phase 0 runs in every phase";
}

TEST(RuleGroupTest, EachPhaseRunsItsRulesLeftAfterRemovals) {
  // Rule 2 (phase 2) goes; phase 0's rule 3 runs in all five phases, and
  // rules added after the removal run in their phase, in order.
  const std::vector<std::pair<const char*, std::function<void(RuleGroup&)>>> removals = {
      {"id", [](RuleGroup& g) { g.DeleteByID(2); }},
      {"range", [](RuleGroup& g) { g.DeleteByRange(2, 2); }},
      {"tag", [](RuleGroup& g) { g.DeleteByTag("gone"); }},
      {"msg", [](RuleGroup& g) { g.DeleteByMsg("gone"); }},
  };
  for (const auto& [kind, remove] : removals) {
    SCOPED_TRACE(kind);
    Phases p;
    p.group.Add(Counting(1, 1).Build());
    p.group.Add(RuleBuilder().Act("id", "8").Act("setvar", "tx.ran_8=+1").Build());  // phase 0, removed by id
    p.group.Add(Counting(2, 2).Act("tag", "gone").Act("msg", "gone").Build());
    p.group.Add(RuleBuilder().Act("id", "3").Act("setvar", "tx.ran_3=+1").Build());  // phase 0
    p.group.Add(Counting(4, 5).Build());
    remove(p.group);
    p.group.DeleteByID(8);
    // The phase 2 list is now 3, 5, 6, with phase 0's rule 3 filed by its place in the file. Rule
    // 3 has already run when rule 5 asks for the skip, so the count of 1 falls on rule 6.
    p.group.Add(Counting(5, 2).Act("skip", "1").Build());
    p.group.Add(Counting(6, 2).Build());
    p.group.Add(Counting(7, 3).Build());
    for (int phase = types::PhaseRequestHeaders; phase <= types::PhaseLogging; ++phase) {
      p.group.Eval(static_cast<types::RulePhase>(phase), p.tx);
    }
    // Pairs of rule id and expected runs. Rule 3 counts 5, one for each phase; the removed rules 2
    // and 8 count 0 in every phase.
    const std::vector<std::pair<int, int>> want = {{1, 1}, {2, 0}, {3, 5}, {4, 1}, {5, 1}, {6, 0}, {7, 1}, {8, 0}};
    for (const auto& [id, runs] : want) EXPECT_EQ(p.Ran(id), runs) << "rule " << id;
  }
}

TEST(RuleGroupTest, MatchedVarsAreResetPerRule) {
  Phases p;
  p.tx.vars.ArgsGet()->Add("a", "x");
  p.group.Add(RuleBuilder().Act("id", "1").Act("phase", "1").Target("ARGS").Op("rx", "x").Build());
  // The transaction has no argument called "none", so this rule matches nothing and puts no value
  // of its own in MATCHED_VAR.
  p.group.Add(RuleBuilder()
                  .Act("id", "2")
                  .Act("phase", "1")
                  .Target("ARGS:none")
                  .Op("rx", "x")
                  .Build());
  // "&" takes the number of entries as the value. The rule matches only if that is 0, so a
  // leftover from rule 1 would keep tx.empty unset.
  p.group.Add(RuleBuilder().Act("id", "3").Act("phase", "1").Target("&MATCHED_VARS").Op("eq", "0")
                  .Act("setvar", "tx.empty=%{MATCHED_VAR}").Build());
  p.group.Eval(types::PhaseRequestHeaders, p.tx);
  // MATCHED_VARS was emptied before rule 3, MATCHED_VAR kept rule 1's value
  // until rule 3's own match replaced it with the count.
  EXPECT_EQ(p.tx.Tx("empty"), "0");
  EXPECT_FALSE(p.tx.state.capturing);
}

TEST(RuleGroupTest, RuleReadsTheGroupsRulesWithTheirChains) {
  Phases p;
  RuleBuilder chained;
  chained.Act("id", "2").Act("phase", "1").Act("msg", "second").Act("logdata", "two");
  // The link has no id, msg or logdata of its own; %{rule...} inside it gives those of the chain's
  // first rule, 2/second/two.
  chained.Chain(RuleBuilder().Act("setvar", "tx.link=%{rule.id}/%{rule.msg}/%{rule.logdata}").Build());
  p.group.Add(Counting(1, 1).Act("msg", "first").Build());
  p.group.Add(chained.Build());
  // This rule has its own id but neither msg nor logdata, so the id reads 3 while the other two
  // still show what rule 2 set.
  p.group.Add(Counting(3, 1).Act("setvar", "tx.after=%{rule.id}/%{rule.msg}/%{rule.logdata}").Build());
  for (const auto& r : p.group.GetRules()) {
    // Adding a chain marks every link as owned by the group, not just the first rule, which is the
    // only one GetRules lists. A rule that was never added stays unmarked.
    for (const Rule* link = r.get(); link != nullptr; link = link->Chain.get()) EXPECT_TRUE(link->GroupOwned);
  }
  EXPECT_FALSE(RuleBuilder().Build()->GroupOwned);
  p.group.Eval(types::PhaseRequestHeaders, p.tx);
  EXPECT_EQ(p.tx.Tx("link"), "2/second/two");
  EXPECT_EQ(p.tx.Tx("after"), "3/second/two");
}

}  // namespace
}  // namespace brackwin::brackwinrules

namespace brackwin::brackwinrules {
namespace {

// One shared, read-only group; every thread has its own transactions.
TEST(RuleGroupTest, TransactionsOnSeveralThreadsShareTheGroup) {
  RuleGroup g;
  // "EVIL" is lowercased before the pattern sees it, matches and adds 5 to the score, which is
  // just enough for rule 2 to deny. "fine" leaves the score unset and the transaction goes
  // through.
  g.Add(RuleBuilder()
            .Act("id", "1")
            .Act("phase", "1")
            .Act("tag", "t")
            .Target("ARGS")
            .Op("rx", "(evil)")
            .Act("capture")
            .Act("t", "lowercase")
            .Act("setvar", "tx.score=+5")
            .Act("setenv", "LAST_HIT=%{TX.1}")
            .Build());
  g.Add(RuleBuilder().Act("id", "2").Act("phase", "1").Target("TX:score").Op("ge", "5").Act("deny").Build());
  // The setting outlives this test, so the value returned here is put back once the threads are
  // done.
  const bool timings = brackwinwaf::UpdateRecordRuleTimings(true);
  std::vector<std::thread> threads;
  std::atomic<int> interrupted{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop goes on changing it; the group and the counter are shared by
    // reference, which is why the threads are joined before either goes out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        FakeRuleTransaction tx;
        // i + t is odd for half of the 200 rounds whatever t is, so each of the 4 threads sees 100
        // interruptions, 400 together. The transaction is new each round, so no score carries
        // over.
        tx.vars.ArgsGet()->Add("q", (i + t) % 2 ? "EVIL" : "fine");
        if (g.Eval(types::PhaseRequestHeaders, tx)) ++interrupted;
      }
    });
  }
  for (auto& th : threads) th.join();
  brackwinwaf::UpdateRecordRuleTimings(timings);
  EXPECT_EQ(interrupted, 400);
}

}  // namespace
}  // namespace brackwin::brackwinrules
