// Throughput of the transformations the Core Rule Set applies most, on a
// 1 KiB value with nothing to do (the fast path hands the input back) and
// with work spread over the value.
#include <benchmark/benchmark.h>

#include <string>

#include "brackwin/internal/transformations/transformation.h"

namespace {

using brackwin::transformations::GetTransformation;
using brackwin::transformations::Result;

constexpr size_t kSize = 1024;

// Repeats `unit` to exactly kSize bytes.
std::string Fill(std::string_view unit) {
  std::string s;
  while (s.size() < kSize) s.append(unit);
  s.resize(kSize);
  return s;
}

// Values with nothing to do for the transformation.
std::string Clean(std::string_view name) {
  if (name == "normalizePath") return "/" + Fill("segment/").substr(1, kSize - 2) + "x";
  return Fill("the_quick_brown_fox_jumps_over_13_lazy_dogs_");
}

// Values where the transformation rewrites throughout.
std::string Dirty(std::string_view name) {
  if (name == "lowercase") return Fill("SELECT * FROM Users WHERE Id=1 ");
  if (name == "urlDecodeUni") return Fill("id=1%27%20or%20%u0031=1+--+");
  if (name == "htmlEntityDecode") return Fill("&lt;script&gt;alert(&#39;x&#x27;)&lt;/script&gt; ");
  if (name == "removeNulls") return Fill(std::string_view("a\0b\0cdef", 8));
  if (name == "compressWhitespace") return Fill("a  b\t\tc \r\n d ");
  if (name == "cmdLine") return Fill("C\"A\"T /ETC/PASSWD ; ls , id ");
  if (name == "normalizePath") return Fill("/a/./b/../c//d/");
  return Fill("the quick brown fox ");
}

void Run(benchmark::State& state, const char* name, bool dirty) {
  auto t = GetTransformation(name).fn;
  const std::string input = dirty ? Dirty(name) : Clean(name);
  std::string buffer;
  buffer.reserve(4 * kSize);
  for (auto _ : state) {
    Result r = t(input, buffer);
    benchmark::DoNotOptimize(r.value.data());
    benchmark::DoNotOptimize(r.changed);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}

#define TRANSFORMATION_BENCH(label, name)                                                   \
  void BM_##label##_Clean(benchmark::State& s) { Run(s, name, false); }                     \
  void BM_##label##_Work(benchmark::State& s) { Run(s, name, true); }                       \
  BENCHMARK(BM_##label##_Clean);                                                            \
  BENCHMARK(BM_##label##_Work)

TRANSFORMATION_BENCH(None, "none");
TRANSFORMATION_BENCH(Lowercase, "lowercase");
TRANSFORMATION_BENCH(UrlDecodeUni, "urlDecodeUni");
TRANSFORMATION_BENCH(HtmlEntityDecode, "htmlEntityDecode");
TRANSFORMATION_BENCH(RemoveNulls, "removeNulls");
TRANSFORMATION_BENCH(CompressWhitespace, "compressWhitespace");
TRANSFORMATION_BENCH(CmdLine, "cmdLine");
TRANSFORMATION_BENCH(NormalizePath, "normalizePath");

}  // namespace
