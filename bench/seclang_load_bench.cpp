// Reading the whole Core Rule Set (the regression settings, the example
// setup and every rules/*.conf) into a new engine instance, as the
// firewall module does at start and on every rule update. One iteration
// is one complete load; the rules counter is the rules loaded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "brackwin/internal/brackwinwaf/waf.h"
#include "brackwin/internal/seclang/parser.h"

namespace {

namespace fs = std::filesystem;
using namespace brackwin;

std::vector<std::string> CrsFiles() {
  const fs::path crs = fs::path(DORRIK_CRS_DIR);
  std::vector<std::string> files = {std::string(DORRIK_CRS_REGRESSION_SETUP),
                                    (crs / "crs-setup.conf.example").string()};
  std::vector<std::string> rules;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(crs / "rules", ec)) {
    if (e.path().extension() == ".conf") rules.push_back(e.path().string());
  }
  std::sort(rules.begin(), rules.end());
  files.insert(files.end(), rules.begin(), rules.end());
  return files;
}

void BM_LoadCoreRuleSet(benchmark::State& state) {
  const auto files = CrsFiles();
  size_t rules = 0;
  for (auto _ : state) {
    brackwinwaf::WAF waf;
    seclang::Parser parser(waf, nullptr);
    for (const auto& f : files) {
      if (std::string err = parser.FromFile(f); !err.empty()) {
        state.SkipWithError(err.c_str());
        return;
      }
    }
    rules = waf.Rules.Count();
    benchmark::DoNotOptimize(rules);
  }
  state.counters["rules"] = static_cast<double>(rules);
}
BENCHMARK(BM_LoadCoreRuleSet)->Unit(benchmark::kMillisecond);

// One SecRule of typical size through the reader, the directive and the
// rule parser (its operator is a cheap phrase list, so the figure is the
// parsing itself).
void BM_ParseOneRule(benchmark::State& state) {
  const std::string rule =
      "SecRule REQUEST_COOKIES|!REQUEST_COOKIES:/__utm/|REQUEST_COOKIES_NAMES|ARGS_NAMES|ARGS|XML:/* "
      "\"@pm select union\" \"phase:2,block,capture,t:none,t:urlDecodeUni,t:lowercase,"
      "msg:'SQL Injection Attack',logdata:'Matched Data: %{TX.0} found within %{MATCHED_VAR_NAME}',"
      "tag:'application-multi',tag:'attack-sqli',tag:'paranoia-level/1',ver:'OWASP_CRS/4.0',"
      "severity:'CRITICAL',setvar:'tx.sql_injection_score=+%{tx.critical_anomaly_score}',"
      "setvar:'tx.inbound_anomaly_score_pl1=+%{tx.critical_anomaly_score}'\"";
  brackwinwaf::WAF waf;
  seclang::Parser parser(waf, nullptr);
  for (auto _ : state) {
    if (std::string err = parser.FromString(rule); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    state.PauseTiming();
    waf.Rules.DeleteByID(0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ParseOneRule);

}  // namespace
