/*
 * Judges a request by comparing its controlled parameters with values the session learned earlier
 * (the per-API check) or with a token claim or cookie of the same request (the global check). Both
 * walk a list of relationships and gather findings by controlled path, where AtleastOneMatch makes
 * Settled skip the path's remaining relationships. controlledAPIValidate wraps the per-API check,
 * drops findings that are matched or bypassed, and raises or holds the rest. The global findings
 * go back to the caller. Learning must come before the per-API check, since that check reads only
 * what the session cache holds at that moment.
 */
#include "identity/controlparam/control_param_checks.h"

#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/json/path_query.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "identity/controlparam/control_param_cache.h"
#include "record/metadata/location_readers.h"
#include "record/normalized_msg_info.h"
#include "record/param/model_stats.h"

namespace dorrik {
namespace json = boost::json;
namespace {

// An API with no allow-list set at all counts as not whitelisted.
bool Whitelisted(const APIPropertiesCfgType& e, uint64_t rule_id) {
  return e.ControlParamWhitelist && e.ControlParamWhitelist->contains(rule_id);
}

uint64_t RuleIdOf(const ControlParamPerAppConfigType& cfg) {
  return cfg.controlParamGlobalCfg ? cfg.controlParamGlobalCfg->PolicyRuleID : kControlParamDefaultRuleId;
}

// One usable value is enough. An empty list gives false, so a missing cache is not reported for a
// parameter that carried only excluded values.
bool AnyValid(const std::vector<ParamInfoType>& values, const ControlParamPerAppConfigType& cfg) {
  for (const auto& v : values)
    if (ParamValidParamString(v.Value, cfg.paramsExcludeValuesCfg)) return true;
  return false;
}

// Looks only at AtleastOneMatch. A path whose finding is a mismatch or a bypass is still checked
// against its other relationships, so a later match can clear it.
bool Settled(const ControlParamFindings& findings, const ControlledParameterPropertiesCfg& c, const NormalizedMsgInfo& rec) {
  auto it = findings.find(c.ControlledPath);
  if (it == findings.end() || !it->second.AtleastOneMatch) return false;
  LTrace(&rec, "Controlled Param:", c.ControlledPath, " controlling API:", c.ControllingAPI,
         " already has a match, skipping further checks for this param");
  return true;
}

// A one-value list for the expected value of a global relationship.
LearnedList OneValue(std::string_view v) {
  auto store = LearnedValueStore::Create();
  store->Append(v);
  return store->Snapshot();
}

}  // namespace

ModuleAction controlledAPIValidate(NormalizedMsgInfo& rec, const ControlParamPerAppConfigType& cfg, bool hold) {
  // 1.
  auto it = cfg.APIPropertiesCfg.find(rec.APIString);
  if (it == cfg.APIPropertiesCfg.end() || !it->second.ControlledParams || it->second.ControlledParams->empty())
    return ModuleAction::Log;
  // 2.
  const uint64_t rule_id = RuleIdOf(cfg);
  if (Whitelisted(it->second, rule_id)) {
    LTrace(&rec, "API:", rec.APIString, " rule:", rule_id, " whitelisted skipping validation");
    Inc(ControlParamStats.WhitelistSkippedValidation);
    return ModuleAction::Log;
  }
  // 3.
  ControlParamFindings findings = controlParamValidateControlled(*it->second.ControlledParams, rec, cfg);
  // Log stays the vote when nothing stands, and also when all standing findings are held.
  ModuleAction vote = ModuleAction::Log;
  std::optional<bool> holding;  // read at the first finding that stands
  json::array held;
  for (const auto& [path, f] : findings) {
    LTrace(&rec, "Control Param alerts param:", path, " details:", ControlParamAlertDataJson(f));
    if (f.AtleastOneMatch || f.BypassedControllingAPICache) {
      LTrace(&rec, "Control Param alerts ignored for param:", path, " AtleastOneMatch:", f.AtleastOneMatch,
             " BypassedControllingAPICache:", f.BypassedControllingAPICache);
      continue;
    }
    Inc(ControlParamStats.APIRelationAlerts);
    if (!holding) {
      auto g = GetGlobalConfig();
      // Without a global config the hold time counts as 2000 ms, so a caller passing hold=true
      // gets its findings held. A configured time of 0, or hold=false, raises them at once. The
      // answer is kept for the whole loop, so one record never mixes held and raised findings.
      holding = hold && (g ? g->AlertHoldTimeMilliseconds : 2000) > 0;
    }
    if (*holding) {
      // A held finding leaves the vote untouched. All held findings of the record go into one
      // array, which is filed under the rule id after the loop.
      Inc(ControlParamStats.AlertHeld);
      // The held copy is never read again: the hold's end checks afresh.
      held.push_back(json::parse(ControlParamAlertDataJson(f)));
    } else {
      vote = controlParamRaiseAlert(rec, f, cfg);
    }
  }
  // 4.
  if (!held.empty()) rec.AlertDebounceCollection[rule_id].emplace_back(std::move(held));
  // 5.
  return vote;
}

// Each relationship ends in one of three ways: a match that settles the path, a finding, or a skip
// that leaves no finding. Skips cover absent parameters, tolerated cache gaps and values learned
// too late, so an empty result does not mean that every parameter matched.
ControlParamFindings controlParamValidateControlled(const ControlledParamsList& controlled, NormalizedMsgInfo& rec,
                                                    const ControlParamPerAppConfigType& cfg) {
  ControlParamFindings findings;
  SessionCacheType* session = rec.SessionCache.get();
  controlParamCreateSessionEntry(session);
  // With no session there are no learned values to compare with, so the result is empty and the
  // caller votes Log.
  if (!session) return findings;
  // Read once, so that every relationship of this request is judged under the same setting. When
  // it is on, gaps in the cache are only counted, while a real mismatch is still recorded.
  const bool ignore_missing = GetGlobalConfigPerAppBool(rec.IdentifiedApp, "controlling-param-ignore-missing-cache");
  for (const ControlledParameterPropertiesCfg& c : controlled) {
    // 1.
    LTrace(&rec, "Controlled Param:", c.ControlledPath);
    if (Settled(findings, c, rec)) continue;
    // 2.
    ParamRetrieveResult got = ParamRetrieveData(rec, c.ControlledParam, false, cfg.paramsExcludeValuesCfg);
    // Only an absent parameter without values is skipped. One that was found but has an empty
    // value list goes on to the look-up.
    if (got.ret != ParamRetType::Found && got.values.empty()) {
      Inc(ControlParamStats.MissingControlledParam);
      continue;
    }
    // 3. The lock is held only inside the look-up.
    ParamModelStatsIncEval(ControlParamModelStats, rec.IdentifiedApp, c.ControlledParam.RelationshipId);
    // Only the Found kind reaches the time and value checks below; the other kinds end this
    // relationship inside the switch.
    ControllingLookup learned = controlParamLookupControlling(*session, c.ControllingAPI, c.ControllingParam);
    switch (learned.kind) {
      case ControllingLookup::Kind::NoAPICache:  // 4.
        if (ignore_missing) {
          LTrace(&rec, "Not raising alert for missing cache of controlling API:", c.ControllingAPI);
          Inc(ControlParamStats.IgnoredMissingControllingAPICache);
        } else if (AnyValid(got.values, cfg)) {
          LTrace(&rec, "No cache yet for controlling API:", c.ControllingAPI);
          Inc(ControlParamStats.MissingControllingAPICache);
          // The expected side is null because nothing was learned that could be shown beside the
          // request's values.
          controlParamSaveParamAlertInfo(c, findings, ParamValidateFlagsToString(kMissingControllingAPICache),
                                         nullptr, &got.values);
        }
        continue;
      case ControllingLookup::Kind::Bypass: {  // 5.
        LTrace(&rec, "Cache BYPASSed for controlling API:", c.ControllingAPI);
        Inc(ControlParamStats.ValidateBypasses);
        // The flag makes controlledAPIValidate ignore this finding. controlParamUpdateControlling
        // asks for the bypass state when a controlling response body cannot be parsed, as its
        // values are then unknown.
        controlParamSaveParamAlertInfo(c, findings, "", nullptr, &got.values).BypassedControllingAPICache = true;
        continue;
      }
      // Differs from NoAPICache in that the controlling API was seen in this session but has
      // nothing stored for this parameter.
      case ControllingLookup::Kind::NoParam:  // 6.
        if (ignore_missing) {
          LTrace(&rec, "Not raising alert for missing param in cache of controlling API which was seen:",
                 c.ControllingAPI);
          Inc(ControlParamStats.IgnoredMissingControllingParamCache);
        } else if (AnyValid(got.values, cfg)) {
          LTrace(&rec, "No associated cache for controlling parameter :", c.ControllingParam);
          controlParamSaveParamAlertInfo(c, findings, ParamValidateFlagsToString(kMissingControllingParamCache),
                                         nullptr, &got.values);
          Inc(ControlParamStats.MissingControllingParamCache);
        }
        continue;
      case ControllingLookup::Kind::Found:
        break;
    }
    // 7.
    if (learned.values.empty() && ignore_missing) {
      LTrace(&rec, "Not raising alert for empty cache of controlling param:", c.ControllingParam);
      Inc(ControlParamStats.IgnoredEmptyControllingParamCache);
      continue;
    }
    // 8. Values learned from a response that started at or after this
    // request came too late to authorize it.
    if (const auto& start = rec.SessionStats.StartTime) {
      // The comparison is strict: values updated at the very start time of the request count as
      // late. For a request started at second 5, an update at second 4 is compared, while one at 5
      // or 6 is skipped with only a counter and two metadata entries. A record without a start
      // time goes straight to the comparison.
      LTrace(&rec, "Controlling param seen at:", ControlParamTimeText(learned.updated),
             " controlled param seen at:", ControlParamTimeText(*start));
      if (!(learned.updated < *start)) {
        LTrace(&rec, "Controlling API **arrived after** controlled API:", ControlParamTimeText(*start));
        Inc(ControlParamStats.MissingControllingParamCacheOOO);
        NormalizeUpdateMetaData(rec, "debounce_ooo_controlling", c.ControllingAPI);
        NormalizeUpdateMetaData(rec, "debounce_ooo_controlling_ts", ControlParamTimeText(learned.updated));
        continue;
      }
      LTrace(&rec, "Controlling API arrived before controlled API:", ControlParamTimeText(*start));
    }
    // 9.
    bool all = true;
    // Every value of the request must have been learned. With learned values 7 and 8, a request
    // carrying 7 and 9 fails on the 9, even though 7 is known. An empty request list leaves the
    // result true and counts as a match.
    for (const auto& v : got.values) {
      if (!controlParamValuePresent(&rec, learned.values, v.Value)) {
        all = false;
        break;
      }
    }
    if (all) {
      LTrace(&rec, "Controlled parameter: ", c.ControlledPath, " vals:", got.values, " MATCHED with controlling: ",
             c.ControllingAPI, ":", c.ControllingParam);
      // No reason and no values are passed, since this entry only settles the path and is never
      // raised by controlledAPIValidate.
      controlParamSaveParamAlertInfo(c, findings, "", nullptr, nullptr).AtleastOneMatch = true;
    } else {
      LTrace(&rec, "Controlled parameter: ", c.ControlledPath, " vals:", got.values, "  **MISMATCHED** with controlling: ",
             c.ControllingAPI, ":", c.ControllingParam);
      Inc(ControlParamStats.ParamMismatches);
      // An empty learned list means the controlling parameter was recorded without values, which
      // is reported apart from values that differ. It gets this far only when missing caches are
      // not being ignored.
      const ParamValidateFlags flag = learned.values.empty() ? kMissingControllingParam : kParamMismatch;
      controlParamSaveParamAlertInfo(c, findings, ParamValidateFlagsToString(flag), &learned.values, &got.values);
    }
  }
  return findings;
}

// A match records nothing, so another relationship of the same path is still compared. On a
// mismatch AtleastOneMatch is set just to make Settled skip the path afterwards; it does not stand
// for a match here.
void compareValues(std::string_view found, const std::vector<ParamInfoType>& controlled, ControlParamFindings& findings,
                   const ControlledParameterPropertiesCfg& c) {
  const std::string lower = settings::ToLower(found);
  bool all = true;
  // Only the expected value is lower-cased. An expected "AbC" becomes "abc" and equals a request
  // value "abc", so request values must already be in lower case to match.
  for (const auto& v : controlled) all = all && v.Value == lower;
  if (all) return;
  LTrace(nullptr, "compareValues: Controlled parameter: ", c.ControlledPath, " vals:", controlled,
         "  **MISMATCHED** with controlling: ", c.ControllingAPI, ":", c.ControllingParam);
  Inc(ControlParamStats.ParamMismatches);
  const LearnedList expected = OneValue(found);
  controlParamSaveParamAlertInfo(c, findings, ParamValidateFlagsToString(kParamMismatch), &expected, &controlled)
      .AtleastOneMatch = true;
}

// Compares with data carried by the request itself, so it needs no session cache and has no
// late-arrival case. A token stored for the named header takes precedence; the cookie is read only
// when there is none.
ControlParamFindings validateGlobalRelationships(const std::vector<GlobalRelationshipsType>& relations,
                                                 NormalizedMsgInfo& rec, const ControlParamPerAppConfigType& cfg) {
  ControlParamFindings findings;
  static const std::string kHeaderPrefix = "Request.Header.";
  for (const GlobalRelationshipsType& rel : relations) {
    if (!rel.ControlledParams) continue;
    for (const ControlledParameterPropertiesCfg& c : *rel.ControlledParams) {
      // 1.
      if (Settled(findings, c, rec)) continue;
      // 2. Location, sub-location, header, and the rest.
      std::string_view path = c.ControllingParam;
      std::string_view parts[4];
      size_t n = 0;
      // Cuts at the first three dots and leaves the rest whole.
      // "Request.Header.Authorization.user.id" gives Request, Header, Authorization and "user.id",
      // while "Request.Header.Cookie" has only two dots and is counted as invalid.
      while (n < 3) {
        const size_t dot = path.find('.');
        if (dot == std::string_view::npos) break;
        parts[n++] = path.substr(0, dot);
        path.remove_prefix(dot + 1);
      }
      if (n < 3) {
        Inc(ControlParamStats.InvalidGlobalParamPath);
        continue;
      }
      parts[3] = path;
      // 3.
      ParamRetrieveResult got = ParamRetrieveData(rec, c.ControlledParam, false, cfg.paramsExcludeValuesCfg);
      // Stricter than the per-API check: the parameter must be found and also have a value, so
      // compareValues never gets an empty list from here.
      if (got.ret != ParamRetType::Found || got.values.empty()) continue;
      // 4.
      const std::string_view header = parts[2];
      std::string token_key = kHeaderPrefix;
      token_key.append(header);
      std::string_view claim = c.ControllingParam;
      // Takes the header prefix off to leave the claim's path:
      // "Request.Header.Authorization.user.id" becomes "user.id". The size test comes first so
      // that the index after the key stays inside the string. A path with another prefix is used
      // whole.
      if (claim.size() > token_key.size() && claim.starts_with(token_key) && claim[token_key.size()] == '.')
        claim.remove_prefix(token_key.size() + 1);
      // 5.
      auto token = rec.TokenData.find(token_key);
      if (token != rec.TokenData.end() && token->second) {
        LTrace(nullptr, "Token data found for key: ", token_key, "; Value: ", MaskedBytes(token->second->TokenParsed.size()));
        JsonResult r = JsonGet(token->second->TokenParsed, claim);
        if (r.Exists()) {
          compareValues(r.Text(), got.values, findings, c);
        } else {
          Inc(ControlParamStats.TokenDataNotFound);
          LTrace(&rec, "Token data empty key: ", token_key);
        }
        // Once a token exists it decides alone; a claim missing from it is counted but does not
        // fall back to the cookie.
        continue;
      }
      // 6.
      auto cookie = rec.HTTPReq.CannonicalHeaders.find("Cookie");
      if (cookie != rec.HTTPReq.CannonicalHeaders.end() && !cookie->second.empty()) {
        // The part after the third dot is the cookie's name, looked up in the first Cookie header
        // value only. A missing or empty cookie value gives no finding.
        std::string_view value = metaDataGetCookieMorsel(cookie->second.front(), parts[3]);
        if (!value.empty()) compareValues(value, got.values, findings, c);
        else LTrace(&rec, "Token data empty key: ", token_key);
      } else {
        Inc(ControlParamStats.TokenCookieDataNotFound);
        LTrace(&rec, "Token and cookie data not found for key: ", token_key);
      }
    }
  }
  return findings;
}

}  // namespace dorrik
