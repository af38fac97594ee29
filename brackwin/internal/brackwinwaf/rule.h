// One compiled rule: its targets with their key selections and exceptions,
// its operator, its transformation chain, its actions and the link to the
// next rule of its chain. Rules are built while rule files are read and
// are read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brackwin/experimental/plugins/macro/macro.h"
#include "brackwin/experimental/plugins/plugintypes/action.h"
#include "brackwin/internal/collections/collection.h"
#include "brackwin/internal/operators/operator.h"
#include "brackwin/internal/transformations/byte_classes.h"
#include "brackwin/internal/transformations/transformation.h"
#include "brackwin/types/rule_metadata.h"
#include "brackwin/types/rule_variable.h"

namespace re2 {
class RE2;
}

namespace brackwin::brackwinwaf {

struct ScreenGroup;

// A key excluded from a target ("!ARGS:foo", "!ARGS:/^x/").
struct RuleVariableException {
  std::string KeyStr;                   // lower-cased
  std::shared_ptr<const re2::RE2> KeyRx;  // null for a plain key
  collection::KeyPrefilter KeyRxFilter;   // KeyRx's first test
};

// One target of a rule.
// What every rule's evaluation reads of a target (its variable, number,
// key and whether it counts) comes first, in the target's first cache line.
struct RuleVariableParams {
  bool Count = false;  // written with "&": the result is the number of values
  // Worked out by AddVariable, from KeyRx and KeyStr, so that collecting
  // the target neither analyses the expression nor lowers and hashes the
  // key again. A target built otherwise leaves them unset (no first test,
  // the key looked up as written), which gives the same values.
  bool KeyPrepared = false;  // a plain key with KeyLookup and KeyHash
  variables::RuleVariable Variable = variables::Unknown;
  // Targets alike in every part that decides their values share a number
  // within one engine (Rule::NumberTargets), so that a phase collects
  // them once while their collection is not written; -1 for a target
  // collected every time (rules write its variable, it counts, or it
  // changed after numbering).
  int Number = -1;
  std::shared_ptr<const re2::RE2> KeyRx;  // "/.../" key, null otherwise
  std::string KeyStr;  // lower-cased key, or the expression's text between the slashes
  std::vector<RuleVariableException> Exceptions;
  size_t KeyHash = 0;     // collection::KeyHash(KeyLookup)
  std::string KeyLookup;  // KeyStr in lookup form
  collection::KeyPrefilter KeyRxFilter;
};

struct RuleOperatorParams {
  std::shared_ptr<const operators::Operator> Operator;
  bool Negation = false;
  // The operator's answer depends on the text alone (and on nothing a
  // miss could change), and a miss leaves the transaction as it was:
  // testing a text that just missed again gives another miss. Worked out
  // from the name when the operator is set.
  bool PureOnMiss = false;
  std::string Function;  // the name as written, with a leading "!" when negated
  std::string Data;      // the argument text
};

struct RuleTransformationParams {
  std::string Name;
  transformations::Transformation Function = nullptr;
  // When Function gives a value back as it was (transformations::ReachOf).
  transformations::TransformationReach Reach;
  // The id of the chain from this step to the end (equal for equal step
  // lists, in a numbering of its own, apart from TransformationsID): what
  // a value is transformed by when the steps before this one leave it as
  // it is.
  int SuffixID = 0;
};

// One action a walk over a rule's actions runs: its function, its
// position in Rule::Actions() and its type, so that the walk reads the
// action itself and not the entry that names it.
struct RuleActionStep {
  plugintypes::Action* function;  // Actions()[index].Function's
  uint32_t index;
  plugintypes::ActionType type;
};

struct RuleActionParams {
  std::string Name;
  std::shared_ptr<plugintypes::Action> Function;
  // Function's type, read when the action is added, so that walking a
  // rule's actions for one kind does not visit every action object.
  plugintypes::ActionType Type = plugintypes::ActionType::Metadata;
};

// What evaluating a rule reads of its operator and of each of its
// targets, laid out by the rule group that holds the rule
// (RuleGroup::NumberTargets) in one block for all its rules, in the order
// they run, instead of in the rule's own heap blocks. The targets follow
// the header.
struct RuleHotData {
  struct Target {
    const ScreenGroup* group;  // Rule::Screens_'s, null when none
    int32_t number;            // RuleVariableParams::Number
    variables::RuleVariable variable;
    uint8_t index;  // Rule::Screens_'s
  };
  const operators::Operator* op;  // RuleOperatorParams::Operator, null without one
  bool negation;                  // RuleOperatorParams::Negation
  bool pure_on_miss;              // RuleOperatorParams::PureOnMiss
  bool screened;                  // whether Rule::Screens_ has any
  uint32_t targets;               // how many follow
  const Target* target() const { return reinterpret_cast<const Target*>(this + 1); }
};
static_assert(sizeof(RuleHotData) % alignof(RuleHotData::Target) == 0);

// A rule starts on a cache line of its own. The metadata comes first; the
// evaluation of a rule whose group laid out its hot data, and that does
// not match, reads only the two lines after it (the metadata's id, in the
// line before, is read for matches and debug lines). The rest, read for
// matches, follows.
class alignas(64) Rule : public types::RuleMetadata, public plugintypes::RuleMetadata {
 public:
  // Adds a target. A key of more than two characters between slashes is
  // compiled as an expression over the lower-cased keys, ignoring case (so
  // "/ID/" selects "id"); its compile error is returned and nothing is
  // added.
  std::string AddVariable(variables::RuleVariable variable, std::string_view key, bool count);
  // Excludes a key from every target of `variable` written so far; a rule
  // without such a target is left unchanged.
  std::string AddVariableNegation(variables::RuleVariable variable, std::string_view key);
  std::string AddAction(std::string_view name, std::shared_ptr<plugintypes::Action> action);
  // Appends a transformation and moves the rule to the chain id of the
  // longer chain.
  std::string AddTransformation(std::string_view name, transformations::Transformation fn);
  // t:none.
  void ClearTransformations();
  void SetOperator(std::shared_ptr<const operators::Operator> op, std::string_view name,
                   std::string_view data);

  int ID() const override { return ID_; }
  int ParentID() const override { return ParentID_; }
  int Status() const override { return DisruptiveStatus; }

  const std::vector<RuleVariableParams>& Variables() const { return variables_; }
  // Numbers the targets of this rule and of its chain from `numbers`,
  // which maps what decides a target's values to its number and grows
  // with every new kind of target.
  void NumberTargets(std::unordered_map<std::string, int>& numbers);
  const RuleOperatorParams* Operator() const { return operator_.get(); }
  const std::vector<RuleTransformationParams>& Transformations() const { return transformations_; }
  // Equal chains have equal ids in every rule and every engine; 0 is the
  // empty chain.
  int TransformationsID() const { return transformationsID_; }
  // The first step of the chain that may change a value holding `classes`
  // (transformations::ClassesOf), Transformations().size() when none does:
  // the chain then gives the value back as it was.
  // Whether no step of the chain may change a value holding `classes`.
  bool ChainLeavesAlone(transformations::Classes classes) const {
    return (classes & chain_triggers_) == 0 && !chain_blockers_;
  }
  // What a value must hold for some step to act on it, and whether a step
  // has blockers (see transformations::TransformationReach).
  transformations::Classes ChainTriggers() const { return chain_triggers_; }
  bool ChainBlockers() const { return chain_blockers_; }
  size_t FirstChangingStep(transformations::Classes classes) const {
    if (ChainLeavesAlone(classes)) return transformations_.size();
    size_t i = 0;
    while (i < transformations_.size() && transformations_[i].Reach.LeavesAlone(classes)) ++i;
    return i;
  }
  const std::vector<RuleActionParams>& Actions() const { return actions_; }
  // The actions of Actions(), in order, with a function that every match
  // runs (the non-disruptive ones), and those a matched rule runs (the
  // flow and disruptive ones): a rule holds many metadata actions that
  // neither walk needs to visit.
  const std::vector<RuleActionStep>& MatchActions() const { return match_actions_; }
  const std::vector<RuleActionStep>& RuleActions() const { return rule_actions_; }
  bool HasDisruptiveAction() const { return has_disruptive_; }
  // Whether a disruptive action of the rule stops the transaction: any
  // but pass and a block left without a default to stand for.
  bool HasStoppingAction() const { return stops_; }

  // Line one after the metadata: what every evaluation reads first.
  int ParentID_ = 0;
  bool Capture = false;
  bool MultiMatch = false;
  // Set when a rule group takes the rule (with its chain): the group, and
  // so the engine instance whose transactions evaluate it, keeps it alive,
  // and a transaction may refer to it without sharing its ownership.
  bool GroupOwned = false;
  bool HasChain = false;

 private:
  std::unique_ptr<RuleOperatorParams> operator_;
  const RuleHotData* hot_ = nullptr;

 public:
  std::shared_ptr<const macro::Macro> Msg;
  std::shared_ptr<const macro::Macro> LogData;

 private:
  // What any step may act on, and whether a step's reach has blockers
  // (then the steps are looked at one by one).
  transformations::Classes chain_triggers_ = 0;
  bool chain_blockers_ = false;
  bool has_disruptive_ = false;
  bool stops_ = false;

 public:
  bool Log = false;

  // Line two: the targets and the transformations, which the values read
  // go through.
 private:
  std::vector<RuleVariableParams> variables_;
  std::vector<RuleTransformationParams> transformations_;
  int transformationsID_ = 0;

 public:
  bool Audit = false;
  // Set by the severity action. A rule that names no severity leaves
  // HIGHEST_SEVERITY alone.
  bool HasSeverity = false;
  int DisruptiveStatus = 0;

  // The lines after them are read for matches, for a rule whose group has
  // not laid out its hot data, and for debug lines.
  std::shared_ptr<Rule> Chain;
  // By target, the screening group of that target (see rule_screen.h),
  // null when none, and the rule's place in it; empty when no target of
  // the rule is screened. Set once the rules are all read, and dropped
  // when the rule's targets, transformations or operator change.
  struct ScreenSlot {
    const ScreenGroup* group = nullptr;
    uint32_t index = 0;
  };
  std::vector<ScreenSlot> Screens_;
  // Empties Screens_ and lets go of the hot data. Dropping a rule's
  // screenings once it has some moves ScreensEpoch on, which tells a rule
  // group that what it copied of its members' screenings may no longer
  // hold.
  void DropScreens();
  static uint64_t ScreensEpoch();
  // The rule's hot data, as its group laid it out, or null: before the
  // group's targets are numbered, and once the rule's targets, their
  // numbers, its transformations or its operator changed. `block` holds `hot` and keeps it
  // alive.
  const RuleHotData* Hot() const { return hot_; }
  void SetHot(const RuleHotData* hot, std::shared_ptr<const void> block) {
    hot_ = hot;
    hot_block_ = std::move(block);
  }

 private:
  std::vector<RuleActionParams> actions_;
  std::vector<RuleActionStep> match_actions_;
  std::vector<RuleActionStep> rule_actions_;
  std::shared_ptr<const void> hot_block_;
};

// The id of the chain `current` followed by `name` ("+lowercase+urlDecode"
// for lowercase then urlDecode). Process-wide, shared by every engine.
int TransformationChainID(int current, std::string_view name);

// Compiles a "/.../" key; null with `error` set when it does not compile,
// null without error when the key is not of that form.
std::shared_ptr<const re2::RE2> CompileKeyRx(std::string_view key, std::string* error);

}  // namespace brackwin::brackwinwaf
