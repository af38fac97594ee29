// Instruction counts of the whole Core Rule Set, for callgrind: the
// wall-clock figures of crs_bench move with the host from minute to
// minute, while the instructions one transaction or one load takes are
// the same from run to run. The measured work runs in Measured() alone,
// after warm-ups outside it, so that
//   valgrind --tool=callgrind --dump-instr=no --toggle-collect='*Measured*'
//     build/bench/crs_instructions get 5 10
// (one command)
// counts exactly 10 small GETs of a pooled, warmed transaction (callgrind
// prints "Collected : N"; divide by the count). The payloads are those of
// crs_bench: get (a small GET), form (a 1 KiB form POST), json (a 4 KiB
// JSON POST); load counts loading the rule set COUNT times.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crs_exchanges.h"

namespace {

using namespace crs_exchanges;

[[gnu::noinline]] size_t Measured(brackwin::WAF& waf, const Exchange& x, int count) {
  size_t matched = 0;
  for (int i = 0; i < count; ++i) matched += Run(waf, x);
  return matched;
}

[[gnu::noinline]] size_t Measured(std::vector<std::shared_ptr<brackwin::WAF>>& alive, int count) {
  for (int i = 0; i < count; ++i) alive.push_back(Load());
  return alive.size();
}

int Usage() {
  std::fprintf(stderr, "usage: crs_instructions get|form|json|load WARMUPS COUNT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Usage();
  const std::string what = argv[1];
  const int warmups = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  if (warmups < 0 || count <= 0) return Usage();
  std::vector<std::shared_ptr<brackwin::WAF>> alive;
  if (what == "load") {
    for (int i = 0; i < warmups; ++i) alive.push_back(Load());
    Measured(alive, count);
    std::printf("%d loads measured\n", count);
    return 0;
  }
  Exchange (*make)() = what == "get" ? SmallGet : what == "form" ? FormPost : what == "json" ? JsonPost : nullptr;
  if (make == nullptr) return Usage();
  std::shared_ptr<brackwin::WAF> waf = Load();
  const Exchange x = make();
  size_t matched = 0;
  for (int i = 0; i < warmups; ++i) matched += Run(*waf, x);
  matched += Measured(*waf, x, count);
  // Benign traffic must not trip the rules, or this counts blocking.
  if (matched != 0) {
    std::fprintf(stderr, "benign request matched %zu rules\n", matched);
    return 1;
  }
  std::printf("%d %s transactions measured after %d warm-ups\n", count, what.c_str(), warmups);
  return 0;
}
