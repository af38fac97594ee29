// What weighing a record for the upload queues' byte bound costs, once per
// record at the hand-off: ApproxHeldBytes over a small Kong-like record
// (a dozen headers on each half, 1 KiB bodies, a few notes) and over a
// syslog record carrying a 64 KB user agent.
#include <benchmark/benchmark.h>

#include <string>

#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

NormalizedMsgPtr SmallRecord() {
  auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
  r->ValidHTTPReq = r->ValidHTTPResp = true;
  r->HTTPReq.Url = "/api/v1/orders?expand=items";
  r->HTTPReq.Uri = r->HTTPReq.RawUri = "/api/v1/orders";
  r->HTTPReq.Query = "expand=items";
  r->HTTPReq.Body.assign(1024, 'x');
  r->HTTPResp.Body.assign(1024, 'y');
  const char* names[] = {"Host", "User-Agent", "Content-Type", "Accept", "Accept-Encoding", "Connection",
                         "X-Request-Id", "X-Forwarded-For", "X-Forwarded-Proto", "Cookie", "Authorization",
                         "Content-Length"};
  for (const char* n : names) {
    r->HTTPReq.Headers[n].push_back("value-of-some-thirty-bytes-long");
    r->HTTPReq.CannonicalHeaders[n].push_back("value-of-some-thirty-bytes-long");
    r->HTTPResp.Headers[n].push_back("value-of-some-thirty-bytes-long");
    r->HTTPResp.CannonicalHeaders[n].push_back("value-of-some-thirty-bytes-long");
  }
  for (int i = 0; i < 6; ++i) NormalizeUpdateMetaData(*r, "note" + std::to_string(i), "noted value");
  r->QueryParams["expand"].push_back("items");
  return r;
}

NormalizedMsgPtr LargeUserAgentRecord() {
  auto r = SmallRecord();
  const std::string ua(65000, 'u');
  r->HTTPReq.Headers["User-Agent"] = {ua};
  r->HTTPReq.CannonicalHeaders["User-Agent"] = {ua};
  r->HTTPReq.EncodeReqHeaders.ReqHeaderUserAgent = ua;
  return r;
}

void Weigh(benchmark::State& state, const NormalizedMsgInfo& r) {
  for (auto _ : state) benchmark::DoNotOptimize(ApproxHeldBytes(r));
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(ApproxHeldBytes(r));
}

void BM_WeighSmallRecord(benchmark::State& state) { Weigh(state, *SmallRecord()); }
void BM_WeighLargeUserAgentRecord(benchmark::State& state) { Weigh(state, *LargeUserAgentRecord()); }
BENCHMARK(BM_WeighSmallRecord);
BENCHMARK(BM_WeighLargeUserAgentRecord);

}  // namespace
}  // namespace dorrik
