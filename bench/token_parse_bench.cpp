// Reading a bearer JWT at a header location for a user id: the unverified
// parse, the sorted claims, the saved entry, the claim lookup and the
// claim-aligned snippet; the record forgets the token each time (as every
// record parses its own).
#include <benchmark/benchmark.h>

#include <string>

#include "core/config/global_config.h"
#include "core/json/base64.h"
#include "personaldata/metadata/token_parse.h"

namespace dorrik {
namespace {

std::string B64(std::string_view s) {
  std::string out;
  AppendBase64RawURL(out, s);
  return out;
}

void BM_BearerJWTUserIdWithSnippet(benchmark::State& state) {
  InitGlobalConfig();
  const std::string token =
      "Bearer " + B64(R"({"alg":"RS256","typ":"JWT","kid":"k-2024"})") + "." +
      B64(R"({"iss":"https://id.example.com","sub":"user-1234567","aud":"api","iat":1700000000,)"
          R"("exp":1700003600,"scope":"read write","role":"admin"})") +
      ".c2lnbmF0dXJlLWJ5dGVzLW9mLWEtMjU2LWJpdC1rZXktZm9yLWJlbmNobWFya2luZw";
  MetaDataType loc;
  loc.Loc = MetaDataLocation::RequestHeader;
  loc.SubLocation = "Authorization";
  loc.Type = MetaDataTokenType::jwt;
  loc.JWTKey = "sub";
  std::string snippet;
  NormalizedMsgInfo rec;
  rec.ValidHTTPReq = true;
  for (auto _ : state) {
    rec.TokenData.clear();
    rec.HTTPReq.SessionMetaData.clear();
    MetaDataTokenResult r = metaDataParseGetAndCacheToken(rec, token, "user_id", loc, &snippet);
    benchmark::DoNotOptimize(r);
    if (r.value != "user-1234567" || snippet.empty()) state.SkipWithError("wrong result");
  }
}

BENCHMARK(BM_BearerJWTUserIdWithSnippet);

}  // namespace
}  // namespace dorrik
