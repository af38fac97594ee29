// The allow-list record that module policies share: rules, APIs, rules by
// API, relationship ids and headers excused from a module's findings, and
// the firewall's expression lists for parameter names and values.
//
// A policy update fills a new record with the loaders below (and, for the
// expression lists, with those of detection/allowlist), then publishes it;
// once shared it is only read, so the plain tests here take no lock.
//
//   WhitelistConfigType wl;
//   WhiteListLoadRuleCfg(wl, waf["whitelisted-rules"]);
//   if (IsRuleWhitelisted(wl, 942100)) ...
//
// API texts are the record's `APIString` (method, a blank, the API path),
// compared exactly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace re2 {
class RE2;
}

namespace dorrik {

struct WhitelistConfigType {
  using RuleSet = std::set<uint64_t>;
  using ExpressionLists = std::map<std::string, std::vector<std::shared_ptr<const re2::RE2>>, std::less<>>;

  RuleSet Rule;                                          // "Rule": excused everywhere
  std::map<std::string, RuleSet, std::less<>> APIRule;   // "APIRule": excused for one API
  std::set<std::string, std::less<>> Relationship;       // "Relationship"
  std::set<std::string, std::less<>> API;                // "API": APIs excused from the module
  std::set<std::string, std::less<>> Header;             // "WLHeaders": canonical header names
  ExpressionLists Param;   // API text or "*" -> expressions for parameter names
  ExpressionLists Values;  // API text or "*" -> expressions for values
};

// What the loaders need of the process settings.
struct AllowListOptions {
  bool disableApiOnlyWhitelisting = false;  // "whitelisted-apis" is ignored
};

// Empties every member.
void WhiteListInit(WhitelistConfigType& wl);

bool IsRuleWhitelisted(const WhitelistConfigType& wl, uint64_t rule);
bool IsAPIRuleWhitelisted(const WhitelistConfigType& wl, std::string_view api, uint64_t rule);
// Excused everywhere or for `api`: the test a module makes before it
// raises a finding of that rule.
bool RuleWhitelisted(const WhitelistConfigType& wl, std::string_view api, uint64_t rule);
bool IsAPIWhitelisted(const WhitelistConfigType& wl, std::string_view api);
bool IsRelationShipWhitelisted(const WhitelistConfigType& wl, std::string_view relationship);
// `name` as given; the record holds canonical names.
bool IsHeaderWhitelisted(const WhitelistConfigType& wl, std::string_view name);

// The loaders: each adds what the policy value lists and logs every
// addition at error level. Entries of the wrong JSON type, and rule ids
// that are not unsigned decimals, are skipped with a log line. Each
// answers true.
// A list of decimal rule-id texts.
bool WhiteListLoadRuleCfg(WhitelistConfigType& wl, const boost::json::value& value);
// An object of decimal rule id -> list of API texts.
bool WhiteListLoadAPIRuleCfg(WhitelistConfigType& wl, const boost::json::value& value);
// A list of relationship-id texts.
bool WhiteListLoadRelationshipIdCfg(WhitelistConfigType& wl, const boost::json::value& value);
// A list of objects with a text "route"; adds nothing when the options say
// API-only allow-listing is off.
bool WhiteListLoadAPICfg(WhitelistConfigType& wl, const boost::json::value& value, const AllowListOptions& options);

// The record's JSON form: "Rule", "APIRule", "Relationship", "API" and
// "WLHeaders", each left out when empty; the expression lists are never
// shown. Sets are objects of member -> true.
boost::json::object WhitelistConfigToJson(const WhitelistConfigType& wl);

// Go's %v rendering of a policy value, for log lines: [a b] for a list,
// map[k:v] for an object, the text itself for a string.
std::string PolicyValueText(const boost::json::value& value);

}  // namespace dorrik
