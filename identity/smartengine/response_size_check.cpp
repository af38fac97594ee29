/*
 * Raises an alert for a configured numeric parameter whose value lies too far outside its learned
 * range, or whose values are all empty or excluded. For each parameter the handler fetches the
 * values from the record, parses them as signed integers and tests them with
 * ResponseValueExcessive until one fails. The alert carries the offending value with both bounds,
 * and turns the result from Log into the rule's action. A parameter raises at most one alert, but
 * one record can collect several.
 */
#include "identity/smartengine/response_size_check.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/log.h"
#include "core/stats/smart_engine_stats.h"
#include "identity/smartengine/smart_alerts.h"
#include "identity/smartengine/smart_engine_policy.h"
#include "record/normalized_msg_info.h"
#include "record/param/model_stats.h"
#include "record/param/param_retrieve.h"

namespace dorrik {
namespace {

// Wrapping arithmetic, done unsigned and converted back (modulo 2^64).
int64_t WrapSub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
// Signed overflow would be undefined behaviour in plain int64_t arithmetic.
int64_t WrapMul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

int64_t AllowedExcess(const ResponseControllingPerParamCfgType& p) {
  return WrapMul(WrapSub(p.MaxVal, p.MinVal), kResponseExcessFactor);
}

// A signed decimal with an optional sign, in range.
std::optional<int64_t> ParseSigned(std::string_view s) {
  // from_chars takes a minus but no plus, so one plus is removed first; the checks then refuse
  // "+", "++5" and "+-5". Text left over, as in "12.5", and numbers beyond int64_t are refused
  // further down.
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string ValuesText(const std::vector<ParamInfoType>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(' ');
    // The 3 is fixed text, not read from the value: "5" and "7" give [{5 3} {7 3}].
    out.append("{").append(values[i].Value).append(" 3}");
  }
  out.push_back(']');
  return out;
}

std::string ParamsText(const std::vector<ResponseControllingPerParamCfgType>& params) {
  std::string out = "[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out.push_back(' ');
    const auto& p = params[i];
    // One parameter prints as {{location name relationship} min max corr}, with the location as
    // its number.
    out.append("{{").append(std::to_string(static_cast<int>(p.ParamCfg.Location))).append(" ");
    out.append(p.ParamCfg.Name).append(" ").append(p.ParamCfg.RelationshipId).append("} ");
    out.append(std::to_string(p.MinVal)).append(" ").append(std::to_string(p.MaxVal)).append(" ");
    out.append(std::to_string(p.CorrVal)).append("}");
  }
  out.push_back(']');
  return out;
}

}  // namespace

bool ResponseValueExcessive(const ResponseControllingPerParamCfgType& p, int64_t value) {
  // With bounds 10 and 20 the allowed excess is (20 - 10) * 10 = 100. For CorrVal >= 0 a value of
  // 120 passes and 121 does not; for a negative CorrVal -90 passes and -91 does not. Equal bounds
  // allow no excess.
  const int64_t allowed = AllowedExcess(p);
  if (p.CorrVal >= 0) return WrapSub(value, p.MaxVal) > allowed;
  return WrapSub(p.MinVal, value) > allowed;
}

ModuleAction ResponseControllingParamDataHandler(TransactionContext*, const APIPropertiesCfg_Identity_RC_Type& entry,
                                                 NormalizedMsgInfo& rec, const SmartIDMAPerAppConfigType& policy) {
  if (!entry.ResponseCfg || entry.ResponseCfg->Params.empty()) {
    LTrace(&rec, "ResponseControllingParamDataHandler: No cfg ResponseControlling params for api : ", entry.Api);
    Inc(ResponseControllingStats.NoParams);
    return ModuleAction::Log;
  }
  const auto& params = entry.ResponseCfg->Params;
  LTrace(&rec, "ResponseControllingParamDataHandler: found cfg ResponseControlling params for api: ", entry.Api,
         " params: ", ParamsText(params));
  ModuleAction result = ModuleAction::Log;

  for (const auto& p : params) {
    ParamRetrieveResult got = ParamRetrieveData(rec, p.ParamCfg, true, policy.paramsExcludeValuesCfg);
    if (got.ret != ParamRetType::Found) continue;
    Inc(ResponseControllingStats.RetrieveDataSuccess);
    LTrace(&rec, "ResponseControllingParamDataHandler: data from pkt len: ", got.values.size(), " data: ",
           ValuesText(got.values));

    // Every value empty or excluded is itself a violation, with no value.
    std::optional<std::string_view> actual;
    if (got.values.empty()) {
      // An empty view still counts as a violation, unlike an unset optional, and reaches the alert
      // as "ActualValue":[""].
      actual = std::string_view();
    } else {
      ParamModelStatsIncEval(ResponseParamModelStats, rec.IdentifiedApp, p.ParamCfg.RelationshipId);
      for (const auto& v : got.values) {
        std::optional<int64_t> n = ParseSigned(v.Value);
        if (!n) {
          // Only this value is skipped; those after it are still tested.
          Inc(ResponseControllingStats.NonInteger);
          continue;
        }
        LTrace(&rec, "ResponseControllingParamDataHandler: Corr: ", p.CorrVal, " pkt_val: ", *n, " Max: ", p.MaxVal,
               " Min: ", p.MinVal, "diff: ", AllowedExcess(p));
        if (ResponseValueExcessive(p, *n)) {
          // A view into `got`, which lives until the alert for this parameter has been raised.
          actual = std::string_view(v.Value);
          break;
        }
      }
    }
    if (!actual) continue;

    Inc(ResponseControllingStats.AlertRaised);
    ParamModelStatsIncFailed(ResponseParamModelStats, rec.IdentifiedApp, p.ParamCfg.RelationshipId);
    const std::string min = std::to_string(p.MinVal), max = std::to_string(p.MaxVal);
    smartAlertsIDRCRaise(rec, kRuleSmartAlert, alert_sub::Excessive_Data, policy.ResponseControllingCfg.Action,
                         policy.ResponseControllingCfg.PolicyRuleID, "ResponseControl", SmartAlertParamName(p.ParamCfg),
                         p.ParamCfg.RelationshipId, {"ActualValue", *actual, "MinVal", min, "MaxVal", max});
    // The action is the same for every parameter, so one alert settles the result whatever the
    // later ones show.
    result = policy.ResponseControllingCfg.Action;
  }
  return result;
}

}  // namespace dorrik
