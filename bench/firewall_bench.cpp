// The firewall module's data handler on three benign requests (a small
// GET, a 1 KiB form POST, a 4 KiB JSON POST) as traffic records, on the
// small GET as a merged record with its answer (as Kong logs come), and on the
// small GET sent to a numeric Host (as the in-line load sends it: one
// finding, 920350, logged by the policy's list), with the
// Core Rule Set at paranoia level 1 loaded by the module itself, beside the
// engine alone driven through the same request phases (1 and 2) on the
// same instance. items_per_second is records per second on one core; the
// module's rate over the engine's is its overhead.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/config/config_test_util.h"
#include "core/log/log.h"
#include "detection/waf/firewall_inspect.h"
#include "detection/waf/firewall_policy.h"
#include "detection/waf/re2_rx.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalized_msg_info.h"

namespace {

namespace fs = std::filesystem;
using namespace dorrik;

const fs::path kCrs = fs::path(DORRIK_CRS_DIR);

// Engine settings as a production front end would run them.
const fs::path kSetup = fs::path(DORRIK_SOURCE_DIR) / "tests" / "support" / "modsecurity.conf";

// The module as the daemon runs it: a policy tree with the rule set, one
// global update, one application object.
struct Loaded {
  std::shared_ptr<const waf::WAFPerAppPolicyObjType> app;
  std::shared_ptr<const waf::Brackwin_WAF> engine;
};

const Loaded& Module() {
  static Loaded loaded = [] {
    const fs::path dir = fs::temp_directory_path() / ("firewall-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::copy_file(kSetup, dir / "modsecurity.conf", fs::copy_options::overwrite_existing);
    fs::copy_file(kCrs / "crs-setup.conf.example", dir / "crs-setup.conf", fs::copy_options::overwrite_existing);
    fs::create_directory_symlink(kCrs / "rules", dir / "rules");
    std::ofstream(dir / "version.txt") << "1\n";
    log::SetLevel(log::Level::Error);  // the daemon's level: findings log at info
    waf::RegisterRe2RxOperator({});
    waf::initIntegratedWafWrapper({.brackwinWaf = true});
    auto global = testing::PolicyObject(
        "global", R"({"localpolicydir": ")" + dir.string() +
                      R"(/", "waf": {"waffilesdir": "", "blocking-rules": ["^942100$"], "logging-rules": ["^9[0-9]{5}$"]}})");
    waf::wafGlobalPolicyUpdate(*global);
    Loaded l;
    l.app = waf::wafAppPolicyUpdate(*testing::PolicyObject("shop", R"({"waf": {"enabled": "yes"}})")).obj;
    l.engine = waf::GetApplicationWAFObject("shop");
    fs::remove_all(dir);
    if (!l.engine) {
      std::fprintf(stderr, "the module did not load the Core Rule Set\n");
      std::abort();
    }
    return l;
  }();
  return loaded;
}

void Header(NormalizedMsgInfo& r, const std::string& name, const std::string& value) {
  r.HTTPReq.CannonicalHeaders[name] = {value};
}

NormalizedMsgInfo Base(const std::string& method, const std::string& path, const std::string& query) {
  NormalizedMsgInfo r;
  r.Id = "bench";
  r.Src_info.Source = PSrcInfo_PSourceType::REQUEST_LOG;
  r.L7Protocol = "HTTP11";
  r.IdentifiedApp = "shop";
  r.DownstreamL3L4.SourceIP = "192.0.2.10";
  r.DownstreamL3L4.SourcePort = 51234;
  r.DownstreamL3L4.DestIP = "192.0.2.1";
  r.DownstreamL3L4.DestPort = 443;
  r.HTTPReq.Method = method;
  r.HTTPReq.RawUri = path;
  r.HTTPReq.Query = query;
  Header(r, "Host", "shop.example.com");
  Header(r, "User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0");
  Header(r, "Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  Header(r, "Accept-Language", "en-US,en;q=0.5");
  Header(r, "Accept-Encoding", "gzip, deflate, br");
  Header(r, "Cookie", "session=4f2a9c1e7b3d5a60; theme=dark");
  Header(r, "Connection", "keep-alive");
  return r;
}

void Body(NormalizedMsgInfo& r, const std::string& type, std::string body) {
  Header(r, "Content-Type", type);
  Header(r, "Content-Length", std::to_string(body.size()));
  r.HTTPReq.BodyLength = static_cast<int64_t>(body.size());
  r.HTTPReq.Body = std::move(body);
}

NormalizedMsgInfo SmallGet() { return Base("GET", "/catalog/item.php", "id=42&lang=en"); }

// The small GET as a Kong log brings it: one merged record with the
// answer (a small JSON body), so both sides run, phases 1 to 4.
NormalizedMsgInfo MergedSmallGet() {
  NormalizedMsgInfo r = SmallGet();
  r.Src_info.Source = PSrcInfo_PSourceType::MERGED_LOG;
  r.HTTPResp.ResponseCode = 200;
  r.HTTPResp.CannonicalHeaders["Content-Type"] = {"application/json"};
  r.HTTPResp.Body = R"({"ok": true})";
  r.HTTPResp.BodyLength = static_cast<int64_t>(r.HTTPResp.Body.size());
  return r;
}

NormalizedMsgInfo NumericHostGet() {
  NormalizedMsgInfo r = SmallGet();
  Header(r, "Host", "127.0.0.1:9002");
  return r;
}

NormalizedMsgInfo FormPost() {
  std::string body;
  const char* parts[] = {"name=Jane+Doe&", "email=jane.doe%40example.com&", "comment=Thanks+for+the+quick+delivery+",
                         "and+the+careful+packing&", "page=2&sort=asc&", "city=Springfield&zip=12345&"};
  for (size_t i = 0; body.size() < 1024; ++i) body += parts[i % 6];
  body.resize(1024);
  NormalizedMsgInfo r = Base("POST", "/account/profile", "");
  Body(r, "application/x-www-form-urlencoded", std::move(body));
  return r;
}

NormalizedMsgInfo JsonPost() {
  std::string body = "{\"order\":{\"id\":\"A-1042\",\"items\":[";
  for (int i = 0; body.size() < 4000; ++i) {
    if (i) body += ",";
    body += "{\"sku\":\"SKU-" + std::to_string(1000 + i) +
            "\",\"title\":\"Blue cotton shirt size M\",\"qty\":" + std::to_string(1 + i % 3) + ",\"price\":19.99}";
  }
  body += "],\"note\":\"";
  while (body.size() < 4096 - 3) body += "x";
  body += "\"}}";
  NormalizedMsgInfo r = Base("POST", "/api/v1/orders", "");
  Body(r, "application/json", std::move(body));
  return r;
}

// The module's handler with the record's module transaction, then the
// clean-up the transaction table runs when the transaction ends. The
// request must give `findings` findings and a Log vote.
void Module(benchmark::State& state, NormalizedMsgInfo (*make)(), size_t findings = 0) {
  const Loaded& m = Module();
  NormalizedMsgInfo rec = make();
  TransactionContext ctx;
  ctx.refid = "bench-refid";
  if (auto r = waf::wafDataHandlerWrapper(&ctx, rec, m.app.get()); r.action != ModuleAction::Log ||
                                                                     rec.WAFMatchedRules.size() != findings) {
    std::string ids;
    for (const auto& f : rec.WAFMatchedRules) ids += " " + std::to_string(f.ModsecRuleID);
    state.SkipWithError(("unexpected findings:" + ids + " vote " + std::to_string(static_cast<int>(r.action))).c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(waf::wafDataHandlerWrapper(&ctx, rec, m.app.get()));
    waf::wafTransactionTimerCloseWrapper(ctx.refid);
    rec.WAFMatchedRules.clear();
  }
  state.SetItemsProcessed(state.iterations());
}

// The engine alone, the same phases, the same instance.
void Engine(benchmark::State& state, NormalizedMsgInfo (*make)()) {
  const Loaded& m = Module();
  const NormalizedMsgInfo rec = make();
  const std::string uri = rec.HTTPReq.Query.empty() ? rec.HTTPReq.RawUri : rec.HTTPReq.RawUri + "?" + rec.HTTPReq.Query;
  brackwin::WAF& waf = *m.engine->brackwinWAF;
  for (auto _ : state) {
    brackwin::Transaction* tx = waf.NewTransactionWithID("bench-refid");
    tx->ProcessConnection("192.0.2.10", 51234, "192.0.2.1", 443);
    tx->ProcessURI(uri, rec.HTTPReq.Method, "1.1");
    for (const auto& [k, v] : rec.HTTPReq.CannonicalHeaders) tx->AddRequestHeader(k, v.front());
    tx->ProcessRequestHeaders();
    tx->ProcessRequestBytes(rec.HTTPReq.Body);
    benchmark::DoNotOptimize(tx->MatchedRules().size());
    tx->Close();
  }
  state.SetItemsProcessed(state.iterations());
}

// The module's handler after the caches were swept by writing N MiB
// (N the argument; the sweep is not timed): in the daemon, other threads
// run between two records on the same core and push the rule set out of
// the caches, which the warm loop above never sees.
void ModuleCold(benchmark::State& state, NormalizedMsgInfo (*make)()) {
  const Loaded& m = Module();
  NormalizedMsgInfo rec = make();
  TransactionContext ctx;
  ctx.refid = "bench-refid";
  std::vector<char> sweep(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < sweep.size(); i += 64) sweep[i]++;
    benchmark::ClobberMemory();
    state.ResumeTiming();
    benchmark::DoNotOptimize(waf::wafDataHandlerWrapper(&ctx, rec, m.app.get()));
    waf::wafTransactionTimerCloseWrapper(ctx.refid);
    rec.WAFMatchedRules.clear();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ModuleSmallGet(benchmark::State& s) { Module(s, SmallGet); }
void BM_ModuleSmallGetCold(benchmark::State& s) { ModuleCold(s, SmallGet); }
void BM_ModuleMergedSmallGet(benchmark::State& s) { Module(s, MergedSmallGet); }
void BM_ModuleMergedSmallGetCold(benchmark::State& s) { ModuleCold(s, MergedSmallGet); }
void BM_EngineSmallGet(benchmark::State& s) { Engine(s, SmallGet); }
void BM_ModuleNumericHostGet(benchmark::State& s) { Module(s, NumericHostGet, 1); }
void BM_EngineNumericHostGet(benchmark::State& s) { Engine(s, NumericHostGet); }
void BM_ModuleFormPost1KiB(benchmark::State& s) { Module(s, FormPost); }
void BM_EngineFormPost1KiB(benchmark::State& s) { Engine(s, FormPost); }
void BM_ModuleJsonPost4KiB(benchmark::State& s) { Module(s, JsonPost); }
void BM_EngineJsonPost4KiB(benchmark::State& s) { Engine(s, JsonPost); }
BENCHMARK(BM_ModuleSmallGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModuleSmallGetCold)->Arg(0)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineSmallGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModuleMergedSmallGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModuleMergedSmallGetCold)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModuleNumericHostGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineNumericHostGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModuleFormPost1KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineFormPost1KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModuleJsonPost4KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineJsonPost4KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
