// The API path lookup of every record: an application with 100 exact and
// 100 patterned APIs (two parameters each), looked up by exact paths and by
// paths that match a pattern.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/log/log.h"
#include "identity/session/session_config.h"
#include "personaldata/metadata/api_path_lookup.h"
#include "pipeline/modules/registry.h"

namespace dorrik {
namespace {

// Publishes one application's API paths as a session policy, once per process, and then times
// lookups against it. Both benchmarks go through Lookup, which publishes the table first and then
// builds its records outside the timed loop. The lookup is handed no table, only a record and an
// application name, so the "shop" key in the policy table and the records' IdentifiedApp must stay
// the same.
void Publish() {
  // The library may call a benchmark function several times while it picks an iteration count, so
  // only the first call does the setup.
  static bool done = false;
  if (done) return;
  done = true;
  log::SetLevel(log::Level::Error);
  ClearModuleSlotsForTest();
  initModulesInfra();
  auto cfg = std::make_shared<SessionPerAppConfigType>();
  log::SetLevel(log::Level::Panic);  // the registration's lines
  for (int i = 0; i < 100; ++i) {
    metadata::addAPIPathLookup("GET /api/v1/exact" + std::to_string(i) + "/items", cfg->mpathLookup);
    metadata::addAPIPathLookup("GET /api/v1/res" + std::to_string(i) + "/{id}/sub/{sub}", cfg->mpathLookup);
  }
  log::SetLevel(log::Level::Error);
  auto table = std::make_shared<AppPolicyObjType>();
  (*table)["shop"].PolicyObj = std::shared_ptr<const SessionPerAppConfigType>(std::move(cfg));
  ModuleRow(ModulesID::Session)->setPolicyTable(table);
}

std::vector<NormalizedMsgInfo> Records(bool exact) {
  std::vector<NormalizedMsgInfo> recs(100);
  for (int i = 0; i < 100; ++i) {
    recs[i].HTTPReq.Method = "GET";
    // For i = 7 the patterned path is /api/v1/res7/1007/sub/abc, which gives {id} = 1007 and {sub}
    // = abc.
    recs[i].HTTPReq.Uri = exact ? "/api/v1/exact" + std::to_string(i) + "/items"
                                : "/api/v1/res" + std::to_string(i) + "/" + std::to_string(1000 + i) + "/sub/abc";
    recs[i].IdentifiedApp = "shop";
  }
  return recs;
}

void Lookup(benchmark::State& state, bool exact) {
  Publish();
  const std::vector<NormalizedMsgInfo> recs = Records(exact);
  size_t i = 0;
  for (auto _ : state) {
    // Cycles through the 100 records, so that successive lookups ask for different paths.
    const NormalizedMsgInfo& rec = recs[i++ % recs.size()];
    auto r = metadata::getAPIPathParams(rec, rec.IdentifiedApp);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_APIPathExactHit(benchmark::State& state) { Lookup(state, true); }
void BM_APIPathTwoParamMatch(benchmark::State& state) { Lookup(state, false); }
BENCHMARK(BM_APIPathExactHit);
BENCHMARK(BM_APIPathTwoParamMatch);

}  // namespace
}  // namespace dorrik
