// Control-parameter findings and their alerts.
//
// A check makes one finding per controlled parameter path of a record; each
// relationship of that parameter that fails adds a controlling entry to it.
// A finding that stands becomes one "SmartAlert_Control_Param" alert on
// the record, its JSON text as the alert's details:
//
//   {"ControlledParam":{"Name":"Request.Path.id","ActualValue":["99"],"RelationshipId":"r1"},
//    "ControllingParams":[{"Name":"Response.Body.accounts.#.id","API":"GET /accounts",
//                          "ExpectedValue":["42"],"Flags":"ParamMismatch"}]}
//
// Per-API findings may be held for the alert hold time: the record then
// waits in the alert hold queue, and ControlParamAlertDebounceHandler
// checks it again against the session's cache as it is when the hold ends.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/controlparam/control_param_policy.h"
#include "identity/controlparam/learned_values.h"
#include "record/param/param_retrieve.h"

namespace dorrik {

struct ControlParamControlledParamAlertDataType {
  std::string Name;                      // the controlled path as written
  std::vector<std::string> ActualValue;  // the record's values; null in JSON when none
  std::string RelationshipId;            // written also when empty
};

struct ControlParamControllingParamAlertDataType {
  std::string Name;  // the controlling path as written
  std::string API;
  // What the session learned (shared with its cache), or the claim or
  // cookie value of a global relationship; null in JSON when none.
  std::optional<LearnedList> ExpectedValue;
  std::string Flags;
};

struct ControlParamAlertDataType {
  // Never written: the parameter is settled (per-API: a relationship
  // matched; global: a mismatch was recorded).
  bool AtleastOneMatch = false;
  // Never written: a relationship met a controlling cache in bypass.
  bool BypassedControllingAPICache = false;
  ControlParamControlledParamAlertDataType ControlledParam;
  std::vector<ControlParamControllingParamAlertDataType> ControllingParams;  // failures, in order
};

// One check's findings by controlled path.
using ControlParamFindings = std::map<std::string, ControlParamAlertDataType, std::less<>>;

// The finding's JSON text (the alert's "Data").
std::string ControlParamAlertDataJson(const ControlParamAlertDataType& finding);

// Makes or extends the finding of `c`'s controlled path: the actual values
// when it has none yet, and, for a non-empty flag text, one controlling
// entry with the expected values (none: null).
ControlParamAlertDataType& controlParamSaveParamAlertInfo(const ControlledParameterPropertiesCfg& c,
                                                          ControlParamFindings& findings, std::string_view flags,
                                                          const LearnedList* expected,
                                                          const std::vector<ParamInfoType>* actual);

// Appends the finding's alert to the record (rule 21, sub-category 1, the
// configured action and rule id), counts the relationship's Failed and
// notes "req_arrival_time". Returns the configured action.
ModuleAction controlParamRaiseAlert(NormalizedMsgInfo& rec, const ControlParamAlertDataType& finding,
                                    const ControlParamPerAppConfigType& cfg);

}  // namespace dorrik
