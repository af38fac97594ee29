// The session data handler on a merged record (request and response), with
// the metadata library's real readers and token parser: a known session
// and a new one, named by the client address and by a header token, and a
// known session whose user id comes from a bearer JWT at a location marked
// for redaction (listed on every record of the session).
// New sessions are made from fresh keys; the cache is emptied every 50,000
// of them, outside the timing, so memory stays bounded.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/log/log.h"
#include "identity/metadata_services.h"
#include "identity/session/session_cache.h"
#include "identity/session/session_config.h"
#include "identity/session/session_data_handler.h"
#include "identity/testing/fake_metadata.h"
#include "personaldata/metadata/metadata_names.h"
#include "personaldata/metadata/metadata_values.h"
#include "personaldata/metadata/redaction.h"
#include "personaldata/metadata/token_parse.h"
#include "personaldata/metadata/user_info.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

// Which part of the record names the session. The third way keys by the address exactly as the
// first does and adds only a user id location.
enum class KeyBy { ClientAddress, Header, ClientAddressWithUserToken };

// A bearer JWT whose "sub" claim names the user.
constexpr const char* kBearer =
    "Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJhbGljZSIsImlhdCI6MTcwMDAwMDAwMH0."
    "c2lnbmF0dXJlLXNlY3JldC12YWx1ZQ";

// Installs process-wide state (log level, global config, metadata services, per-app table, session
// cache), so only one may be alive at a time. The log level is left at Error afterwards.
struct Fixture {
  // Members are destroyed after the destructor's body, so the services made from these fakes are
  // already replaced when the fakes go.
  testing::FakeMetaData::Cache auth, session, user, role;
  std::shared_ptr<SessionPerAppConfigType> cfg = std::make_shared<SessionPerAppConfigType>();
  ModulePolicyObjType policy;

  explicit Fixture(KeyBy by) {
    log::SetLevel(log::Level::Error);
    InitGlobalConfig();
    MetaDataServices s;
    s._getMetaDataFromLocation = _getMetaDataFromLocation;
    s.metaDataParseGetAndCacheToken = [](NormalizedMsgInfo& rec, std::string_view v, std::string_view key,
                                         const MetaDataType& loc) {
      return metaDataParseGetAndCacheToken(rec, v, key, loc);
    };
    s.metaDataGetTokenFieldValue = metaDataGetTokenFieldValue;
    s.metaDataUpdateRedactionList = metaDataUpdateRedactionList;
    s.metaDataGetUserInfo = metaDataGetUserInfo;
    s.IsValidUserId = IsValidUserId;
    s.OverrideResponseCode = OverrideResponseCode;
    s.metaDataLocationTypeToString = metaDataLocationTypeToString;
    s._metaDataTokenFormatToString = _metaDataTokenFormatToString;
    s.authSessionKeyCache = auth.Services();
    s.sessionKeyCache = session.Services();
    s.userIdCache = user.Services();
    s.userRoleCache = role.Services();
    SetMetaDataServices(std::move(s));

    cfg->paramsExcludeValuesCfg = {{"empty", {}}, {"nil", {}}, {"null", {}}, {"na", {}}};
    // Only this way lists a session_key location, and it publishes no per-app table. The address
    // ways do the reverse: every record carries X-Session, but their config doesn't point to it.
    if (by == KeyBy::Header) {
      MetaDataType loc;
      loc.Loc = MetaDataLocation::RequestHeader;
      loc.SubLocation = "X-Session";
      cfg->ReqMetadataConfig["*"]["session_key"] = {loc};
    } else {
      PerAppGlobalConfigurablesType app;
      app.Config["XFFIPSessionID"] = true;
      if (by == KeyBy::ClientAddressWithUserToken) {
        app.Config["redaction"] = true;  // as an application without "globalconfig.redaction" reads
        MetaDataType loc;
        // Marks the location for redaction, so its entry comes back on each record and Reset has
        // to empty the list again.
        loc.Redact = true;
        loc.Loc = MetaDataLocation::RequestHeader;
        loc.SubLocation = "Authorization";
        loc.Type = MetaDataTokenType::jwt;
        loc.JWTKey = "sub";
        cfg->ReqMetadataConfig["*"]["user_id"] = {loc};
      }
      // The table's key must equal the IdentifiedApp that MergedRecord sets. The settings are
      // moved into the table, so they must be complete by here.
      auto table = std::make_shared<PerAppConfigTable>();
      (*table)["shop"] = std::make_shared<const PerAppGlobalConfigurablesType>(std::move(app));
      PublishPerAppConfigTable(table);
    }
    // Shares the config object instead of copying it, so what was filled in above is what the
    // handler receives through the policy.
    policy.PolicyObj = std::shared_ptr<const SessionPerAppConfigType>(cfg);
    // The session cache outlives a fixture; without this, sessions of an earlier run could make a
    // new key look known.
    Sessions().Clear();
  }
  ~Fixture() {
    SetMetaDataServices({});
    PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>());
    Sessions().Clear();
  }
};

NormalizedMsgInfo MergedRecord(KeyBy by) {
  NormalizedMsgInfo rec;
  rec.Id = "b-1";
  rec.IdentifiedApp = "shop";
  rec.APIID = 3;
  rec.APIString = "GET /shop/cart";
  rec.Src_info.Source = PSrcInfo_PSourceType::MERGED_LOG;
  rec.ValidHTTPReq = rec.ValidHTTPResp = true;
  rec.HTTPReq.Method = "GET";
  rec.HTTPReq.CannonicalHeaders = {{"Host", {"shop.example"}},
                                   {"User-Agent", {"bench"}},
                                   {"Accept", {"application/json"}},
                                   {"X-Session", {"3f9c1e0b-5a77-4d2e-9d8e-6a1b2c3d4e5f"}}};
  rec.HTTPResp.ResponseCode = 200;
  rec.HTTPResp.Body = R"({"items":[1,2,3]})";
  // Taken from the body set just above, 17 bytes here, so the two stay in step if the body is
  // changed.
  rec.HTTPResp.BodyLength = static_cast<int64_t>(rec.HTTPResp.Body.size());
  rec.HTTPResp.CannonicalHeaders = {{"Content-Type", {"application/json"}}};
  rec.DownstreamL3L4.SourceIP = "203.0.113.9";
  if (by == KeyBy::ClientAddressWithUserToken) rec.HTTPReq.CannonicalHeaders["Authorization"] = {kBearer};
  return rec;
}

// What the handler leaves on a record, taken off again for the next one.
void Reset(NormalizedMsgInfo& rec) {
  rec.HTTPReq.SessionMetaData.clear();
  rec.HTTPResp.SessionMetaData.clear();
  rec.TokenData.clear();
  rec.MetaDataRedactionList.clear();
  // Drops the record's hold on the previous session, which emptying the cache alone would not
  // release.
  rec.SessionCache.reset();
}

// With kNew false the key stays fixed: the first iteration meets an empty cache, and later ones
// find the session it left.
template <KeyBy kBy, bool kNew>
void BM_SessionDataHandler(benchmark::State& state) {
  Fixture f(kBy);
  NormalizedMsgInfo rec = MergedRecord(kBy);
  // A reference into the record, so rewriting it changes what the handler reads. Reset must leave
  // the headers and the address alone, and the header must exist with a value, or front() has
  // nothing to return.
  std::string& key = kBy == KeyBy::Header ? rec.HTTPReq.CannonicalHeaders["X-Session"].front()
                                          : rec.DownstreamL3L4.SourceIP;
  const std::string base = key;
  uint64_t n = 0;
  for (auto _ : state) {
    if (kNew) {
      // The count goes up first, so the first clearing comes before key 50,000, after 49,999 new
      // keys; later ones are 50,000 keys apart.
      if (++n % 50000 == 0) {
        state.PauseTiming();
        Sessions().Clear();
        state.ResumeTiming();
      }
      key.resize(base.size());
      key += std::to_string(n);
    }
    // Runs inside the timing in every variant, so its small cost is part of each figure.
    Reset(rec);
    ModuleReturn r = sessionDataHandler(nullptr, nullptr, rec, nullptr, f.policy);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_SessionDataHandler, KeyBy::ClientAddress, false)->Name("SessionDataHandler/KnownByClientAddress");
BENCHMARK_TEMPLATE(BM_SessionDataHandler, KeyBy::ClientAddress, true)->Name("SessionDataHandler/NewByClientAddress");
BENCHMARK_TEMPLATE(BM_SessionDataHandler, KeyBy::Header, false)->Name("SessionDataHandler/KnownByHeaderToken");
BENCHMARK_TEMPLATE(BM_SessionDataHandler, KeyBy::Header, true)->Name("SessionDataHandler/NewByHeaderToken");
BENCHMARK_TEMPLATE(BM_SessionDataHandler, KeyBy::ClientAddressWithUserToken, false)
    ->Name("SessionDataHandler/KnownWithRedactedUserToken");

}  // namespace
}  // namespace dorrik
