/*
 * Runs the control-parameter step for one record: it decides whether the record is usable, learns
 * from a successful response, then checks the request. Learning writes the controlling values into
 * the session's cache, and the per-API check later reads them there, for this record or following
 * ones. The global check compares the request with its own token or cookie and so runs whatever
 * the session's hit count. The stronger of the two votes is returned.
 */
#include "identity/controlparam/control_param_handler.h"

#include <algorithm>
#include <string>
#include <variant>

#include "core/config/per_app_config.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "identity/controlparam/control_param_cache.h"
#include "identity/controlparam/control_param_checks.h"
#include "identity/session/session_cache.h"
#include "record/normalized_msg_info.h"
#include "record/param/param_retrieve.h"

namespace dorrik {
namespace {

constexpr ModuleReturn kIgnore{std::nullopt, ModuleAction::Ignore};

// Relies on the numeric order of ModuleAction: a stronger action must have a larger value, or a
// raised alert could lose to Log.
ModuleAction Higher(ModuleAction a, ModuleAction b) {
  return static_cast<int>(a) >= static_cast<int>(b) ? a : b;
}

// The global check's vote; its alerts are raised at once.
ModuleAction GlobalCheck(NormalizedMsgInfo& rec, const ControlParamPerAppConfigType& cfg) {
  ModuleAction vote = ModuleAction::Log;
  auto it = cfg.APIPropertiesCfg.find(rec.APIString);
  if (it == cfg.APIPropertiesCfg.end()) return vote;
  const APIPropertiesCfgType& e = it->second;
  if (!e.GlobalRelationShip || e.GlobalRelationShip->empty()) {
    LTrace(&rec, "No controlled global relationship config for api:", rec.APIString);
    return vote;
  }
  LTrace(nullptr, "Global relationships are present for API: ", rec.APIString, " checking...");
  // The same rule id and allow-list serve the per-API check, so whitelisting the rule for an API
  // turns off both checks.
  const uint64_t rule_id =
      cfg.controlParamGlobalCfg ? cfg.controlParamGlobalCfg->PolicyRuleID : kControlParamDefaultRuleId;
  if (e.ControlParamWhitelist && e.ControlParamWhitelist->contains(rule_id)) {
    LTrace(&rec, "API:", rec.APIString, " rule:", rule_id, " whitelisted skipping validation");
    Inc(ControlParamStats.GlobalWhitelistSkippedValidation);
    return vote;
  }
  ControlParamFindings findings = validateGlobalRelationships(*e.GlobalRelationShip, rec, cfg);
  for (const auto& [path, f] : findings) {
    LTrace(&rec, "Control Param alerts param:", path, " details:", ControlParamAlertDataJson(f));
    Inc(ControlParamStats.GlobalRelationAlerts);
    // Every finding is raised, with no test of AtleastOneMatch, because compareValues sets that
    // mark on mismatches. The strongest action among the alerts becomes the vote.
    vote = Higher(vote, controlParamRaiseAlert(rec, f, cfg));
  }
  return vote;
}

}  // namespace

// Each controlling parameter is handled by itself, so one that is missing or unusable does not
// stop the others from being learned.
void controlParamUpdateControlling(const ControllingParamsMap* params, NormalizedMsgInfo& rec,
                                   const ControlParamPerAppConfigType& cfg) {
  // 1.
  if (!params || params->empty()) {
    LTrace(&rec, "No controlling config present for API:", rec.APIString);
    Inc(ControlParamStats.NoConfig);
    return;
  }
  // 2.
  for (const auto& [path, pc] : *params) {
    ParamRetrieveResult got = ParamRetrieveData(rec, pc.Param, true, cfg.paramsExcludeValuesCfg);
    LTrace(&rec, "Controlling API:", rec.APIString, " full param:", path, " param_cfg:", pc.Param,
           " ret:", static_cast<int>(got.ret));
    switch (got.ret) {
      case ParamRetType::Found:
        if (!got.values.empty()) {
          controlParamUpdateCache(rec, rec.APIString, path, got.values, pc.Relation, kControlParamCacheNormal, cfg);
        } else {
          // Found, but every value was filtered out: the cache is left as it was, and the record's
          // metadata names the parameter.
          NormalizeUpdateMetaData(rec, "controlling_param_invalid_values", path);
          LTrace(&rec, "Controlling param:", path, " found, but with invalid values");
          Inc(ControlParamStats.ControlParamInvalidValues);
        }
        break;
      case ParamRetType::BodyInvalid:
        NormalizeUpdateMetaData(rec, "controlling_unparsable", path);
        // The body could not be read, so the true values are unknown. The bypass state keeps later
        // requests from being reported for values this response may have supplied.
        controlParamUpdateCache(rec, rec.APIString, path, got.values, pc.Relation, kControlParamCacheBypass, cfg);
        Inc(ControlParamStats.ControllingAPIUnparsable);
        break;
      case ParamRetType::NotFound:
        NormalizeUpdateMetaData(rec, "controlling_param_doesnt_exist", path);
        // An empty list is sent in the normal state instead of skipping the call, so the cache is
        // told that the API answered without this parameter.
        controlParamUpdateCache(rec, rec.APIString, path, {}, pc.Relation, kControlParamCacheNormal, cfg);
        Inc(ControlParamStats.MissingControllingParam);
        break;
      case ParamRetType::WrongSide:
        break;
    }
  }
}

// The order of the steps matters: policy and session come first, then the version, then learning,
// then the checks. Returning Ignore before the learning step leaves the session's cache unchanged.
ModuleReturn controlParamDataHandler(TransactionContext*, std::any*, NormalizedMsgInfo& rec, const std::any*,
                                     const ModulePolicyObjType& app_policy) {
  // 1.
  auto cfg = PolicyObjAs<ControlParamPerAppConfigType>(app_policy.PolicyObj);
  // The session is dereferenced just below, so this test must stay ahead of it.
  if (!cfg || !rec.SessionCache) return kIgnore;
  SessionCacheType& session = *rec.SessionCache;
  // 2.
  if (const uint32_t* v = std::any_cast<uint32_t>(&app_policy.Info.Version);
      v && *v != session.ControlParamsModuleVersion) {
    // Values learned under one policy version are not used to judge requests under another. A
    // session created under version 3 is ignored once the policy is at 4. If the version does not
    // hold a uint32_t, the cast gives null and the comparison is skipped.
    Inc(ControlParamStats.ControlParamSessionIgnoreCfgChanged);
    NormalizeUpdateMetaData(rec, "control_param_cfg_changed", "true");
    return kIgnore;
  }
  // 3. Learning comes first, so a record holding both halves checks its
  // request against what its own response taught.
  if (rec.ValidHTTPResp && rec.HTTPResp.ResponseCode >= 200 && rec.HTTPResp.ResponseCode <= 299) {
    // Only status 200 to 299 gets here; a 304 or 404 teaches nothing.
    auto it = cfg->APIPropertiesCfg.find(rec.APIString);
    if (it != cfg->APIPropertiesCfg.end()) controlParamUpdateControlling(it->second.ControllingParams.get(), rec, *cfg);
    else LTrace(&rec, "No controlling config for api:", rec.APIString);
  }
  // 4.
  if (!rec.ValidHTTPReq) return {std::nullopt, ModuleAction::Log};
  // 5.
  ModuleAction per_api = ModuleAction::Log;
  const int64_t hits = static_cast<int64_t>(session.Stats.Hit.load(std::memory_order_relaxed));
  auto skip = GetGlobalConfigPerAppGeneric(rec.IdentifiedApp, "session-unhealthy-skip-count");
  // The pointer refers into skip, which must therefore outlive its use below.
  const int64_t* threshold = skip ? std::get_if<int64_t>(&*skip) : nullptr;
  // With a threshold of 5, a session with 4 hits skips the per-API check and one with 5 runs it. A
  // setting that is absent or not an int64_t also skips it. The global check runs in either case.
  if (threshold && hits >= *threshold) {
    per_api = controlledAPIValidate(rec, *cfg, /*hold=*/true);
  } else {
    Inc(ControlParamStats.ValidationSkippedUnhealthySession);
    NormalizeUpdateMetaData(rec, "cntrl_prm_unheathly_skip", std::to_string(hits));
  }
  // 6.-7.
  return {std::nullopt, Higher(per_api, GlobalCheck(rec, *cfg))};
}

}  // namespace dorrik
