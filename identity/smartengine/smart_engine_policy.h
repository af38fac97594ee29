// The smart engine's per-application policy (module SmartEngine, 13): the
// identity parameters and response-size parameters of each API, the IDOR
// pollution rules, and the rule ids and actions of its alerts.
//
// SmartEngineIDRCPolicyUpdate builds one SmartIDMAPerAppConfigType per
// application on every policy load, from the application's "models"
// object or from the identity and response-size component files under
// "localpolicydir". The registry keeps it as the module's policy object;
// from then on it is only read, by the data handler on every intake task,
// without a lock. Its `Info.Version` (uint32_t) grows by one whenever the
// identity component's checksum changes; sessions remember the version
// they were created under.
//
//   auto cfg = SmartEnginePolicyOf("shop");          // null without a policy
//   auto it = cfg->APIPropertiesCfg_Identity_RC.find(rec.APIString);
//   if (it != ... && it->second.IdentityCfg) ... it->second.IdentityCfg->Params
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/types/module_action.h"
#include "pipeline/allowlist/whitelist_config.h"
#include "pipeline/modules/registry.h"
#include "record/param/exclude_values.h"
#include "record/param/param_path.h"

namespace dorrik {

struct SystemPolicyObject;

using RuleIdSet = std::set<uint64_t>;

// One identity-linked parameter: its value must not change within a session.
struct IdentityPerParamCfgType {
  ParamCfgType ParamCfg;
};
struct IdentityParamCfgType {
  std::vector<IdentityPerParamCfgType> Params;
};

// One numeric response parameter with its learned range; only the sign of
// `CorrVal` is used.
struct ResponseControllingPerParamCfgType {
  ParamCfgType ParamCfg;  // never derived
  int64_t MinVal = 0;
  int64_t MaxVal = 0;
  int64_t CorrVal = 0;
};
struct ResponseControllingParamCfgType {
  std::vector<ResponseControllingPerParamCfgType> Params;
};

// The configuration of one API (key: the record's APIString). An API that
// only an allow-list names still has an entry, without parameters.
struct APIPropertiesCfg_Identity_RC_Type {
  std::string Api;
  std::optional<IdentityParamCfgType> IdentityCfg;
  // Holding the identity rule id: the identity check skips this API.
  std::optional<RuleIdSet> IdentityWhitelist;
  std::optional<ResponseControllingParamCfgType> ResponseCfg;
  // Holding the response-size rule id: the response-size check skips it.
  std::optional<RuleIdSet> ResponseWhitelist;
};

using SmartAPITable = std::map<std::string, APIPropertiesCfg_Identity_RC_Type, std::less<>>;

// Rule id and action of the identity alerts.
struct IdentityCfgType {
  uint64_t PolicyRuleID = 0;
  ModuleAction Action = ModuleAction::Log;
};
// Rule id and action of the response-size alerts.
struct ResponseControllingCfgType {
  uint64_t PolicyRuleID = 0;
  ModuleAction Action = ModuleAction::Log;
};

// One IDOR pollution rule; a rule whose action is Ignore never runs.
struct IDORRuleType {
  uint64_t PolicyRuleID = 0;
  ModuleAction Action = ModuleAction::Ignore;
};
struct IDORCfgType {
  bool Enabled = false;
  IDORRuleType Query;
  IDORRuleType JSON;
  WhitelistConfigType WL;  // API, Rule and APIRule allow-lists
};

struct SmartIDMAPerAppConfigType {
  SmartAPITable APIPropertiesCfg_Identity_RC;
  ParamsExcludeValuesType paramsExcludeValuesCfg;
  IDORCfgType IDORCfg;
  IdentityCfgType IdentityCfg;
  ResponseControllingCfgType ResponseControllingCfg;
};

// What the policy update needs from outside the identity layer.
struct SmartEngineOptions {
  AllowListOptions allowList;
  // The log workers' per-application identity mark (round-robin
  // distribution off while set); empty functions do nothing.
  std::function<void(const std::string& app)> setAppIdentityFlag;
  std::function<void(const std::string& app)> resetAppIdentityFlag;
};

// The module's init slot: nothing to do.
bool SmartEngineIDRCInitFunc();

// The per-application policy slot; never fails.
PolicyUpdateResult SmartEngineIDRCPolicyUpdate(const SystemPolicyObject& app, const ModulePolicyInfoType& previous,
                                               const SmartEngineOptions& options);

// The IDOR rules from the "idor" object of the raw configuration, with the
// "smartdetection" allow-lists.
IDORCfgType IDORReadConfig(const SystemPolicyObject& app, const AllowListOptions& options);

// "smartdetection" -> "whitelisted-apis" of the raw configuration, or an
// empty list. The control-parameter policy uses it too.
boost::json::array GetSmartDetectionWhitelistAPIs(const SystemPolicyObject& app);

// The per-API table updates; each creates the API's entry when missing.
void UpdateIdentityParams(std::string_view api, std::vector<IdentityPerParamCfgType> params, SmartAPITable& table);
void UpdateRCParams(std::string_view api, std::vector<ResponseControllingPerParamCfgType> params,
                    SmartAPITable& table);
void UpdateIdentityParamsWhitelist(uint64_t rule, std::string_view api, SmartAPITable& table);
void UpdateRCWhitelist(uint64_t rule, std::string_view api, SmartAPITable& table);

// The module's row slots: init, policy, data handler
// (SmartEngineIDRCDataHandler), timer and dump.
// `options` is called each time a policy is applied, so the process
// settings it reads are those of the environment as read at start-up.
ModuleSlots SmartEngineModuleSlots(std::function<SmartEngineOptions()> options);

// The application's policy object in force, or null.
std::shared_ptr<const SmartIDMAPerAppConfigType> SmartEnginePolicyOf(std::string_view app);

// JSON forms for log lines and dumps.
boost::json::object ParamCfgToJson(const ParamCfgType& p);
boost::json::object SmartAPITableToJson(const SmartAPITable& table);
boost::json::object IDORCfgToJson(const IDORCfgType& c);
// The whole policy object: "APIPropertiesCfg_Identity_RC",
// "ParamsExcludeValuesCfg", "IDORCfg", "IdentityCfg" and
// "ResponseControllingCfg".
boost::json::object SmartIDMAPerAppConfigToJson(const SmartIDMAPerAppConfigType& c);

}  // namespace dorrik
