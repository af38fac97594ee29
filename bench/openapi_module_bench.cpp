// The OpenAPI module's data handler on a routed GET with a valid query:
// with one handle found by host, and with ten host-less handles of which
// only the last has the path.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "core/log/log.h"
#include "detection/openapi_module/openapi_module.h"
#include "record/normalized_msg_info.h"

namespace dorrik::openapi {
namespace {

// Times OpenAPIDataHandler on one valid GET, with a single specification matched by host or with
// ten that name no server. Fixture writes the files made by Spec into a policy folder, loads them
// through OpenAPIPolicyUpdate and prepares the record; Run then calls the handler with the
// resulting configuration. The servers text must bring its own trailing comma, so that leaving it
// empty still gives valid JSON.
std::string Spec(const std::string& servers, const std::string& path) {
  return R"({"openapi": "3.0.3", "info": {"title": "t", "version": "1"}, )" + servers + R"( "paths": {")" + path +
         R"(": {"get": {"parameters": [{"name": "limit", "in": "query", "schema": {"type": "integer", "maximum": 100}},
                                    {"name": "kind", "in": "query", "schema": {"type": "string", "enum": ["cat", "dog"]}}],
                     "responses": {"200": {"description": "ok"}}}},
         ")" + path + R"(/{id}": {"get": {"parameters": [{"name": "id", "in": "path", "required": true, "schema": {"type": "integer"}}],
                                "responses": {"200": {"description": "ok"}}}}}})";
}

// A policy folder of `files` specifications; the last has "/pets".
struct Fixture {
  explicit Fixture(int files, bool with_host) {
    // The process id and file count keep the folders of the two benchmarks, and of parallel runs,
    // apart.
    dir = std::filesystem::temp_directory_path() / ("openapi-bench-" + std::to_string(getpid()) + "-" +
                                                    std::to_string(files));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "openapispec");
    for (int i = 0; i < files; ++i) {
      const bool last = i == files - 1;
      // Numbering from 10 keeps name order equal to creation order, f10.json to f19.json for ten
      // files. The temporary stream is closed at the end of this statement, before the folder is
      // loaded.
      std::ofstream(dir / "openapispec" / ("f" + std::to_string(10 + i) + ".json"))
          << Spec(with_host ? R"("servers": [{"url": "http://pets.example"}],)" : "",
                  last ? "/pets" : "/other" + std::to_string(i));
    }
    SystemPolicyObject obj;
    obj.AppName = "a";
    // The keys start with the AppName set above, "a".
    obj.Obj["a.openapispec.enabled"] = "yes";
    obj.Obj["a.openapispec.hostcheck"] = with_host ? "yes" : "no";
    obj.Obj["a.localpolicydir"] = dir.string();
    InitOpenAPIValidator();
    cfg = PolicyObjAs<openAPIConfig>(OpenAPIPolicyUpdate(obj).obj.PolicyObj);
    rec.Id = "r";
    rec.ValidHTTPReq = true;
    rec.HTTPReq.Method = "GET";
    // Both values satisfy the specification: 10 is within the maximum of 100 and cat is in the
    // enum, so Run can treat any finding as an error.
    rec.HTTPReq.Url = "/pets?limit=10&kind=cat";
    rec.HTTPReq.Uri = "/pets";
    rec.HTTPReq.CannonicalHeaders["Host"] = {"pets.example"};
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::shared_ptr<const openAPIConfig> cfg;
  NormalizedMsgInfo rec;
};

void Run(benchmark::State& state, int files, bool with_host) {
  log::SetLevel(log::Level::Error);
  Fixture f(files, with_host);
  // Without this check a failed load would hand the handler a null configuration, or a disabled
  // one would time a handler with nothing to do.
  if (!f.cfg || !f.cfg->Enabled) {
    state.SkipWithError("no configuration");
    return;
  }
  for (auto _ : state) {
    f.rec.API = {};  // all the handler writes
    ModuleAction a = OpenAPIDataHandler(f.rec, f.cfg.get());
    if (a != ModuleAction::Ignore || !f.rec.API.MatchedRules.empty()) state.SkipWithError("unexpected finding");
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OneHandleByHost(benchmark::State& state) { Run(state, 1, true); }
void BM_TenHostlessHandlesLastRoutes(benchmark::State& state) { Run(state, 10, false); }
BENCHMARK(BM_OneHandleByHost);
BENCHMARK(BM_TenHostlessHandlesLastRoutes);

}  // namespace
}  // namespace dorrik::openapi
