/*
 * Pins the exact text of the two log lines of a matched rule. Three helpers build a sample rule, a
 * match datum and a record with fixed addresses, URI and transaction id; each test then changes
 * the fields it is about. Most expectations compare whole strings, so a change to the spacing,
 * order or quoting of a group shows up here.
 */
#include "brackwin/types/matched_rule.h"

#include <gtest/gtest.h>

namespace brackwin::types {
namespace {

// Leaves the operator, revision, maturity and accuracy unset, so the expected lines show
// "Matched." and the empty or zero groups. The pointer is to a non-const rule so that a test can
// alter it before matching.
std::shared_ptr<RuleMetadata> Rule942100() {
  auto rule = std::make_shared<RuleMetadata>();
  rule->ID_ = 942100;
  rule->File_ = "/etc/rules/REQUEST-942.conf";
  rule->Line_ = 45;
  rule->Severity_ = RuleSeverityCritical;
  rule->Version_ = "OWASP_CRS/4.0.0";
  rule->Tags_ = {"attack-sqli", "paranoia-level/1"};
  rule->Phase_ = PhaseRequestBody;
  return rule;
}

// The variable is fixed to Args; a test that needs another one sets it on the record afterwards.
MatchData Datum(std::string key, std::string value, std::string msg = "", std::string data = "") {
  MatchData md;
  md.Variable_ = variables::Args;
  md.Key_ = std::move(key);
  md.Value_ = std::move(value);
  md.Message_ = std::move(msg);
  md.Data_ = std::move(data);
  return md;
}

MatchedRule Matched(std::shared_ptr<RuleMetadata> rule, std::vector<MatchData> data) {
  MatchedRule mr;
  // Filled by position, in the order URI, transaction id, server address, client address. The two
  // addresses differ so that a swap would show.
  mr.Origin_ = std::make_shared<MatchedRule::Origin>(
      MatchedRule::Origin{"/api/items?id=1%27", "XyZaBcDeFgHiJkLmNoP", "10.0.0.1", "10.0.0.7"});
  mr.MatchedDatas_ = std::move(data);
  mr.Rule_ = std::move(rule);
  return mr;
}

// Covers a rule without an operator: the clause is just "Matched." and the details follow it
// directly.
TEST(MatchedRule, AuditLogLine) {
  auto mr = Matched(Rule942100(), {Datum("id", "1' or 1=1", "SQL Injection Attack Detected via libinjection",
                                         "Matched Data: s&1c found within ARGS:id: 1' or 1=1")});
  EXPECT_EQ(mr.AuditLog(),
            "[client \"10.0.0.7\"] Brackwin: Warning. Matched.[file \"/etc/rules/REQUEST-942.conf\"] [line \"45\"] "
            "[id \"942100\"] [rev \"\"] [msg \"SQL Injection Attack Detected via libinjection\"] [data \"Matched "
            "Data: s&1c found within ARGS:id: 1' or 1=1\"] [severity \"critical\"] [ver \"OWASP_CRS/4.0.0\"] "
            "[maturity \"0\"] [accuracy \"0\"] [tag \"attack-sqli\"] [tag \"paranoia-level/1\"] [hostname "
            "\"10.0.0.1\"] [uri \"/api/items?id=1%27\"] [unique_id \"XyZaBcDeFgHiJkLmNoP\"]\n");
}

// Two data must give two full lines, each with its own clause, message and data but the same rule
// details and tail.
TEST(MatchedRule, AuditLogOneLinePerDatumWithOperatorClause) {
  auto rule = Rule942100();
  rule->Operator_ = "@rx x";
  rule->Tags_.clear();
  // 9 lies outside the range 0 to 7, so the severity group must read "unknown".
  rule->Severity_ = RuleSeverity(9);
  auto mr = Matched(rule, {Datum("id", "a\"b\nc", "m"), Datum("", "v")});
  // With its empty key this datum must print REQUEST_URI without a colon, next to ARGS:id in the
  // first line.
  mr.MatchedDatas_[1].Variable_ = variables::RequestUri;
  mr.Disruptive_ = true;
  std::string tail = " [hostname \"10.0.0.1\"] [uri \"/api/items?id=1%27\"] [unique_id \"XyZaBcDeFgHiJkLmNoP\"]\n";
  EXPECT_EQ(mr.AuditLog(),
            "[client \"10.0.0.7\"] Brackwin: Access denied (phase 2). Matched Operator @rx x matched a\"b\nc at "
            "ARGS:id.[file \"/etc/rules/REQUEST-942.conf\"] [line \"45\"] [id \"942100\"] [rev \"\"] [msg \"m\"] "
            "[data \"\"] [severity \"unknown\"] [ver \"OWASP_CRS/4.0.0\"] [maturity \"0\"] [accuracy \"0\"]" +
                tail +
                "[client \"10.0.0.7\"] Brackwin: Access denied (phase 2). Matched Operator @rx x matched v at "
                "REQUEST_URI.[file \"/etc/rules/REQUEST-942.conf\"] [line \"45\"] [id \"942100\"] [rev \"\"] "
                "[msg \"\"] [data \"\"] [severity \"unknown\"] [ver \"OWASP_CRS/4.0.0\"] [maturity \"0\"] "
                "[accuracy \"0\"]" +
                tail);
  // No data means no line at all, even with a rule present.
  EXPECT_EQ(Matched(rule, {}).AuditLog(), "");
}

TEST(MatchedRule, LongTextsAreCutTo200Bytes) {
  std::string msg(250, 'm');
  // The data text is one byte over the limit, which checks the exact edge; the message is well
  // past it.
  auto mr = Matched(Rule942100(), {Datum("id", "v", msg, std::string(201, 'd'))});
  std::string audit = mr.AuditLog();
  EXPECT_NE(audit.find("[msg \"" + std::string(200, 'm') + "\"]"), std::string::npos);
  EXPECT_NE(audit.find("[data \"" + std::string(200, 'd') + "\"]"), std::string::npos);
  // The error log headline is cut as well, and not only the msg group in the details.
  const std::string head = "[client \"10.0.0.7\"] Brackwin: Warning. " + std::string(200, 'm') + " [file ";
  EXPECT_EQ(mr.ErrorLog().substr(0, head.size()), head);
  // A cut through a multi-byte character leaves escaped bytes.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
  // The x makes the text 201 bytes long, so the cut keeps x, 99 whole two-byte characters and the
  // first byte, c3, of the last one.
  auto cut = Matched(Rule942100(), {Datum("id", "v", "x" + accents)});
  EXPECT_NE(cut.AuditLog().find("\xc3\xa9\\xc3\"]"), std::string::npos);
}

// The first datum has no message, so the headline comes from the second while the msg group stays
// empty. The third has neither text and is left out, and the fourth, with data only, keeps its
// number 3.
TEST(MatchedRule, ErrorLog) {
  auto mr = Matched(Rule942100(), {Datum("a", "1"), Datum("b", "2", "second msg", "second data"), Datum("c", "3"),
                                   Datum("d", "4", "", "only data")});
  EXPECT_EQ(mr.ErrorLog(),
            "[client \"10.0.0.7\"] Brackwin: Warning. second msg [file \"/etc/rules/REQUEST-942.conf\"] [line \"45\"] "
            "[id \"942100\"] [rev \"\"] [msg \"\"] [data \"\"] [severity \"critical\"] [ver \"OWASP_CRS/4.0.0\"] "
            "[maturity \"0\"] [accuracy \"0\"] [tag \"attack-sqli\"] [tag \"paranoia-level/1\"] [hostname "
            "\"10.0.0.1\"] [uri \"/api/items?id=1%27\"] [unique_id \"XyZaBcDeFgHiJkLmNoP\"][msg_match_1 \"second "
            "msg\"] [data_match_1 \"second data\"][msg_match_3 \"\"] [data_match_3 \"only data\"]\n");
  EXPECT_EQ(Matched(Rule942100(), {}).ErrorLog(), "");
}

// Rule and origin are both null here; the line must still be written, with id 0 from the shared
// empty rule.
TEST(MatchedRule, WithoutRuleWritesEmptyDetails) {
  MatchedRule mr;
  mr.MatchedDatas_.push_back(Datum("k", "v"));
  EXPECT_EQ(mr.Rule().ID(), 0);
  EXPECT_NE(mr.AuditLog().find("[id \"0\"]"), std::string::npos);
}

}  // namespace
}  // namespace brackwin::types
