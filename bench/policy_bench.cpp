// Policy load and the configuration readers on the data path.
//
//   ninja -C <build> policy_bench && <build>/bench/policy_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/config/global_config.h"
#include "core/config/log_config.h"
#include "core/config/per_app_config.h"
#include "core/log/log.h"
#include "core/policy/parse_policy.h"
#include "core/policy/policy.h"

namespace {

namespace fs = std::filesystem;
using namespace dorrik;

// A policy of `apps` applications, each with a few module sections.
std::string MakePolicy(int apps) {
  // "global" opens the list, so every app name can be appended with a leading comma and no special
  // case: two apps give ["global","app0","app1"]. The same names key the sections written below.
  std::string s = "{\"version\": 1, \"applications\": [\"global\"";
  for (int i = 0; i < apps; ++i) s += ",\"app" + std::to_string(i) + "\"";
  s += "], \"global\": {\"localpolicydir\": \"/nonexistent/\", \"globalconfig\": {\"mode\": \"Detection\","
       " \"skipmethods\": [\"HEAD\"], \"max-req-payload-size\": 65536}}";
  for (int i = 0; i < apps; ++i) {
    // Only the names and the version differ between applications, so the text grows almost in
    // proportion to `apps` and the two benchmark sizes stay comparable.
    s += ",\"app" + std::to_string(i) + "\": {\"version\": " + std::to_string(i) +
         ", \"globalconfig\": {\"redaction\": \"yes\", \"valid-get-contents\": \"json|xml\"},"
         " \"waf\": {\"enabled\": \"yes\", \"whitelisted-rules\": [\"942100\", \"941100\", \"920350\"]},"
         " \"openapi\": {\"whitelisted-apis\": [{\"route\": \"/a/{id}\", \"policyruleid\": 7}, {\"route\": \"/b\"}]},"
         " \"session\": {\"locations\": [{\"loc\": \"req.header\", \"name\": \"authorization\"}], \"ttl\": 3600.5}}";
  }
  s += ", \"app_domain_config\": {\"d\": {\"health-check-path\": \"/hc\"}}}";
  return s;
}

// The directory is named after the process: calls within one run share it and overwrite the same
// policy.json, while runs side by side stay apart. The caller removes it.
fs::path WritePolicy(int apps) {
  fs::path dir = fs::temp_directory_path() / ("dorrik-policy-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The stream is a temporary that closes at the end of this statement, so the whole text is in
  // the file before a caller takes its size or parses it.
  std::ofstream(dir / "policy.json", std::ios::trunc) << MakePolicy(apps);
  return dir;
}

void BM_ParseSystemPolicyForced(benchmark::State& state) {
  log::SetLevel(log::Level::Panic);
  auto dir = WritePolicy(static_cast<int>(state.range(0)));
  size_t bytes = fs::file_size(dir / "policy.json");
  // Every pass starts from the directory again; the byte rate is the file's size times the number
  // of passes.
  for (auto _ : state) {
    auto result = ParseSystemPolicy(dir.string(), /*forced=*/true);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_ParseSystemPolicyForced)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_ApplyCoreConfiguration(benchmark::State& state) {
  log::SetLevel(log::Level::Panic);
  auto dir = WritePolicy(static_cast<int>(state.range(0)));
  auto policy = *ParseSystemPolicy(dir.string(), true);
  // Parsing happened once above, so the loop times only the repeated applying of one policy.
  for (auto _ : state) ApplyCoreConfiguration(policy);
  fs::remove_all(dir);
}
BENCHMARK(BM_ApplyCoreConfiguration)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond);

// What a record pays to read the configuration on another thread.
void BM_GlobalConfigSnapshot(benchmark::State& state) {
  // Each pass takes a new snapshot and holds it until the pass ends; runs with 1, 2 and 4 threads
  // show what sharing costs.
  for (auto _ : state) {
    auto cfg = GetGlobalConfig();
    benchmark::DoNotOptimize(cfg->MaxReqPayloadSize);
  }
}
BENCHMARK(BM_GlobalConfigSnapshot)->ThreadRange(1, 4);

void BM_PerAppBool(benchmark::State& state) {
  log::SetLevel(log::Level::Panic);
  auto dir = WritePolicy(200);
  ApplyCoreConfiguration(*ParseSystemPolicy(dir.string(), true));
  // The files can go before the timed loop, as the lookups read the configuration already applied.
  // "app150" is one of app0 to app199, and its section sets redaction to "yes".
  fs::remove_all(dir);
  for (auto _ : state) benchmark::DoNotOptimize(GetGlobalConfigPerAppBool("app150", "redaction"));
}
BENCHMARK(BM_PerAppBool);

void BM_LogLevelTextIsTrace(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(LogLevelTextIsTrace());
}
BENCHMARK(BM_LogLevelTextIsTrace);

}  // namespace
