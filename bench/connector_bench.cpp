// Records per second from a filled SAAS_CONNECTOR_QUEUE (holding cap off,
// so nothing is culled; timed from the first batch, past the tasks' first pause) to a loopback cloud
// that decompresses and counts every batch, with 50 connector tasks and
// gzip on.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "core/http/server.h"
#include "core/queue/queue_limits.h"
#include "core/settings/env.h"
#include "core/settings/run_mode.h"
#include "pipeline/upload/common_fields.h"
#include "pipeline/upload/connector.h"

namespace {

// Measures how fast connector tasks drain a queue into an HTTP server in the same process. The
// records are built once; each iteration puts them in a new queue, starts the tasks and watches
// this counter, which the server's handler raises by the number of records found in each request
// body. The counter is the only progress signal, so it goes back to zero before the tasks start
// and decides when the clock starts and stops.
std::atomic<uint64_t> g_received{0};

// Counts a quoted key in the decompressed text instead of parsing it, so the result is right only
// while each record carries that key exactly once.
size_t CountRecords(const std::string& gz) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer; a body in another
  // format fails in inflate and counts as no records.
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // Each pass yields up to 64 KiB. The end of the stream and an error both leave the loop, and
    // whatever was unpacked by then is still counted.
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  size_t n = 0;
  for (size_t p = out.find("\"LogVersion\""); p != std::string::npos; p = out.find("\"LogVersion\"", p + 1)) ++n;
  return n;
}

std::shared_ptr<const dorrik::NormalizedMsgInfo> Record(int i) {
  using namespace dorrik;
  auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
  r->ValidHTTPReq = r->ValidHTTPResp = true;
  r->Id = "bench-" + std::to_string(i);
  r->IdentifiedApp = "shop";
  r->HTTPReq.Method = "POST";
  r->HTTPReq.RawUri = "/api/v1/orders";
  r->HTTPReq.Body = std::string(1024, 'a');
  r->HTTPReq.BodyLength = 1024;
  r->HTTPReq.CannonicalHeaders = {{"User-Agent", {"bench"}}, {"Content-Type", {"application/json"}},
                                  {"Host", {"shop.example"}}, {"Accept", {"*/*"}}};
  r->HTTPResp.ResponseCode = 200;
  r->SendCompleteMsg = true;
  PreEnqueuePopulateCommonData(*r);
  return r;
}

void BM_ConnectorThroughput(benchmark::State& state) {
  using namespace dorrik;
  http::ListenerOptions o;
  o.address = "127.0.0.1:0";
  o.handler = [](const http::ExchangePtr& ex) {
    g_received += CountRecords(ex->request().body);
    ex->response().Set(200, "ok");
  };
  std::string err;
  auto server = http::Server::Start(o, &err);
  Env.TenantId = "t";
  Env.AppDomain = "d";
  SaasEnqueueEnabled = true;
  setenv("SAAS_PROTOCOL", "http", 1);
  setenv("SAAS_SERVER_NAME", "127.0.0.1", 1);
  setenv("SAAS_SERVER_PORT", std::to_string(server->Port()).c_str(), 1);
  auto connector = ConfigureSaasConnector(ReadSaasConnectorSettings());
  const int records = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<const NormalizedMsgInfo>> recs;
  for (int i = 0; i < records; ++i) recs.push_back(Record(i));

  SetQueueLimitsForTest(true, 0, 0);
  uint64_t sent = 0;
  for (auto _ : state) {
    auto q = create_queue("SAAS_CONNECTOR_QUEUE");
    for (auto& r : recs) q->enqueueNormalizedMsg(r);
    // The previous iteration joined its tasks, so none of them can still be sending when the count
    // restarts.
    g_received = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> tasks;
    // The index is captured by value because the loop changes it; the queue and the stop flag are
    // captured by reference, so the joins below must come before they go out of scope.
    for (int i = 0; i < 50; ++i) tasks.emplace_back([&, i] { RunConnectorTask(connector, *q, i, &stop); });
    while (g_received.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto t0 = std::chrono::steady_clock::now();
    // Records that arrived before the clock started are left out of the rate: if 500 are in by now
    // and all 100000 arrive, this iteration adds 99500.
    uint64_t first = g_received.load();
    // If some records never arrive the target is never reached, so the wait gives up after a
    // minute and only what arrived is counted.
    auto limit = t0 + std::chrono::seconds(60);
    while (g_received.load() < static_cast<uint64_t>(records) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Set after the time is taken, so shutting down 50 tasks is not part of the measurement.
    stop = true;
    for (auto& t : tasks) t.join();
    state.SetIterationTime(secs);
    sent += g_received.load() - first;
  }
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConnectorThroughput)->Arg(100000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
