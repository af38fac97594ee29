// The alert that both broken-user-authentication rows raise: rule
// SmartAlert, sub-category Broken_User_Authentication, no relationship id,
// and as `Data` the object {"BrokenUserAuth": {"details", "name",
// "severity", "summary"}} in that key order, written by the system's JSON
// writer (so "<", ">" and "&" inside the texts come out escaped).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/types/module_action.h"
#include "record/findings.h"

namespace dorrik {

struct NormalizedMsgInfo;

struct BuaAlertTexts {
  std::string_view name;
  std::string_view details;
  std::string_view summary;
  std::string_view severity;
};

// The `Data` text of one alert.
std::string BrokenUserAuthAlertData(const BuaAlertTexts& texts);

// Appends the alert to the record's list and answers it. Counts nothing.
AlertInfoType& AppendBrokenUserAuthAlert(NormalizedMsgInfo& rec, const BuaAlertTexts& texts, uint64_t rule_id,
                                         ModuleAction action);

// An alert with its field names, for trace lines.
std::string AlertInfoText(const AlertInfoType& a);

}  // namespace dorrik
