/*
 * Tests the folding of module votes into one action, along with the record fields it writes. One
 * test compares every pair of vote values with a separately written model of the rule, another
 * repeats a call to check that the visiting order is stable, and the last runs named examples,
 * including the allow answer derived from the action.
 */
#include "pipeline/decision/final_decision.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

// The numeric values of the three skip actions, taken as integers because the loops run over plain
// numbers.
bool IsSkip(int a) { return a == 2 || a == 7 || a == 8; }

// Every pair of votes 1..11, the first from a module with a lower
// identifier (Ingress_Filter, 1) than the second (WAF, 2).
TEST(DecideFinalAction, EveryPairOfVotes) {
  for (int a = 1; a <= 11; ++a) {
    for (int b = 1; b <= 11; ++b) {
      ModuleVotes votes;
      votes.Set(ModulesID::IngressFilter, {std::nullopt, static_cast<ModuleAction>(a)});
      votes.Set(ModulesID::WAF, {std::nullopt, static_cast<ModuleAction>(b)});
      // Each pair needs a fresh record, since the call appends to DropModules and does not clear
      // it first.
      NormalizedMsgInfo rec;
      const int got = static_cast<int>(DecideFinalAction(&rec, &votes));

      int want;
      std::vector<std::string> drops;
      if (IsSkip(a)) {
        // A skip from the first module ends the visit, so b is neither weighed nor recorded.
        want = a;
      } else {
        // A Block is recorded before the second vote is seen, so with a=5 and b=2 the action is 2,
        // yet drops still holds Ingress_Filter.
        if (a == 5) drops.push_back("Ingress_Filter");
        if (IsSkip(b)) {
          want = b;
        } else {
          if (b == 5) drops.push_back("WAF");
          // 3 is Ignore, the starting value: a=1, b=4 gives 4, and a=1, b=1 gives 3.
          want = std::max({3, a, b});
        }
      }
      EXPECT_EQ(got, want) << a << "," << b;
      EXPECT_EQ(rec.TervolanAction.DropModules, drops) << a << "," << b;
      EXPECT_EQ(rec.TervolanAction.ModuleActionBlock, !drops.empty()) << a << "," << b;
      // Without a record the action is the same.
      EXPECT_EQ(static_cast<int>(DecideFinalAction(nullptr, &votes)), want) << a << "," << b;
    }
  }
}

TEST(DecideFinalAction, SameVotesAlwaysSameVerdict) {
  // A 7 beside an 8: the lower module identifier is visited first.
  ModuleVotes votes;
  votes.Set(ModulesID::ActionEnforcer, {std::nullopt, ModuleAction::SkipAndBlock});
  votes.Set(ModulesID::loggingEgressFilter, {std::nullopt, ModuleAction::SkipUnconditional});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(DecideFinalAction(nullptr, &votes), ModuleAction::SkipAndBlock);
}

TEST(DecideFinalAction, Examples) {
  struct Case {
    std::vector<std::pair<ModulesID, ModuleAction>> votes;
    ModuleAction want;
    bool allowed;
    std::vector<std::string> drops;
  };
  const Case cases[] = {
      {{}, ModuleAction::Ignore, true, {}},
      {{{ModulesID::WAF, ModuleAction::Block}, {ModulesID::EgressFilter, ModuleAction::BypassModules}},
       ModuleAction::BypassModules, true, {"WAF"}},
      {{{ModulesID::WAF, ModuleAction::Block}, {ModulesID::APIValidator, ModuleAction::Block}},
       ModuleAction::Block, false, {"WAF", "API_Validator"}},
      {{{ModulesID::ActionEnforcer, ModuleAction::SkipAndBlock}}, ModuleAction::SkipAndBlock, false, {}},
      {{{ModulesID::Decryption, ModuleAction::Block}}, ModuleAction::Block, false, {"dummy_module"}},
      {{{ModulesID::Session, ModuleAction::Ignore}, {ModulesID::WAF, ModuleAction::Log}}, ModuleAction::Log, true, {}},
      {{{ModulesID::Session, ModuleAction::RateLimit}}, ModuleAction::Ignore, true, {}},
  };
  for (const auto& c : cases) {
    ModuleVotes votes;
    for (auto [id, a] : c.votes) votes.Set(id, {std::nullopt, a});
    NormalizedMsgInfo rec;
    const ModuleAction got = DecideFinalAction(&rec, &votes);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ActionAllows(got), c.allowed);
    // Both lists are sorted, so a case need not list its modules in visiting order.
    auto drops = rec.TervolanAction.DropModules;
    auto want = c.drops;
    std::sort(drops.begin(), drops.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(drops, want);
  }
  EXPECT_EQ(DecideFinalAction(nullptr, nullptr), ModuleAction::Ignore);
}

}  // namespace
}  // namespace dorrik
