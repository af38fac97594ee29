// Cost of one pooled transaction through the request phases, and of the
// request-body processors on typical bodies.
#include <benchmark/benchmark.h>

#include "brackwin/internal/bodyprocessors/bodyprocessors.h"
#include "brackwin/internal/brackwinwaf/transaction.h"
#include "brackwin/internal/brackwinwaf/transaction_variables.h"
#include "brackwin/internal/brackwinwaf/waf.h"

namespace {

using namespace brackwin;

void BM_TransactionRequestPhases(benchmark::State& state) {
  brackwinwaf::WAF waf;
  waf.RequestBodyAccess = true;
  const std::string body = "user=alice&password=secret&remember=1";
  for (auto _ : state) {
    auto* tx = waf.NewTransaction();
    tx->ProcessConnection("10.0.0.1", 5555, "10.0.0.2", 443);
    tx->ProcessURI("/api/v1/items?id=42&sort=asc", "POST", "HTTP/1.1");
    tx->AddRequestHeader("Host", "example.com");
    tx->AddRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    tx->ProcessRequestHeaders();
    tx->WriteRequestBody(body);
    tx->ProcessRequestBody();
    tx->Close();
  }
}
BENCHMARK(BM_TransactionRequestPhases);

void BM_BodyProcessor(benchmark::State& state, const char* name, std::string body, std::string mime) {
  std::string err;
  auto p = bodyprocessors::GetBodyProcessor(name, &err);
  brackwinwaf::TransactionVariables vars;
  for (auto _ : state) {
    bodyprocessors::StringReader r(body);
    p->ProcessRequest(r, vars, {mime, "/tmp", 0, 0});
    vars.Reset();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

std::string JSONBody() {
  std::string s = "{\"items\":[";
  for (int i = 0; i < 200; ++i) s += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"name\":\"item\"}";
  return s + "]}";
}
std::string XMLBody() {
  std::string s = "<order>";
  for (int i = 0; i < 200; ++i) s += "<item id=\"" + std::to_string(i) + "\">pen</item>";
  return s + "</order>";
}

BENCHMARK_CAPTURE(BM_BodyProcessor, json, "json", JSONBody(), "application/json");
BENCHMARK_CAPTURE(BM_BodyProcessor, xml, "xml", XMLBody(), "text/xml");
BENCHMARK_CAPTURE(BM_BodyProcessor, multipart_fields, "multipart",
                  "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                  "--b\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--b--\r\n",
                  "multipart/form-data; boundary=b");

}  // namespace
