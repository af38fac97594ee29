/*
 * Runs a record through the smart engine's checks and folds their votes into one action. The IDOR
 * result comes first and is the starting vote; a missing session, another policy version or an
 * unknown API ends the run early and hands that vote back. Otherwise the API's table entry drives
 * the response-size check and then the identity check, each of which can be skipped by a rule
 * allow-list.
 */
#include "identity/smartengine/smart_engine_data_handler.h"

#include "core/log/log.h"
#include "core/stats/smart_engine_stats.h"
#include "core/stats/stats_records.h"
#include "identity/session/session_cache.h"
#include "identity/smartengine/identity_check.h"
#include "identity/smartengine/idor_pollution.h"
#include "identity/smartengine/response_size_check.h"
#include "identity/smartengine/smart_engine_policy.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

ModuleReturn SmartEngineIDRCDataHandler(TransactionContext* ctx, std::any*, NormalizedMsgInfo& rec, const std::any*,
                                        const ModulePolicyObjType& appPolicy) {
  // 1.
  auto policy = PolicyObjAs<SmartIDMAPerAppConfigType>(appPolicy.PolicyObj);
  if (!policy) return {std::nullopt, ModuleAction::Ignore};
  // 2.
  ModuleAction action = CheckIDORPollution(rec, *policy);
  // 3.
  if (!rec.SessionCache) {
    LTrace(&rec, "SmartEngineIDRCDataHandler: No session returning");
    Inc(PerAPIIdentityStats.NoSession);
    return {std::nullopt, action};
  }
  // 4. Sessions of another policy version learnt under other parameters.
  if (const uint32_t* version = std::any_cast<uint32_t>(&appPolicy.Info.Version);
      version && *version != rec.SessionCache->IdentityParamsModuleVersion) {
    Inc(PerAPIIdentityStats.IdentityParamsIgnoredCfgChange);
    NormalizeUpdateMetaData(rec, "identity_param_cfg_changed", "true");
    return {std::nullopt, action};
  }
  // 5.
  const std::string_view api = ctx ? std::string_view(ctx->api_string) : std::string_view(rec.APIString);
  LTrace(&rec, "SmartEngineIDRCDataHandler: Entering for api: ", api, " URI: ", rec.HTTPReq.Uri);
  Inc(PerAPIIdentityStats.Invoked);
  // 6.
  auto it = policy->APIPropertiesCfg_Identity_RC.find(api);
  if (it == policy->APIPropertiesCfg_Identity_RC.end()) {
    LTrace(&rec, "SmartEngineIDRCDataHandler: No cfg info available for api: ", api);
    Inc(PerAPIIdentityStats.NoCfg);
    return {std::nullopt, action};
  }
  const APIPropertiesCfg_Identity_RC_Type& entry = it->second;
  // 7.
  if (entry.ResponseWhitelist && entry.ResponseWhitelist->count(policy->ResponseControllingCfg.PolicyRuleID)) {
    Inc(ResponseControllingStats.WhitelistedSkip);
    LTrace(&rec, "Response Controlling API:", rec.APIString, " whitelisted, skipping");
  } else {
    action = GetMostSevereModuleAction(action, ResponseControllingParamDataHandler(ctx, entry, rec, *policy));
  }
  // 8.
  if (entry.IdentityWhitelist && entry.IdentityWhitelist->count(policy->IdentityCfg.PolicyRuleID)) {
    Inc(PerAPIIdentityStats.WhitelistedSkip);
    LTrace(&rec, "Identity Params API:", rec.APIString, " whitelisted, skipping");
  } else {
    // This check runs even when the one before it already voted Block, so one record can carry
    // alerts of both.
    action = GetMostSevereModuleAction(action, PerAPIIdentityParamDataHandler(ctx, entry, rec, *policy));
  }
  // 9.
  return {std::nullopt, action};
}

}  // namespace dorrik
