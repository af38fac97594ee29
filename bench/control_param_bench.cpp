// The ControlParam row's cost per record: the data handler on a merged
// record of a controlled API with two controlled parameters, against
// learned lists of 10 and of 2,000 values, and learning from one response;
// on 1 and 8 threads that share one session.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/config/config_test_util.h"
#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/log/log.h"
#include "identity/controlparam/control_param_handler.h"
#include "identity/controlparam/control_param_policy.h"
#include "identity/session/session_cache.h"
#include "pipeline/modules/registry.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

constexpr const char* kFile = R"({"max_samples": "5000", "controlled-params-v1": [{"GET /accounts/{id}": [
  {"Request.Path.id": {"relationship_id": "r1", "controlling-params-v1": [
    {"GET /accounts": [{"param": "Response.Body.accounts.#.id", "relationship": "equalset"}]}]}},
  {"Request.Query.owner": {"relationship_id": "r2", "controlling-params-v1": [
    {"GET /accounts": [{"param": "Response.Body.accounts.#.owner", "relationship": "equalset"}]}]}}]}]})";

struct Setup {
  ModulePolicyObjType policy;
  uint32_t version = 0;

  Setup() {
    InitGlobalConfig();
    initModulesInfra();
    const auto dir = std::filesystem::temp_directory_path() / ("dorrik-cp-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "control-params");
    std::ofstream(dir / "control-params" / "control-params.json") << kFile;
    auto app = testing::PolicyObject("shop", R"({"localpolicydir": ")" + dir.string() + R"(/"})");
    PolicyUpdateResult r = controlParamPolicyUpdate(*app, {}, {});
    std::filesystem::remove_all(dir);
    if (!r.ok) std::abort();
    policy = r.obj;
    version = std::any_cast<uint32_t>(r.obj.Info.Version);
    Settings(false);
    log::SetLevel(log::Level::Error);
  }
  static void Settings(bool discard) {
    PerAppGlobalConfigurablesType app;
    app.Config["controlling-param-cache-discard-old"] = discard;
    app.Config["controlling-param-ignore-missing-cache"] = false;
    app.Config["session-unhealthy-skip-count"] = int64_t{0};
    auto table = std::make_shared<PerAppConfigTable>();
    (*table)["shop"] = std::make_shared<const PerAppGlobalConfigurablesType>(std::move(app));
    PublishPerAppConfigTable(table);
  }
  SessionPtr NewSession() const {
    const auto now = std::chrono::system_clock::now();
    return std::make_shared<SessionCacheType>("bench-session", now, now, version, 0);
  }
  static NormalizedMsgInfo Base(const SessionPtr& s, std::string api, int start) {
    NormalizedMsgInfo rec;
    rec.IdentifiedApp = "shop";
    rec.APIString = std::move(api);
    rec.SessionCache = s;
    rec.SessionKey = s->SessionKey;
    rec.SessionStats.StartTime = std::chrono::system_clock::time_point(std::chrono::seconds(start));
    rec.ValidHTTPReq = rec.ValidHTTPResp = true;
    rec.HTTPResp.ResponseCode = 200;
    return rec;
  }
  // "GET /accounts" answering accounts first..first+n-1.
  static NormalizedMsgInfo Accounts(const SessionPtr& s, int first, int n) {
    NormalizedMsgInfo rec = Base(s, "GET /accounts", 1000);
    std::string& b = rec.HTTPResp.Body;
    b = R"({"accounts":[)";
    for (int i = first; i < first + n; ++i) {
      if (i > first) b += ',';
      b += R"({"id":"acc-)" + std::to_string(i) + R"(","owner":"user-)" + std::to_string(i) + R"("})";
    }
    b += "]}";
    return rec;
  }
  // A merged "GET /accounts/{id}" reading account i of user i.
  static NormalizedMsgInfo Account(const SessionPtr& s, int i) {
    NormalizedMsgInfo rec = Base(s, "GET /accounts/{id}", 2000);
    rec.PathParams["id"] = "acc-" + std::to_string(i);
    rec.QueryParams["owner"] = {"user-" + std::to_string(i)};
    rec.HTTPResp.Body = R"({"balance":1})";
    return rec;
  }
  ModuleAction Run(NormalizedMsgInfo& rec) const {
    return controlParamDataHandler(nullptr, nullptr, rec, nullptr, policy).action;
  }
};

Setup& S() {
  static Setup s;
  return s;
}

// One session per learned-list length, shared by all threads.
SessionPtr LearnedSession(int values) {
  static std::map<int, SessionPtr> sessions;
  static std::mutex mu;
  std::lock_guard g(mu);
  SessionPtr& s = sessions[values];
  if (!s) {
    s = S().NewSession();
    auto rec = Setup::Accounts(s, 0, values);
    S().Run(rec);
  }
  return s;
}

// The check of both controlled parameters (a value in the middle of each
// list), per record. A record that matches leaves no trace on itself, so
// each thread runs its one record again and again.
void BM_CheckMergedRecord(benchmark::State& state) {
  const int values = static_cast<int>(state.range(0));
  SessionPtr s = LearnedSession(values);
  NormalizedMsgInfo rec = Setup::Account(s, values / 2);
  for (auto _ : state) {
    ModuleAction a = S().Run(rec);
    benchmark::DoNotOptimize(a);
    if (!rec.AlertInfo.empty() || !rec.AlertDebounceCollection.empty()) state.SkipWithError("unexpected alert");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckMergedRecord)->Arg(10)->Arg(2000)->Threads(1)->Threads(8);

// Learning one response of 10 accounts: into a list that already holds
// them (nothing changes, the usual case once a session settled), and with
// "controlling-param-cache-discard-old" on (each response replaces the
// lists).
void BM_LearnFromResponse(benchmark::State& state) {
  const bool discard = state.range(0) != 0;
  if (state.thread_index() == 0) Setup::Settings(discard);
  SessionPtr s = LearnedSession(2000);
  NormalizedMsgInfo rec = Setup::Accounts(s, 100, 10);
  rec.ValidHTTPReq = false;
  for (auto _ : state) benchmark::DoNotOptimize(S().Run(rec));
  if (state.thread_index() == 0) Setup::Settings(false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LearnFromResponse)->Arg(0)->Arg(1)->Threads(1)->Threads(8);

}  // namespace
}  // namespace dorrik
