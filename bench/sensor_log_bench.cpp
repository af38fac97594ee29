// Costs of the sensor registry on the stage-2 path and of a log call with
// remote log shipping on, while the log server hangs.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/config/app_domain_config.h"
#include "core/http/server.h"
#include "core/log/log.h"
#include "core/log/remote_hook.h"
#include "pipeline/sensors/sensor_registry.h"
#include "record/normalized_msg_info.h"

namespace {

using namespace dorrik;

// A record of a sensor already in the registry: one key build and one
// look-up under the read lock.
void BM_RecordSensorFromLogKnown(benchmark::State& state) {
  InitAppDomainConfig();
  NormalizedMsgInfo rec;
  rec.ValidHTTPReq = rec.ValidHTTPResp = true;
  rec.SensorType = "otlp";
  rec.SensorCap = "nohb";
  rec.Src_info.RemoteAddress = "10.1.2.3";
  rec.HTTPResp.CannonicalHeaders = {{"Content-Type", {"application/json"}},
                                    {"X-Qz-Sensor-Hostname", {"edge-1"}},
                                    {"X-Request-Id", {"r1"}}};
  RecordSensorFromLog(rec);
  for (auto _ : state) RecordSensorFromLog(rec);
  DrainSensorList();
}
BENCHMARK(BM_RecordSensorFromLogKnown);

// A log server that takes the request and never answers.
struct HangingServer {
  HangingServer() {
    http::ListenerOptions o;
    o.address = "127.0.0.1:0";
    o.handler = [this](const http::ExchangePtr& ex) {
      std::lock_guard g(mu);
      held.push_back(ex);
    };
    std::string err;
    server = http::Server::Start(o, &err);
  }
  std::mutex mu;
  std::vector<http::ExchangePtr> held;
  std::unique_ptr<http::Server> server;
};

void BM_LogCall(benchmark::State& state, bool hook_on) {
  log::SetOutputForTest([](std::string_view) {});
  log::SetLevel(log::Level::Error);
  if (hook_on) {
    static HangingServer* hanging = new HangingServer();
    static log::RemoteLogHook* hook = [] {
      log::RemoteLogHookOptions o;
      o.url = "http://127.0.0.1:" + std::to_string(hanging->server->Port()) + "/logs?apikey=k";
      o.api_key = "bench";
      auto* h = new log::RemoteLogHook(o);
      log::AddHook(log::Level::Trace, [h](const log::Entry& e) { h->Fire(e); });
      return h;
    }();
    benchmark::DoNotOptimize(hook);
  }
  int64_t i = 0;
  for (auto _ : state) LError(nullptr, "ingress filter: skipped the record of application ", "shopApp", " #", ++i);
  log::SetOutputForTest(nullptr);
}
BENCHMARK_CAPTURE(BM_LogCall, hook_off, false);
BENCHMARK_CAPTURE(BM_LogCall, hook_on_server_hanging, true);

}  // namespace
