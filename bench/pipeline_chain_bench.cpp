// The pipeline entry with every module wired as the daemon wires them and a
// policy loaded from a policy tree, the firewall off: what the module chain
// (normalization, the first phase, the decision, the second phase and the
// upload's preparation) costs per record, for the Kong log of
// bench/firewall_load.sh and the CEF datagram of bench/syslog_load.sh.
//
// The records are made and the cloud queue is emptied outside the timed
// part, in batches, so a figure is the entry alone: the daemon frees its
// records on the connectors' side too.
//
//   ninja -C <build> pipeline_chain_bench && <build>/bench/pipeline_chain_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/queue/queue.h"
#include "core/queue/record_returns.h"
#include "core/settings/run_mode.h"
#include "core/startup/startup.h"
#include "intake/kong/kong_log.h"
#include "intake/kong/kong_normalize.h"
#include "intake/syslog/cef_parser.h"
#include "main/wiring.h"
#include "pipeline/entry/pipeline_entry.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

// Two applications: "shop" for the Kong log's path, picked by a rule
// filter, with the API check on (its default); "default" for everything
// else, the CEF records among them, with the check off, as the repository's
// policy has it. The firewall is off for both.
constexpr const char* kPolicy = R"({
  "version": 1,
  "applications": ["global", "default", "shop"],
  "global": {
    "version": 1,
    "localpolicydir": "POLICY_DIR",
    "globalconfig": {"mode": "Detection", "default-app-name": "default"},
    "rule_filters": {"version": 2, "filters": [
      {"loc": "req.uri", "expr": ["/catalog/*"], "application": "shop", "action": "ModuleActionLog"}]}
  },
  "default": {"version": 1, "globalconfig": {"perform-api-check": "no"}, "waf": {"enabled": "no"}},
  "shop": {"version": 1, "globalconfig": {}, "waf": {"enabled": "no"}},
  "app_domain_config": {}
})";

void SetUpDaemon() {
  static bool done = [] {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("pipeline_chain_bench." + std::to_string(::getpid()));
    fs::create_directories(dir / "policy");
    std::string policy = kPolicy;
    const std::string policy_dir = (dir / "policy").string() + "/";
    policy.replace(policy.find("POLICY_DIR"), 10, policy_dir);
    std::ofstream(dir / "policy" / "policy.json") << policy;
    ::setenv("TERVOLAN_POLICY_DIR", policy_dir.c_str(), 1);
    ::setenv("TENANT_ID", "t", 1);
    ::setenv("INTERNAL_KRN_ID", "k", 1);
    StartupSeams seams;
    WireAll(seams);
    seams.ReadEnvVariables();
    seams.SetAttrPrefix();
    SaasEnqueueEnabled = seams.CheckConfigReadiness();
    seams.initModulesInfra();
    seams.initModules();
    seams.parsePolicy(true, false);
    log::SetLevel(log::Level::Error);
    InstallQueue("SAAS_CONNECTOR_QUEUE", true);
    InstallQueue("LOG_CONNECTOR_QUEUE", true);
    fs::remove_all(dir);
    return true;
  }();
  (void)done;
}

// bench/firewall_load.sh's log: a small browser GET with its JSON answer.
constexpr const char* kKongLog =
    R"({"request": {"uri": "/catalog/item.php?id=42&lang=en", "method": "GET", "headers": {)"
    R"("host": "shop.example.com", "user-agent": "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", )"
    R"("accept": "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", "accept-language": "en-US,en;q=0.5", )"
    R"("accept-encoding": "gzip, deflate, br", "cookie": "session=4f2a9c1e7b3d5a60; theme=dark"}}, )"
    R"("response": {"status": 200, "headers": {"content-type": "application/json"}, "body": "{\"ok\": true}"}, )"
    R"("client_ip": "192.0.2.10", "started_at": 1700000000000})";

NormalizedMsgPtr KongRecord() {
  kong_log log;
  if (auto err = ParseKongLog(kKongLog, log)) return nullptr;
  std::string err;
  return normalize_src_kong_mergedlog("kong", "127.0.0.1:40000", "", std::move(log), &err);
}

// bench/syslog_load.sh's CEF datagram, the i-th of its series.
std::string CefLine(int i) {
  return "<14>Dec 15 10:00:00 gigavue CEF:0|Gigamon|GigaVUE-HC|6.5|1001|HTTP metadata|1|src=10.10.1." +
         std::to_string(i % 250) + " dst=172.16.4.9 spt=53122 dpt=443 GigamonFlowID=f" + std::to_string(i) +
         " GigamonMdataSeqNum=1 GigamonMdata_http_method=POST GigamonMdata_http_uri_raw=/api/v2/orders/" +
         std::to_string(i % 50) +
         "?page=2 GigamonMdata_http_host=shop.example.com GigamonMdata_http_code=201 GigamonMdata_http_version=1.1 "
         "GigamonMdata_http_user_agent=Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
         "GigamonMdata_http_content_type=application/json GigamonMdata_http_content_len=512";
}

NormalizedMsgPtr CefRecord(int i) {
  std::string err;
  return syslog::parseCEFAndNormalize(CefLine(i), &err);
}

// Runs the entry over batches of records made beforehand; the cloud queue
// is emptied between batches, untimed.
template <class Make>
void RunEntry(benchmark::State& state, const Make& make) {
  SetUpDaemon();
  constexpr int kBatch = 256;
  std::vector<NormalizedMsgPtr> batch;
  batch.reserve(kBatch);
  int n = 0;
  uint64_t queued = 0;
  auto refill = [&] {
    batch.clear();
    for (int i = 0; i < kBatch; ++i) batch.push_back(make(n++));
  };
  auto drain = [&] {
    queued += SaasConnectorQueue()->MsgCount();
    SaasConnectorQueue()->dequeueFlush(0);
    LogConnectorQueue()->dequeueFlush(0);
  };
  refill();
  size_t i = 0;
  for (auto _ : state) {
    if (i == batch.size()) {
      state.PauseTiming();
      drain();
      refill();
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(trigger_controller_framework_msg_req(std::move(batch[i++])));
  }
  drain();
  batch.clear();
  state.SetItemsProcessed(state.iterations());
  // Every record must reach the cloud queue, or the figure times a drop.
  state.counters["queued"] = benchmark::Counter(static_cast<double>(queued) / state.iterations());
}

void BM_ChainKongRecord(benchmark::State& state) {
  RunEntry(state, [](int) { return KongRecord(); });
}
BENCHMARK(BM_ChainKongRecord);

void BM_ChainCefRecord(benchmark::State& state) {
  RunEntry(state, [](int i) { return CefRecord(i); });
}
BENCHMARK(BM_ChainCefRecord);

// A syslog worker's whole round for each datagram, as in the daemon under
// a steady load: the record is made from the datagram and run through the
// entry, and after every 16 the connector's part (untimed) takes them off
// the cloud queue and gives them back to this thread, which lets go of
// them as it queues the next ones. So the figure holds the record's making
// and its freeing, each on the thread that made it, as the heap sees them.
void BM_CefRecordMadeAndGivenBack(benchmark::State& state) {
  SetUpDaemon();
  constexpr uint32_t kBulk = 16;
  t_queue& q = *SaasConnectorQueue();
  q.dequeueFlush(0);
  LogConnectorQueue()->dequeueFlush(0);
  std::vector<std::string> lines;
  for (int i = 0; i < 256; ++i) lines.push_back(CefLine(i));
  ReturnBox::Spent spent;
  uint64_t queued = 0;
  size_t i = 0;
  for (auto _ : state) {
    std::string err;
    auto rec = syslog::parseCEFAndNormalize(lines[i++ % lines.size()], &err);
    benchmark::DoNotOptimize(trigger_controller_framework_msg_req(std::move(rec)));
    if (q.MsgCount() >= kBulk) {
      state.PauseTiming();
      auto bulk = q.dequeue_bulk(kBulk, /*hold=*/true);
      queued += bulk.taken;
      for (auto& m : bulk.msgs) spent.emplace_back(m.maker, std::move(m.normalizedMsg));
      ReturnBox::GiveBack(spent);
      q.Release(bulk.bytes);
      state.ResumeTiming();
    }
  }
  queued += q.MsgCount();
  q.dequeueFlush(0);
  LogConnectorQueue()->dequeueFlush(0);
  ReturnBox::ForThisThread()->LetGoAny();
  state.SetItemsProcessed(state.iterations());
  state.counters["queued"] = benchmark::Counter(static_cast<double>(queued) / state.iterations());
}
BENCHMARK(BM_CefRecordMadeAndGivenBack);


}  // namespace
}  // namespace dorrik
