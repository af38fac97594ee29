/*
 * Finds where a metadata item is configured for a record by trying keys from most to least
 * specific: the record's API string, the wildcard string built from the route tree, then "*". A
 * step whose list is missing or empty hands over to the next one. Results are references into the
 * caller's table or to one shared empty list, so no list is copied.
 */
#include "identity/session/metadata_locations.h"

#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "record/route/tree.h"

namespace dorrik {
namespace {

const std::vector<MetaDataType>* ListOf(const MetaDataConfigMap& side, std::string_view api, std::string_view name) {
  const auto a = side.find(api);
  if (a == side.end()) return nullptr;
  const auto n = a->second.find(name);
  if (n == a->second.end() || n->second.empty()) return nullptr;
  return &n->second;
}

}  // namespace

std::string _metaDataGetWildCardMatch(const NormalizedMsgInfo& rec, const SessionPerAppConfigType& cfg) {
  const std::string_view api = rec.APIString;
  const size_t blank = api.find(' ');
  if (blank == std::string_view::npos) return {};
  const std::string_view method = api.substr(0, blank);
  // The second blank-separated field is the path.
  std::string_view path = api.substr(blank + 1);
  // Without a second blank find gives npos and the rest is kept whole; "GET /a x" gives "/a".
  path = path.substr(0, path.find(' '));
  const auto bits = route::routeMethodBits.Lookup(method);
  if (!bits) {
    LError(&rec, "Unknown method in API lookup:", method);
    Inc(APIInferencerStats.UnknownMethod);
    return {};
  }
  if (!cfg.WildCardTreeConfig) return {};
  route::Context ctx;
  const route::FoundRoute found = cfg.WildCardTreeConfig->FindRoute(ctx, *bits, path);
  if (!found.Endpoints) return {};
  const auto request_bits = route::routeMethodBits.Lookup(rec.HTTPReq.Method);
  if (!request_bits) return {};
  // The path was searched with the API string's method, but the endpoint is picked by the
  // request's own: a POST record whose API string says GET finds no match on a GET-only pattern.
  const route::endpoint* e = found.Endpoints->Find(*request_bits);
  if (!e || !e->handler) return {};
  std::string match = rec.HTTPReq.Method;
  match += ' ';
  match += e->pattern;
  return match;
}

const std::vector<MetaDataType>& sessionGetMetaDataLocations(const NormalizedMsgInfo& rec, std::string_view name,
                                                             const MetaDataConfigMap& side, bool exact_only,
                                                             const SessionPerAppConfigType& cfg) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::vector<MetaDataType> kNone;
  if (side.empty()) return kNone;
  if (const auto* list = ListOf(side, rec.APIString, name)) return *list;
  const std::string wildcard = _metaDataGetWildCardMatch(rec, cfg);
  LTrace(&rec, "API:", rec.APIString, " wildcard matches:", wildcard);
  if (!wildcard.empty())
    if (const auto* list = ListOf(side, wildcard, name)) return *list;
  if (exact_only) return kNone;
  if (const auto* list = ListOf(side, "*", name)) return *list;
  return kNone;
}

}  // namespace dorrik
