// The rules filter: which customer application a request belongs to, and
// the action the policy attaches to it.
//
// The rules come from the global policy's "rule_filters" object and are
// tried in a fixed order: composites (host and URI patterns together), then
// the URI router, then single header and upstream-IP rules by priority.
// The first match gives the application and the action.
//
// A policy update builds a whole new set apart and publishes it in one
// step; detection takes no lock: it loads the set once (a single atomic
// sequence-number load on the common path, see ActiveRuleFilterSet) and
// runs first-match loops over lists sorted when the set was built. The
// patterns of each kind (composite hosts, composite URIs, each header's
// rules) are also compiled together into one combined matcher, so that a
// record costs one pass over each text it looks at, whatever the number of
// rules; the loops then only read which rules matched. A published set
// never changes again, except for its rules' hit counters.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <re2/re2.h>

#include "core/types/module_action.h"
#include "pipeline/modules/module_types.h"
#include "pipeline/rulesfilter/ip_prefix_tree.h"
#include "pipeline/rulesfilter/uri_router.h"
#include "record/metadata_types.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct SystemPolicyObject;

// One rule.
struct RuleFilterConfigType {
  double Priority = 65535;  // smaller first
  MetaDataLocation Location = MetaDataLocation::Unknown;
  // Header rules: the header's canonical name; composites: "Host";
  // upstream-IP rules: the policy's text, not used for matching.
  std::string SubLocation;
  std::string IdentifiedApp;
  ModuleAction Action = ModuleAction::Log;
  std::string ActionStr;
  std::vector<boost::json::value> Expr;  // the policy's "expr" as written
  std::vector<std::unique_ptr<const re2::RE2>> Regex;  // header rules
  std::vector<std::string> DebugRegexStr;              // their rewritten texts
  rulesfilter::IPPrefixTree IPRadixTree;               // upstream-IP rules
  mutable std::atomic<uint64_t> Hit{0};                // records this rule identified
  std::string Operator;                                // composites: "AND", "OR", ...
  std::vector<std::unique_ptr<const re2::RE2>> HostRegex;
  std::vector<std::unique_ptr<const re2::RE2>> URIRegex;
};

using RuleFilterPtr = std::shared_ptr<const RuleFilterConfigType>;

// The combined matchers of a set (rules_filter.cpp).
struct RuleFilterMatchIndex;

struct ruleFilterSet {
  std::vector<RuleFilterPtr> Rules;       // header and upstream-IP rules, by Priority
  std::vector<RuleFilterPtr> Composites;  // by Priority
  std::shared_ptr<const ::dorrik::URIRouter> URIRouter;
  // Built with Rules and Composites in their final order; null for an
  // empty set (the loops then try each pattern alone).
  std::shared_ptr<const RuleFilterMatchIndex> Index = nullptr;
};

// The version of the "rule_filters" object last applied, 0 for none.
double RuleFilterConfigVersion();

// The set in force; never null once initRulesFilter has run (an empty set
// before that too). The reference is kept per thread and refreshed when a
// new set is published, so the common path is one atomic load.
const std::shared_ptr<const ruleFilterSet>& ActiveRuleFilterSet();

// The set as the configuration dump shows it: {"Rules": [...],
// "Composites": [...], "URIRouter": the router's dump}, each rule with
// "Priority", "Location", "SubLocation", "IdentifiedApp", "Action",
// "ActionStr", "Expr", "DebugRegexStr", "Hit" and "Operator" (the compiled
// patterns are left out).
boost::json::object RuleFilterSetToJson(const ruleFilterSet& set);

// Module handlers of the "RulesFilter" row.
bool initRulesFilter();
ModuleReturn rulesFilterDataHandler(const NormalizedMsgInfo& rec);
// Always answers true; the module keeps no policy object of its own.
bool rulesGlobalFilterPolicyUpdate(const SystemPolicyObject& global);
// Hands the row's handlers to the module registry (before initModulesInfra).
void RegisterRulesFilterModule();

// (application, action) of the first matching rule; ("", Log) when none.
std::pair<std::string, ModuleAction> RulesFilterDetectAppAndAction(const NormalizedMsgInfo& rec);

// Whether the text matches one of the rule's header patterns (or one of
// the list); false for an empty text or an empty list.
bool rulesFilterRegexMatch(const RuleFilterConfigType& rule, std::string_view text);
bool rulesFilterRegexMatchSlice(const std::vector<std::unique_ptr<const re2::RE2>>& patterns, std::string_view text);

// The regular expression text of a policy pattern: a star at the start or
// end means "found at the end" / "at the start"; both, "anywhere"; none,
// anywhere for header and host patterns and the whole text for composite
// URI patterns. Case is left to the caller.
std::string RewriteRulePattern(std::string_view pattern, bool whole_when_plain);

}  // namespace dorrik
