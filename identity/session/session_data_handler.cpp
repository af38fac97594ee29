#include "identity/session/session_data_handler.h"

#include <time.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/stats/stats_records.h"
#include "core/time/time_text.h"
#include "identity/metadata_services.h"
#include "identity/session/metadata_locations.h"
#include "identity/session/session_config.h"
#include "identity/session/session_key.h"
#include "identity/session/session_key_resolution.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/mcp/mcp.h"
#include "record/param/param_retrieve.h"

namespace dorrik {
namespace {

constexpr ModuleReturn kIgnore{std::nullopt, ModuleAction::Ignore};

bool HasHeader(const StringListMap& headers, const std::string& name) { return headers.contains(name); }

MetaDataUserInfoResult UserInfo(NormalizedMsgInfo& rec, std::string_view key, const SessionPerAppConfigType& cfg,
                                bool validate) {
  const MetaDataServices& s = GetMetaDataServices();
  if (!s.metaDataGetUserInfo) {
    MetaDataUserInfoResult none;
    none.error = "Not found";
    return none;
  }
  static const MetaDataValueValidator kNone;
  return s.metaDataGetUserInfo(rec, key, cfg, validate ? s.IsValidUserId : kNone);
}

void EraseBoth(NormalizedMsgInfo& rec, const std::string& key) {
  rec.HTTPReq.SessionMetaData.erase(key);
  rec.HTTPResp.SessionMetaData.erase(key);
}

// The session's MCP identity replaces whatever the record noted itself.
void NoteMCPIdentity(NormalizedMsgInfo& rec, const SessionCacheType& e) {
  std::string id, host;
  {
    std::lock_guard g(e.Mu);
    if (e.MCPServerID.empty()) return;
    id = e.MCPServerID;
    host = e.MCPServerHostname;
  }
  EraseBoth(rec, "mcp_server_id");
  EraseBoth(rec, "mcp_server_hostname");
  NormalizeUpdateMetaData(rec, "mcp_server_id", id);
  NormalizeUpdateMetaData(rec, "mcp_server_hostname", host);
}

// The location kind of a token cache key's first two parts.
std::optional<MetaDataLocation> KindOfName(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, MetaDataLocation>, 9> kKinds{{
      {"Request.Header", MetaDataLocation::RequestHeader},
      {"Request.URI", MetaDataLocation::RequestURI},
      {"Request.Query", MetaDataLocation::RequestQuery},
      {"Request.Path", MetaDataLocation::RequestPath},
      {"Request.Body", MetaDataLocation::RequestBody},
      {"Response.Header", MetaDataLocation::ResponseHeader},
      {"Response.Body", MetaDataLocation::ResponseBody},
      {"Upstream.IP", MetaDataLocation::UpstreamIP},
      {"Unknown.Location", MetaDataLocation::Unknown},
  }};
  for (const auto& [n, k] : kKinds)
    if (n == name) return k;
  return std::nullopt;
}

// Step 3: the request's auth token, hashed into AuthSessionKey.
void ResolveAuthToken(NormalizedMsgInfo& rec, const SessionPerAppConfigType& cfg) {
  if (!rec.ValidHTTPReq) {
    if (HasHeader(rec.HTTPReq.CannonicalHeaders, "Authorization")) {
      Inc(SessionGlobalStats.AuthRedactionSkippedNoValidReq);
      LTrace(&rec, "session: Authorization header present but ValidHTTPReq=false, auth redaction skipped");
    }
    return;
  }
  SessionExtractResult auth = sessionExtractSessionID(rec, "auth_session_key", cfg);
  if (auth.error) NormalizeUpdateMetaData(rec, "auth_session_parse_err", *auth.error);
  if (auth.configured) {
    rec.ModuleSuggestions.ValidAuthSessionConfig = true;
  } else {
    Inc(SessionGlobalStats.AuthRedactionConfigMissing);
    LTrace(&rec, "session: no auth_session_key location configured for API:", rec.APIString,
           " auth header redaction depends solely on PII static config");
  }
  if (!auth.value.empty()) {
    rec.AuthSessionKey = sessionKeyHash(auth.value);
  } else {
    Inc(SessionGlobalStats.AuthIDExtractFail);
    LTrace(&rec, "auth id lookup, err:", auth.error ? std::string_view(*auth.error) : "<nil>");
    rec.AuthSessionKey.clear();
  }
}

// Every configured location of the record's user id and role that is
// marked for redaction and holds a value is listed, on each side the record
// has, without looking the user up. The lookup lists only what it parses on
// its way to an answer: a session that already knows its user, a learned
// location that answered first, a claim read from a token parsed for
// another item, or a token that did not parse would each leave that
// credential in clear in the upload, so records of one session would be
// redacted unlike each other. A token parsed before is read from the
// record, not parsed again; one that does not parse is listed without a
// hash, so the marker replaces it.
void ListIdentityRedactions(NormalizedMsgInfo& rec, const SessionPerAppConfigType& cfg) {
  // With redaction off nothing is listed; the lookups count that.
  if (!GetGlobalConfigPerAppBool(rec.IdentifiedApp, "redaction")) return;
  const MetaDataServices& s = GetMetaDataServices();
  if (!s._getMetaDataFromLocation || !s.metaDataParseGetAndCacheToken || !s.metaDataUpdateRedactionList) return;
  for (const std::string_view key : {std::string_view("user_id"), std::string_view("user_role")}) {
    for (const bool request_side : {true, false}) {
      if (!(request_side ? rec.ValidHTTPReq : rec.ValidHTTPResp)) continue;
      const auto& locations = sessionGetMetaDataLocations(
          rec, key, request_side ? cfg.ReqMetadataConfig : cfg.RespMetadataConfig, false, cfg);
      for (const MetaDataType& loc : locations) {
        if (!loc.Redact) continue;
        const std::string value = s._getMetaDataFromLocation(rec, loc);
        if (!ParamValidParamString(value, cfg.paramsExcludeValuesCfg)) continue;
        const MetaDataTokenResult t = s.metaDataParseGetAndCacheToken(rec, value, key, loc);
        s.metaDataUpdateRedactionList(rec, &loc, t.scheme, t.type, t.error ? std::string_view() : t.hash);
      }
    }
  }
}

// Step 7: a known session gives the record its user and role, or learns
// them from the record.
void KnownSession(TransactionContext* tc, NormalizedMsgInfo& rec, SessionCacheType& e,
                  const SessionPerAppConfigType& cfg) {
  std::string user, source, encoded, role;
  {
    std::lock_guard g(e.Mu);
    user = e.UserID;
    source = e.UserIDSource;
    encoded = e.UserIDJWTEncoded;
    role = e.UserRole;
  }
  Inc(SessionGlobalStats.CacheLookUpSuccess);
  if (!user.empty()) {
    rec.UserId = user;
    if (!source.empty()) {
      LTrace(&rec, "Preserving UserIDSource from session cache:", source);
      rec.HTTPReq.SessionMetaData["user_id_source"] = {source};
    }
    if (!encoded.empty()) {
      LTrace(&rec, "Preserving JWTEncoded from session cache:", MaskedBytes(encoded.size()));
      rec.HTTPReq.SessionMetaData["user_id_jwt_encoded"] = {encoded};
    }
  } else {
    MetaDataUserInfoResult u = UserInfo(rec, "user_id", cfg, true);
    if (!u.value.empty()) {
      rec.UserId = u.value;
      std::lock_guard g(e.Mu);
      e.UserID = u.value;
      e.UserIDJWTEncoded = u.snippet;
    }
  }
  if (!role.empty()) {
    rec.UserRole = role;
  } else {
    MetaDataUserInfoResult r = UserInfo(rec, "user_role", cfg, false);
    if (!r.value.empty()) {
      rec.UserRole = r.value;
      std::lock_guard g(e.Mu);
      e.UserRole = r.value;
    }
  }
  bool learn_mcp = false;
  {
    std::lock_guard g(e.Mu);
    e.LastActivityTime = std::chrono::system_clock::now();
    learn_mcp = rec.IsMCPApp && e.MCPServerID.empty();
  }
  if (learn_mcp && rec.ValidHTTPResp && HasHeader(rec.HTTPResp.CannonicalHeaders, "Mcp-Session-Id"))
    populateMCPSessionInfo(rec, e, tc);
  if (rec.IsMCPApp) NoteMCPIdentity(rec, e);
}

// Step 8: a new session, created with what the record knows of its user.
SessionPtr NewSession(TransactionContext* tc, NormalizedMsgInfo& rec, const std::string& key,
                      const SessionPerAppConfigType& cfg) {
  Inc(SessionGlobalStats.CacheLookUpFail);
  SessionPtr e = sessionCreateCache(rec, key, &cfg);
  MetaDataUserInfoResult u = UserInfo(rec, "user_id", cfg, true);
  LTrace(&rec, " uid, loc, uid_token, erro:", u.value, " ", SessionLocationName(u.location ? &*u.location : nullptr),
         " ", u.snippet.empty() ? std::string() : MaskedBytes(u.snippet.size()), " ",
         u.error ? std::string_view(*u.error) : "<nil>");
  if (!u.value.empty()) {
    rec.UserId = u.value;
    std::lock_guard g(e->Mu);
    e->UserID = u.value;
    if (u.location) {
      e->UserIDSource = SessionLocationName(&*u.location);
      e->UserIDJWTEncoded = u.snippet;
    }
  }
  MetaDataUserInfoResult r = UserInfo(rec, "user_role", cfg, false);
  if (!r.value.empty()) rec.UserRole = r.value;
  NormalizeUpdateMetaData(rec, "session_created", "true");
  if (rec.IsMCPApp) {
    populateMCPSessionInfo(rec, *e, tc);
    NoteMCPIdentity(rec, *e);
  }
  return e;
}

}  // namespace

std::string SessionCreatedTimeText(SessionTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const CivilTime c = ToCivil(ms * 1000000, TimeZone::Local);
  std::string out;
  AppendDateTime(out, c.tm, ' ');
  AppendFixedFraction(out, static_cast<unsigned long>(c.nanos / 1000000), 3);
  return out;
}

void sessionPopulateSessionMiscData(NormalizedMsgInfo& rec) {
  const auto& claim_of = GetMetaDataServices().metaDataGetTokenFieldValue;
  if (claim_of) {
    for (const auto& [name, token] : rec.TokenData) {
      if (!token || !token->Present || token->TokenParsed.empty()) continue;
      // "Request.Header.Authorization": the kind's two parts, then the
      // sub-location (which may hold dots of its own).
      const size_t first = name.find('.');
      if (first == std::string::npos) continue;
      const size_t second = name.find('.', first + 1);
      if (second == std::string::npos) continue;
      const auto kind = KindOfName(std::string_view(name).substr(0, second));
      if (!kind) continue;
      MetaDataType loc;
      loc.Loc = *kind;
      loc.Type = token->Type;
      loc.SubLocation = name.substr(second + 1);
      const MetaDataClaimResult exp = claim_of(rec, "exp", loc);
      if (exp.value.empty()) continue;
      for (const std::string& key : token->KeyNames) rec.HTTPReq.SessionMetaData[key + "_expiry"].push_back(exp.value);
    }
  }
  if (log::Enabled(log::Level::Trace)) {
    std::string dump;
    for (const auto& [k, v] : rec.HTTPReq.SessionMetaData) {
      dump += k;
      dump += ":[";
      for (size_t i = 0; i < v.size(); ++i) dump += (i ? " " : "") + MaskHeaderValue(k, v[i]);
      dump += "] ";
    }
    LTrace(&rec, "SessionMetaData:", dump);
  }
}

void populateMCPSessionInfo(NormalizedMsgInfo& rec, SessionCacheType& entry, TransactionContext* tc) {
  if (!rec.ValidHTTPResp || !HasHeader(rec.HTTPResp.CannonicalHeaders, "Mcp-Session-Id")) {
    Inc(SessionGlobalStats.MCPSessionMiss);
    return;
  }
  std::string id = extractMCPServerID(rec.HTTPResp.Body);
  if (!id.empty()) {
    {
      std::lock_guard g(entry.Mu);
      entry.MCPServerID = id;
    }
    NormalizeUpdateMetaData(rec, "mcp_server_id", id);
  }
  const std::string* host = nullptr;
  if (rec.ValidHTTPReq)
    host = FirstValue(rec.HTTPReq.CannonicalHeaders, "Host");
  else if (tc && tc->req_msg)
    host = FirstValue(tc->req_msg->HTTPReq.CannonicalHeaders, "Host");
  if (host && !host->empty()) {
    {
      std::lock_guard g(entry.Mu);
      entry.MCPServerHostname = *host;
    }
    NormalizeUpdateMetaData(rec, "mcp_server_hostname", *host);
  }
}

ModuleReturn sessionDataHandler(TransactionContext* tc, std::any*, NormalizedMsgInfo& rec, const std::any*,
                                const ModulePolicyObjType& app_policy) {
  const auto cfg = PolicyObjAs<SessionPerAppConfigType>(app_policy.PolicyObj);
  if (!cfg) {
    Inc(SessionGlobalStats.AppPolicyMissing);
    LTrace(&rec, "session: app policy nil, auth redaction skipped for this message");
    return kIgnore;
  }
  if (const auto& override_code = GetMetaDataServices().OverrideResponseCode) override_code(rec, *cfg);
  ResolveAuthToken(rec, *cfg);

  SessionKeyAndEntry s = _sessionGetSessionCache(tc, rec, *cfg);
  sessionPopulateSessionMiscData(rec);
  if (s.key.empty()) {
    ListIdentityRedactions(rec, *cfg);
    return kIgnore;
  }

  SessionPtr entry = s.entry;
  if (entry)
    KnownSession(tc, rec, *entry, *cfg);
  else
    entry = NewSession(tc, rec, s.key, *cfg);
  ListIdentityRedactions(rec, *cfg);
  LTrace(&rec, "User id:", rec.UserId);
  LTrace(&rec, "User role:", rec.UserRole);
  rec.ParentSessionKey = *entry->ParentSessionKey();
  rec.SessionKey = std::move(s.key);
  rec.SessionCache = entry;

  if (rec.ValidHTTPResp) {
    const uint64_t hits = entry->Stats.Hit.fetch_add(1, std::memory_order_relaxed) + 1;
    // A frequency of 0 writes no creation time.
    const uint64_t freq = GlobalConfigForThread().SessionStatsFreq;
    if (freq != 0 && hits % freq == 0)
      NormalizeUpdateMetaData(rec, "session_created_time", SessionCreatedTimeText(entry->CreatedTime));
    NormalizeUpdateMetaData(rec, "session_hitcount", std::to_string(hits));
  }
  LTrace(&rec, "Session key:", rec.SessionKey, " Parent Session key:", rec.ParentSessionKey);
  return kIgnore;
}

}  // namespace dorrik
