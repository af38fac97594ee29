// A check of the transformations' reaches on real traffic:
// InstallReachCheck() puts, in place of every built-in transformation, one
// that remembers each text it is handed and then runs the built-in. The
// engine knows no reach of these stand-ins, so every step of every chain runs
// and every value the corpus feeds a chain, and every text in between, is
// remembered. After the corpus ran, CheckReach() runs every built-in on
// every remembered text: a text that a function's reach says it leaves
// alone while the function changes it (or reports it otherwise) is a
// fault.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dorrik::crsregression {

// Replaces the registry's transformations; call before the rules are
// loaded. The stand-ins stay for the rest of the process.
void InstallReachCheck();

struct ReachCheckReport {
  size_t texts = 0;       // distinct texts handed to transformations
  size_t identities = 0;  // (function, text) pairs the reach says are left alone
  std::vector<std::string> faults;
};

// Runs every built-in on every remembered text and empties the memory.
ReachCheckReport CheckReach();

}  // namespace dorrik::crsregression
