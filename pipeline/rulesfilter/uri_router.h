// The URI router of the rules filter: exact patterns in a hash map, prefix
// patterns (a trailing '*') in a radix tree, and the catch-all "/*".
//
// A router is filled while its rule set is built and never changed after
// the set is published; Match takes no lock and runs on many tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/types/module_action.h"
#include "pipeline/rulesfilter/radix_tree.h"

namespace dorrik {

struct RuleFilterConfigType;

struct RouteInfo {
  std::string pattern;  // as passed to AddRoute, before normalization
  std::string application;
  ModuleAction action = ModuleAction::Log;
  // The rule that added the route (its Hit counts the route's matches), or
  // null for routes of the self-tests.
  std::shared_ptr<const RuleFilterConfigType> rule;
};

// What Match answers; the views live as long as the router.
struct RouteMatch {
  std::string_view application;
  ModuleAction action = ModuleAction::Log;
  const RuleFilterConfigType* rule = nullptr;
};

class URIRouter {
 public:
  // An empty pattern adds nothing; a pattern without a leading '/' gets
  // one. "/*" is the root wildcard, a trailing '*' makes a prefix route,
  // anything else an exact route; a later route replaces an earlier one
  // under the same normalized pattern.
  void AddRoute(std::string_view pattern, std::string_view application, ModuleAction action,
                std::shared_ptr<const RuleFilterConfigType> rule);

  // The exact route of the URI as it stands, else the longest prefix, else
  // the root wildcard; an empty URI or no route gives ("", Log, null).
  RouteMatch Match(std::string_view uri) const;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ExactMap = std::unordered_map<std::string, RouteInfo, Hash, std::equal_to<>>;

  const ExactMap& exactMatches() const { return exactMatches_; }
  const rulesfilter::RadixTree<RouteInfo>& prefixTree() const { return prefixTree_; }
  const RouteInfo* rootWildcard() const { return rootWildcard_ ? rootWildcard_.get() : nullptr; }

 private:
  ExactMap exactMatches_;
  rulesfilter::RadixTree<RouteInfo> prefixTree_;
  std::unique_ptr<RouteInfo> rootWildcard_;
};

std::shared_ptr<URIRouter> NewURIRouter();

// The router as the dump command shows it (JSON object text): the exact
// routes, the prefix routes in ascending prefix order, the root wildcard
// and counts; routes that belong to a rule show its "hits".
std::string URIRouterDumpJson(const URIRouter& router);

}  // namespace dorrik
