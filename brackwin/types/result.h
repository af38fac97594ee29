// A value, or the text of why it could not be had: the one return type for
// failures that are expected (bad input, a file that does not load, a peer
// that refuses), in the rule engine and in the daemon around it.
//
//   Result<RulePhase> r = ParseRulePhase(text);
//   if (!r.ok()) return Result<Rule>::Error("bad phase: " + r.error);
//   use(r.value);
//
// Success is an empty `error`; a failure always carries a text. The value
// of a failure is left as the callee set it (default-constructed unless it
// says otherwise). Exceptions stay for faults, not for these.
//
// It lives in the engine's public types because the engine stands alone
// and depends on nothing of the daemon; the daemon reaches it from below
// (core/types/result.h names it there).
#pragma once

#include <string>
#include <utility>

namespace brackwin::types {

template <class T = void>
struct Result {
  T value{};
  std::string error;  // empty on success

  bool ok() const { return error.empty(); }
  static Result Error(std::string text) {
    Result r;
    r.error = std::move(text);
    return r;
  }
};

// No value: success or the reason of the failure.
template <>
struct Result<void> {
  std::string error;  // empty on success

  bool ok() const { return error.empty(); }
  static Result Error(std::string text) { return Result{std::move(text)}; }
};

}  // namespace brackwin::types
