/*
 * Pins the exact text and fields of a raised alert and the names that parameters get from their
 * location. Both tests walk a table of cases. The first raises each alert on a fresh record, so it
 * can expect exactly one entry, and it compares the JSON as a whole string, which makes key order
 * and escaping part of the check.
 */
#include "identity/smartengine/smart_alerts.h"

#include <gtest/gtest.h>

#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

using L = MetaDataLocation;

TEST(SmartAlertsTest, DataListsMembersAscendingWithTheirPairs) {
  struct Case {
    const char* what;
    std::string name;
    std::string rid;
    std::initializer_list<std::string_view> pairs;
    std::string data;
  };
  // In the last case \xff is not valid UTF-8 and comes out as U+FFFD, the three bytes ef bf bd;
  // its expected text is an ordinary literal because a raw one could not hold those byte escapes.
  const Case cases[] = {
      {"identity", "Req.Header.X-Account", "r1", {"ExpectedValue", "ab", "ActualValue", "cd"},
       R"({"ControlledParam":{"ActualValue":["cd"],"ExpectedValue":["ab"],"Name":"Req.Header.X-Account","RelationshipId":"r1"}})"},
      {"idor without relationship or pairs", "id", "", {}, R"({"ControlledParam":{"Name":"id"}})"},
      {"an empty value is a list of one empty text", "n", "", {"ActualValue", ""},
       R"({"ControlledParam":{"ActualValue":[""],"Name":"n"}})"},
      {"a name given twice collects both values", "n", "", {"V", "1", "V", "2"},
       R"({"ControlledParam":{"Name":"n","V":["1","2"]}})"},
      {"an empty name is skipped, a trailing name dropped", "n", "", {"", "V", "1", "W"},
       R"({"ControlledParam":{"Name":"n","V":["1"]}})"},
      {"markup and bad UTF-8 are escaped", "a<b>&\xff", "", {},
       "{\"ControlledParam\":{\"Name\":\"a\\u003cb\\u003e\\u0026\xef\xbf\xbd\"}}"},
  };
  for (const Case& c : cases) {
    NormalizedMsgInfo rec;
    smartAlertsIDRCRaise(rec, kRuleSmartAlert, alert_sub::Parameter_Linked_With_Identity_Changed, ModuleAction::Log,
                         4100, "ControlledParam", c.name, c.rid, c.pairs);
    ASSERT_EQ(rec.AlertInfo.size(), 1u) << c.what;
    const AlertInfoType& a = rec.AlertInfo[0];
    EXPECT_EQ(a.Data, c.data) << c.what;
    // Rule and sub-category are compared as plain numbers, so renumbering either constant fails
    // here.
    EXPECT_EQ(a.Rule, 21);
    EXPECT_EQ(a.SubCategory, 16);
    EXPECT_EQ(a.Action, ModuleAction::Log);
    EXPECT_EQ(a.PolicyRuleID, 4100u);
    EXPECT_EQ(a.RelationshipId, c.rid);
  }
}

TEST(SmartAlertsTest, ParametersAreNamedByTheirLocation) {
  // The last two locations share the fallback prefix, so the name stays readable even for a
  // location outside the request and response parts.
  const std::pair<L, const char*> cases[] = {
      {L::RequestHeader, "Req.Header.n"}, {L::RequestURI, "Req.Uri.n"},          {L::RequestQuery, "Req.Query.n"},
      {L::RequestPath, "Req.PathParams.n"}, {L::RequestBody, "Req.Body.n"},      {L::ResponseHeader, "Resp.Header.n"},
      {L::ResponseBody, "Resp.Body.n"},   {L::UpstreamIP, "Unknown.Unknown.n"}, {L::Unknown, "Unknown.Unknown.n"},
  };
  for (const auto& [loc, want] : cases) {
    ParamCfgType p;
    p.Location = loc;
    p.Name = "n";
    EXPECT_EQ(SmartAlertParamName(p), want);
  }
}

}  // namespace
}  // namespace dorrik
