// The broken-user-authentication rows on a merged record of an
// authenticated API that carries a bearer JWT, as the Session row leaves
// it (auth key hashed, token kept in TokenData, its type, source and
// expiry noted): the first-phase handler with its kid check, then the
// second-phase alerts handler. The token parse itself is the Session
// row's and is not measured here (see token_parse_bench).
//
//   valid     a token within its expiry, kid "keys/current": nothing noted
//   expired   the finding is noted and its alert raised (the record's note
//             and alert are removed again inside the loop)
//   missing   no token on an authenticated API: noted and raised
//   kid_only  the kid check alone on the valid record
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/json/base64.h"
#include "core/log/log.h"
#include "identity/bua/bua_data_handler.h"
#include "identity/bua/bua_policy.h"
#include "identity/bua/jwt_kid.h"
#include "identity/bua_alerts/bua_alerts.h"
#include "pipeline/modules/registry.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

std::string Part(std::string_view json) {
  std::string out;
  AppendBase64RawURL(out, json);
  return out;
}

struct Fixture {
  ModulePolicyObjType policy;
  TransactionContext ctx;
  BrokenUserAuthOptions options;

  Fixture() {
    log::SetLevel(log::Level::Error);
    if (!ModuleRow(ModulesID::BrokenUserAuth)) initModulesInfra();
    auto cfg = std::make_shared<BrokenUserAuthConfigType>();
    cfg->Enabled = true;
    cfg->Action = ModuleAction::Block;
    cfg->MissingTokenPolicyRuleID = 7000;
    cfg->ExpiredTokenPolicyRuleID = 7001;
    cfg->MalformedTokenPolicyRuleID = 7002;
    cfg->JWTKidPathTraversalPolicyRuleID = 7003;
    policy.PolicyObj = std::shared_ptr<const BrokenUserAuthConfigType>(cfg);
    auto table = std::make_shared<AppPolicyObjType>();
    (*table)["shop"] = policy;
    ModuleRow(ModulesID::BrokenUserAuth)->setPolicyTable(table);
    ctx.config.IsAuth = true;
  }

  static NormalizedMsgInfo Record(bool with_token, const std::string& exp) {
    NormalizedMsgInfo rec;
    rec.ValidHTTPReq = true;
    rec.ValidHTTPResp = true;
    rec.Src_info.Source = PSrcInfo_PSourceType::MERGED_LOG;
    rec.IdentifiedApp = "shop";
    rec.APIString = "GET /shop/orders";
    rec.HTTPReq.Uri = "/shop/orders";
    rec.HTTPResp.ResponseCode = 200;
    rec.SessionStats.StartTime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    auto& meta = rec.HTTPReq.SessionMetaData;
    meta["session_key_source"] = {"XFFIP"};
    if (!with_token) return rec;
    const std::string token = Part(R"({"alg":"RS256","typ":"JWT","kid":"keys/current"})") + "." +
                              Part(R"({"sub":"user-1","exp":)" + exp + R"(,"iat":1699990000})") +
                              ".c2lnbmF0dXJlLWJ5dGVzLWZvci10aGUtYmVuY2g";
    auto t = std::make_shared<TokenDataType>();
    t->Present = true;
    t->Type = MetaDataTokenType::jwt;
    t->DetectedType = {MetaDataTokenSchemeType::bearer, MetaDataTokenType::jwt};
    t->TokenRaw = token;
    t->KeyNames = {"auth_session_key"};
    rec.TokenData["Request.Header.Authorization"] = std::move(t);
    rec.AuthSessionKey = "ask-0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
    meta["auth_session_key_source"] = {"Request.Header.Authorization"};
    meta["auth_session_key_type"] = {"bearer.jwt"};
    meta["auth_session_key_expiry"] = {exp};
    return rec;
  }
};

void Both(Fixture& f, NormalizedMsgInfo& rec) {
  benchmark::DoNotOptimize(BrokenUserAuthDataHandler(&f.ctx, rec, f.policy, f.options));
  benchmark::DoNotOptimize(BrokenUserAuthAlertsDataHandler(rec, f.options));
}

void BM_BuaValidJwt(benchmark::State& state) {
  Fixture f;
  NormalizedMsgInfo rec = Fixture::Record(true, "1700003600");
  for (auto _ : state) Both(f, rec);
  if (!rec.AlertInfo.empty()) state.SkipWithError("the valid token raised an alert");
}
BENCHMARK(BM_BuaValidJwt);

void BM_BuaExpiredJwt(benchmark::State& state) {
  Fixture f;
  NormalizedMsgInfo rec = Fixture::Record(true, "1577836800");
  for (auto _ : state) {
    Both(f, rec);
    rec.HTTPReq.SessionMetaData.erase("BUAEvent");
    rec.AlertInfo.clear();
  }
}
BENCHMARK(BM_BuaExpiredJwt);

void BM_BuaMissingToken(benchmark::State& state) {
  Fixture f;
  NormalizedMsgInfo rec = Fixture::Record(false, "");
  for (auto _ : state) {
    Both(f, rec);
    rec.HTTPReq.SessionMetaData.erase("BUAEvent");
    rec.AlertInfo.clear();
  }
}
BENCHMARK(BM_BuaMissingToken);

void BM_KidCheckOnly(benchmark::State& state) {
  Fixture f;
  NormalizedMsgInfo rec = Fixture::Record(true, "1700003600");
  const auto& cfg = *PolicyObjAs<BrokenUserAuthConfigType>(f.policy.PolicyObj);
  for (auto _ : state) BrokenUserAuthCheckJWTKidTraversal(rec, cfg);
}
BENCHMARK(BM_KidCheckOnly);

}  // namespace
}  // namespace dorrik
