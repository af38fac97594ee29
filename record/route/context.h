// The state of one route lookup.
//
// A lookup (node::FindRoute) fills a Context with the parameter values it
// captured on the way and the pattern it matched. The context holds views:
// values point into the looked-up path, keys and patterns into the tree, so
// both must outlive every read of the context. A context is never shared
// between threads; Reset() empties it for the next lookup and keeps the
// lists' storage, so that a reused context makes a lookup allocation-free.
//
//   route::Context ctx;
//   auto found = tree->FindRoute(ctx, route::mGET, uri);
//   if (found.Node) { ... ctx.URLParams.Values ... }
//   ctx.Reset();
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorrik::route {

class Routes;

// Two parallel lists: key i names value i.
struct RouteParams {
  std::vector<std::string_view> Keys;
  std::vector<std::string_view> Values;

  void Add(std::string_view key, std::string_view value) {
    Keys.push_back(key);
    Values.push_back(value);
  }
};

struct Context {
  route::Routes* Routes = nullptr;  // a nested router; the tree does not use it
  std::string RoutePath;            // not used by the tree
  std::string RouteMethod;          // not used by the tree

  // The patterns matched so far, one per successful lookup.
  std::vector<std::string_view> RoutePatterns;
  // Every parameter captured so far. After a lookup the values hold one
  // entry per parameter position passed on the way, while the keys come
  // from the matched pattern alone: the two may differ in length.
  RouteParams URLParams;

  std::string_view routePattern;  // the pattern of the last match
  RouteParams routeParams;        // the lookup in progress
  bool methodNotAllowed = false;  // a path ended on a leaf without the method
  const void* parentCtx = nullptr;  // not used by the tree

  // Empties every field, keeping the lists' storage.
  void Reset();

  // The value of the last-added URLParams entry with `key`, searching from
  // the end; empty when there is none.
  std::string_view URLParam(std::string_view key) const;

  // The matched patterns joined, with every "/*/" collapsed to "/" (a
  // pattern ending in "/*" followed by one starting with "/").
  std::string RoutePattern() const;
};

}  // namespace dorrik::route
