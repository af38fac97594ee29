// The user id of a record answered by a learned request-header location:
// the cache read (read lock only), the header read, the exclusion check,
// the token parse and hash (the default sha256 hashing of tokens), the
// "_source" metadata and, in the redacted variant, the redaction listing.
// The record forgets its token, metadata and list each time, as every
// record starts without them. Threads share the one "user_id" cache.
#include <benchmark/benchmark.h>

#include <string>

#include "core/config/config_test_util.h"
#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "personaldata/metadata/location_cache.h"
#include "personaldata/metadata/user_info.h"

namespace dorrik {
namespace {

void Setup() {
  static const bool done = [] {
    InitGlobalConfig();
    UpdateGlobalPolicy(*testing::PolicyObject("global", R"({"globalconfig":{}})"));
    auto table = std::make_shared<PerAppConfigTable>();
    (*table)["shop"] = std::make_shared<const PerAppGlobalConfigurablesType>(
        ReadGetPerAppGlobalPolicy(*testing::PolicyObject("shop", R"({"globalconfig":{}})")));
    PublishPerAppConfigTable(table);
    for (uint64_t api : {7, 8}) {
      MetaDataType loc;
      loc.Loc = MetaDataLocation::RequestHeader;
      loc.SubLocation = "X-User-Id";
      loc.Redact = api == 8;
      LocationCacheNamed("user_id")->Set("shop", api, loc);
    }
    return true;
  }();
  (void)done;
}

void RunLookup(benchmark::State& state, uint64_t api) {
  Setup();
  SessionPerAppConfigType cfg;
  NormalizedMsgInfo rec;
  rec.IdentifiedApp = "shop";
  rec.APIID = api;
  rec.APIString = "GET /shop/users/{id}";
  rec.ValidHTTPReq = true;
  rec.HTTPReq.CannonicalHeaders = {{"Accept", {"*/*"}}, {"Host", {"shop.example"}}, {"X-User-Id", {"user-1234567"}}};
  const MetaDataValueValidator validator = IsValidUserId;
  for (auto _ : state) {
    rec.TokenData.clear();
    rec.HTTPReq.SessionMetaData.clear();
    rec.MetaDataRedactionList.clear();
    MetaDataUserInfoResult r = metaDataGetUserInfo(rec, "user_id", cfg, validator);
    benchmark::DoNotOptimize(r);
    if (r.value != "user-1234567") state.SkipWithError("wrong result");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UserIdFromLearnedHeader(benchmark::State& state) { RunLookup(state, 7); }
void BM_UserIdFromLearnedRedactedHeader(benchmark::State& state) { RunLookup(state, 8); }

BENCHMARK(BM_UserIdFromLearnedHeader)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_UserIdFromLearnedRedactedHeader)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace dorrik
