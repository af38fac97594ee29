/*
 * Pins the number-to-name tables for rule decisions, alert subcategories, modules and module
 * actions, and the lookup of request methods. The cases sit at the edges of each table: the first
 * names, the last ones, and numbers just outside, which most of these lookups print in decimal.
 */
#include "pipeline/modules/names.h"

#include <gtest/gtest.h>

namespace dorrik {
namespace {

// Number 28 still has a name while 29 and -1 come back as their own digits, so a number without a
// name stays readable.
TEST(NameTables, RuleDecisionIncludesValuesBeyondTheUploadSchema) {
  struct Case { int32_t v; const char* want; };
  for (auto c : {Case{0, "dummy_error"}, Case{21, "SmartAlert"}, Case{27, "INT_New_Threat_Actor_IP"},
                 Case{28, "API_RULES_MAX"}, Case{29, "29"}, Case{-1, "-1"}}) {
    EXPECT_EQ(RuleDecisionString(c.v), c.want) << c.v;
  }
}

TEST(NameTables, AlertSubCategory) {
  struct Case { int32_t v; const char* want; };
  for (auto c : {Case{0, "DummySubCategory"}, Case{19, "IDOR_QUERY_POLLUTION"}, Case{20, "New_Threat_Actor_IP"},
                 Case{21, "21"}, Case{-5, "-5"}}) {
    EXPECT_EQ(AlertSubCategoryString(c.v), c.want) << c.v;
  }
}

TEST(NameTables, ModuleNamesForDropListAndForLogLines) {
  EXPECT_EQ(ModuleIdDisplayName(2), "WAF");
  EXPECT_EQ(ModuleIdDisplayName(3), "API_Validator");
  EXPECT_EQ(ModuleIdDisplayName(16), "Always_Last");
  // Identifiers without a display name fall back to identifier 0 in the
  // drop list, and print as numbers in log lines.
  EXPECT_EQ(ModuleIdDisplayName(20), "dummy_module");
  EXPECT_EQ(ModuleIdDisplayName(-1), "dummy_module");
  EXPECT_EQ(ModuleIdString(9), "Action_Enforcer");
  EXPECT_EQ(ModuleIdString(17), "17");
}

TEST(NameTables, ActionNames) {
  EXPECT_EQ(PModuleActionString(0), "dummy_action");
  EXPECT_EQ(PModuleActionString(5), "ModuleActionBlock");
  EXPECT_EQ(PModuleActionString(9), "ModuleActionBypassModules");
  // Nine is the last action named here; 10 and 11 print as digits.
  EXPECT_EQ(PModuleActionString(10), "10");
  EXPECT_EQ(PModuleActionString(11), "11");
}

TEST(NameTables, MethodsAreComparedExactly) {
  EXPECT_EQ(MethodTypeNumber("UNKNOWN"), 0);
  EXPECT_EQ(MethodTypeNumber("GET"), 1);
  EXPECT_EQ(MethodTypeNumber("PATCH"), 9);
  // Case matters: GET is known, but Get and get are not.
  EXPECT_FALSE(IsKnownMethod("Get"));
  EXPECT_FALSE(IsKnownMethod("get"));
  EXPECT_FALSE(IsKnownMethod(""));
  EXPECT_TRUE(IsKnownMethod("UNKNOWN"));
}

}  // namespace
}  // namespace dorrik
