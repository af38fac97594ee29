// "dp-test-inferencer": a self-test of the route tree of API path patterns.
// It builds a private tree from fixed patterns, looks fixed paths up in
// it, logs each outcome, and answers the JSON string "PASS" or "FAIL".
#pragma once

#include <span>

namespace dorrik::commands {

// One case: the pattern inserted, the path looked up, and what the lookup
// must give (names and values joined by ",").
struct InferencerCase {
  const char* path;
  const char* uri;  // the pattern
  const char* param_keys;
  const char* param_vals;
  bool present;  // the path must be found
  bool invalid;  // the pattern is expected to be rejected
};

// The fixed cases of the command.
std::span<const InferencerCase> InferencerCases();

// Runs the cases on a fresh tree; true when none failed.
bool TestInferencerCases(std::span<const InferencerCase> cases);

void RegisterInferencerCommands();

}  // namespace dorrik::commands
