// A check of the engine's regular-expression pre-filter against plain RE2
// on real traffic: InstallCheckingRx() replaces the "rx" operator by one
// that behaves exactly as the engine's own and, for every value the
// pre-filter turns away (so RE2 never ran), remembers the pair. After the
// corpus ran, CheckRejected() searches each remembered value with a plain
// RE2 of the expression, compiled apart from the engine's: any match is a
// verdict the pre-filter changed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dorrik::crsregression {

// Replaces the registry's "rx"; call before the rules are loaded. The
// replacement stays for the rest of the process.
void InstallCheckingRx();

struct RxCheckReport {
  size_t expressions = 0;       // rx operators built (with a pre-filter or not)
  size_t with_prefilter = 0;    // of those, screened by a pre-filter
  size_t evaluations = 0;       // values tested
  size_t rejected = 0;          // turned away by a pre-filter
  size_t distinct_rejected = 0; // distinct (expression, value) pairs searched with plain RE2
  size_t uncompiled = 0;        // expressions plain RE2 could not compile (left unchecked)
  std::vector<std::string> faults;  // values plain RE2 matches but the pre-filter rejected
};

// Searches every remembered pair with plain RE2 and empties the memory.
RxCheckReport CheckRejected();

}  // namespace dorrik::crsregression
