#include "identity/session/session_config.h"

#include <boost/json/array.hpp>

#include "core/config/deep_parse.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/stats/stats_records.h"

namespace dorrik {
namespace json = boost::json;
namespace {

json::array Strings(const StringSet& set) {
  json::array a;
  for (const auto& s : set) a.emplace_back(s);
  return a;
}

json::object ListMapJson(const HeaderListMap& m) {
  json::object o;
  for (const auto& [k, list] : m) {
    json::array a;
    for (const auto& v : list) a.emplace_back(v);
    o[k] = std::move(a);
  }
  return o;
}

json::object MetaDataJson(const MetaDataType& m) {
  json::array run_on;
  for (uint64_t s : m.RunOnStatus) run_on.emplace_back(s);
  json::object o;
  o["Redact"] = m.Redact;
  o["IsCookie"] = m.IsCookie;
  o["Loc"] = static_cast<int>(m.Loc);
  o["Type"] = static_cast<int>(m.Type);
  o["SubLocation"] = m.SubLocation;
  o["JWTKey"] = m.JWTKey;
  o["RespStatusRegexStr"] = m.RespStatusRegexStr;
  if (m.RespStatusRegex) o["RespStatusRegex"] = json::object{};
  else o["RespStatusRegex"] = nullptr;
  o["StatusCode"] = m.StatusCode;
  if (run_on.empty()) o["RunOnStatus"] = nullptr;
  else o["RunOnStatus"] = std::move(run_on);
  return o;
}

json::object MetaDataConfigJson(const MetaDataConfigMap& m) {
  json::object o;
  for (const auto& [api, names] : m) {
    json::object per_name;
    for (const auto& [name, locations] : names) {
      json::array a;
      for (const auto& loc : locations) a.push_back(MetaDataJson(loc));
      per_name[name] = std::move(a);
    }
    o[api] = std::move(per_name);
  }
  return o;
}

json::object APIItemJson(const APIConfigItemType& i) {
  return {{"SendCompleteMsg", i.SendCompleteMsg},
          {"IsAuth", i.IsAuth},
          {"Sampling", json::object{{"Period", i.Sampling.Period}, {"TimeStamp", i.Sampling.TimeStamp}}},
          {"APIID", i.APIID},
          {"ModuleRunList", i.ModuleRunList},
          {"DebugDelayTimeMilli", i.DebugDelayTimeMilli},
          {"DebugReqDelayTimeMilli", i.DebugReqDelayTimeMilli},
          {"DebugRespDelayTimeMilli", i.DebugRespDelayTimeMilli}};
}

// The learned locations of the application are forgotten: the new policy
// may place its tokens elsewhere.
void ClearLearnedLocations(const std::string& app) {
  const MetaDataServices& s = GetMetaDataServices();
  LTrace(nullptr, "Clearing auth location cache for app: ", app,
         " auth session key size: ", LocationCacheSize(s.authSessionKeyCache),
         " session key size: ", LocationCacheSize(s.sessionKeyCache));
  LTrace(nullptr, "Clearing user info location cache for app: ", app, " user_id size: ",
         LocationCacheSize(s.userIdCache), " user_role size: ", LocationCacheSize(s.userRoleCache));
  for (const LocationCacheServices* c : {&s.authSessionKeyCache, &s.sessionKeyCache, &s.userIdCache, &s.userRoleCache})
    LocationCacheClearApp(*c, app);
  Inc(AuthLocationCacheStats.PolicyInvalidation);
  LTrace(nullptr, "After clearing auth location cache size: ", LocationCacheSize(s.authSessionKeyCache),
         " session key size: ", LocationCacheSize(s.sessionKeyCache));
  LTrace(nullptr, "After clearing user info location cache for app: ", app, " user_id size: ",
         LocationCacheSize(s.userIdCache), " user_role size: ", LocationCacheSize(s.userRoleCache));
}

}  // namespace

json::object APIConfigToJson(const APIConfigMap& map) {
  json::object api;
  for (const auto& [name, item] : map) api[name] = APIItemJson(item);
  return json::object{{"Map", std::move(api)}};
}

json::object SessionPerAppConfigToJson(const SessionPerAppConfigType& c) {
  json::object mpath;
  for (const auto& [method, lookup] : c.mpathLookup) {
    json::object o;
    if (!lookup.Path.empty()) o["Path"] = Strings(lookup.Path);
    if (!lookup.ParameterizedPath.empty()) o["ParameterizedPath"] = Strings(lookup.ParameterizedPath);
    mpath[method] = std::move(o);
  }
  json::object excluded;
  for (const auto& [value, list] : c.paramsExcludeValuesCfg) {
    json::array a;
    for (const auto& v : list) a.emplace_back(v);
    if (a.empty()) excluded[value] = nullptr;
    else excluded[value] = std::move(a);
  }
  json::object o;
  o["MpathLookup"] = std::move(mpath);
  o["APIConfig"] = c.apiConfig ? APIConfigToJson(*c.apiConfig) : json::object{{"Map", json::object{}}};
  o["RequestIncludeHeaders"] = ListMapJson(c.RequestIncludeHeaders);
  o["ResponseIncludeHeaders"] = ListMapJson(c.ResponseIncludeHeaders);
  o["ReqMetadataConfig"] = MetaDataConfigJson(c.ReqMetadataConfig);
  o["RespMetadataConfig"] = MetaDataConfigJson(c.RespMetadataConfig);
  if (c.WildCardTreeConfig) o["WildCardTreeConfig"] = json::object{};
  else o["WildCardTreeConfig"] = nullptr;
  o["DeepParseEnabledCfg"] = c.deepParseEnabledCfg;
  o["ParamsExcludeValuesCfg"] = std::move(excluded);
  return o;
}

PolicyUpdateResult sessionPolicyUpdate(const SystemPolicyObject& app, const ModulePolicyInfoType&) {
  auto cfg = std::make_shared<SessionPerAppConfigType>();
  APIConfigResult api = smartDetectionReadAPIConfig(app);
  cfg->mpathLookup = std::move(api.mpathLookup);
  cfg->apiConfig = std::make_shared<const APIConfigMap>(std::move(api.apiConfig));
  IncludeHeadersResult headers = smartDetectionUpdateHeadersToPopulate(app);
  cfg->RequestIncludeHeaders = std::move(headers.RequestIncludeHeaders);
  cfg->ResponseIncludeHeaders = std::move(headers.ResponseIncludeHeaders);
  MetaDataConfigResult meta = smartDetectionUpdateMetaDataConfig(app);
  cfg->ReqMetadataConfig = std::move(meta.ReqMetadataConfig);
  cfg->RespMetadataConfig = std::move(meta.RespMetadataConfig);
  cfg->WildCardTreeConfig = std::move(meta.WildCardTreeConfig);
  ClearLearnedLocations(app.AppName);
  // The switch as the global update left it.
  cfg->deepParseEnabledCfg = DeepParseEnabled();
  cfg->paramsExcludeValuesCfg = ParamUpdatePolicy(app).values;

  PolicyUpdateResult r;
  r.ok = true;
  r.obj.PolicyObj = std::shared_ptr<const SessionPerAppConfigType>(std::move(cfg));
  return r;
}

std::shared_ptr<const SessionPerAppConfigType> SessionPolicyOf(std::string_view app) {
  return ModuleAppPolicyAs<SessionPerAppConfigType>(ModulesID::Session, app);
}

std::shared_ptr<const APIConfigMap> SessionAPIConfigOf(std::string_view app) {
  auto cfg = SessionPolicyOf(app);
  return cfg ? cfg->apiConfig : nullptr;
}

}  // namespace dorrik
