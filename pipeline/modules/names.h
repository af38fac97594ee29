// The fixed vocabulary of decisions, modules and methods: the names under
// which rule decisions, alert subcategories, modules and actions reach the
// upload and the log, and the set of request methods that count as known.
//
// The tables are built once, before main runs, and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dorrik {

// Rule decision (`PRuleDecision`) to name; 0-28. Any other value prints as
// its decimal number.
std::string RuleDecisionString(int32_t value);

// Alert subcategory (`PMatchedRulesType_PAlertSubCategory`) to name; 0-20.
// Any other value prints as its decimal number.
std::string AlertSubCategoryString(int32_t value);

// Display name of a module identifier for a record's `DropModules`: the
// names of 0-16; an identifier without one gets the name of 0,
// "dummy_module".
std::string_view ModuleIdDisplayName(int32_t id);

// A module identifier as log lines print it: its display name for 0-16,
// its decimal number otherwise.
std::string ModuleIdString(int32_t id);

// Action name as the upload schema spells it (`PModuleAction`): 0-9 by
// name, any other value as its decimal number.
std::string PModuleActionString(int32_t action);

// `methodTypeNumbers`: request method text to its number. The texts are
// compared exactly, case included. Returns -1 for a method not in the table.
int32_t MethodTypeNumber(std::string_view method);
inline bool IsKnownMethod(std::string_view method) { return MethodTypeNumber(method) >= 0; }

}  // namespace dorrik
