// Cost of one pooled transaction through the request phases, and of the
// request-body processors on typical bodies.
#include <benchmark/benchmark.h>

#include "brackwin/internal/auditlog/auditlog.h"
#include "brackwin/internal/bodyprocessors/bodyprocessors.h"
#include "brackwin/internal/brackwinwaf/body_buffer.h"
#include "brackwin/internal/brackwinwaf/transaction.h"
#include "brackwin/internal/brackwinwaf/transaction_variables.h"
#include "brackwin/internal/brackwinwaf/waf.h"

namespace {

using namespace brackwin;

// Measures a transaction at several depths: whole ones taken from a WAF, body processors on their
// own, processors reading from a body buffer, and audit log formatting. A whole transaction
// follows the order of a request, with the headers added before their phase is run and the body
// written before its own, and Close ends each iteration so that the transaction can go back to the
// pool. The processor benchmarks skip the transaction and reset the variables themselves after
// each body, so one body's arguments don't pile up on the last one's.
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

// The pool shared by several tasks at once.
brackwinwaf::WAF& SharedWAF() {
  // Initialization of a local static is thread-safe, so threads that arrive together all get the
  // same, fully built WAF.
  static brackwinwaf::WAF waf;
  return waf;
}
void BM_PooledTransactionThreads(benchmark::State& state) {
  auto& waf = SharedWAF();
  for (auto _ : state) {
    auto* tx = waf.NewTransaction();
    tx->ProcessURI("/api/v1/items?id=42", "GET", "HTTP/1.1");
    tx->AddRequestHeader("Host", "example.com");
    tx->ProcessRequestHeaders();
    tx->Close();
  }
}
// Wall time is used because waiting for the shared pool hardly shows up in CPU time. Comparing one
// thread with four then shows what sharing costs.
BENCHMARK(BM_PooledTransactionThreads)->Threads(1)->Threads(4)->UseRealTime();

// A body read from a reader: in memory, and past the memory limit into
// the temporary file.
void BM_ReadRequestBodyFrom(benchmark::State& state) {
  brackwinwaf::WAF waf;
  waf.RequestBodyAccess = true;
  // The first benchmark argument is the body size, the second the memory limit.
  waf.SetRequestBodyInMemoryLimit(state.range(1));
  const std::string body(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    auto* tx = waf.NewTransaction();
    tx->ProcessRequestHeaders();
    // Reading uses the reader up, so each iteration needs a new one over the same body.
    bodyprocessors::StringReader r(body);
    tx->ReadRequestBodyFrom(r);
    tx->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
// The first pair keeps a 64 KiB body under a 1 MiB limit, so it stays in memory. The second lowers
// the limit to 16 KiB, so the same body outgrows it by 48 KiB and the file is used.
BENCHMARK(BM_ReadRequestBodyFrom)->Args({64 << 10, 1 << 20})->Args({64 << 10, 16 << 10});

auditlog::Log AuditFixture() {
  auditlog::Log log;
  log.Parts = {types::AuditLogPartRequestHeaders, types::AuditLogPartRequestBody, types::AuditLogPartRulesMatched};
  auto& t = log.Transaction_;
  t.Timestamp = "2024/03/05 14:07:09";
  t.ID = "ABCDEFGHIJKLMNOPQRS";
  t.ClientIP = "10.0.0.1";
  // The request is optional in the log and has to be created before its headers and body can be
  // set.
  t.Request_.emplace();
  t.Request_->Headers_ = auditlog::Headers{{"host", {"example.com"}}, {"user-agent", {"bench/1.0"}}};
  t.Request_->Body = std::string(2048, 'b');
  // Five matched rules with ids 942100 to 942104, so that formatting the message list has a share
  // in the time.
  for (int i = 0; i < 5; ++i)
    log.Messages.push_back({"crs", "message", {"rules.conf", 10, 942100 + i, "", "msg", "data", 2, "", 0, 0,
                                               {"attack-sqli"}, "SecRule ARGS \"@rx x\" \"id:1\""}});
  return log;
}
// The formatter arrives as a factory function and is made once, before the loop; only Format is
// timed, on a log that stays the same.
void BM_AuditFormat(benchmark::State& state, std::shared_ptr<const auditlog::Formatter> (*make)()) {
  const auto log = AuditFixture();
  const auto f = make();
  std::string err;
  for (auto _ : state) benchmark::DoNotOptimize(f->Format(log, &err));
}
BENCHMARK_CAPTURE(BM_AuditFormat, json, &auditlog::JSONFormatter);
BENCHMARK_CAPTURE(BM_AuditFormat, jsonlegacy, &auditlog::LegacyJSONFormatter);
BENCHMARK_CAPTURE(BM_AuditFormat, native, &auditlog::NativeFormatter);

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
  // The explicit std::string is needed: the separator and the literal after it are both plain
  // character pointers, which can't be added.
  for (int i = 0; i < 200; ++i) s += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"name\":\"item\"}";
  return s + "]}";
}
std::string XMLBody() {
  std::string s = "<order>";
  // Each item carries an attribute and a text, so the processor meets both kinds of content 200
  // times.
  for (int i = 0; i < 200; ++i) s += "<item id=\"" + std::to_string(i) + "\">pen</item>";
  return s + "</order>";
}

// The body as a transaction holds it: written into its buffer and read in
// place. With `views`, arguments are kept as views of the buffer where
// nothing is decoded; without, the buffer lends no lasting view and every
// text is copied, so the pair shows what the views save.
void BM_BufferedBody(benchmark::State& state, const char* name, std::string body, std::string mime, bool views) {
  std::string err;
  auto p = bodyprocessors::GetBodyProcessor(name, &err);
  brackwinwaf::TransactionVariables vars;
  brackwinwaf::BodyBuffer buffer({"/tmp", 1 << 24, 1 << 24});
  // The callback holds a reference to vars. As vars is declared before the buffer, it is destroyed
  // after it, and the reference stays valid for the buffer's whole life.
  if (views) buffer.SetRelease([&vars] { vars.ArgsPost()->ReleaseLasting(); });
  for (auto _ : state) {
    buffer.Write(body);
    auto r = buffer.Reader();
    p->ProcessRequest(*r, vars, {mime, "/tmp", 0, 0});
    // The variables go first because with views they may still point into the buffer, whose bytes
    // the next line gives up for reuse.
    vars.Reset();
    buffer.Reset();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// Values longer than an emptied entry keeps for reuse (1 KiB), in a body
// the buffer keeps between bodies (under 64 KiB); and more distinct names
// than the emptied entries kept (256).
std::string JSONLongValues() {
  std::string s = "{\"files\":[";
  // 24 values of 2048 bytes make 49152, and the JSON around them brings the body to 49451 bytes,
  // below the 65536 of the buffer's limit.
  for (int i = 0; i < 24; ++i) s += (i ? "," : "") + std::string("{\"data\":\"") + std::string(2048, 'A') + "\"}";
  return s + "]}";
}
std::string FormBody(int names, size_t value_size) {
  std::string s;
  for (int i = 0; i < names; ++i)
    s += (i ? "&" : "") + std::string("field") + std::to_string(i) + "=" + std::string(value_size, 'v');
  return s;
}

void BM_BufferedJSON(benchmark::State& s, bool views) { BM_BufferedBody(s, "json", JSONBody(), "application/json", views); }
void BM_BufferedJSONLongValues(benchmark::State& s, bool views) {
  BM_BufferedBody(s, "json", JSONLongValues(), "application/json", views);
}
// 400 names exceed the 256 kept entries, while values of 24 bytes stay far below 1 KiB, so this
// case shows the effect of the names alone.
void BM_BufferedForm400Names(benchmark::State& s, bool views) {
  BM_BufferedBody(s, "urlencoded", FormBody(400, 24), "application/x-www-form-urlencoded", views);
}
BENCHMARK_CAPTURE(BM_BufferedJSON, copied, false);
BENCHMARK_CAPTURE(BM_BufferedJSON, views, true);
BENCHMARK_CAPTURE(BM_BufferedJSONLongValues, copied, false);
BENCHMARK_CAPTURE(BM_BufferedJSONLongValues, views, true);
BENCHMARK_CAPTURE(BM_BufferedForm400Names, copied, false);
BENCHMARK_CAPTURE(BM_BufferedForm400Names, views, true);

// The captured arguments are evaluated when the benchmark function is called, so building the body
// happens before the timed loop.
BENCHMARK_CAPTURE(BM_BodyProcessor, json, "json", JSONBody(), "application/json");
BENCHMARK_CAPTURE(BM_BodyProcessor, xml, "xml", XMLBody(), "text/xml");
// Two small fields, a = 1 and b = 2. The boundary in the content type must match the "--b" lines
// of the body.
BENCHMARK_CAPTURE(BM_BodyProcessor, multipart_fields, "multipart",
                  "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                  "--b\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--b--\r\n",
                  "multipart/form-data; boundary=b");

}  // namespace
