// The session module's policy object for one application, and the update
// that builds it.
//
// The object says, per API, where session keys, auth tokens, user ids,
// roles and response codes are found, which values never count as an
// identifier, and it is also the application's per-API table that the
// upload reads (apiGetAPIConfig). It is built new on every policy load and
// never changed afterwards, so any task may read it without a lock.
#pragma once

#include <boost/json/object.hpp>
#include <memory>

#include "identity/metadata_services.h"
#include "pipeline/modules/registry.h"
#include "record/param/exclude_values.h"

namespace dorrik {

struct SessionPerAppConfigType {
  MethodPathLookupType mpathLookup;                  // "MpathLookup"
  std::shared_ptr<const APIConfigMap> apiConfig;     // "APIConfig"; a "*" row once the file lists APIs
  HeaderListMap RequestIncludeHeaders;               // "RequestIncludeHeaders"
  HeaderListMap ResponseIncludeHeaders;              // "ResponseIncludeHeaders"
  MetaDataConfigMap ReqMetadataConfig;               // "ReqMetadataConfig"
  MetaDataConfigMap RespMetadataConfig;              // "RespMetadataConfig"
  std::shared_ptr<const route::node> WildCardTreeConfig;  // "WildCardTreeConfig"
  bool deepParseEnabledCfg = false;                  // "DeepParseEnabledCfg"
  ParamsExcludeValuesType paramsExcludeValuesCfg;    // "ParamsExcludeValuesCfg"
};

// The object's JSON form, keys in field order, as the operator's dumps show it.
boost::json::object SessionPerAppConfigToJson(const SessionPerAppConfigType& cfg);

// An API configuration table as {"Map": {API name: item}}.
boost::json::object APIConfigToJson(const APIConfigMap& map);

// The Session module's per-application policy slot: builds the object,
// forgets the locations learned for the application, and always succeeds
// with an empty Info (no version).
PolicyUpdateResult sessionPolicyUpdate(const SystemPolicyObject& app, const ModulePolicyInfoType& current);

// The session object of an application, or null when it has none.
std::shared_ptr<const SessionPerAppConfigType> SessionPolicyOf(std::string_view app);

// The application's per-API table from its session object, for
// SetAPIConfigSource; null when the application has no session object.
std::shared_ptr<const APIConfigMap> SessionAPIConfigOf(std::string_view app);

}  // namespace dorrik
