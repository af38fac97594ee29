// The smart engine's data handler on a merged record of a tracked session:
// two identity parameters (a header and a query parameter, both matching
// the session's committed values), one response-size parameter inside its
// range, and a query of five parameters for the IDOR query check (no
// body). And the JSON pollution walk alone over 4 KiB and 128 KiB request
// bodies of objects without repeated keys, in bytes per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/config/config_test_util.h"
#include "core/log/log.h"
#include "identity/session/identity_cache.h"
#include "identity/session/session_cache.h"
#include "identity/smartengine/identity_check.h"
#include "identity/smartengine/idor_pollution.h"
#include "identity/smartengine/smart_engine_data_handler.h"
#include "identity/smartengine/smart_engine_policy.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

constexpr const char* kApp = R"({
  "idor": {"enabled": "yes", "policy": {"query": {"policyruleid": "5100", "action": "Detection"},
                                        "json": {"policyruleid": "5200", "action": "Detection"}}},
  "models": {
    "identity-params": {"policyruleid": "4100", "action": "Detection", "params_v1": [
      {"GET /profile": [{"param": "Request.Header.X-Account", "relationship_id": "r1"},
                        {"param": "Request.Query.acct", "relationship_id": "r3"}]}]},
    "response-size-controlling-model": {"policyruleid": "4200", "action": "Detection", "API": [
      {"GET /profile": [{"Response.Body.count": {"min_value": "10", "max_value": "20", "corr_val": "0",
                                                 "relationship_id": "r2"}}]}]}}})";

struct Fixture {
  ModulePolicyObjType policy;
  std::shared_ptr<const SmartIDMAPerAppConfigType> cfg;
  NormalizedMsgPtr rec;
  TransactionContext ctx;

  Fixture() {
    log::SetLevel(log::Level::Error);
    policy = SmartEngineIDRCPolicyUpdate(*testing::PolicyObject("shop", kApp), {}, {}).obj;
    cfg = PolicyObjAs<SmartIDMAPerAppConfigType>(policy.PolicyObj);
    auto now = std::chrono::system_clock::now();
    auto session = std::make_shared<SessionCacheType>("s", now, now, 1, 1);
    rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::SOURCE_TYPE_NONE);
    rec->ValidHTTPReq = rec->ValidHTTPResp = true;
    rec->IdentifiedApp = "shop";
    rec->APIString = ctx.api_string = "GET /profile";
    rec->HTTPReq.CannonicalHeaders["X-Account"] = {"AB-1234"};
    rec->HTTPReq.Query = "a=1&b=2&c=3&d=4&acct=ab-1234";
    rec->QueryParams = {{"a", {"1"}}, {"b", {"2"}}, {"c", {"3"}}, {"d", {"4"}}, {"acct", {"ab-1234"}}};
    rec->HTTPResp.ResponseCode = 200;
    rec->HTTPResp.Body = R"({"count":15,"items":[{"id":1},{"id":2}]})";
    rec->HTTPResp.ContentType = ContentIdentifierType::ContentJSON;
    rec->SessionCache = session;
    // The session's committed values, as its first success left them.
    for (const auto& p : cfg->APIPropertiesCfg_Identity_RC.at("GET /profile").IdentityCfg->Params)
      IdentityCacheUpdate(session.get(), IdentityGetCacheKey("GET /profile", p.ParamCfg), "ab-1234", 3, true);
  }
};

void BM_DataHandler(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    ModuleReturn r = SmartEngineIDRCDataHandler(&f.ctx, nullptr, *f.rec, nullptr, f.policy);
    benchmark::DoNotOptimize(r);
  }
  if (!f.rec->AlertInfo.empty()) state.SkipWithError("the record raised alerts");
}
BENCHMARK(BM_DataHandler);

// Objects of a few keys each in a top-level list, about `size` bytes.
std::string Body(size_t size) {
  std::string b = "[";
  for (int i = 0; b.size() < size; ++i) {
    if (i) b.push_back(',');
    b += R"({"id":)" + std::to_string(i) + R"(,"name":"item number )" + std::to_string(i) +
         R"(","price":12.50,"tags":["a","b"],"owner":{"id":"u-)" + std::to_string(i % 97) + R"(","active":true}})";
  }
  b.push_back(']');
  return b;
}

void BM_JSONPollution(benchmark::State& state) {
  Fixture f;
  f.rec->HTTPReq.Body = Body(static_cast<size_t>(state.range(0)));
  f.rec->HTTPReq.ContentType = ContentIdentifierType::ContentJSON;
  for (auto _ : state) {
    ModuleAction a = CheckJSONPollution(*f.rec, *f.cfg);
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.rec->HTTPReq.Body.size()));
  if (!f.rec->AlertInfo.empty()) state.SkipWithError("the body raised alerts");
}
BENCHMARK(BM_JSONPollution)->Arg(4 << 10)->Arg(128 << 10);

}  // namespace
}  // namespace dorrik
