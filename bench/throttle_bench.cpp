// Alert throttling's cost per finding: records of five alerts each, keyed
// by rule and user over 10,000 keys, throttled on 1 to 8 threads at once.
// The rate is 0 (4294967295 kept per window), so every finding takes the
// full counting step and the records keep their alerts across iterations.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include "core/log/log.h"
#include "core/policy/policy.h"
#include "pipeline/throttling/alert_throttling.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

constexpr int kUsers = 2000;  // x 5 rule ids = 10,000 keys
constexpr int kFindingsPerRecord = 5;

void Configure() {
  log::SetLevel(log::Level::Fatal);
  SystemPolicyObject g;
  g.AppName = "global";
  g.AppConfig = boost::json::parse(
                    R"({"alert_throttling":{"enabled":"yes","version":1,"throttle_period":1,)"
                    R"("table_entry_timeout":60,"throttling-rules":[{"rule-range":{"lower":100,"upper":199},)"
                    R"("apiid":"yes","user":"yes","rate":0}]}})")
                    .as_object();
  alertThrottlingInit();
  alertThrottlingGlobalPolicyUpdate(g);
}

void BM_ThrottleFindings(benchmark::State& state) {
  if (state.thread_index() == 0) Configure();
  NormalizedMsgInfo rec;
  rec.APIID = 42;
  rec.DownstreamL3L4.SourceIP = "10.1.2.3";
  for (int i = 0; i < kFindingsPerRecord; ++i)
    rec.AlertInfo.push_back(AlertInfoType{0, ModuleAction::Log, 0, static_cast<uint64_t>(100 + i), "", ""});
  std::vector<std::string> users;
  for (int u = 0; u < kUsers; ++u) users.push_back("user-" + std::to_string(u));
  size_t next = static_cast<size_t>(state.thread_index()) * 257;
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    rec.UserId = users[next++ % kUsers];
    throttleAlerts(rec, now);
    benchmark::DoNotOptimize(rec.AlertInfo.data());
  }
  if (rec.AlertInfo.size() != kFindingsPerRecord) state.SkipWithError("findings were removed");
  state.SetItemsProcessed(state.iterations() * kFindingsPerRecord);
}
BENCHMARK(BM_ThrottleFindings)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace dorrik
