/*
 * Maps policy words to enum values and renders the module's config, cache and statistics types as
 * JSON. The JSON functions nest: a table is built from pairs, a pair from two entities, and an
 * entity from its maps of analyzer results. Many empty or zero members are left out, so a missing
 * key usually means "empty" or 0. None of the functions takes a lock, so the caller must keep
 * shared tables from changing during the call.
 */
#include "personaldata/pii/pii_types.h"

#include <boost/json/array.hpp>

#include "core/config/json_time.h"
#include "core/settings/parse.h"

namespace dorrik {
namespace json = boost::json;

// The match is exact and case-sensitive: "request.body" gives Unknown. There is no query location
// for responses.
PIILocations PIILocationOf(std::string_view word) {
  if (word == "Request.header") return PIILocations::RequestHeader;
  if (word == "Request.query") return PIILocations::RequestQuery;
  if (word == "Request.body") return PIILocations::RequestBody;
  if (word == "Response.header") return PIILocations::ResponseHeader;
  if (word == "Response.body") return PIILocations::ResponseBody;
  return PIILocations::Unknown;
}

// Case is ignored, so "Hash" gives hash, while a word such as "None" falls through to anonymized.
EnObjective PIIObjectiveOf(std::string_view word) {
  const std::string w = settings::ToLower(word);
  if (w == "hash") return hash;
  if (w == "redaction") return redaction;
  if (w == "disabled") return disabled;
  return anonymized;  // "anonymized" and every word not in the table
}

std::string_view PIIHTTPMsgTypeText(int half) {
  switch (half) {
    case PIIHTTPMsgReq: return "PIIHTTPMsgReq";
    case PIIHTTPMsgResp: return "PIIHTTPMsgResp";
    default: return "Unknown HTTPMsg Type";
  }
}

// Enums and mask characters are written as numbers, so a mask of '#' shows as 35. APIKeyName is
// written but APIKeyValue is not, which keeps the key's value out of the output.
json::object PIIConfigToJson(const PIIConfigType& c) {
  json::object o;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  // Zero is dropped. For the action members further down this means that an action whose enum
  // value is 0 does not appear.
  auto num = [&](const char* key, int64_t v) {
    if (v != 0) o[key] = v;
  };
  o["Enabled"] = c.Enabled;
  o["HeaderAnonymization"] = c.HeaderAnonymization;
  text("ServerName", c.ServerName);
  text("ServerPort", c.ServerPort);
  text("APIKeyName", c.APIKeyName);
  text("AnalyzerAPI", c.AnalyzerAPI);
  text("CacheNotifAPI", c.CacheNotifAPI);
  o["AnalyzerReqContentType"] = c.AnalyzerReqContentType;
  num("CacheTimeout", c.CacheTimeout);
  num("FailedCacheTimeout", c.FailedCacheTimeout);
  num("SaaSQueryTimeout", c.SaaSQueryTimeout);
  num("ValidationCount", c.ValidationCount);
  if (!c.PIIEntityConfigMap.empty()) {
    json::object m;
    for (const auto& [name, e] : c.PIIEntityConfigMap)
      m[name] = json::object{
          {"MaskValue", e.MaskValue}, {"MaskCharacters", e.MaskCharacters}, {"MaskObjective", int64_t{e.MaskObjective}}};
    o["PIIEntityConfig"] = std::move(m);
  }
  if (!c.PIIStaticConfigMap.empty()) {
    json::object m;
    for (const auto& [endpoint, rules] : c.PIIStaticConfigMap) {
      // The array keeps the order of the rules, which matters because a later rule for the same
      // place overrides an earlier one.
      json::array a;
      for (const auto& r : rules)
        a.push_back(json::object{{"Action", static_cast<int>(r.Action)},
                                 {"Location", static_cast<int>(r.Location)},
                                 {"ParamName", r.ParamName},
                                 {"PIIType", r.PIIType}});
      m[endpoint] = std::move(a);
    }
    o["PIIStaticConfigMap"] = std::move(m);
  }
  // An unset optional and an empty map look the same in the output: the key is missing.
  if (c.DisabledHeaders && !c.DisabledHeaders->empty()) {
    json::object m;
    for (const auto& [name, a] : *c.DisabledHeaders) m[name] = json::object{{"Redact", a.Redact}};
    o["PIIHeaderActions"] = std::move(m);
  }
  num("QueryTimeoutAction", static_cast<int>(c.QueryTimeoutAction));
  num("GenericErrorAction", static_cast<int>(c.GenericErrorAction));
  num("ResultAwaitAction", static_cast<int>(c.ResultAwaitAction));
  o["DefaultMaskValue"] = c.DefaultMaskValue;
  o["DefaultMaskNumber"] = c.DefaultMaskNumber;
  num("DefaultMaskCharacters", c.DefaultMaskCharacters);
  o["UnformattedAnonymization"] = c.UnformattedAnonymization;
  o["CacheStatsStreamInterval"] = c.CacheStatsStreamInterval;
  o["DynamicCache"] = c.DynamicCache;
  return o;
}

json::object PIIAnalyzerResultToJson(const PIIAnalyzerResult& r) {
  json::object o;
  o["end"] = r.End;
  o["score"] = r.Score;
  o["start"] = r.Start;
  o["type"] = r.Type;
  o["JSONPath"] = r.JSONPath;
  o["GenJSONPath"] = r.GenJSONPath;
  // Sample is optional and is dereferenced only when set; an entry made from a static rule has
  // none until one is learned.
  if (r.Sample) o["Sample"] = *r.Sample;
  return o;
}

namespace {

// Adds nothing for a null map and nothing for an empty one, so the output does not tell a half
// without rules from one whose map is empty.
void InfoMember(json::object& o, const char* key, const std::shared_ptr<PIIAnonyInfoMap>& m) {
  if (!m || m->empty()) return;
  json::object x;
  for (const auto& [k, r] : *m) x[k] = PIIAnalyzerResultToJson(r);
  o[key] = std::move(x);
}

}  // namespace

// State is written even when 0, so an unused half can still be recognised, while EvalCount and
// SendUpdate appear only when set.
json::object PIIEntityTypeToJson(const PIIEntityType& e) {
  json::object o;
  o["CacheHTTPMsgType"] = static_cast<int>(e.CacheHTTPMsgType);
  if (!e.Application.empty()) o["Application"] = e.Application;
  o["State"] = e.State;
  if (e.EvalCount != 0) o["EvalCount"] = e.EvalCount;
  InfoMember(o, "BodyAnonyInfo", e.BodyAnonyInfo);
  InfoMember(o, "QueryAnonyInfo", e.QueryAnonyInfo);
  InfoMember(o, "HeaderAnonyInfo", e.HeaderAnonyInfo);
  o["CacheCreationTime"] = JsonTime(e.CacheCreationTime);
  o["CacheUpdateTime"] = JsonTime(e.CacheUpdateTime);
  if (e.SendUpdate) o["SendUpdate"] = true;
  o["APIType"] = e.APIType;
  return o;
}

// The request half comes first and both are written even if unused, so readers can rely on
// positions 0 and 1.
json::value PIIEntityPairToJson(const PIIEntityPair& p) {
  return json::array{PIIEntityTypeToJson(p[0]), PIIEntityTypeToJson(p[1])};
}

json::object PIIApiTableToJson(const piiAPICacheType& c) {
  json::object o;
  for (const auto& [api, pair] : c.ApiTable) o[api] = PIIEntityPairToJson(pair);
  return o;
}

json::object PIICacheStatsToJson(const PIIEntityStatMap& m) {
  json::object o;
  for (const auto& [api, pair] : m.CacheStats) {
    json::array a;
    for (const CacheStatsType& s : pair) {
      // A half without hits consists of this member alone; EntityStats is added only when there
      // are entries.
      json::object x{{"HTTPmsgType", s.HTTPmsgType}};
      if (!s.EntityStatMap.empty()) {
        json::object stats;
        // HitCount is atomic, and the relaxed load gives a whole but possibly slightly old count.
        // That covers the counter only, not the map being iterated.
        for (const auto& [path, e] : s.EntityStatMap)
          stats[path] = json::object{{"Where", e.Where},
                                     {"EntityType", e.EntityType},
                                     {"HitCount", e.HitCount.load(std::memory_order_relaxed)}};
        x["EntityStats"] = std::move(stats);
      }
      a.push_back(std::move(x));
    }
    o[api] = std::move(a);
  }
  return o;
}

}  // namespace dorrik
