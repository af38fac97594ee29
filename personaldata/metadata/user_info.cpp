/*
 * Finds a user id or role by reading candidate locations until one gives an acceptable value.
 * metaDataGetUserInfo runs a learned walk and then a configured walk for one side of the exchange
 * at a time. Both walks read through ReadLocation, which extracts, filters and parses a value and
 * passes it on for redaction. The configured walk feeds the location caches that the learned walk
 * consults for later records of the same application and API id, so what one record teaches
 * changes where the next is read first.
 */
#include "personaldata/metadata/user_info.h"

#include "core/config/global_config.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "identity/session/metadata_locations.h"
#include "personaldata/metadata/location_cache.h"
#include "personaldata/metadata/metadata_names.h"
#include "personaldata/metadata/metadata_values.h"
#include "personaldata/metadata/redaction.h"
#include "personaldata/metadata/token_parse.h"
#include "record/metadata/token_data.h"
#include "record/param/param_retrieve.h"

namespace dorrik {
namespace {

// Only the user facts have caches of their own here.
LocationCache* UserCacheFor(std::string_view key) {
  // Any other key gets null, on which both walks return an empty result: such a key is not found
  // even when locations are configured for it.
  if (key != "user_id" && key != "user_role") return nullptr;
  return LocationCacheNamed(key);
}

// One learned list can hold locations of both sides, and this picks those of the current pass. A
// kind not named here belongs to neither side and is skipped in both.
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

// Called after a value was read, so the counters tell where values came from, not where they were
// looked for. Claims answered from a saved token go to InfoFromTokenCache instead.
void CountLocationKind(MetaDataLocation loc) {
  switch (loc) {
    case MetaDataLocation::RequestHeader: Inc(MetaDataStats.InfoFromReqHeader); break;
    case MetaDataLocation::RequestQuery: Inc(MetaDataStats.InfoFromReqQuery); break;
    case MetaDataLocation::RequestPath: Inc(MetaDataStats.InfoFromReqPathParam); break;
    case MetaDataLocation::RequestBody: Inc(MetaDataStats.InfoFromReqBody); break;
    case MetaDataLocation::ResponseHeader: Inc(MetaDataStats.InfoFromRespHeader); break;
    case MetaDataLocation::ResponseBody: Inc(MetaDataStats.InfoFromRespBody); break;
    default: break;
  }
}

// Reads the value at `loc`, parses and keeps its token under `key`, and
// lists the location for redaction when the parse succeeded. True with the
// value and snippet when the location stands for the key.
bool ReadLocation(NormalizedMsgInfo& rec, std::string_view key, const MetaDataType& loc,
                  const SessionPerAppConfigType& cfg, std::string& value, std::string& snippet) {
  const std::string found = _getMetaDataFromLocation(rec, loc);
  // A value refused here is dropped before the parse, so it is neither kept under the key nor
  // passed on for redaction.
  if (!ParamValidParamString(found, cfg.paramsExcludeValuesCfg)) return false;
  std::string snip;
  MetaDataTokenResult r = metaDataParseGetAndCacheToken(rec, found, key, loc, &snip);
  if (r.error) return false;
  // This comes before the test for an empty value: a token that parsed but holds nothing for this
  // key is still passed on for redaction, though the location then counts as no match.
  metaDataUpdateRedactionList(rec, &loc, r.scheme, r.type, r.hash);
  if (r.value.empty()) return false;
  // The outputs are written only on success. The learned walk relies on this, since it passes its
  // own result's fields and goes on to the next location after a failure.
  value = std::move(r.value);
  snippet = std::move(snip);
  return true;
}

}  // namespace

MetaDataUserInfoResult metaDataGetCachedLocation(NormalizedMsgInfo& rec, std::string_view key,
                                                 const SessionPerAppConfigType& cfg, bool request_side) {
  MetaDataUserInfoResult out;
  LocationCache* cache = UserCacheFor(key);
  if (cache == nullptr) return out;
  LTrace(&rec, "metaDataGetCachedLocation: Getting from authLocationCache: App: ", rec.IdentifiedApp,
         " API: ", rec.APIID, " key: ", key);
  const LocationCache::ListPtr list = cache->Get(rec.IdentifiedApp, rec.APIID);
  if (!list) {
    Inc(AuthLocationCacheStats.UserInfoMiss);
    return out;
  }
  // Stops at the first value, so later learned locations are neither parsed nor passed on for
  // redaction, unlike in the configured walk.
  for (const MetaDataType& loc : *list) {
    if (!OnSide(loc.Loc, request_side)) continue;
    if (!ReadLocation(rec, key, loc, cfg, out.value, out.snippet)) continue;
    LTrace(&rec, "metaDataGetCachedLocation: Overriding user to encoded part string: ", out.value.size(), " bytes");
    CountLocationKind(loc.Loc);
    out.location = loc;
    Inc(AuthLocationCacheStats.UserInfoHit);
    return out;
  }
  // A list without a usable entry is a miss as well: each call for a key with a cache counts
  // exactly one hit or one miss.
  Inc(AuthLocationCacheStats.UserInfoMiss);
  return out;
}

MetaDataUserInfoResult _metaDataGetUserInfo(NormalizedMsgInfo& rec, std::string_view key,
                                            const std::vector<MetaDataType>& locations,
                                            const SessionPerAppConfigType& cfg) {
  MetaDataUserInfoResult out;
  LocationCache* cache = UserCacheFor(key);
  if (cache == nullptr) return out;
  for (const MetaDataType& loc : locations) {
    if (loc.Type == MetaDataTokenType::jwt) {
      // An empty claim is no failure: the location then falls through to the ordinary read below.
      MetaDataClaimResult claim = metaDataGetTokenFieldValue(rec, loc.JWTKey, loc);
      if (!claim.value.empty()) {
        // The token was parsed for another item of this record: its claim
        // answers at once. A result found earlier in the walk stands.
        if (out.location) return out;
        Inc(MetaDataStats.InfoFromTokenCache);
        // The snippet is made only for a user id taken from a named claim that came without one.
        // When the raw token is not at hand, or no snippet can be made, the claim is returned
        // without it.
        if (key == "user_id" && !loc.JWTKey.empty() && claim.snippet.empty()) {
          const TokenDataType* saved = metaDataGetSavedTokenData(rec, loc.Loc, loc.SubLocation);
          if (saved != nullptr && !saved->TokenRaw.empty()) {
            claim.snippet = generateJWTClaimAlignedEncodedSnippet(saved->TokenRaw, loc.JWTKey);
            if (!claim.snippet.empty()) {
              NormalizeUpdateMetaData(rec, "user_id_jwt_encoded", claim.snippet);
              LTrace(&rec, "_metaDataGetUserInfo: generated JWT snippet from cache for key:", loc.JWTKey);
            }
          }
        }
        LTrace(&rec, "_metaDataGetUserInfo: ", claim.value, " found at:", metaDataLocationTypeToString(&loc),
               ", uid_token :", claim.snippet.empty() ? std::string() : MaskedBytes(claim.snippet.size()), " in cache");
        out.value = std::move(claim.value);
        out.snippet = std::move(claim.snippet);
        out.location = loc;
        return out;
      }
    }
    std::string value, snippet;
    if (!ReadLocation(rec, key, loc, cfg, value, snippet)) continue;
    LTrace(&rec, "_metaDataGetUserInfo: Overriding user to encoded part string: ", value.size(), " bytes");
    CountLocationKind(loc.Loc);
    LTrace(&rec, "_metaDataGetUserInfo: Adding to authLocationCache: ", rec.IdentifiedApp, " API: ", rec.APIID,
           " key: ", key, " Size: ", cache->Size());
    // Learned even when an earlier location already gave the result, so later records can try each
    // place that worked here.
    cache->Set(rec.IdentifiedApp, rec.APIID, loc);
    LTrace(&rec, "_metaDataGetUserInfo: After adding, auth location cache size:", cache->Size(), " for key ", key);
    if (!out.location) {
      out.value = std::move(value);
      out.snippet = std::move(snippet);
      out.location = loc;
    }
  }
  return out;
}

MetaDataUserInfoResult metaDataGetUserInfo(NormalizedMsgInfo& rec, std::string_view key,
                                           const SessionPerAppConfigType& cfg,
                                           const MetaDataValueValidator& validator) {
  LTrace(&rec, "metaDataGetUserInfo: for: ", key);
  MetaDataUserInfoResult out;
  // The validator judges one answer per side, whichever walk it came from. A refusal does not try
  // further locations of that side; the request pass gives way to the response pass.
  auto lookup = [&](bool request_side) {
    out = metaDataGetCachedLocation(rec, key, cfg, request_side);
    if (out.value.empty()) {
      LTrace(&rec, "metaDataGetUserInfo: Not found in authLocationCache, app: ", rec.IdentifiedApp, " API: ",
             rec.APIID, " key: ", key);
      const auto& configured = sessionGetMetaDataLocations(
          rec, key, request_side ? cfg.ReqMetadataConfig : cfg.RespMetadataConfig, false, cfg);
      out = _metaDataGetUserInfo(rec, key, configured, cfg);
    }
    // An empty validator accepts everything. The reset clears value, snippet and location
    // together, but the location stays learned.
    if (!out.value.empty() && validator && !validator(out.value)) out = MetaDataUserInfoResult{};
    if (!out.value.empty()) {
      std::string source_key(key);
      source_key += "_source";
      // Both walks set the location whenever they set a value, so the dereference holds.
      NormalizeUpdateMetaData(rec, source_key, metaDataLocationTypeToString(&*out.location));
    }
  };
  if (rec.ValidHTTPReq) lookup(true);
  if (out.value.empty() && rec.ValidHTTPResp) {
    lookup(false);
    // A refused value has already reset the result, so its snippet is not noted here.
    if (!out.snippet.empty()) NormalizeUpdateMetaData(rec, "user_id_jwt_encoded", out.snippet);
  }
  if (out.value.empty()) {
    out = MetaDataUserInfoResult{};
    out.error = "Not found";
  }
  return out;
}

bool IsValidUserId(std::string_view value) {
  if (value.empty()) return false;
  const auto& invalid = GlobalConfigForThread().InvalidUserIds;
  // The value is lowered before the search, so "NULL" meets an entry "null". The empty value was
  // turned away above without being counted.
  if (invalid.find(settings::ToLower(value)) != invalid.end()) {
    Inc(MetaDataStats.InvalidUserId);
    return false;
  }
  return true;
}

}  // namespace dorrik
