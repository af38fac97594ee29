// Model-context-protocol recognition runs on every record: its cost on
// records that are not MCP traffic, placed by a rule and unplaced (the
// latter reads "jsonrpc" from the body), and on a recognised call.
#include <benchmark/benchmark.h>

#include <string>

#include "core/config/global_config.h"
#include "record/mcp/mcp.h"

namespace dorrik {
namespace {

// Times processMCPDefaultApp on requests built by JsonRequest, which marks both HTTP sides valid
// and adds a handful of ordinary headers. The two non-MCP cases call it repeatedly on one record
// and differ only in the application name. The session case stores a session first, then makes a
// new record for each call.
NormalizedMsgPtr JsonRequest(std::string app, std::string body) {
  auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  r->ValidHTTPReq = true;
  r->ValidHTTPResp = true;
  r->IdentifiedApp = std::move(app);
  r->HTTPReq.ContentType = ContentIdentifierType::ContentJSON;
  // The length must be taken before the next line moves the body away.
  r->HTTPReq.BodyLength = static_cast<int64_t>(body.size());
  r->HTTPReq.Body = std::move(body);
  for (const char* h : {"Host", "User-Agent", "Content-Type", "Accept", "X-Request-Id", "Authorization"})
    r->HTTPReq.CannonicalHeaders[h] = {"value"};
  for (const char* h : {"Content-Type", "Content-Length", "Date"}) r->HTTPResp.CannonicalHeaders[h] = {"value"};
  return r;
}

const char* kOrder = R"({"order":{"id":1234,"items":[{"sku":"A","qty":1},{"sku":"B","qty":2}]},"note":"x"})";

void BM_NotMCPPlacedApp(benchmark::State& state) {
  InitGlobalConfig();
  auto r = JsonRequest("shop", kOrder);
  for (auto _ : state) benchmark::DoNotOptimize(processMCPDefaultApp(*r));
}

void BM_NotMCPUnplacedJson(benchmark::State& state) {
  InitGlobalConfig();
  // Carrying the configured default name is what makes this record count as unplaced; the
  // configuration must be initialised before it is read here.
  auto r = JsonRequest(GetGlobalConfig()->DefaultAppName, kOrder);
  for (auto _ : state) benchmark::DoNotOptimize(processMCPDefaultApp(*r));
}

void BM_MCPCallWithSession(benchmark::State& state) {
  InitGlobalConfig();
  MCPSessions().Store("S", {"Files", "mcp.local"});
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"search"}})";
  for (auto _ : state) {
    state.PauseTiming();
    // A new record for each iteration keeps what one call leaves in it from reaching the next;
    // building it is untimed.
    auto r = JsonRequest("shop", body);
    r->HTTPReq.CannonicalHeaders["Mcp-Session-Id"] = {"S"};
    state.ResumeTiming();
    benchmark::DoNotOptimize(processMCPDefaultApp(*r));
  }
}

BENCHMARK(BM_NotMCPPlacedApp);
BENCHMARK(BM_NotMCPUnplacedJson);
BENCHMARK(BM_MCPCallWithSession);

}  // namespace
}  // namespace dorrik
