/*
 * Translates numeric codes into their names, and request methods into numbers, through constant
 * tables in which an entry's position is its code. The string functions share NameOrNumber, which
 * falls back to the decimal number. Inserting or reordering entries therefore changes the meaning
 * of the codes after that point.
 */
#include "pipeline/modules/names.h"

#include <array>

namespace dorrik {
namespace {

// Entry 21 is "SmartAlert". The size is spelled out, so an extra name fails to compile, while a
// missing one would leave an empty name at the end.
constexpr std::array<std::string_view, 29> kRuleDecisionNames = {
    "dummy_error",
    "dummy_error_1",
    "API_Skip_No_URI",
    "API_Host_Unavailable",
    "API_Schema_Unavailable",
    "API_Route_Failed",
    "API_Route_Method_Failed",
    "API_Route_Operation_Missing",
    "API_Path_Param_Failed",
    "API_Query_Param_Failed",
    "API_Header_Param_Failed",
    "API_Cookie_Param_Failed",
    "API_Request_Body_Failed",
    "API_Request_Security_Failed",
    "API_Response_Code_Failed",
    "API_Response_Data_Failed",
    "API_Unknown_Error",
    "API_WhiteListed_API",
    "API_BlackListed_API",
    "WAF_RequestVulnerability",
    "WAF_ResponseVulnerability",
    "SmartAlert",
    "API_New_Param_Detected",
    "API_Param_DataType_Mismatch_Detected",
    "API_Mandatory_Param_Missing",
    "API_Param_Out_Of_Range",
    "API_Content_Type_MisMatch",
    "INT_New_Threat_Actor_IP",
    "API_RULES_MAX",
};

constexpr std::array<std::string_view, 21> kAlertSubCategoryNames = {
    "DummySubCategory",
    "SmartAlert_Control_Param",
    "SmartAlert_Broken_Transaction_Seq",
    "Mass_Assignment",
    "Content_Mismatch",
    "Excessive_Data",
    "API_Param_Validation",
    "Client_Error_Anomaly",
    "Excessive_Data_Exposure",
    "Frequent_Geolocation_Change",
    "Anomalous_Seq",
    "API_Call_Seq_Validation",
    "Broken_User_Authentication",
    "Broken_Object_Level_Authorization",
    "Application_Logic_Exploitation_Attempted",
    "Broken_Function_Level_Authorization",
    "Parameter_Linked_With_Identity_Changed",
    "User_Cohort_Changed",
    "IDOR_JSON_POLLUTION",
    "IDOR_QUERY_POLLUTION",
    "New_Threat_Actor_IP",
};

// Registry identifiers run up to 20 but names stop at 16, so 17 to 20 take the fallback of
// whichever function is called.
constexpr std::array<std::string_view, 17> kModuleIdNames = {
    "dummy_module",   "Ingress_Filter", "WAF",         "API_Validator",   "Debug_Module", "PII",
    "StatsCollector", "Egress_Filter",  "User",        "Action_Enforcer", "Other_module", "Session",
    "Control_Param",  "OtherSmartEngine", "IP_Reputation", "Rules_Filter", "Always_Last",
};

constexpr std::array<std::string_view, 10> kModuleActionNames = {
    "dummy_action",
    "ModuleActionRateLimit",
    "ModuleActionSkip",
    "ModuleActionIgnore",
    "ModuleActionLog",
    "ModuleActionBlock",
    "NoSimulationModeAction",
    "ModuleActionSkipUnconditional",
    "ModuleActionSkipAndBlock",
    "ModuleActionBypassModules",
};

constexpr std::array<std::string_view, 10> kMethodTypeNumbers = {
    "UNKNOWN", "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH",
};

template <size_t N>
std::string NameOrNumber(const std::array<std::string_view, N>& table, int32_t value) {
  // The range check comes before the table access: for rule decisions 28 gives "API_RULES_MAX",
  // while 29 and -1 give "29" and "-1".
  if (value >= 0 && static_cast<size_t>(value) < N) return std::string(table[value]);
  return std::to_string(value);
}

}  // namespace

std::string RuleDecisionString(int32_t value) { return NameOrNumber(kRuleDecisionNames, value); }
std::string AlertSubCategoryString(int32_t value) { return NameOrNumber(kAlertSubCategoryNames, value); }
std::string PModuleActionString(int32_t action) { return NameOrNumber(kModuleActionNames, action); }
std::string ModuleIdString(int32_t id) { return NameOrNumber(kModuleIdNames, id); }

// The view points at a literal and stays valid for the whole run. Identifier 17 gives
// "dummy_module" here but "17" from ModuleIdString.
std::string_view ModuleIdDisplayName(int32_t id) {
  if (id >= 0 && static_cast<size_t>(id) < kModuleIdNames.size()) return kModuleIdNames[id];
  return kModuleIdNames[0];
}

// The result is the position in the table: "POST" gives 3 and "PATCH" 9, while "post" matches
// nothing and gives -1.
int32_t MethodTypeNumber(std::string_view method) {
  for (size_t i = 0; i < kMethodTypeNumbers.size(); ++i) {
    if (kMethodTypeNumbers[i] == method) return static_cast<int32_t>(i);
  }
  return -1;
}

}  // namespace dorrik
