// The personal-data anonymizers on typical records: a five-pair query with
// one rule, and a 4 KiB JSON body with 20 values under users.#.email.
#include <benchmark/benchmark.h>

#include "core/config/global_config.h"
#include "personaldata/pii/pii_anonymize.h"
#include "personaldata/pii/pii_cache.h"

namespace dorrik {
namespace {

struct Fixture {
  PIIConfigType cfg;
  std::shared_ptr<piiAPICacheType> cache;
  PIIEntityType entry;
  PIIAnonyInfoMap info;
  NormalizedMsgInfo rec;

  explicit Fixture(const std::string& path) {
    InitGlobalConfig();
    cfg.PIIEntityConfigMap["EMAIL"] = {'*', 4, anonymized};
    cache = PIIGetCacheStatic("bench").piiAPICacheStatic;
    PIIAnalyzerResult r;
    r.Score = 255;
    r.Type = "EMAIL";
    r.GenJSONPath = path;
    info[path] = r;
    rec.IdentifiedApp = "bench";
    rec.APIString = "POST /users";
    rec.ValidHTTPReq = true;
    rec.PII.ValidData.resize(2);
    rec.PII.ValidData[0].isValidBody = true;
  }
};

void BM_QueryAnonymizer(benchmark::State& state) {
  Fixture f("email.#");
  const std::string query = "page=2&size=50&email=alice%40example.com&sort=name&filter=active";
  for (auto _ : state) {
    f.rec.HTTPReq.Query = query;
    piiAnonymizeQueryFields(*f.cache, f.entry, f.info, f.rec, PIIHTTPMsgReq, f.cfg);
    benchmark::DoNotOptimize(f.rec.HTTPReq.Query.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryAnonymizer);

// A 4 KiB body: 20 users, each with an email and padding members.
std::string UsersBody() {
  std::string s = R"({"page":1,"users":[)";
  for (int i = 0; i < 20; ++i) {
    if (i) s += ',';
    s += R"({"id":)" + std::to_string(1000 + i) + R"(,"email":"user)" + std::to_string(i) +
         R"(@example.com","name":"User Number )" + std::to_string(i) +
         R"(","roles":["reader","writer"],"address":{"street":"1 Long Street Name","city":"Springfield","zip":"12345"},"note":"lorem ipsum dolor sit amet consectetur"})";
  }
  s += R"(],"total":20})";
  while (s.size() < 4096) s.insert(s.size() - 1, " ");
  return s;
}

void BM_JsonAnonymizer(benchmark::State& state) {
  Fixture f("users.#.email");
  const std::string body = UsersBody();
  for (auto _ : state) {
    f.rec.HTTPReq.Body = body;
    piiAnonymizeJsonBodyFields(*f.cache, f.entry, f.info, f.rec, PIIHTTPMsgReq, f.cfg);
    benchmark::DoNotOptimize(f.rec.HTTPReq.Body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_JsonAnonymizer);

}  // namespace
}  // namespace dorrik
