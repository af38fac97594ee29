/*
 * Builds, appends and prints the broken-user-authentication alert. AppendBrokenUserAuthAlert has
 * BrokenUserAuthAlertData turn the four texts into JSON and hands the result to AppendAlert along
 * with the record's alert list. AlertInfoText stands apart and only formats an alert that already
 * exists.
 */
#include "identity/bua/bua_alert.h"

#include "core/json/writer.h"
#include "core/log/text.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

std::string BrokenUserAuthAlertData(const BuaAlertTexts& t) {
  std::string out;
  // Only a size hint: escaping can make the texts longer, and the string then grows by itself.
  out.reserve(64 + t.name.size() + t.details.size() + t.summary.size() + t.severity.size());
  JsonWriter w(out);
  w.BeginObject();
  w.Key("BrokenUserAuth");
  w.BeginObject();
  w.Member("details", t.details);
  w.Member("name", t.name);
  w.Member("severity", t.severity);
  w.Member("summary", t.summary);
  w.EndObject();
  w.EndObject();
  return out;
}

AlertInfoType& AppendBrokenUserAuthAlert(NormalizedMsgInfo& rec, const BuaAlertTexts& texts, uint64_t rule_id,
                                         ModuleAction action) {
  return AppendAlert(rec.AlertInfo, kRuleSmartAlert, action, alert_sub::Broken_User_Authentication, rule_id,
                     BrokenUserAuthAlertData(texts), std::string());
}

std::string AlertInfoText(const AlertInfoType& a) {
  return text::Print("{Rule:", a.Rule, " Action:", a.Action, " SubCategory:", a.SubCategory,
                     " PolicyRuleID:", a.PolicyRuleID, " Data:", a.Data, " RelationshipId:", a.RelationshipId, "}");
}

}  // namespace dorrik
