/*
 * These tests pin how the rule language's words and numbers turn into typed values: variables,
 * phases, severities, engine statuses and audit log parts. Each parser hands back a value together
 * with an error text, and the tests check both, because the value left after a failure is fixed
 * too (Unknown, 0, -1 or an empty list). Inputs run through loops that stream the text into the
 * assertion, so a failure names its input.
 */
#include <gtest/gtest.h>

#include "brackwin/types/audit_log_parts.h"
#include "brackwin/types/engine_status.h"
#include "brackwin/types/rule_phase.h"
#include "brackwin/types/rule_severity.h"
#include "brackwin/types/rule_variable.h"

namespace brackwin {
namespace {

TEST(RuleVariable, ParseIgnoresCase) {
  for (const char* name : {"args", "Args", "ARGS"}) {
    auto r = variables::Parse(name);
    EXPECT_TRUE(r.ok()) << name;
    EXPECT_EQ(r.value, variables::Args) << name;
    // The number itself is pinned, so an entry added or moved ahead of Args fails here even though
    // the name still parses.
    EXPECT_EQ(int(r.value), 41);
  }
  // "unknown" is a real table name: it yields the same value as a failed lookup, and only ok()
  // tells the two apart.
  auto unknown = variables::Parse("unknown");
  EXPECT_TRUE(unknown.ok());
  EXPECT_EQ(unknown.value, variables::Unknown);
  // Long s upper-cases to S, as full upper-casing does.
  EXPECT_EQ(variables::Parse("arg\xc5\xbf").value, variables::Args);
}

TEST(RuleVariable, ParseRejectsNamesOutsideTheTable) {
  // The lookup takes whole names only: a prefix, a trailing blank, a name with its ":x" selector
  // still attached and a lone non-UTF-8 byte are all refused.
  for (const char* name : {"ARG", "", "ARGS ", "REQUEST_HEADERS:x", "\xff"}) {
    auto r = variables::Parse(name);
    EXPECT_EQ(r.value, variables::Unknown) << name;
    EXPECT_EQ(r.error, variables::kErrUnknownVariable) << name;
  }
}

TEST(RuleVariable, NamesRoundTripAndOutOfRangeIsInvalid) {
  // Two indexes sharing a name would fail here, since Parse can return only one of them.
  for (int i = 0; i < variables::kRuleVariableCount; ++i) {
    auto v = variables::RuleVariable(i);
    auto r = variables::Parse(variables::Name(v));
    ASSERT_TRUE(r.ok()) << i;
    EXPECT_EQ(r.value, v);
  }
  // Index 95 still has a name and 96 does not, which fixes the end of the table.
  EXPECT_EQ(variables::Name(variables::RuleVariable(95)), "RES_BODY_PROCESSOR_ERROR_MSG");
  EXPECT_EQ(variables::Name(variables::RequestHeaders), "REQUEST_HEADERS");
  EXPECT_EQ(int(variables::RequestHeaders), 54);
  EXPECT_EQ(int(variables::Tx), 63);
  EXPECT_EQ(variables::Name(variables::RuleVariable(96)), "INVALID_VARIABLE");
  EXPECT_EQ(variables::Name(variables::RuleVariable(255)), "INVALID_VARIABLE");
}

// Numbers 1 to 5 may carry one plus sign, so "+3" is 3 but "+-2" fails. Words are case-sensitive
// here, unlike variable names, and a number too long for 64 bits is an error instead of wrapping.
TEST(RulePhase, Parse) {
  struct Case {
    const char* text;
    int value;
    bool ok;
  } cases[] = {
      {"1", 1, true},       {"5", 5, true},        {"+3", 3, true},      {"request", 2, true},
      {"response", 4, true}, {"logging", 5, true},  {"0", 0, false},      {"6", 0, false},
      {"Request", 0, false}, {"-1", 0, false},      {"", 0, false},       {"2x", 0, false},
      {"+-2", 0, false},     {"99999999999999999999", 0, false},
  };
  for (const auto& c : cases) {
    auto r = types::ParseRulePhase(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    EXPECT_EQ(int(r.value), c.value) << c.text;
    if (!c.ok) {
      // The input is echoed unquoted, so empty text gives "invalid phase " with its trailing
      // blank.
      EXPECT_EQ(r.error, std::string("invalid phase ") + c.text);
    }
  }
}

// Length picks the path: one character is read as a number, anything else as a name in any case.
// Hence "9" is out of range and "x" a syntax error, while "10" is an unknown name. Failures leave
// 0, which is also emergency, so only the error separates them.
TEST(RuleSeverity, Parse) {
  struct Case {
    const char* text;
    int value;
    const char* error;
  } cases[] = {
      {"2", 2, ""},
      {"0", 0, ""},
      {"7", 7, ""},
      {"CRITICAL", 2, ""},
      {"Warning", 4, ""},
      {"debug", 7, ""},
      {"9", 0, "invalid severity: 9"},
      {"x", 0, "parsing \"x\": invalid syntax"},
      {"crit", 0, "unknown severity: crit"},
      {"10", 0, "unknown severity: 10"},
      {"", 0, "unknown severity: "},
  };
  for (const auto& c : cases) {
    auto r = types::ParseRuleSeverity(c.text);
    EXPECT_EQ(r.error, c.error) << c.text;
    EXPECT_EQ(r.value.Int(), c.value) << c.text;
  }
  EXPECT_EQ(types::RuleSeverity(2).String(), "critical");
  EXPECT_EQ(types::RuleSeverity(0).String(), "emergency");
  EXPECT_EQ(types::RuleSeverity(9).String(), "unknown");
  EXPECT_EQ(types::RuleSeverity(-1).String(), "unknown");
}

TEST(EngineStatus, Parse) {
  for (const char* t : {"detectiononly", "DetectionOnly", "DETECTIONONLY"}) {
    auto r = types::ParseRuleEngineStatus(t);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.value, types::RuleEngineDetectionOnly);
  }
  EXPECT_EQ(types::ParseRuleEngineStatus("ON").value, types::RuleEngineOn);
  EXPECT_EQ(types::ParseRuleEngineStatus("off").value, types::RuleEngineOff);
  // The rule engine's message quotes and escapes the text, while the audit engine's below repeats
  // it bare.
  auto bad = types::ParseRuleEngineStatus("maybe \"so\"");
  EXPECT_EQ(int(bad.value), -1);
  EXPECT_EQ(bad.error, "invalid rule engine status: \"maybe \\\"so\\\"\"");
  EXPECT_EQ(types::String(types::RuleEngineDetectionOnly), "DetectionOnly");
  EXPECT_EQ(types::String(types::RuleEngineStatus(7)), "unknown");

  EXPECT_EQ(types::ParseAuditEngineStatus("RelevantOnly").value, types::AuditEngineRelevantOnly);
  EXPECT_EQ(types::ParseAuditEngineStatus("On").value, types::AuditEngineOn);
  EXPECT_EQ(types::ParseAuditEngineStatus("OFF").value, types::AuditEngineOff);
  auto audit = types::ParseAuditEngineStatus("sometimes");
  EXPECT_EQ(int(audit.value), -1);
  EXPECT_EQ(audit.error, "invalid audit engine status: sometimes");
}

TEST(AuditLogParts, Parse) {
  auto r = types::ParseAuditLogParts("ABCFHZ");
  ASSERT_TRUE(r.ok()) << r.error;
  // A and Z only frame the list and yield no part: six letters give four parts, in input order.
  EXPECT_EQ(r.value, (types::AuditLogParts{types::AuditLogPartRequestHeaders, types::AuditLogPartRequestBody,
                                           types::AuditLogPartResponseHeaders,
                                           types::AuditLogPartAuditLogTrailer}));
  // Repeats are kept: B, B and K make three.
  auto repeated = types::ParseAuditLogParts("ABBKZ");
  EXPECT_EQ(repeated.value.size(), 3u);

  auto empty = types::ParseAuditLogParts("AZ");
  EXPECT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value.empty());

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"A", "audit log parts is required to end with Z"},
      {"", "audit log parts is required to start with A"},
      {"BCZ", "audit log parts is required to start with A"},
      {"ABLZ", "invalid audit log parts \"ABLZ\""},
      {"AAZ", "invalid audit log parts \"AAZ\""},
      {"ABZZ", "invalid audit log parts \"ABZZ\""},
  };
  // The start is checked before the end, so "" reports the missing A. "ABLZ" has a good B, yet a
  // failure still returns no parts.
  for (const auto& c : cases) {
    auto bad = types::ParseAuditLogParts(c.text);
    EXPECT_EQ(bad.error, c.error) << c.text;
    EXPECT_TRUE(bad.value.empty());
  }
}

}  // namespace
}  // namespace brackwin
