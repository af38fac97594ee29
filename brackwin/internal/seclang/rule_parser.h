// The rule parser: turns the argument of one SecRule or SecAction into an
// engine rule — its targets, its operator and its action list with the
// default actions of its phase merged in — and links a rule that continues
// an open chain into that chain.
//
//   SecRule ARGS|!ARGS:foo "@rx ^a" "id:1,phase:1,deny,t:lowercase"
//            variables      operator  actions
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brackwin/experimental/plugins/plugintypes/action.h"
#include "brackwin/internal/brackwinwaf/rule.h"
#include "brackwin/internal/operators/operator.h"
#include "brackwin/types/rule_phase.h"

namespace brackwin::brackwinwaf {
class WAF;
}

namespace brackwin::seclang {

// What the reader knows at the directive being handled.
struct ParserConfig {
  // Argument texts of every SecDefaultAction so far, in order. They are
  // parsed again for every rule, so their errors show at the next rule.
  std::vector<std::string> RuleDefaultActions;
  bool HasRuleDefaultActions = false;
  bool IgnoreRuleCompilationErrors = false;
  // A rule that asked for a chain link failed and was ignored: the links
  // that follow belong to it and are dropped with it, up to and including
  // the first one that asks for no further link.
  bool DroppingChain = false;
  int LastLine = 0;        // the reader's line count at this directive's last line
  std::string ConfigFile;  // empty for a text given directly
  std::string ConfigDir;
  // Where data files are read from; null for the operating system's.
  const operators::FileReader* Root = nullptr;
  std::string WorkingDir;
};

struct RuleOptions {
  bool WithOperator = false;  // SecRule; SecAction has no variables and operator
  brackwinwaf::WAF* WAF = nullptr;
  const ParserConfig* Parser = nullptr;  // null: an empty configuration
  std::string_view Raw;        // the whole directive line
  std::string_view Directive;  // "SecRule" or "SecAction"
  std::string_view Data;       // the directive's argument
  const operators::DatasetMap* Datasets = nullptr;
};

// One parsed action of an action list.
struct RuleAction {
  std::string Key;  // lower-cased
  std::string Value;
  plugintypes::ActionType Atype = plugintypes::ActionType::Nondisruptive;
  std::shared_ptr<plugintypes::Action> F;
};

// The new rule; or no rule and no error when it became the next link of an
// open chain; or no rule and the first error.
struct ParseRuleResult {
  std::unique_ptr<brackwinwaf::Rule> rule;
  std::string error;
};

// The engine's built-in defaults for phase 2 when no SecDefaultAction
// names that phase.
inline constexpr std::string_view kDefaultPhase2Actions = "phase:2,log,auditlog,pass";

ParseRuleResult ParseRule(const RuleOptions& options);

// Builds one rule. Also used on its own by SecRuleUpdateTargetById, which
// adds variables to a rule already loaded.
class RuleParser {
 public:
  RuleParser(brackwinwaf::Rule* rule, const RuleOptions& options) : rule_(rule), options_(options) {}

  std::string ParseVariables(std::string_view text);
  std::string ParseOperator(std::string_view text);
  std::string ParseActions(std::string_view text);
  std::string ParseDefaultActions(std::string_view text);
  bool HasDefaultActions(types::RulePhase phase) const { return defaultActions_.count(phase) != 0; }

 private:
  brackwinwaf::Rule* rule_;
  const RuleOptions& options_;
  std::map<types::RulePhase, std::vector<RuleAction>> defaultActions_;
};

// Splits "VARIABLES "OPERATOR" "ACTIONS"" into its three parts (the
// operator and actions without their quotes; actions empty when absent).
std::string ParseActionOperator(std::string_view data, std::string* variables, std::string* op,
                                std::string* actions);
// The leading double-quoted part of `text` (quotes kept) and the rest.
std::string CutQuotedString(std::string_view text, std::string* quoted, std::string* rest);
// "key:value,key,..." into actions made by the registry.
std::string ParseActionList(std::string_view text, std::vector<RuleAction>* out);
// Whether a SecRule argument's action list holds "chain". Read from the
// text alone, so it answers for a rule that failed to build as well.
bool ArgumentAsksForChain(std::string_view data);

}  // namespace brackwin::seclang
