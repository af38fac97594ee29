/*
 * Builds the JSON data of a smart alert, appends the alert to the record and names the parameter
 * it concerns. Callers pass alternating keys and values; these are grouped into one list per key,
 * sorted together with the name and relationship id, and written under one outer key. Parameter
 * names join a prefix for the location with the configured name, as in Req.Query.limit.
 */
#include "identity/smartengine/smart_alerts.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/json/writer.h"
#include "core/log/log.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

void smartAlertsIDRCRaise(NormalizedMsgInfo& rec, PRuleDecision rule, PMatchedRulesType_PAlertSubCategory subCategory,
                          ModuleAction action, uint64_t policyRuleId, std::string_view outerKey,
                          std::string_view name, std::string_view relationshipId,
                          std::initializer_list<std::string_view> pairs) {
  // The pair lists in order of first appearance; sorted with "Name" and
  // "RelationshipId" when written.
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> lists;
  std::string_view pending;
  bool have_pending = false;
  for (std::string_view text : pairs) {
    if (!have_pending) {
      // An empty text is skipped only where a key is due; an empty value is kept and written as
      // "".
      if (text.empty()) continue;
      pending = text;
      have_pending = true;
      continue;
    }
    // A repeated key extends its list: "A", "1", "A", "2" gives "A":["1","2"]. A last key without
    // a value is dropped.
    auto it = std::find_if(lists.begin(), lists.end(), [&](const auto& l) { return l.first == pending; });
    if (it == lists.end()) lists.emplace_back(pending, std::vector<std::string_view>{text});
    else it->second.push_back(text);
    have_pending = false;
  }

  enum class Kind { Name, Relationship, List };
  struct Member {
    std::string_view key;
    Kind kind;
    const std::vector<std::string_view>* values = nullptr;
  };
  std::vector<Member> members;
  members.reserve(lists.size() + 2);
  members.push_back({"Name", Kind::Name});
  if (!relationshipId.empty()) members.push_back({"RelationshipId", Kind::Relationship});
  // Members point into `lists`, which must not change from here on.
  for (const auto& l : lists) members.push_back({l.first, Kind::List, &l.second});
  // Sorts by the bytes of the keys, so a response-size alert reads ActualValue, MaxVal, MinVal,
  // Name, RelationshipId although its caller passes MinVal before MaxVal.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });

  std::string data = JsonText([&](JsonWriter& w) {
    w.BeginObject();
    w.Key(outerKey);
    w.BeginObject();
    for (const Member& m : members) {
      w.Key(m.key);
      switch (m.kind) {
        case Kind::Name: w.String(name); break;
        case Kind::Relationship: w.String(relationshipId); break;
        case Kind::List:
          w.BeginArray();
          for (std::string_view v : *m.values) w.String(v);
          w.EndArray();
          break;
      }
    }
    w.EndObject();
    w.EndObject();
  });
  // `data` is moved away here, so the trace below reads the stored alert instead.
  const AlertInfoType& a = AppendAlert(rec.AlertInfo, rule, action, subCategory, policyRuleId, std::move(data),
                                       std::string(relationshipId));
  LTrace(&rec, "smartAlertsIDRCRaise: Raising Alert: {Rule:", a.Rule, " Action:", a.Action,
         " SubCategory:", a.SubCategory, " PolicyRuleID:", a.PolicyRuleID, " Data:", a.Data,
         " RelationshipId:", a.RelationshipId, "}");
}

std::string_view SmartAlertLocationPrefix(MetaDataLocation location) {
  switch (location) {
    case MetaDataLocation::RequestHeader: return "Req.Header.";
    case MetaDataLocation::RequestURI: return "Req.Uri.";
    case MetaDataLocation::RequestQuery: return "Req.Query.";
    case MetaDataLocation::RequestPath: return "Req.PathParams.";
    case MetaDataLocation::RequestBody: return "Req.Body.";
    case MetaDataLocation::ResponseHeader: return "Resp.Header.";
    case MetaDataLocation::ResponseBody: return "Resp.Body.";
    // Locations not listed above still give two parts and a closing dot, the shape of the other
    // prefixes.
    default: return "Unknown.Unknown.";
  }
}

std::string SmartAlertParamName(const ParamCfgType& param) {
  std::string out(SmartAlertLocationPrefix(param.Location));
  out.append(param.Name);
  return out;
}

}  // namespace dorrik
