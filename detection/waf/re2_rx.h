// The firewall's "rx" operator: the rule language's regular expressions
// compiled by RE2 with "(?sm)" in front of every argument, in Latin-1 for
// patterns that spell raw bytes, and one cache of compiled operators for
// the whole process, so that the trial builds of a rule load and every
// engine instance compile each distinct pattern once.
//
// A pattern RE2 rejects is tried once more by RE2 with a larger automaton
// budget; nothing else can read RE2's syntax, so a back-reference still
// fails the rule with RE2's message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brackwin/internal/operators/operator.h"

namespace dorrik::waf {

struct Re2RxOptions {
  // Register the operator (BRACKWIN_USE_RE2 unset or exactly "true").
  bool enabled = true;
  // BRACKWIN_USE_RE2 as set; nothing when unset. Only logged.
  std::optional<std::string> value;
};

// Logs the switch and, when it is on, replaces the engine's "rx" by
// newRE2Rx. Called once at start, before the first rule file is read.
void RegisterRe2RxOperator(const Re2RxOptions& options);

// The factory registered under "rx": only `Arguments` is used.
brackwin::operators::OperatorResult newRE2Rx(const brackwin::operators::OperatorOptions& options);

// Compiles the full pattern (prefix included), with the retry above.
brackwin::operators::OperatorResult compileRxOperator(const std::string& pattern);

// True when the pattern, its \xHH escapes read as bytes, is not UTF-8.
bool re2PatternHasArbitraryBytes(std::string_view pattern);

// Distinct patterns compiled so far (tests and statistics).
size_t RxOperatorCacheSize();

}  // namespace dorrik::waf
