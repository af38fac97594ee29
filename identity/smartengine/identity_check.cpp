/*
 * Goes through an API's identity parameters and, for each, raises an alert, finds the value equal
 * to the session's committed one, or stages it in the transaction's module data. The staged map
 * stays in the context across calls, so a value staged with the request can wait for its response.
 * After the loop, a 2xx response writes the whole map to the session's identity cache and empties
 * the slot. The functions that build text serve the trace lines only.
 */
#include "identity/smartengine/identity_check.h"

#include <any>
#include <map>

#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "identity/session/identity_cache.h"
#include "identity/session/session_cache.h"
#include "identity/smartengine/case_fold.h"
#include "identity/smartengine/smart_alerts.h"
#include "identity/smartengine/smart_engine_policy.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalized_msg_info.h"
#include "record/param/model_stats.h"
#include "record/param/param_retrieve.h"

namespace dorrik {
namespace {

using StagedValues = std::map<std::string, ParamInfoType>;

// The 3 is fixed text, so the values a and b print as "[{a 3} {b 3}]".
std::string ValuesText(const std::vector<ParamInfoType>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(' ');
    out.append("{").append(values[i].Value).append(" 3}");
  }
  out.push_back(']');
  return out;
}

// A null map prints as "<nil>", which tells "nothing staged" from an empty map.
std::string StagedText(const StagedValues* staged) {
  if (!staged) return "<nil>";
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : *staged) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(k).append(":{").append(v.Value).append(" 3}");
  }
  out.push_back(']');
  return out;
}

// The location prints as its number: location 1, name uid and relationship r give "[{1 uid r}]".
std::string ParamsText(const std::vector<IdentityPerParamCfgType>& params) {
  std::string out = "[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out.push_back(' ');
    const ParamCfgType& p = params[i].ParamCfg;
    out.append("{").append(std::to_string(static_cast<int>(p.Location))).append(" ").append(p.Name).append(" ");
    out.append(p.RelationshipId).append("}");
  }
  out.push_back(']');
  return out;
}

// Null when there is no context, no entry, or an entry that was reset or holds another type. It
// uses find so that looking does not create an entry. The pointer is into the context's slot and
// ends with its content.
StagedValues* Staged(TransactionContext* ctx) {
  if (!ctx) return nullptr;
  auto it = ctx->moduleData.find(std::string(kSmartEngineModuleData));
  if (it == ctx->moduleData.end()) return nullptr;
  return std::any_cast<StagedValues>(&it->second);
}

// Keeps the alert and its two counters in step. It does not set the check's result, so callers
// assign the action themselves.
void Raise(NormalizedMsgInfo& rec, const ParamCfgType& p, const SmartIDMAPerAppConfigType& policy,
           std::string_view expected, std::string_view actual) {
  smartAlertsIDRCRaise(rec, kRuleSmartAlert, alert_sub::Parameter_Linked_With_Identity_Changed,
                       policy.IdentityCfg.Action, policy.IdentityCfg.PolicyRuleID, "ControlledParam",
                       SmartAlertParamName(p), p.RelationshipId, {"ExpectedValue", expected, "ActualValue", actual});
  ParamModelStatsIncFailed(IdentityParamModelStats, rec.IdentifiedApp, p.RelationshipId);
  Inc(PerAPIIdentityStats.AlertRaised);
}

}  // namespace

std::string IdentityGetCacheKey(std::string_view api, const ParamCfgType& param) {
  std::string key;
  // The 5 covers two "::" and the single location character: "GET /a" with "id" needs 6 + 2 + 5 =
  // 13 bytes.
  key.reserve(api.size() + param.Name.size() + 5);
  key.append(api).append("::");
  key.push_back(static_cast<char>(param.Location));
  key.append("::").append(param.Name);
  return key;
}

ModuleAction PerAPIIdentityParamDataHandler(TransactionContext* ctx, const APIPropertiesCfg_Identity_RC_Type& entry,
                                            NormalizedMsgInfo& rec, const SmartIDMAPerAppConfigType& policy) {
  // 1.
  if (!entry.IdentityCfg || entry.IdentityCfg->Params.empty()) {
    LTrace(&rec, "IdentityParamDataHandler: No cfg identity params for api : ", entry.Api);
    Inc(PerAPIIdentityStats.NoIdentityParams);
    return ModuleAction::Log;
  }
  // 2.
  const auto& params = entry.IdentityCfg->Params;
  LTrace(&rec, "IdentityParamDataHandler: found cfg identity params for api: ", entry.Api, " params: ",
         ParamsText(params));
  // Alerts all assign the same configured action, so neither their number nor their order changes
  // the result.
  ModuleAction result = ModuleAction::Log;
  // Borrowed; the record keeps the entry alive during the call.
  SessionCacheType* session = rec.SessionCache.get();

  // 3.
  for (const auto& ip : params) {
    const ParamCfgType& p = ip.ParamCfg;
    ParamRetrieveResult got = ParamRetrieveData(rec, p, true, policy.paramsExcludeValuesCfg);
    // Found does not promise a value: an empty list still passes and is treated below as a missing
    // parameter. Other results skip the parameter without an alert.
    if (got.ret != ParamRetType::Found) continue;
    Inc(PerAPIIdentityStats.RetrieveDataSuccess);
    std::string key = IdentityGetCacheKey(entry.Api, p);
    LTrace(&rec, "IdentityParamDataHandler: data from pkt len: ", got.values.size(), " data: ",
           ValuesText(got.values));

    if (got.values.empty()) {
      IdentityCacheEntry cached = IdentityCacheRetrieve(session, key);
      LTrace(&rec, "IdentityParamDataHandler: No identity variable in api : ", entry.Api, " key", key,
             " validcache: ", cached.Commit);
      Inc(PerAPIIdentityStats.IdentityParamMissing);
      // Absence matters only once the session has a committed value; before that there is nothing
      // the parameter could contradict.
      if (cached.Commit) {
        Raise(rec, p, policy, "", "");
        result = policy.IdentityCfg.Action;
      }
      continue;
    }

    const ParamInfoType& first = got.values.front();
    bool copies_agree = true;
    // Comparing with the first copy is enough, since texts that fold to the same as the first also
    // match each other.
    for (size_t i = 1; i < got.values.size(); ++i) {
      if (EqualFold(first.Value, got.values[i].Value)) continue;
      LTrace(&rec, "IdentityParamDataHandler: pkt identity params do not match for key: ", key, " ({", first.Value,
             " 3} {", got.values[i].Value, " 3}) at index: ", i);
      Inc(PerAPIIdentityStats.ParamCopyNotMatching);
      // The expected value is left empty because the copies contradict each other, whatever the
      // session holds.
      Raise(rec, p, policy, "", first.Value);
      result = policy.IdentityCfg.Action;
      copies_agree = false;
      break;
    }
    // Such a parameter is neither compared with the session nor staged.
    if (!copies_agree) continue;

    IdentityCacheEntry cached = IdentityCacheRetrieve(session, key);
    if (cached.Commit) {
      LTrace(&rec, "IdentityParamDataHandler: Data retrived from cache: {", cached.Value, " ",
             static_cast<int>(cached.DataType), "}");
      ParamModelStatsIncEval(IdentityParamModelStats, rec.IdentifiedApp, p.RelationshipId);
      // "Bob" and "bob" count as the same value.
      if (EqualFold(cached.Value, first.Value)) {
        Inc(PerAPIIdentityStats.CacheMatch);
      } else {
        Inc(PerAPIIdentityStats.CacheMisMatch);
        Raise(rec, p, policy, cached.Value, first.Value);
        result = policy.IdentityCfg.Action;
      }
      // Leaves before staging, so a mismatching value is not put forward to replace the committed
      // one.
      continue;
    }
    if (!ctx) continue;
    // Creates an empty slot on first use; the cast then gives null and the map is built in place.
    // A later value for the same key replaces the staged one.
    std::any& slot = ctx->moduleData[std::string(kSmartEngineModuleData)];
    StagedValues* staged = std::any_cast<StagedValues>(&slot);
    if (!staged) staged = &slot.emplace<StagedValues>();
    (*staged)[key] = first;
    LTrace(&rec, "IdentityParamDataHandler: Updating the module data: ", StagedText(staged));
  }

  // 5. Commit on a success.
  if (!rec.ValidHTTPResp || rec.HTTPResp.ResponseCode < 200 || rec.HTTPResp.ResponseCode > 299) return result;
  // The map may come from an earlier record of the transaction, typically the request, so it can
  // exist even if this call staged nothing.
  StagedValues* staged = Staged(ctx);
  LTrace(&rec, "IdentityParamDataHandler: Preparing to update the cache for api: ", entry.Api, " with data: ",
         StagedText(staged));
  if (!staged) return result;
  for (const auto& [key, value] : *staged) {
    Inc(PerAPIIdentityStats.CacheUpdated);
    IdentityCacheUpdate(session, key, value.Value, value.DataType, true);
  }
  // Empties the slot so that a later record of the transaction does not commit the same values
  // again. `staged` must not be used after this.
  ctx->moduleData[std::string(kSmartEngineModuleData)].reset();
  return result;
}

}  // namespace dorrik
