// The tests that read the Core Rule Set (CRS_DIR, see README.md) skip where it is
// missing, except under CI=true: there a missing rule set is a failure, so
// a broken checkout cannot pass by skipping.
//
//   if (!std::filesystem::is_directory(dir)) BRACKWIN_RULE_SET_MISSING("no rule set at " + dir.string());
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace brackwin::rule_set_gate {

inline bool RuleSetRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace brackwin::rule_set_gate

// Skips the test with `why`, or fails it under CI=true.
#define BRACKWIN_RULE_SET_MISSING(why)                                   \
  do {                                                                   \
    if (::brackwin::rule_set_gate::RuleSetRequired())                          \
      GTEST_FAIL() << "CI=true needs the Core Rule Set: " << (why);     \
    else                                                                 \
      GTEST_SKIP() << (why);                                             \
  } while (0)
