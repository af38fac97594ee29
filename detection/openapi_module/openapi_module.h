// The OpenAPI validation module ("APIValidator"): per application, the
// specification files of its policy folder loaded into validator handles,
// and per record, the request (and, when switched on, the response)
// checked against the handle of the record's host, the failures turned
// into classified findings in the record's `API` and a vote.
//
//   PolicyUpdateResult r = OpenAPIPolicyUpdate(app_policy_object);
//   auto cfg = PolicyObjAs<openAPIConfig>(r.obj.PolicyObj);
//   ModuleAction vote = OpenAPIDataHandler(record, cfg.get());
//
// The configuration is built whole by one policy update on the main loop
// and never changed afterwards; handlers on any number of threads read it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/policy/policy.h"
#include "core/types/module_action.h"
#include "detection/openapi_module/spec_handle.h"
#include "pipeline/allowlist/whitelist_config.h"
#include "pipeline/modules/registry.h"
#include "record/findings.h"

namespace dorrik {
struct NormalizedMsgInfo;
}

namespace dorrik::openapi {

// Failure classes; the values are the cloud's rule decision numbers.
enum class APIRules : int32_t {
  API_Skip_No_URI = 2,
  API_Host_Unavailable = 3,
  API_Schema_Unavailable = 4,
  API_Route_Failed = 5,
  API_Route_Method_Failed = 6,
  API_Route_Operation_Missing = 7,
  API_Path_Param_Failed = 8,
  API_Query_Param_Failed = 9,
  API_Header_Param_Failed = 10,
  API_Cookie_Param_Failed = 11,
  API_Request_Body_Failed = 12,
  API_Request_Security_Failed = 13,
  API_Response_Code_Failed = 14,
  API_Response_Data_Failed = 15,
  API_Unknown_Error = 16,
  API_WhiteListed_API = 17,
  API_BlackListed_API = 18,
  API_New_Param_Detected = 22,
  API_Param_DataType_Mismatch_Detected = 23,
  API_Mandatory_Param_Missing = 24,
  API_Param_Out_Of_Range = 25,
  API_Content_Type_MisMatch = 26,
};

struct OpenAPICheck {
  std::string Name;
  ModuleAction Action = ModuleAction::None;
  uint64_t Ruleid = 0;
};

struct openAPIConfig {
  bool Enabled = false;
  bool StrictHostCheck = false;
  bool ResponseEnabled = false;
  bool MultiErrorEnabled = false;
  uint64_t Ruleid_forskip = 0;
  uint64_t Defaultruleid = 0;
  std::string Version;
  std::string OpenAPISpecFileDir;
  std::map<APIRules, OpenAPICheck> Openapicheck;
  std::map<std::string, std::shared_ptr<const openAPISpecValidator>> OpenAPISpecValidatorMap;
  std::map<std::string, std::shared_ptr<const openAPISpecValidator>> HostValidatorMap;
  std::vector<std::shared_ptr<const openAPISpecValidator>> NohostValidatorList;
  std::map<std::string, PolicyAPIInfo, std::less<>> BlackListedAPIS;
  WhitelistConfigType WL;  // rules, APIs and rules by API excused from findings
};

// Sets the API-id counter to 1; true.
bool InitOpenAPIValidator();

// Builds the application's configuration from its policy object. `ok` is
// true only when the module is on and at least one specification loaded.
// `allow_list` carries the process settings the allow-list loaders need.
PolicyUpdateResult OpenAPIPolicyUpdate(const SystemPolicyObject& obj, const AllowListOptions& allow_list = {});

// Fills `cfg.WL` afresh from the "openapispec" object of the application's
// raw policy: "whitelisted-rules", "whitelisted-rule-api" and
// "whitelisted-apis". A member that is not an object leaves it empty.
void OpenAPIWLInit(openAPIConfig& cfg, const SystemPolicyObject& obj, const AllowListOptions& allow_list);

// The configuration as the policy dump and "dp-openapi-policy" show it:
// every empty or zero member left out; handles with their file, version,
// servers, methods and API ids.
boost::json::object OpenAPIConfigToJson(const openAPIConfig& cfg);
// Logs the configuration at error level.
void OpenAPIPolicyDump(const openAPIConfig& cfg);

// One check-table entry from the policy keys of `word`.
OpenAPICheck getOpenAPISpecActionRule(const SystemPolicyObject& obj, const std::string& word, uint64_t default_rule);

// The record's vote; fills `rec.API`. `cfg` null: the application has no
// configuration.
ModuleAction OpenAPIDataHandler(NormalizedMsgInfo& rec, const openAPIConfig* cfg);

// The pieces of the handler, for the tests.
std::string parseParamterFailure(const std::string& text);
std::vector<APIMatchedRule> parseBodyFailure(const NormalizedMsgInfo& rec, const std::string& text,
                                             const std::string& prefix, const openAPIConfig& cfg, bool request);
APIMatchedRule createMatchedRule(const NormalizedMsgInfo& rec, APIRules rule, std::string details,
                                 const openAPIConfig& cfg);
void updateAPIRuleStats(int32_t code);

// The module's registry slots. `allow_list` is asked at every policy update,
// since the process settings are read after the slots are registered.
ModuleSlots OpenAPIModuleSlots(std::function<AllowListOptions()> allow_list = [] { return AllowListOptions{}; });

}  // namespace dorrik::openapi
