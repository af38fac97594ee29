// The ingress bypass filter with 50 URL patterns and 5 header rules, and
// the action enforcer with 10,000 listed networks and 10,000 listed users,
// on 1 and 8 threads. The records cycle through a fixed set (mostly
// passing, some skipped or listed), so the figures include the skip paths'
// record copy. On 8 threads items_per_second is the sum over the threads,
// and CPU time per record is the figure to hold against 1 thread's.
//
// BM_ActionEnforcer: listed users come from one of their known addresses,
// as most of their traffic does. BM_ActionEnforcerNewIP: every listed
// user's record comes from an address outside the user's list, so each
// one is blocked and raises a new-threat-actor alert.
//
// The *Private variants run 8 threads that each work on a private copy of
// the filter instances or of the enforcer's object, built the same way:
// what they lose against 1 thread is the machine's and the process's
// (counters, allocator), not the shared instance's. Against them, the
// shared variants show what sharing the instance costs.
//
// BENCH_PIN_CPU=n pins benchmark thread i to CPU n + i
// (bench/bypass_enforcer_scaling.sh sets it).
//
//   ninja -C <build> bypass_enforcer_bench && <build>/bench/bypass_enforcer_bench
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/config/global_config.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "pipeline/enforcer/action_enforcer.h"
#include "pipeline/filters/bypass_filter.h"
#include "record/normalized_msg_info.h"

namespace {

using namespace dorrik;

// Each run of a benchmark starts new threads: every thread pins itself.
void Pin(const benchmark::State& state) {
  static const int first = [] {
    const char* v = std::getenv("BENCH_PIN_CPU");
    return v && *v ? std::atoi(v) : -1;
  }();
  if (first < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(first + state.thread_index(), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

constexpr int kPrivateThreads = 8;

std::shared_ptr<SystemPolicyObject> Object(const std::string& name, const std::string& json) {
  auto obj = std::make_shared<SystemPolicyObject>();
  obj->AppName = name;
  obj->AppConfig = boost::json::parse(json).as_object();
  create_policy_object(obj->AppConfig, name, obj->Obj);
  return obj;
}

// The global policy object with the filters; applied to the process's
// instances once.
const SystemPolicyObject& SetUpFilters() {
  static std::shared_ptr<SystemPolicyObject> global = [] {
    log::SetLevel(log::Level::Panic);
    InitGlobalConfig();
    std::string uri;
    for (int i = 1; i <= 50; ++i) {
      if (i > 1) uri += ",";
      uri += "\"regex-" + std::to_string(i) + "\":\"^/skip" + std::to_string(i) + "/(status|health)\"";
    }
    std::string headers;
    for (int i = 1; i <= 5; ++i) {
      if (i > 1) headers += ",";
      headers += "\"x-bypass-" + std::to_string(i) + "\":\"^(yes|true)$\"";
    }
    auto global = Object("global", R"({"globalconfig":{},"ingress_filter":{"uribypass":{)" + uri +
                                       R"(},"headerbypass":{)" + headers + "}}}");
    UpdateGlobalPolicy(*global);
    ingressGlobalFilterPolicyUpdate(*global);
    return global;
  }();
  return *global;
}

// A private pair of ingress instances per thread index, each built from the
// global object by the thread that first runs with that index.
struct FilterPair {
  FilterInstance url{"ingress_filter", "urlbypass", "global.ingress_filter.uribypass.regex-", URLFilterDataHandler,
                     URLFilterPolicyUpdateWrapper};
  FilterInstance header{"ingress_filter", "headerbypass", "global.ingress_filter.headerbypass",
                        HeaderFilterDataHandler, HeaderFilterPolicyUpdateWrapper};
};

const FilterPair& PrivateFilters(int index) {
  static std::array<std::unique_ptr<FilterPair>, kPrivateThreads> pairs;
  std::unique_ptr<FilterPair>& p = pairs.at(static_cast<size_t>(index));
  if (!p) {
    const SystemPolicyObject& global = SetUpFilters();
    auto made = std::make_unique<FilterPair>();
    made->url.PolicyUpdate(made->url, global);
    made->header.PolicyUpdate(made->header, global);
    p = std::move(made);
  }
  return *p;
}

std::vector<NormalizedMsgInfo> FilterRecords() {
  std::vector<NormalizedMsgInfo> out;
  for (int i = 0; i < 64; ++i) {
    NormalizedMsgInfo r;
    r.ValidHTTPReq = true;
    r.HTTPReq.Method = "GET";
    r.HTTPReq.Uri = "/api/v1/customers/" + std::to_string(i) + "/orders";
    r.HTTPReq.CannonicalHeaders = {{"User-Agent", {"curl/8.0"}},
                                   {"Content-Type", {"application/json"}},
                                   {"X-Bypass-3", {"no"}},
                                   {"X-Request-Id", {"req-" + std::to_string(i)}}};
    r.HTTPReq.Body = std::string(512, 'b');
    if (i == 7) r.HTTPReq.Uri = "/skip20/health";                        // URL skip
    if (i == 13) r.HTTPReq.CannonicalHeaders["X-Bypass-5"] = {"true"};  // header skip
    out.push_back(std::move(r));
  }
  return out;
}

void RunFilter(benchmark::State& state, const FilterInstance& url, const FilterInstance& header) {
  std::vector<NormalizedMsgInfo> recs = FilterRecords();
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  int64_t skipped = 0;
  for (auto _ : state) {
    ModuleReturn r = ingressFilterCheck(url, header, recs[i++ & 63]);
    skipped += r.action == ModuleAction::Skip;
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["skipped_share"] = benchmark::Counter(static_cast<double>(skipped) / state.iterations());
}

void BM_IngressFilter(benchmark::State& state) {
  Pin(state);
  SetUpFilters();
  RunFilter(state, ingressURLFilter(), ingressHeaderFilter());
}
BENCHMARK(BM_IngressFilter)->Threads(1)->Threads(8)->UseRealTime();

void BM_IngressFilterPrivate(benchmark::State& state) {
  Pin(state);
  const FilterPair& mine = PrivateFilters(state.thread_index());
  RunFilter(state, mine.url, mine.header);
}
BENCHMARK(BM_IngressFilterPrivate)->Threads(kPrivateThreads)->UseRealTime();

struct EnforcerFixture {
  ActionEnforcerObj obj;
  ModulePolicyObjType slot;
  std::vector<NormalizedMsgInfo> recs;         // listed users at known addresses
  std::vector<NormalizedMsgInfo> new_ip_recs;  // the same, from unknown addresses
};

// The global policy's defaults, as the daemon reads them before any
// application's lists (a user keeps up to 5 known addresses).
void SetUpEnforcerGlobals() {
  static bool done = [] {
    log::SetLevel(log::Level::Panic);
    InitGlobalConfig();
    UpdateGlobalPolicy(*Object("global", R"({"globalconfig":{}})"));
    return true;
  }();
  (void)done;
}

// The same lists and records on every call; `tag` keeps the CSV folders of
// fixtures built at once apart.
std::unique_ptr<EnforcerFixture> MakeEnforcer(int tag) {
  SetUpEnforcerGlobals();
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("enforcer_bench_" + std::to_string(::getpid()) + "_" + std::to_string(tag));
  fs::create_directories(dir);
  std::mt19937 rng(5);
  std::vector<uint32_t> nets;
  {
    std::ofstream block(dir / "block.csv"), allow(dir / "allow.csv");
    for (int i = 0; i < 10000; ++i) {
      const uint32_t x = rng() & 0xffffff00u;  // /24 networks at random places
      nets.push_back(x);
      std::ofstream& out = i % 4 == 0 ? allow : block;
      out << "0," << i << "," << (x >> 24) << "." << ((x >> 16) & 255) << "." << ((x >> 8) & 255) << ".0/24\n";
    }
    std::ofstream users(dir / "users.csv");
    for (int i = 0; i < 10000; ++i) users << "0," << i << ",user" << i << ",[192.0.2." << (i % 250) << "]\n";
  }
  auto obj = Object("shop", R"({"localpolicydir":")" + dir.string() + R"(/","action_enforcer":{)"
                                R"("ipv4-blocklist":{"dir":"","filename":"block.csv"},)"
                                R"("ipv4-whitelist":{"dir":"","filename":"allow.csv"},)"
                                R"("user-whitelist":{"dir":"","filename":"users.csv"}}})");
  auto e = std::make_unique<EnforcerFixture>();
  PolicyUpdateResult r = actionEnforcerPolicyUpdate(*obj, {});
  e->obj = *std::any_cast<ActionEnforcerObj>(&r.obj.PolicyObj);
  e->slot = r.obj;
  fs::remove_all(dir);
  // One record in eight from a listed network; the others carry a
  // listed user at a known address or an unlisted one.
  for (int i = 0; i < 64; ++i) {
    NormalizedMsgInfo rec;
    rec.ValidHTTPReq = true;
    const uint32_t x = i % 8 == 0 ? nets[static_cast<size_t>(i) * 37 % nets.size()] | 9 : (rng() | 1u);
    rec.DownstreamL3L4.SourceIP = std::to_string(x >> 24) + "." + std::to_string((x >> 16) & 255) + "." +
                                  std::to_string((x >> 8) & 255) + "." + std::to_string(x & 255);
    if (i % 2 == 1) {
      const int u = i * 131 % 10000;
      rec.UserId = "user" + std::to_string(u);
      rec.DownstreamL3L4.SourceIP = "192.0.2." + std::to_string(u % 250);
    }
    e->recs.push_back(rec);
    if (i % 2 == 1) rec.DownstreamL3L4.SourceIP = "198.51.100." + std::to_string(i);
    e->new_ip_recs.push_back(std::move(rec));
  }
  return e;
}

EnforcerFixture& Enforcer() {
  static std::unique_ptr<EnforcerFixture> f = MakeEnforcer(-1);
  return *f;
}

// A private fixture per thread index, built by the thread that first runs
// with that index.
EnforcerFixture& PrivateEnforcer(int index) {
  static std::array<std::unique_ptr<EnforcerFixture>, kPrivateThreads> fixtures;
  std::unique_ptr<EnforcerFixture>& f = fixtures.at(static_cast<size_t>(index));
  if (!f) f = MakeEnforcer(index);
  return *f;
}

void RunEnforcer(benchmark::State& state, const EnforcerFixture& f, std::vector<NormalizedMsgInfo> recs) {
  size_t i = static_cast<size_t>(state.thread_index()) * 5;
  int64_t alerts = 0;
  for (auto _ : state) {
    NormalizedMsgInfo& rec = recs[i++ & 63];
    ModuleReturn r = actionEnforcerDataHandler(rec, f.slot);
    benchmark::DoNotOptimize(r);
    alerts += static_cast<int64_t>(rec.AlertInfo.size());
    rec.AlertInfo.clear();
  }
  state.SetItemsProcessed(state.iterations());
  // Summed over threads, like skipped_share.
  state.counters["alert_share"] = benchmark::Counter(static_cast<double>(alerts) / state.iterations());
}

void BM_ActionEnforcer(benchmark::State& state) {
  Pin(state);
  EnforcerFixture& f = Enforcer();
  RunEnforcer(state, f, f.recs);  // a copy per thread: the handler may add alerts
}
BENCHMARK(BM_ActionEnforcer)->Threads(1)->Threads(8)->UseRealTime();

void BM_ActionEnforcerPrivate(benchmark::State& state) {
  Pin(state);
  EnforcerFixture& f = PrivateEnforcer(state.thread_index());
  RunEnforcer(state, f, f.recs);
}
BENCHMARK(BM_ActionEnforcerPrivate)->Threads(kPrivateThreads)->UseRealTime();

void BM_ActionEnforcerNewIP(benchmark::State& state) {
  Pin(state);
  EnforcerFixture& f = Enforcer();
  RunEnforcer(state, f, f.new_ip_recs);
}
BENCHMARK(BM_ActionEnforcerNewIP)->Threads(1)->Threads(8)->UseRealTime();

void BM_ActionEnforcerNewIPPrivate(benchmark::State& state) {
  Pin(state);
  EnforcerFixture& f = PrivateEnforcer(state.thread_index());
  RunEnforcer(state, f, f.new_ip_recs);
}
BENCHMARK(BM_ActionEnforcerNewIPPrivate)->Threads(kPrivateThreads)->UseRealTime();

}  // namespace
