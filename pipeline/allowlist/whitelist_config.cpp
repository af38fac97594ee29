/*
 * Loads, queries and displays an allow-list record. The loaders take parsed JSON policy values,
 * convert each usable entry and insert it into the record's sets, while unusable entries are
 * logged and passed over. The lookup functions then answer from those sets and maps without
 * locking, so loading has to be finished before other threads read the record. PolicyValueText
 * serves the loaders' log lines, and WhitelistConfigToJson turns the record back into JSON.
 */
#include "pipeline/allowlist/whitelist_config.h"

#include <boost/json/serialize.hpp>

#include "core/log/log.h"
#include "core/settings/parse.h"

namespace dorrik {

namespace json = boost::json;

// Assigning a fresh record clears the expression lists too, and a member added later needs no
// extra line here.
void WhiteListInit(WhitelistConfigType& wl) { wl = WhitelistConfigType{}; }

bool IsRuleWhitelisted(const WhitelistConfigType& wl, uint64_t rule) { return wl.Rule.count(rule) != 0; }

// An API without an entry answers false and gains none, since find, unlike operator[], inserts
// nothing.
bool IsAPIRuleWhitelisted(const WhitelistConfigType& wl, std::string_view api, uint64_t rule) {
  auto it = wl.APIRule.find(api);
  return it != wl.APIRule.end() && it->second.count(rule) != 0;
}

bool RuleWhitelisted(const WhitelistConfigType& wl, std::string_view api, uint64_t rule) {
  return IsRuleWhitelisted(wl, rule) || IsAPIRuleWhitelisted(wl, api, rule);
}

bool IsAPIWhitelisted(const WhitelistConfigType& wl, std::string_view api) { return wl.API.find(api) != wl.API.end(); }

bool IsRelationShipWhitelisted(const WhitelistConfigType& wl, std::string_view relationship) {
  return wl.Relationship.find(relationship) != wl.Relationship.end();
}

bool IsHeaderWhitelisted(const WhitelistConfigType& wl, std::string_view name) {
  return wl.Header.find(name) != wl.Header.end();
}

// Recurses through lists and objects, so nesting keeps its brackets: {"z":["x"],"a":true} becomes
// map[a:true z:[x]]. Strings are written without quotes, while numbers and booleans use their JSON
// text.
std::string PolicyValueText(const json::value& value) {
  std::string out;
  switch (value.kind()) {
    case json::kind::string:
      out.append(value.get_string());
      break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& v : value.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        out += PolicyValueText(v);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      // Go prints a map's keys sorted.
      std::map<std::string_view, const json::value*> sorted;
      // Keys and values are borrowed from the caller's JSON value, which outlives this local map.
      for (const auto& kv : value.get_object()) sorted.emplace(kv.key(), &kv.value());
      out.append("map[");
      bool first = true;
      for (const auto& [k, v] : sorted) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k);
        out.push_back(':');
        out += PolicyValueText(*v);
      }
      out.push_back(']');
      break;
    }
    case json::kind::null:
      out.append("<nil>");
      break;
    default:
      out = json::serialize(value);
  }
  return out;
}

namespace {

// The texts of a list; entries of another type are skipped with a line
// naming the loader.
template <class Fn>
void ForEachText(const json::value& value, std::string_view loader, Fn&& fn) {
  const json::array* list = value.if_array();
  if (!list) {
    LError(nullptr, loader, ": expected a list, skipping: ", PolicyValueText(value));
    return;
  }
  for (const auto& v : *list) {
    // The view points into the policy value's own text, so a callback that keeps it must copy it.
    if (const json::string* s = v.if_string()) {
      fn(std::string_view(*s));
    } else {
      LError(nullptr, loader, ": skipping an entry that is not a text: ", PolicyValueText(v));
    }
  }
}

}  // namespace

bool WhiteListLoadRuleCfg(WhitelistConfigType& wl, const json::value& value) {
  ForEachText(value, "WhiteListLoadRuleCfg", [&](std::string_view text) {
    std::string err;
    auto id = settings::ParseUnsigned(text, &err);
    if (!id) {
      LError(nullptr, "WhiteListLoadRuleCfg: Unable to convert string to int, err:", err);
      // Leaves only the callback, so the remaining ids in the list are still tried.
      return;
    }
    LError(nullptr, "WhiteListLoadRuleCfg: Adding ", *id, " into WL");
    wl.Rule.insert(*id);
  });
  return true;
}

bool WhiteListLoadAPIRuleCfg(WhitelistConfigType& wl, const json::value& value) {
  const json::object* obj = value.if_object();
  if (!obj) {
    LError(nullptr, "WhiteListLoadAPIRuleCfg: expected an object, skipping: ", PolicyValueText(value));
    return true;
  }
  // The policy groups APIs under a rule but the record groups rules under an API, so the loop
  // turns the mapping round: {"942100":["GET /a","POST /b"]} yields two APIRule entries, each
  // holding 942100.
  for (const auto& kv : *obj) {
    std::string err;
    auto id = settings::ParseUnsigned(kv.key(), &err);
    if (!id) {
      LError(nullptr, "WhiteListLoadAPIRuleCfg: Unable to convert string to int, err:", err);
      continue;
    }
    LError(nullptr, "WhiteListLoadAPIRuleCfg: api_list ", PolicyValueText(kv.value()), " for ", *id, " ");
    ForEachText(kv.value(), "WhiteListLoadAPIRuleCfg", [&](std::string_view api) {
      LError(nullptr, "WhiteListLoadAPIRuleCfg: adding ", api, " for ", *id, " ");
      // Looks up by view first, so a std::string key is built only for an API not yet present.
      // Several rules naming one API share its set.
      auto it = wl.APIRule.find(api);
      if (it == wl.APIRule.end()) it = wl.APIRule.emplace(std::string(api), WhitelistConfigType::RuleSet{}).first;
      it->second.insert(*id);
    });
  }
  return true;
}

bool WhiteListLoadRelationshipIdCfg(WhitelistConfigType& wl, const json::value& value) {
  ForEachText(value, "WhiteListLoadRelationshipIdCfg", [&](std::string_view id) {
    LError(nullptr, "WhiteListLoadRelationshipIdCfg: adding ", id);
    wl.Relationship.emplace(id);
  });
  return true;
}

bool WhiteListLoadAPICfg(WhitelistConfigType& wl, const json::value& value, const AllowListOptions& options) {
  // Returns before the value is looked at, so even a malformed list is not logged.
  if (options.disableApiOnlyWhitelisting) return true;
  const json::array* list = value.if_array();
  if (!list) {
    LError(nullptr, "WhiteListLoadAPICfg: expected a list, skipping: ", PolicyValueText(value));
    return true;
  }
  for (const auto& v : *list) {
    const json::object* o = v.if_object();
    // route is null both for an entry that is no object and for one without the key, so one check
    // covers both.
    const json::value* route = o ? o->if_contains("route") : nullptr;
    if (!route || !route->is_string()) {
      LError(nullptr, "WhiteListLoadAPICfg: skipping an entry without a text route: ", PolicyValueText(v));
      continue;
    }
    LError(nullptr, "WhiteListLoadAPICfg: adding ", std::string_view(route->get_string()));
    wl.API.emplace(route->get_string());
  }
  return true;
}

namespace {

template <class Set>
json::object SetToJson(const Set& set) {
  json::object o;
  for (const auto& m : set) {
    // JSON keys are text, so integer ids are written in decimal: 942100 becomes "942100".
    if constexpr (std::is_integral_v<typename Set::value_type>) {
      o[std::to_string(m)] = true;
    } else {
      o[m] = true;
    }
  }
  return o;
}

}  // namespace

json::object WhitelistConfigToJson(const WhitelistConfigType& wl) {
  json::object o;
  // Boost.JSON objects keep insertion order and the sets are sorted, so equal contents serialize
  // to the same text.
  if (!wl.Rule.empty()) o["Rule"] = SetToJson(wl.Rule);
  if (!wl.APIRule.empty()) {
    json::object a;
    for (const auto& [api, rules] : wl.APIRule) a[api] = SetToJson(rules);
    o["APIRule"] = std::move(a);
  }
  if (!wl.Relationship.empty()) o["Relationship"] = SetToJson(wl.Relationship);
  if (!wl.API.empty()) o["API"] = SetToJson(wl.API);
  if (!wl.Header.empty()) o["WLHeaders"] = SetToJson(wl.Header);
  return o;
}

}  // namespace dorrik
