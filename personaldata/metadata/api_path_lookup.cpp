/*
 * Files API names under their HTTP method and later maps a record's method and URI back to a
 * configured pattern. Registration sends a path without "{" to an exact set and other paths to a
 * pattern set plus a route tree. A lookup picks the application's session object or the default
 * one, asks the exact set first and the tree second, and counts what happened on the way. A miss,
 * like an exact hit, gives back the URI with no parameters, so only the counters and logs tell the
 * two apart.
 */
#include "personaldata/metadata/api_path_lookup.h"

#include <vector>

#include "core/config/global_config.h"
#include "core/log/log.h"
#include "core/stats/config_load_flags.h"
#include "core/stats/stats_records.h"
#include "identity/session/session_config.h"
#include "record/route/tree.h"

namespace dorrik::metadata {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits at runs of white space; leading and trailing space give no field.
std::vector<std::string_view> Fields(std::string_view s) {
  // The fields are views into s: they live no longer than the caller's text, so whoever keeps one
  // must copy it.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // After trailing space start equals s.size(), and this test drops the empty field: "GET /a "
    // gives just "GET" and "/a".
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string ParamsText(const std::map<std::string, std::string>& params) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  return out + "]";
}

}  // namespace

void addAPIPathLookup(std::string_view name, MethodPathLookupType& lookup) {
  std::vector<std::string_view> fields = Fields(name);
  if (fields.size() != 2) {
    LError(nullptr, "Method/Uri missing ", name);
    return;
  }
  const std::string_view method = fields[0];
  const std::string_view path = fields[1];
  if (auto err = route::ValidateUriPattern(path)) {
    LError(nullptr, "addAPIPathLookup: Invalid wildcard based API string", path, " error:", *err);
    Inc(CurrentConfigLoadFlags().APIConfigFailed);
    return;
  }
  // The entry is made only after both checks, so a rejected name leaves no method behind.
  // Otherwise a later lookup for that method would find an entry and no longer count
  // MethodNotFound.
  auto [it, made] = lookup.try_emplace(std::string(method));
  PathLookupType& entry = it->second;
  if (made || !entry.PathTree) entry.PathTree = std::make_shared<route::node>();

  if (path.find('{') == std::string_view::npos) {
    entry.Path.emplace(path);
    LError(nullptr, "addAPIPathLookup: Added Route to  Path", name);
    return;
  }
  // The set guards the tree: a path already in it returns here and is not inserted a second time.
  if (entry.ParameterizedPath.contains(path)) {
    LError(nullptr, "addAPIPathLookup: Already exists Path", name);
    return;
  }
  LError(nullptr, "Adding Route to ParameterizedPath: ", name);
  // The tables are still being built by this policy update and unpublished,
  // and the tree was made mutable above, so it may be added to.
  auto tree = std::const_pointer_cast<route::node>(entry.PathTree);
  // A method the route table does not know is filed under 0, which no
  // lookup finds; the lookup counts such records as UnknownMethod.
  tree->InsertRoute(route::routeMethodBits.Lookup(method).value_or(0), path, [] {});
  entry.ParameterizedPath.emplace(path);
}

APIPathParams getAPIPathParams(const NormalizedMsgInfo& rec, const std::string& app) {
  const std::string& method = rec.HTTPReq.Method;
  const std::string& uri = rec.HTTPReq.Uri;
  APIPathParams failed{uri, {}};

  std::shared_ptr<const SessionPerAppConfigType> cfg = SessionPolicyOf(app);
  if (!cfg) {
    // This counts even when the default application then supplies a configuration, so one record
    // can add to both MissingPolicy and Match.
    Inc(APIInferencerStats.MissingPolicy);
    cfg = SessionPolicyOf(GlobalConfigForThread().DefaultAppName);
    if (!cfg) {
      Inc(APIInferencerStats.MissingPolicyDef);
      return failed;
    }
  }
  auto m = cfg->mpathLookup.find(method);
  if (m == cfg->mpathLookup.end()) {
    LTrace(&rec, "Method Not found in lookup: ", method, ":", uri);
    Inc(APIInferencerStats.MethodNotFound);
    return failed;
  }
  const PathLookupType& entry = m->second;
  // Asked before the tree, so an exact name wins over a pattern: with "/users/me" and
  // "/users/{id}" both configured, "/users/me" answers itself without an id.
  if (entry.Path.contains(uri)) {
    LTrace(&rec, "Path Found in Path List");
    // The counter's name is historical: it counts these exact hits.
    Inc(APIInferencerStats.PathListNotFound);
    return failed;
  }
  std::optional<route::methodTyp> bits = route::routeMethodBits.Lookup(method);
  if (!bits) {
    LError(&rec, "getAPIPathParams: Unknown method in API lookup:", method);
    Inc(APIInferencerStats.UnknownMethod);
    return failed;
  }
  if (!entry.PathTree) {
    Inc(APIInferencerStats.NoMatch);
    return failed;
  }
  route::Context ctx;
  route::FoundRoute found = entry.PathTree->FindRoute(ctx, *bits, uri);
  if (!found.Node || !found.Endpoints) {
    Inc(APIInferencerStats.NoMatch);
    return failed;
  }
  const route::endpoint* ep = found.Endpoints->Find(*bits);
  if (!ep) {
    Inc(APIInferencerStats.InvalidHandle);
    Inc(APIInferencerStats.NoMatch);
    return failed;
  }
  APIPathParams r{ep->pattern, {}};
  const auto& values = ctx.URLParams.Values;
  // Keys and values pair up by position, as far as the shorter list goes: keys id, order with
  // values 42, 7 give id=42, order=7. A repeated key keeps its last value.
  for (size_t i = 0; i < ep->paramKeys.size() && i < values.size(); ++i)
    r.second.insert_or_assign(ep->paramKeys[i], std::string(values[i]));
  LTrace(&rec, "getAPIPathParams: pattern:", r.first, " params:", ParamsText(r.second));
  Inc(APIInferencerStats.Match);
  return r;
}

}  // namespace dorrik::metadata
