/*
 * Gathers the failures of control-parameter checks into findings, turns a finding into an alert,
 * and repeats a check when an alert's hold ends. Findings are keyed by controlled path, so several
 * failing relationships of one parameter end in one alert with several controlling entries. The
 * debounce handler builds no alert itself: once it has a live session and a policy, it hands the
 * record to controlledAPIValidate with holding turned off.
 */
#include "identity/controlparam/control_param_alerts.h"

#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "identity/controlparam/control_param_checks.h"
#include "identity/session/session_cache.h"
#include "record/findings.h"
#include "record/normalize/normalize.h"
#include "record/normalized_msg_info.h"
#include "record/param/model_stats.h"

namespace dorrik {

std::string ControlParamAlertDataJson(const ControlParamAlertDataType& f) {
  return JsonText([&](JsonWriter& w) {
    w.BeginObject();
    w.Key("ControlledParam");
    w.BeginObject();
    w.Member("Name", f.ControlledParam.Name);
    w.Key("ActualValue");
    // A list without values is written as null rather than as an empty array.
    if (f.ControlledParam.ActualValue.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& v : f.ControlledParam.ActualValue) w.String(v);
      w.EndArray();
    }
    w.Member("RelationshipId", f.ControlledParam.RelationshipId);
    w.EndObject();
    w.Key("ControllingParams");
    if (f.ControllingParams.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& c : f.ControllingParams) {
        w.BeginObject();
        w.Member("Name", c.Name);
        w.Member("API", c.API);
        w.Key("ExpectedValue");
        // Null covers two cases: no list was given to the finding, or the list given holds
        // nothing.
        if (!c.ExpectedValue || c.ExpectedValue->empty()) {
          w.Null();
        } else {
          w.BeginArray();
          for (size_t i = 0; i < c.ExpectedValue->size(); ++i) w.String((*c.ExpectedValue)[i]);
          w.EndArray();
        }
        w.Member("Flags", c.Flags);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  });
}

ControlParamAlertDataType& controlParamSaveParamAlertInfo(const ControlledParameterPropertiesCfg& c,
                                                          ControlParamFindings& findings, std::string_view flags,
                                                          const LearnedList* expected,
                                                          const std::vector<ParamInfoType>* actual) {
  // 1.
  auto it = findings.find(c.ControlledPath);
  // The first call for a path fixes the finding's RelationshipId. If r1 and then r2 fail for the
  // same path, the finding keeps r1 and ControllingParams gets two entries.
  if (it == findings.end()) {
    it = findings.emplace(c.ControlledPath, ControlParamAlertDataType{}).first;
    it->second.ControlledParam.Name = c.ControlledPath;
    it->second.ControlledParam.RelationshipId = c.ControlledParam.RelationshipId;
  }
  // A std::map reference stays valid when other paths are inserted, so callers may keep the
  // returned one while the check goes on.
  ControlParamAlertDataType& f = it->second;
  // 2.
  if (actual && f.ControlledParam.ActualValue.empty()) {
    // The values are taken once; later calls for the same path do not add them again. If the first
    // call had none, a later one can still supply them.
    f.ControlledParam.ActualValue.reserve(actual->size());
    for (const auto& v : *actual) f.ControlledParam.ActualValue.push_back(v.Value);
  }
  // 3.
  if (!flags.empty()) {
    // A call with empty flags stops short of this, so it can create the finding or fill its values
    // without recording a failure.
    ControlParamControllingParamAlertDataType entry;
    entry.Name = c.ControllingParam;
    entry.API = c.ControllingAPI;
    if (expected) entry.ExpectedValue = *expected;
    entry.Flags = std::string(flags);
    f.ControllingParams.push_back(std::move(entry));
  }
  return f;
}

ModuleAction controlParamRaiseAlert(NormalizedMsgInfo& rec, const ControlParamAlertDataType& finding,
                                    const ControlParamPerAppConfigType& cfg) {
  const ControlParamGlobalConfigType defaults;
  // The defaults are a named local because g may refer to them until the function returns.
  const ControlParamGlobalConfigType& g = cfg.controlParamGlobalCfg ? *cfg.controlParamGlobalCfg : defaults;
  // 1. The writer cannot fail: text that is not UTF-8 is replaced, not refused.
  std::string data = ControlParamAlertDataJson(finding);
  // 2.-4.
  ParamModelStatsIncFailed(ControlParamModelStats, rec.IdentifiedApp, finding.ControlledParam.RelationshipId);
  // One finding gives one alert and one Failed count, however many controlling entries it has,
  // both under the finding's RelationshipId.
  AppendAlert(rec.AlertInfo, kRuleSmartAlert, g.Action, alert_sub::SmartAlert_Control_Param, g.PolicyRuleID,
              std::move(data), finding.ControlledParam.RelationshipId);
  NormalizeUpdateMetaData(rec, "req_arrival_time", MessageTimeText(rec.Msg_header));
  // 5.
  return g.Action;
}

void ControlParamAlertDebounceHandler(NormalizedMsgInfo& rec, uint64_t rule_id, const std::vector<boost::json::value>&) {
  // 1.-3.
  Inc(ControlParamStats.DebouceHandlerCalled);
  if (!rec.ValidHTTPReq) return;
  if (!rec.SessionCache) {
    Inc(ControlParamStats.SessionCacheMissingDebounceHandler);
    return;
  }
  if (rec.SessionKey.empty()) {
    Inc(ControlParamStats.SessionKeyEmptyDebounceHandler);
    return;
  }
  // 4. Looking the session up must not keep it alive.
  SessionPtr live = sessionLookupCache(rec.SessionKey, /*noTouch=*/true);
  // A session that ended during the hold leaves nothing to check against, so no alert is raised.
  if (!live) {
    Inc(ControlParamStats.SessionLookupFailedDebounceHandler);
    return;
  }
  // A differing key is only counted; the check still goes ahead.
  if (live->SessionKey != rec.SessionKey) Inc(ControlParamStats.SessionCacheMismatchDebounceHandler);
  // 5.
  auto cfg = ControlParamPolicyOf(rec.IdentifiedApp);
  // The policy is looked up again here, so an app whose policy went away during the hold gets a
  // log line and no alert.
  if (!cfg) {
    Inc(ControlParamStats.DebounceHandlerPolicyMissing);
    LError(&rec, "Policy not found for app:", rec.IdentifiedApp, " during debounce");
    return;
  }
  // 6. From scratch, against the cache as it is now.
  NormalizeUpdateMetaData(rec, "alerts_held", std::to_string(rule_id));
  (void)controlledAPIValidate(rec, *cfg, /*hold=*/false);
  rec.AlertDebounceCollection.erase(rule_id);
}

}  // namespace dorrik
