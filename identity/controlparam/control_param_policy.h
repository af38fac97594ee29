// The control-parameter policy (module ControlParam, 12): per application,
// the "controlling" APIs whose successful responses teach a session the
// values it may use, and the "controlled" APIs whose requests must carry
// only such values; a "global" relationship ties a controlled parameter to
// a token claim or a cookie instead.
//
// controlParamPolicyUpdate builds one ControlParamPerAppConfigType per
// application from the component file
// <localpolicydir><control-params dirname><filename>, registers the alert
// debounce handler under the file's policy rule id, and replaces the
// application's entry of ControlParamModelStats. The registry keeps the
// result as the module's policy object; it is only read afterwards.
// `Info.Version` (uint32_t) grows by one whenever the component checksum
// changes; sessions remember the version they were created under.
//
//   auto cfg = ControlParamPolicyOf("shop");          // null without a policy
//   auto it = cfg->APIPropertiesCfg.find(rec.APIString);
//   if (it != ... && it->second.ControlledParams) ... each relationship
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

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/types/module_action.h"
#include "pipeline/allowlist/whitelist_config.h"
#include "pipeline/modules/registry.h"
#include "record/param/exclude_values.h"
#include "record/param/param_path.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct SystemPolicyObject;

// Relation codes, from the relationship's "relationship" text (exact).
using RelationShip = int8_t;
inline constexpr RelationShip kRelationNone = 0;  // any other text, or none
inline constexpr RelationShip kRelationEqualSet = 1;
inline constexpr RelationShip kRelationSuperSet = 2;
inline constexpr RelationShip kRelationGlobal = 3;  // the only one that changes behaviour

inline constexpr uint64_t kControlParamDefaultRuleId = 2600000;

struct ControlParamGlobalConfigType {
  uint64_t PolicyRuleID = kControlParamDefaultRuleId;  // every alert's; the debounce and allow-list key
  ModuleAction Action = ModuleAction::Log;
  uint64_t MaxSamples = 2000;  // values kept per controlling parameter and session
};

// Where a controlling value is found; `Param.RelationshipId` stays empty.
struct ControllingParameterPropertiesCfg {
  ParamCfgType Param;
  RelationShip Relation = kRelationNone;  // of the relationship that named it last
};
using ControllingParamsMap = std::map<std::string, ControllingParameterPropertiesCfg, std::less<>>;

// One relationship of a controlled parameter.
struct ControlledParameterPropertiesCfg {
  std::string ControllingAPI;    // API string of the controlling API
  std::string ControllingParam;  // the controlling path as written
  ParamCfgType ControlledParam;  // RelationshipId: the parameter's "relationship_id"
  std::string ControlledPath;    // the controlled path as written; names the alert
  RelationShip Relation = kRelationNone;
};
using ControlledParamsList = std::vector<ControlledParameterPropertiesCfg>;

// A global relationship of an API. Every element of one API's list shares
// the API's one list of global relationships.
struct GlobalRelationshipsType {
  std::shared_ptr<const ControllingParamsMap> ControllingParams;  // not used by the checks
  std::shared_ptr<const ControlledParamsList> ControlledParams;
};

// One API named anywhere in the file.
struct APIPropertiesCfgType {
  // Parameters whose values a 2xx response teaches; null when the API
  // controls nothing.
  std::shared_ptr<ControllingParamsMap> ControllingParams;
  std::optional<ControlledParamsList> ControlledParams;  // non-global relationships, file order
  // Holding the module's rule id: neither check runs for this API.
  std::optional<std::set<uint64_t>> ControlParamWhitelist;
  std::optional<std::vector<GlobalRelationshipsType>> GlobalRelationShip;
};

struct ControlParamPerAppConfigType {
  std::shared_ptr<const ControlParamGlobalConfigType> controlParamGlobalCfg;
  std::map<std::string, APIPropertiesCfgType, std::less<>> APIPropertiesCfg;  // key: APIString
  ParamsExcludeValuesType paramsExcludeValuesCfg;
};

// What the policy update needs from outside the identity layer.
struct ControlParamOptions {
  AllowListOptions allowList;
  // The log workers' per-application BOLA mark (round-robin distribution
  // off while set); empty functions do nothing.
  std::function<void(const std::string& app)> setAppBolaFlag;
  std::function<void(const std::string& app)> resetAppBolaFlag;
};

// Finding flags of a controlled-parameter check.
using ParamValidateFlags = uint16_t;
inline constexpr ParamValidateFlags kMissingControllingAPICache = 1;
inline constexpr ParamValidateFlags kMissingControllingParamCache = 2;
inline constexpr ParamValidateFlags kMissingControlledParam = 4;
inline constexpr ParamValidateFlags kParamMismatch = 8;
inline constexpr ParamValidateFlags kMissingControllingParam = 16;
inline constexpr ParamValidateFlags kMissingControllingParamCacheOOO = 32;

// The names of the set bits in ascending order, joined by ",".
std::string ParamValidateFlagsToString(ParamValidateFlags flags);

// The module's init slot.
bool controlParamInit();

// The per-application policy slot: false when the file is missing or
// empty or names no controlled parameters (the registry then clears the
// application's object, version included).
PolicyUpdateResult controlParamPolicyUpdate(const SystemPolicyObject& app, const ModulePolicyInfoType& previous,
                                            const ControlParamOptions& options);

// Settles the alerts held on a record under the module's rule id: checks
// the record again against its session's cache as it is now, raises what
// still stands, notes "alerts_held" and removes the rule id. A record
// whose session or policy went away meanwhile gets nothing.
void ControlParamAlertDebounceHandler(NormalizedMsgInfo& rec, uint64_t rule_id,
                                      const std::vector<boost::json::value>& pending);

// The module's row slots (init, data, policy, timer, dump).
// `options` is called each time a policy is applied, so the process
// settings it reads are those of the environment as read at start-up.
ModuleSlots ControlParamModuleSlots(std::function<ControlParamOptions()> options);

// The application's policy object in force, or null.
std::shared_ptr<const ControlParamPerAppConfigType> ControlParamPolicyOf(std::string_view app);

// The dump form ("APIPropertiesCfg" with each API's members).
boost::json::object ControlParamPerAppConfigToJson(const ControlParamPerAppConfigType& c);

}  // namespace dorrik
