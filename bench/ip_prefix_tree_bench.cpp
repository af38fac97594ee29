// Longest-prefix lookups in the IP prefix tree: 300,000 IPv4 networks of
// /12 to /32 at random places (the size of a country database plus a
// reputation list), looked up with random addresses.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "pipeline/rulesfilter/ip_prefix_tree.h"

namespace {

using dorrik::rulesfilter::IPAddress;
using dorrik::rulesfilter::IPNetwork;
using dorrik::rulesfilter::IPPrefixMap;

IPAddress V4(uint32_t x) {
  IPAddress a;
  a.bytes[0] = x >> 24;
  a.bytes[1] = x >> 16;
  a.bytes[2] = x >> 8;
  a.bytes[3] = x;
  return a;
}

void BM_LongestMatch(benchmark::State& state) {
  std::mt19937 rng(7);
  IPPrefixMap<uint32_t> m;
  std::uniform_int_distribution<int> len(12, 32);
  for (int i = 0; i < 300000; ++i) m.Insert(IPNetwork{V4(rng()), len(rng)}, i);
  if (state.range(0)) m.Freeze();
  std::vector<IPAddress> probes;
  for (int i = 0; i < 1 << 16; ++i) probes.push_back(V4(rng()));
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += m.LongestMatch(probes[i++ & 0xffff]) != nullptr;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LongestMatch)->Arg(0)->Arg(1);

}  // namespace
