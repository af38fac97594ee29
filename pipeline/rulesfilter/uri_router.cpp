/*
 * Finds the application for a request URI in three stores that run from specific to general: exact
 * routes, prefix routes and one root wildcard. AddRoute sends a pattern to one of them by its
 * shape, Match asks them in that order and stops at the first that answers, and URIRouterDumpJson
 * prints them.
 */
#include "pipeline/rulesfilter/uri_router.h"

#include <algorithm>
#include <vector>

#include "core/json/writer.h"
#include "pipeline/rulesfilter/rules_filter.h"

namespace dorrik {

std::shared_ptr<URIRouter> NewURIRouter() { return std::make_shared<URIRouter>(); }

void URIRouter::AddRoute(std::string_view pattern, std::string_view application, ModuleAction action,
                         std::shared_ptr<const RuleFilterConfigType> rule) {
  if (pattern.empty()) return;
  std::string normalized;
  if (pattern.front() != '/') normalized.push_back('/');
  normalized.append(pattern);
  RouteInfo route{std::string(pattern), std::string(application), action, std::move(rule)};
  if (normalized == "/*") {
    rootWildcard_ = std::make_unique<RouteInfo>(std::move(route));
  } else if (normalized.back() == '*') {
    normalized.pop_back();
    prefixTree_.Insert(normalized, std::move(route));
  } else {
    exactMatches_.insert_or_assign(std::move(normalized), std::move(route));
  }
}

// A match leaves the rule's Hit alone, so counting is up to the caller.
RouteMatch URIRouter::Match(std::string_view uri) const {
  if (uri.empty()) return {};
  const RouteInfo* r = nullptr;
  if (auto it = exactMatches_.find(uri); it != exactMatches_.end()) {
    r = &it->second;
  } else if (const RouteInfo* p = prefixTree_.LongestPrefix(uri)) {
    r = p;
  } else if (rootWildcard_) {
    r = rootWildcard_.get();
  }
  if (!r) return {};
  return RouteMatch{r->application, r->action, r->rule.get()};
}

namespace {
void RouteMembers(JsonWriter& w, const RouteInfo& r) {
  w.Member("pattern", r.pattern);
  w.Member("application", r.application);
  w.Member("action", static_cast<int>(r.action));
  // Detection may be adding to the counter meanwhile; the number stands alone, so a relaxed load
  // is enough.
  if (r.rule) w.Member("hits", static_cast<unsigned long long>(r.rule->Hit.load(std::memory_order_relaxed)));
}
}  // namespace

std::string URIRouterDumpJson(const URIRouter& router) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("exactMatches");
  w.BeginObject();
  std::vector<const URIRouter::ExactMap::value_type*> exact;
  for (const auto& e : router.exactMatches()) exact.push_back(&e);
  // The hash map has no fixed order; sorting pointers gives a steady dump without copying the
  // routes.
  std::sort(exact.begin(), exact.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (auto* e : exact) {
    w.Key(e->first);
    w.BeginObject();
    RouteMembers(w, e->second);
    w.EndObject();
  }
  w.EndObject();
  w.Key("prefixPatterns");
  w.BeginArray();
  router.prefixTree().Walk([&](const std::string& prefix, const RouteInfo& r) {
    w.BeginObject();
    w.Member("prefix", prefix);
    RouteMembers(w, r);
    w.EndObject();
  });
  w.EndArray();
  if (const RouteInfo* root = router.rootWildcard()) {
    w.Key("rootWildcard");
    w.BeginObject();
    RouteMembers(w, *root);
    w.EndObject();
  }
  w.Key("stats");
  w.BeginObject();
  w.Member("exactMatchCount", static_cast<unsigned long long>(router.exactMatches().size()));
  w.Member("prefixPatternCount", static_cast<unsigned long long>(router.prefixTree().size()));
  w.Member("hasRootWildcard", router.rootWildcard() != nullptr);
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace dorrik
