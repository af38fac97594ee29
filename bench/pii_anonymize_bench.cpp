// The personal-data anonymizers on typical records: a five-pair query with
// one rule, a 4 KiB JSON body with 20 values under users.#.email, and the
// whole data handler on a record as the Kong load run posts it (1 KiB JSON
// body with ten personal values, a personal header and query parameter, a
// redacted header).
#include <benchmark/benchmark.h>

#include "core/config/global_config.h"
#include "personaldata/pii/pii_anonymize.h"
#include "personaldata/pii/pii_cache.h"
#include "personaldata/pii/pii_datapath.h"
#include "personaldata/pii/pii_policy.h"

namespace dorrik {
namespace {

// Times the query and JSON anonymizers on their own and then piiDataHandlerWrapper as a whole.
// Fixture serves the first two: it holds the configuration, cache, entity entry and one-rule map
// that they take as arguments, with the record they rewrite. BM_DataHandler instead builds a
// configuration with static rules, turns it into a cache and installs that under the application's
// name before calling the wrapper. As the fields are rewritten in place, each loop first puts the
// original text back.
struct Fixture {
  PIIConfigType cfg;
  std::shared_ptr<piiAPICacheType> cache;
  PIIEntityType entry;
  PIIAnonyInfoMap info;
  NormalizedMsgInfo rec;

  explicit Fixture(const std::string& path) {
    InitGlobalConfig();
    cfg.PIIEntityConfigMap["EMAIL"] = {'*', 4, anonymized};
    // The cache is fetched under the same name as the record's IdentifiedApp below. BM_DataHandler
    // installs its own cache under that name too.
    cache = PIIGetCacheStatic("bench").piiAPICacheStatic;
    PIIAnalyzerResult r;
    r.Score = 255;
    // The type must equal a key of PIIEntityConfigMap, which is where the masking settings for
    // EMAIL were put.
    r.Type = "EMAIL";
    r.GenJSONPath = path;
    // The map key and GenJSONPath hold the same path, "email.#" for the query and "users.#.email"
    // for the body.
    info[path] = r;
    rec.IdentifiedApp = "bench";
    rec.APIString = "POST /users";
    rec.ValidHTTPReq = true;
    rec.PII.ValidData[0].isValidBody = true;
  }
};

void BM_QueryAnonymizer(benchmark::State& state) {
  Fixture f("email.#");
  const std::string query = "page=2&size=50&email=alice%40example.com&sort=name&filter=active";
  for (auto _ : state) {
    // Without this copy, rounds after the first would work on an already anonymized query. Its
    // cost is part of the figure.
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
  // The padding loop that follows inserts spaces just before the closing brace, where JSON allows
  // them, so the body stays valid. A body that already has 4096 bytes or more is left as it is.
  s += R"(],"total":20})";
  while (s.size() < 4096) s.insert(s.size() - 1, " ");
  return s;
}

void BM_JsonAnonymizer(benchmark::State& state) {
  Fixture f("users.#.email");
  const std::string body = UsersBody();
  for (auto _ : state) {
    // The rule's # stands for every index of the users array, so each round has 20 addresses to
    // handle, from user0 to user19.
    f.rec.HTTPReq.Body = body;
    piiAnonymizeJsonBodyFields(*f.cache, f.entry, f.info, f.rec, PIIHTTPMsgReq, f.cfg);
    benchmark::DoNotOptimize(f.rec.HTTPReq.Body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_JsonAnonymizer);

// The library may call this function several times while it settles on an iteration count, so the
// configuration, cache and record are built anew on each call, ahead of the timed loop.
void BM_DataHandler(benchmark::State& state) {
  InitGlobalConfig();
  auto cfg = std::make_shared<PIIConfigType>();
  cfg->PIIEntityConfigMap["EMAIL"] = {'#', 4, anonymized};
  cfg->PIIEntityConfigMap["SSN"] = {'*', 7, anonymized};
  piiPopulateDisabledHeaders(*cfg, "x-secret");
  auto rule = [](PIILocations loc, std::string param, std::string type) {
    return PIIStaticConfigType{StaticAction::apply, loc, std::move(param), std::move(type)};
  };
  // The key must be the same text as the record's APIString, "POST /users". The four rules cover
  // the three places that the loop restores: body, headers and query.
  cfg->PIIStaticConfigMap["POST /users"] = {rule(PIILocations::RequestBody, "users.#.email", "EMAIL"),
                                            rule(PIILocations::RequestBody, "users.#.ssn", "SSN"),
                                            rule(PIILocations::RequestHeader, "X-User-Email", "EMAIL"),
                                            rule(PIILocations::RequestQuery, "email", "EMAIL")};
  auto cache = std::make_shared<piiAPICacheType>();
  // The cache is filled from the finished configuration, so the entity settings and static rules
  // have to be in place by now, and it must be installed before the first handler call.
  piiCreateCacheFromConfig(*cache, StaticAction::apply, *cfg);
  piiSetCacheStatic("bench", cache, std::make_shared<piiAPICacheType>());

  std::string body = R"({"users":[)";
  // Five users with an email and an ssn each make the ten personal values in the body.
  for (int i = 0; i < 5; ++i) {
    if (i) body += ',';
    body += R"({"email":"user)" + std::to_string(i) + R"(@example.com","ssn":"123-45-000)" + std::to_string(i) +
            R"(","note":")" + std::string(120, 'n') + R"("})";
  }
  body += R"(],"pad":"")" + std::string(1024 - body.size() - 10, 'p') + R"("})";
  NormalizedMsgPtr proto = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
  proto->IdentifiedApp = "bench";
  proto->APIString = "POST /users";
  proto->SendCompleteMsg = true;
  proto->ValidHTTPReq = true;
  proto->HTTPReq.Method = "POST";
  proto->HTTPReq.Query = "email=someone@example.com&page=1";
  proto->HTTPReq.CannonicalHeaders = {{"Content-Type", {"application/json"}},
                                      {"Host", {"shop.example"}},
                                      {"User-Agent", {"wrk"}},
                                      {"X-Secret", {"s3cr3t"}},
                                      {"X-User-Email", {"someone@example.com"}}};
  proto->HTTPReq.ContentType = ContentIdentifierType::ContentJSON;
  NormalizedMsgInfo& rec = *proto;
  // These copies are taken before the first handler call, while the record still holds its
  // original values.
  const StringListMap headers = rec.HTTPReq.CannonicalHeaders;
  const std::string query = rec.HTTPReq.Query;
  // Each round restores the three rewritten fields (a few hundred
  // nanoseconds of the figure).
  for (auto _ : state) {
    rec.HTTPReq.Body = body;
    rec.HTTPReq.Query = query;
    rec.HTTPReq.CannonicalHeaders = headers;
    piiDataHandlerWrapper(rec, cfg.get());
    benchmark::DoNotOptimize(rec.HTTPReq.Body.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DataHandler);

}  // namespace
}  // namespace dorrik
