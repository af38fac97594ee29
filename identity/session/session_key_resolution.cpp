/*
 * Finds the session id or auth token on a record and resolves a session id to its hashed key and
 * cached entry. Control starts at _sessionGetSessionCache, which takes the session of the
 * transaction's request record, lets an id on the record's own request replace it, and then
 * re-derives the key from the response or, with no key yet, searches the response for one. Each
 * search tries learned locations before configured ones, through one shared step that checks,
 * parses and lists a token for redaction. Auth tokens take a separate path,
 * sessionExtractSessionID, which returns the raw value.
 */
#include "identity/session/session_key_resolution.h"

#include "core/config/per_app_config.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "identity/session/metadata_locations.h"
#include "identity/session/session_key.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/param/param_retrieve.h"

namespace dorrik {
namespace {

constexpr std::string_view kSessionKey = "session_key";
constexpr std::string_view kAuthSessionKey = "auth_session_key";

// Gives SessionExtractResult::locations something to point at when no side is searched; static, so
// the pointer stays valid after the call.
const std::vector<MetaDataType>& NoLocations() {
  static const std::vector<MetaDataType> none;
  return none;
}

// The learned-location cache of a name; only the two session names have one.
const LocationCacheServices* CacheOf(std::string_view name) {
  const MetaDataServices& s = GetMetaDataServices();
  if (name == kSessionKey) return &s.sessionKeyCache;
  if (name == kAuthSessionKey) return &s.authSessionKeyCache;
  return nullptr;
}

// A learned list is kept per application and API without regard to side, so the cached search uses
// this to skip the other side's locations. Kinds not named here belong to neither side.
bool OnSide(MetaDataLocation loc, bool request_side) {
  switch (loc) {
    case MetaDataLocation::RequestHeader:
    case MetaDataLocation::RequestQuery:
    case MetaDataLocation::RequestPath:
    case MetaDataLocation::RequestBody:
      return request_side;
    case MetaDataLocation::ResponseHeader:
    case MetaDataLocation::ResponseBody:
      return !request_side;
    default:
      return false;
  }
}

// Counts where a session id came from.
void CountKind(const MetaDataType& loc) {
  switch (loc.Loc) {
    case MetaDataLocation::RequestHeader: Inc(SessionGlobalStats.ReqHeaderSessionID); break;
    case MetaDataLocation::RequestQuery: Inc(SessionGlobalStats.ReqQuerySessionID); break;
    case MetaDataLocation::RequestPath: Inc(SessionGlobalStats.ReqPathParamSessionID); break;
    case MetaDataLocation::RequestBody: Inc(SessionGlobalStats.ReqBodySessionID); break;
    case MetaDataLocation::ResponseHeader: Inc(SessionGlobalStats.RespHeaderSessionID); break;
    case MetaDataLocation::ResponseBody: Inc(SessionGlobalStats.RespBodySessionID); break;
    default: break;
  }
  if (loc.IsCookie) Inc(SessionGlobalStats.CookieSessionID);
}

// This and the two wrappers below allow for a service function that is not set and then answer a
// neutral value: empty text, a default parse, no redaction entry.
std::string ValueAt(const NormalizedMsgInfo& rec, const MetaDataType& loc) {
  const auto& f = GetMetaDataServices()._getMetaDataFromLocation;
  return f ? f(rec, loc) : std::string();
}

MetaDataTokenResult ParseToken(NormalizedMsgInfo& rec, std::string_view value, std::string_view name,
                               const MetaDataType& loc) {
  const auto& f = GetMetaDataServices().metaDataParseGetAndCacheToken;
  return f ? f(rec, value, name, loc) : MetaDataTokenResult{};
}

void ListForRedaction(NormalizedMsgInfo& rec, const MetaDataType& loc, const MetaDataTokenResult& t) {
  const auto& f = GetMetaDataServices().metaDataUpdateRedactionList;
  if (f) f(rec, &loc, t.scheme, t.type, t.hash);
}

std::string_view ErrorText(const std::optional<std::string>& e) { return e ? std::string_view(*e) : "<nil>"; }

// One location of a search: its value checked, parsed, listed for
// redaction. Answers the parse when the location gave a value at all.
std::optional<MetaDataTokenResult> TryLocation(NormalizedMsgInfo& rec, std::string_view name,
                                               const MetaDataType& loc, const SessionPerAppConfigType& cfg,
                                               std::string_view who) {
  const std::string value = ValueAt(rec, loc);
  if (!ParamValidParamString(value, cfg.paramsExcludeValuesCfg)) {
    LTrace(&rec, who, "Not a valid token continuing: ", SessionLocationName(&loc));
    // Counts per refused location, and _sessionGetSessionRequestResponse counts once more when no
    // id is left: two refused locations, no other value and no address fallback add three.
    Inc(SessionGlobalStats.SessionIDExtractFail);
    return std::nullopt;
  }
  LTrace(&rec, who, "Got from: ", SessionLocationName(&loc));
  MetaDataTokenResult t = ParseToken(rec, value, name, loc);
  // The error and the type only: the token itself stays out of the log.
  LTrace(&rec, who, "Token parse err:", ErrorText(t.error), " type:",
         SessionTokenTypeName({t.scheme, t.type}));
  if (!t.error) ListForRedaction(rec, loc, t);
  return t;
}

void Won(SessionLocationResult& r, const MetaDataType& loc, MetaDataTokenResult&& t) {
  r.found = true;
  r.value = std::move(t.value);
  // Keeps the address, so `loc` must be an element of the searched list itself, not a copy made by
  // a loop.
  r.location = &loc;
  r.format = {t.scheme, t.type};
  r.error = std::move(t.error);
}

const MetaDataConfigMap& SideMap(const SessionPerAppConfigType& cfg, bool request_side) {
  return request_side ? cfg.ReqMetadataConfig : cfg.RespMetadataConfig;
}

void EraseBoth(NormalizedMsgInfo& rec, std::string_view key) {
  if (auto it = rec.HTTPReq.SessionMetaData.find(std::string(key)); it != rec.HTTPReq.SessionMetaData.end())
    rec.HTTPReq.SessionMetaData.erase(it);
  if (auto it = rec.HTTPResp.SessionMetaData.find(std::string(key)); it != rec.HTTPResp.SessionMetaData.end())
    rec.HTTPResp.SessionMetaData.erase(it);
}

}  // namespace

std::string SessionTokenTypeName(MetaDataTokenFormatType format) {
  const auto& f = GetMetaDataServices()._metaDataTokenFormatToString;
  return f ? f(format) : std::string("custom");
}

std::string SessionLocationName(const MetaDataType* loc) {
  const auto& f = GetMetaDataServices().metaDataLocationTypeToString;
  return f ? f(loc) : std::string();
}

SessionLocationResult sessionGetCachedLocation(NormalizedMsgInfo& rec, std::string_view name,
                                               const SessionPerAppConfigType& cfg, bool request_side) {
  SessionLocationResult r;
  const LocationCacheServices* cache = CacheOf(name);
  if (!cache) return r;
  LTrace(&rec, "sessionGetCachedLocation: App: ", rec.IdentifiedApp, " API: ", rec.APIID, " key: ", name);
  LearnedLocations list = LocationCacheGet(*cache, rec.IdentifiedApp, rec.APIID);
  if (list) {
    for (const MetaDataType& loc : *list) {
      if (!OnSide(loc.Loc, request_side)) continue;
      auto t = TryLocation(rec, name, loc, cfg, "sessionGetCachedLocation: ");
      if (!t) continue;
      if (!t->value.empty()) {
        LTrace(&rec, "sessionGetCachedLocation: Overriding session id key");
        CountKind(loc);
        Won(r, loc, std::move(*t));
        // `location` points into this list; sharing it keeps the pointer good if the cache drops
        // the list.
        r.learned = list;
        break;
      }
      Inc(SessionGlobalStats.SessionIDEmptyFail);
    }
  }
  // Both names share these two counters; no list, or a list without a token, counts as a miss.
  Inc(r.found ? AuthLocationCacheStats.SessionKeyHit : AuthLocationCacheStats.SessionKeyMiss);
  return r;
}

// Goes through the whole list even after a token is found, so that the others are learned for
// later records. With locations A, B and C, where A is refused and B and C give tokens, B is the
// result and both B and C are learned.
SessionLocationResult _sessionExtractSessionID(NormalizedMsgInfo& rec, std::string_view name,
                                               const std::vector<MetaDataType>& locations,
                                               const SessionPerAppConfigType& cfg) {
  SessionLocationResult r;
  LTrace(&rec, "_sessionExtractSessionID: for key: ", name, " in locations: ", locations.size());
  const LocationCacheServices* cache = CacheOf(name);
  MetaDataTokenFormatType last_format;
  std::optional<std::string> last_error;
  for (const MetaDataType& loc : locations) {
    auto t = TryLocation(rec, name, loc, cfg, "_sessionExtractSessionID: ");
    if (!t) continue;
    // Kept for a search without a winner, whose result carries the last parse. A refused location
    // does not touch it: if the second of three parses to an empty value and the third is refused,
    // the second's format and error are reported.
    last_format = {t->scheme, t->type};
    last_error = t->error;
    if (t->value.empty()) {
      Inc(SessionGlobalStats.SessionIDEmptyFail);
      continue;
    }
    LTrace(&rec, "_sessionExtractSessionID: Overriding session id key");
    CountKind(loc);
    if (cache) {
      LTrace(&rec, "_sessionExtractSessionID: Adding to authLocationCache: App: ", rec.IdentifiedApp,
             " API: ", rec.APIID, " key: ", name, " size:", LocationCacheSize(*cache));
      LocationCacheSet(*cache, rec.IdentifiedApp, rec.APIID, loc);
      LTrace(&rec, "_sessionExtractSessionID: After adding, auth location cache size: ", LocationCacheSize(*cache),
             " for key ", name);
    }
    // The first token decides; the later ones are only learned.
    if (!r.found) Won(r, loc, std::move(*t));
  }
  LTrace(&rec,
         r.found ? "_sessionExtractSessionID: location found for key: "
                 : "_sessionExtractSessionID: location not found for key: ",
         name, " app: ", rec.IdentifiedApp, " api: ", rec.APIID);
  if (!r.found) {
    r.format = last_format;
    r.error = std::move(last_error);
  }
  return r;
}

// Stops at the first side that gives a token: for a complete record with tokens on both, the
// response's is returned and the request is not searched.
SessionExtractResult sessionExtractSessionID(NormalizedMsgInfo& rec, std::string_view name,
                                             const SessionPerAppConfigType& cfg) {
  SessionExtractResult out;
  out.locations = &NoLocations();
  SessionLocationResult won;
  // Responses first: a response that carries the token names it last.
  for (const bool request_side : {false, true}) {
    if (!won.value.empty()) break;
    if (request_side ? !rec.ValidHTTPReq : !rec.ValidHTTPResp) continue;
    SessionLocationResult r = sessionGetCachedLocation(rec, name, cfg, request_side);
    if (r.found) out.configured = true;
    if (!r.found || r.value.empty()) {
      LTrace(&rec, "sessionExtractSessionID: Not found in authLocationCache for App: ", rec.IdentifiedApp,
             " API: ", rec.APIID, " key: ", name);
      const auto& locs = sessionGetMetaDataLocations(rec, name, SideMap(cfg, request_side), false, cfg);
      // Changed only by a search of configured locations; a learned hit leaves the earlier list in
      // place.
      out.locations = &locs;
      if (!locs.empty()) out.configured = true;
      r = _sessionExtractSessionID(rec, name, locs, cfg);
    }
    if (!r.value.empty()) {
      NormalizeUpdateMetaData(rec, std::string(name) + "_source", SessionLocationName(r.location));
      NormalizeUpdateMetaData(rec, std::string(name) + "_type", SessionTokenTypeName(r.format));
    }
    // A side without a token is stored as well, so when both fail, the error returned is that of
    // the request, the side searched last.
    won = std::move(r);
  }
  out.value = std::move(won.value);
  out.error = std::move(won.error);
  return out;
}

SessionKeyAndEntry _sessionGetSessionRequestResponse(NormalizedMsgInfo& rec, bool request_side, bool exact_only,
                                                     const SessionPerAppConfigType& cfg) {
  SessionLocationResult w = sessionGetCachedLocation(rec, kSessionKey, cfg, request_side);
  if (w.found) {
    rec.ModuleSuggestions.ValidSessionConfig = true;
  } else {
    LTrace(&rec, "Session id not found in auth location cache for App: ", rec.IdentifiedApp, " API: ", rec.APIID,
           " key: ", kSessionKey);
    const auto& locs = sessionGetMetaDataLocations(rec, kSessionKey, SideMap(cfg, request_side), exact_only, cfg);
    // Set even when the location then gives no id, so a missing id can be told from a missing
    // configuration.
    if (!locs.empty()) rec.ModuleSuggestions.ValidSessionConfig = true;
    w = _sessionExtractSessionID(rec, kSessionKey, locs, cfg);
  }
  if (!w.value.empty()) {
    NormalizeUpdateMetaData(rec, "session_key_source", SessionLocationName(w.location));
    NormalizeUpdateMetaData(rec, "session_key_type", SessionTokenTypeName(w.format));
  }
  // Outside the check above because a failed parse can leave no value, and its error is noted all
  // the same.
  if (w.error) NormalizeUpdateMetaData(rec, "session_key_parse_err", *w.error);

  // A view into `w` or into the record, so both must stay unchanged until the hash is taken.
  std::string_view id = w.value;
  if (id.empty()) {
    // A client without an address would share one session with every other
    // such client: the fallback needs an address.
    if (request_side && !rec.DownstreamL3L4.SourceIP.empty() &&
        GetGlobalConfigPerAppBool(rec.IdentifiedApp, "XFFIPSessionID")) {
      id = rec.DownstreamL3L4.SourceIP;
      NormalizeUpdateMetaData(rec, "session_key_source", "XFFIP");
      Inc(SessionGlobalStats.SessionIDFromXFFIP);
    } else {
      Inc(SessionGlobalStats.SessionIDExtractFail);
      LTrace(&rec, "session id not found");
      return {};
    }
  }
  std::string key = sessionKeyHash(id);
  LTrace(&rec, "Session id is: ", key);
  SessionPtr entry = sessionLookupCache(key, false);
  if (entry && key != entry->SessionKey && key != entry->ChildSessionKey()) {
    NormalizeUpdateMetaData(rec, "session_cache_collision", "Existing:" + entry->SessionKey + " New:" + key);
    Inc(SessionGlobalStats.CollisionDetected);
    rec.SessionCache.reset();
    return {};
  }
  return {std::move(key), std::move(entry)};
}

SessionKeyAndEntry _sessionGetSessionRederive(TransactionContext* tc, NormalizedMsgInfo& rec,
                                              std::string_view current, const SessionPerAppConfigType& cfg) {
  SessionLocationResult w = sessionGetCachedLocation(rec, kSessionKey, cfg, false);
  if (w.found) {
    rec.ModuleSuggestions.ValidSessionConfig = true;
  } else {
    // Only the API's own locations: the application default would turn
    // every response into a re-derivation.
    const auto& locs = sessionGetMetaDataLocations(rec, kSessionKey, cfg.RespMetadataConfig, true, cfg);
    if (!locs.empty()) rec.ModuleSuggestions.ValidSessionConfig = true;
    w = _sessionExtractSessionID(rec, kSessionKey, locs, cfg);
  }
  NormalizedMsgInfo* req = tc && tc->req_msg ? tc->req_msg.get() : nullptr;
  if (w.value.empty()) {
    if (req && req->SessionCache) return {std::string(current), req->SessionCache};
    // Reached when no request record lends an entry, in which case `current` came from this
    // record's own request. The entry is null for a session not yet created, and
    // _sessionGetSessionCache then keeps what it had.
    return {std::string(current), sessionLookupCache(current, false)};
  }
  if (w.error) NormalizeUpdateMetaData(rec, "session_key_parse_err", *w.error);
  std::string key = sessionKeyHash(w.value);
  // The response's id becomes a child key of the known session. If a request resolved to key K1
  // and its response carries an id that hashes to K2, the answer is K2 with the entry of K1.
  SessionPtr entry = sessionDuplicateCache(rec, current, key);
  NormalizedMsgInfo& noted = req ? *req : rec;
  // The old source and type describe the key being replaced. They go before the new notes are
  // written, because without a request record `noted` is this record and the erase would take the
  // fresh notes with it.
  EraseBoth(noted, "session_key_source");
  EraseBoth(noted, "session_key_type");
  NormalizeUpdateMetaData(rec, "session_rederived", "true");
  NormalizeUpdateMetaData(rec, "session_key_source", SessionLocationName(w.location));
  NormalizeUpdateMetaData(rec, "session_key_type", SessionTokenTypeName(w.format));
  NormalizeUpdateMetaData(rec, "session_new_key", key);
  return {std::move(key), std::move(entry)};
}

SessionKeyAndEntry _sessionGetSessionCache(TransactionContext* tc, NormalizedMsgInfo& rec,
                                           const SessionPerAppConfigType& cfg) {
  SessionKeyAndEntry s;
  // The record being handled can itself be the transaction's request, hence the address check: it
  // must not inherit from itself. A request record without a session has nothing to hand on.
  if (tc && tc->req_msg && tc->req_msg.get() != &rec && tc->req_msg->SessionCache) {
    s.key = tc->req_msg->SessionKey;
    s.entry = tc->req_msg->SessionCache;
    LDebug(&rec, "Got skey from earlier transaction, skey: ", s.key);
  }
  if (rec.ValidHTTPReq) {
    SessionKeyAndEntry r = _sessionGetSessionRequestResponse(rec, true, false, cfg);
    // An empty key, from a missing id or a collision, leaves the session taken from the
    // transaction in place.
    if (!r.key.empty()) {
      s = std::move(r);
      LTrace(&rec, "New session key from request: ", s.key);
    }
  }
  if (rec.ValidHTTPResp) {
    if (!s.key.empty()) {
      SessionKeyAndEntry r = _sessionGetSessionRederive(tc, rec, s.key, cfg);
      // A key without an entry does not replace the one already known. For a complete record with
      // a new id and no response locations, the request gives its key and a null entry, the
      // re-derivation answers the same key and again null, and `s` stays as it was: a key without
      // an entry, which tells the caller to create the session.
      if (!r.key.empty() && r.entry) {
        s = std::move(r);
        LTrace(&rec, "New session key after rederivation: ", s.key);
      }
    } else {
      // With no key to derive from, the response's id is looked up as a session key in its own
      // right, and the application default locations are allowed here.
      SessionKeyAndEntry r = _sessionGetSessionRequestResponse(rec, false, false, cfg);
      if (!r.key.empty()) {
        s = std::move(r);
        LTrace(&rec, "New session key from response: ", s.key);
      }
    }
  }
  return s;
}

}  // namespace dorrik
