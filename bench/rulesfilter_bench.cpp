// Application detection with 1,000 rule filters: 400 exact URI routes, 300
// prefix routes, 200 header rules and 100 composites (host and URI).
// items_per_second is lookups per second per thread.
//
//   ninja -C <build> rulesfilter_bench && <build>/bench/rulesfilter_bench
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/policy/policy.h"
#include "pipeline/rulesfilter/rules_filter.h"
#include "record/normalized_msg_info.h"

namespace {

using namespace dorrik;

// Numbers are spliced between raw string pieces, so i = 250 yields the expression
// "/exact/250/items" and the application "exact250". The three plain kinds gather in `f`, the
// composites in `c`, because they go into separate arrays.
std::string Policy() {
  std::string f, c;
  auto add = [](std::string& s, const std::string& entry) {
    if (!s.empty()) s += ",";
    s += entry;
  };
  for (int i = 0; i < 400; ++i)
    add(f, R"({"loc":"req.uri","expr":["/exact/)" + std::to_string(i) + R"(/items"],"application":"exact)" +
               std::to_string(i) + R"(","action":"Detection","priority":)" + std::to_string(i) + "}");
  for (int i = 0; i < 300; ++i)
    add(f, R"({"loc":"req.uri","expr":["/prefix/)" + std::to_string(i) + R"(/*"],"application":"prefix)" +
               std::to_string(i) + R"(","action":"Detection"})");
  // The wildcards on both sides let the pattern match inside a header value: "*gw-150-edge*"
  // covers "my-gw-150-edge-1".
  for (int i = 0; i < 200; ++i)
    add(f, R"({"loc":"req.header","sub-location":"x-gateway","expr":["*gw-)" + std::to_string(i) +
               R"(-edge*"],"application":"hdr)" + std::to_string(i) + R"(","action":"Detection","priority":)" +
               std::to_string(i) + "}");
  // All hundred composites share one URI expression, so only the host tells them apart.
  for (int i = 0; i < 100; ++i)
    add(c, R"({"loc":"composite","application":"comp)" + std::to_string(i) + R"(","action":"Detection","host-expr":["tenant)" +
               std::to_string(i) + R"(.example.com"],"uri-expr":["/tenant/*"]})");
  return R"({"version":1,"filters":[)" + f + R"(],"composite_filters":[)" + c + "]}";
}

// Loads the rules once and builds one record per kind of lookup. The order of `records` is a
// contract: the benchmark's argument is the index into it, so a record added or moved changes what
// each argument measures.
struct Fixture {
  Fixture() {
    log::SetLevel(log::Level::Panic);
    initRulesFilter();
    SystemPolicyObject g;
    g.AppConfig["rule_filters"] = boost::json::parse(Policy());
    rulesGlobalFilterPolicyUpdate(g);
    auto rec = [](std::string uri, std::string host, std::string gw) {
      NormalizedMsgInfo r;
      r.HTTPReq.Uri = std::move(uri);
      r.HTTPReq.CannonicalHeaders["Host"] = {std::move(host)};
      // An empty `gw` leaves the header out altogether instead of storing an empty value.
      if (!gw.empty()) r.HTTPReq.CannonicalHeaders["X-Gateway"] = {std::move(gw)};
      return r;
    };
    records.push_back(rec("/exact/250/items", "api.example.com", ""));
    records.push_back(rec("/prefix/123/orders/9", "api.example.com", ""));
    records.push_back(rec("/other/path", "api.example.com", "my-gw-150-edge-1"));
    records.push_back(rec("/tenant/a", "tenant42.example.com", ""));
    // This record carries the gateway header with a value no pattern matches, so the miss is
    // measured with the header present.
    records.push_back(rec("/nothing/here", "api.example.com", "none"));
  }
  std::vector<NormalizedMsgInfo> records;
};

// A function-local static is built once even when two benchmark threads arrive together;
// afterwards the threads only read the records.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_RulesFilterDetect(benchmark::State& state) {
  const auto& recs = F().records;
  // For -1 the cast wraps to a huge index, but `mixed` is then true and `i` goes unused.
  size_t i = static_cast<size_t>(state.range(0));
  const bool mixed = state.range(0) < 0;
  size_t n = 0;
  for (auto _ : state) {
    // `n` is local to each thread, so every thread walks the five records from the first one.
    const auto& r = recs[mixed ? n++ % recs.size() : i];
    benchmark::DoNotOptimize(RulesFilterDetectAppAndAction(r));
  }
  state.SetItemsProcessed(state.iterations());
}
// 0 exact, 1 prefix, 2 header, 3 composite, 4 no match, -1 all five in turn.
BENCHMARK(BM_RulesFilterDetect)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(-1);
BENCHMARK(BM_RulesFilterDetect)->ArgName("kind")->Arg(-1)->Threads(2);

void BM_URIRouterMatch(benchmark::State& state) {
  const auto& router = *ActiveRuleFilterSet()->URIRouter;
  F();
  // One exact route, one prefix route and one miss take turns, handed straight to the URI router
  // without a record, headers or composites.
  const char* uris[] = {"/exact/250/items", "/prefix/123/orders/9", "/none"};
  size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(router.Match(uris[n++ % 3]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_URIRouterMatch);

}  // namespace
