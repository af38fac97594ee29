/*
 * Runs two independent checks, one on repeated query parameters and one on repeated keys in a JSON
 * body, and returns the more severe result. A finding in the query does not stop the body check,
 * so one record can raise an alert from each. Each check raises at most one alert, and Ignore is
 * the neutral result when a check is off, excused or finds nothing.
 */
#include "identity/smartengine/idor_pollution.h"

#include <string>
#include <string_view>

#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/stats/smart_engine_stats.h"
#include "identity/smartengine/json_token_walk.h"
#include "identity/smartengine/smart_alerts.h"
#include "identity/smartengine/smart_engine_policy.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

ModuleAction CheckIDORPollution(NormalizedMsgInfo& rec, const SmartIDMAPerAppConfigType& policy) {
  const IDORCfgType& cfg = policy.IDORCfg;
  if (!cfg.Enabled) return ModuleAction::Ignore;
  if (IsAPIWhitelisted(cfg.WL, rec.APIString)) {
    Inc(JSONPollutionGlobalStats.APIIDORWhitelisted);
    return ModuleAction::Ignore;
  }
  ModuleAction query = ModuleAction::Ignore;
  // A rule whose action is Ignore is not run at all, so it raises no alert and moves no counter.
  if (cfg.Query.Action != ModuleAction::Ignore) query = CheckQUERYPollution(rec, policy);
  if (cfg.JSON.Action == ModuleAction::Ignore) return GetMostSevereModuleAction(query, ModuleAction::Ignore);
  return GetMostSevereModuleAction(query, CheckJSONPollution(rec, policy));
}

ModuleAction CheckQUERYPollution(NormalizedMsgInfo& rec, const SmartIDMAPerAppConfigType& policy) {
  const IDORRuleType& rule = policy.IDORCfg.Query;
  if (RuleWhitelisted(policy.IDORCfg.WL, rec.APIString, rule.PolicyRuleID)) {
    Inc(JSONPollutionGlobalStats.QueryNotCheckedWhitelisted);
    return ModuleAction::Ignore;
  }
  // Leaves before the counter, so InvokedQuery counts only records that have query parameters.
  if (rec.QueryParams.empty()) return ModuleAction::Ignore;
  Inc(JSONPollutionGlobalStats.InvokedQuery);
  for (const auto& [name, values] : rec.QueryParams) {
    // Names with "[]" are taken as lists, where several values are normal: "ids[]=1&ids[]=2" is
    // skipped.
    if (values.size() < 2 || name.find("[]") != std::string::npos) continue;
    bool differs = false;
    // Only a difference counts: "id=1&id=1" passes, "id=1&id=2" raises the alert.
    for (size_t i = 1; i < values.size() && !differs; ++i) differs = values[i] != values[0];
    if (!differs) continue;
    smartAlertsIDRCRaise(rec, kRuleSmartAlert, alert_sub::IDOR_QUERY_POLLUTION, rule.Action, rule.PolicyRuleID,
                         "IDOR", name, "");
    Inc(JSONPollutionGlobalStats.InvalidQueryAlert);
    std::string encoded;
    AppendBase64(encoded, rec.HTTPReq.Query);
    NormalizeUpdateMetaData(rec, "idor_query", encoded);
    // The first offending parameter ends the check, so others in the same query are not reported.
    return rule.Action;
  }
  return ModuleAction::Ignore;
}

ModuleAction CheckJSONPollution(NormalizedMsgInfo& rec, const SmartIDMAPerAppConfigType& policy) {
  if (rec.HTTPReq.Body.empty() || rec.HTTPReq.ContentType != ContentIdentifierType::ContentJSON)
    return ModuleAction::Ignore;
  const IDORRuleType& rule = policy.IDORCfg.JSON;
  if (RuleWhitelisted(policy.IDORCfg.WL, rec.APIString, rule.PolicyRuleID)) {
    Inc(JSONPollutionGlobalStats.BodyNotCheckedWhitelisted);
    return ModuleAction::Ignore;
  }
  Inc(JSONPollutionGlobalStats.InvokedJSON);
  JsonWalkResult walk = checkJSON(rec.HTTPReq.Body);
  // A body that cannot be walked raises no alert and is only counted: a failureCount of 2 adds 3.
  if (!walk.ok) {
    // Once for the failed read and each array level it crossed, once for
    // the body; the lines are logged once, however deep the failure was.
    Add(JSONPollutionGlobalStats.UnableTOCheckJSONAlert, walk.failureCount + 1);
    if (walk.failedInsideObject) LError(&rec, "CheckJSON failed:", walk.error);
    LTrace(&rec, "normalize : Unable to check for the correctness of json", walk.error);
    return ModuleAction::Ignore;
  }
  // Holds the name of the repeated key when there is one; the alert reports it as the parameter.
  if (!walk.duplicate) return ModuleAction::Ignore;
  smartAlertsIDRCRaise(rec, kRuleSmartAlert, alert_sub::IDOR_JSON_POLLUTION, rule.Action, rule.PolicyRuleID, "IDOR",
                       *walk.duplicate, "");
  Inc(JSONPollutionGlobalStats.InvalidJsonBodyAlert);
  return rule.Action;
}

}  // namespace dorrik
