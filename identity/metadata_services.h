// What the session module asks of the metadata library.
//
// The metadata library (personal data and metadata) sits above identity:
// it reads an application's API configuration file, its metadata locations
// and the headers it keeps, and it owns the four learned-location caches.
// The session module's policy update calls it through this one table, which
// main fills once before the first policy load:
//
//   MetaDataServices s;
//   s.smartDetectionReadAPIConfig = &ReadAPIConfig;
//   ...
//   SetMetaDataServices(std::move(s));
//
// A member left empty answers the empty result: no API table rows, no
// locations, no headers, caches of size 0, no response-code override.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/upload/api_config.h"
#include "record/metadata_types.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct SessionPerAppConfigType;
struct SystemPolicyObject;

namespace route {
// The route tree of API path patterns; built with the record's route
// matching and only carried here.
struct node;
}  // namespace route

using StringSet = std::set<std::string, std::less<>>;
using HeaderListMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// The API names of one method: the plain paths, the patterns, and the
// route tree of the patterns.
struct PathLookupType {
  StringSet Path;
  StringSet ParameterizedPath;
  std::shared_ptr<const route::node> PathTree;
};
// Method (as written) to its API names.
using MethodPathLookupType = std::map<std::string, PathLookupType, std::less<>>;

// API string to metadata name ("session_key", "user_id", ...) to its
// locations in configuration order.
using MetaDataConfigMap =
    std::map<std::string, std::map<std::string, std::vector<MetaDataType>, std::less<>>, std::less<>>;

struct APIConfigResult {
  MethodPathLookupType mpathLookup;
  APIConfigMap apiConfig;
};
struct IncludeHeadersResult {
  HeaderListMap RequestIncludeHeaders;   // lower-case header names
  HeaderListMap ResponseIncludeHeaders;
};
struct MetaDataConfigResult {
  MetaDataConfigMap ReqMetadataConfig;
  MetaDataConfigMap RespMetadataConfig;
  std::shared_ptr<const route::node> WildCardTreeConfig;
};

// One learned-location cache as the session module sees it.
struct LocationCacheServices {
  std::function<void(std::string_view app)> ClearApp;
  std::function<size_t()> Size;
};

struct MetaDataServices {
  std::function<APIConfigResult(const SystemPolicyObject& app)> smartDetectionReadAPIConfig;
  std::function<IncludeHeadersResult(const SystemPolicyObject& app)> smartDetectionUpdateHeadersToPopulate;
  std::function<MetaDataConfigResult(const SystemPolicyObject& app)> smartDetectionUpdateMetaDataConfig;
  // Replaces a record's response code by the one its response carries, as
  // the application's "response_code" locations say; the Session row runs
  // it first on every record.
  std::function<void(NormalizedMsgInfo& rec, const SessionPerAppConfigType& cfg)> OverrideResponseCode;
  // The caches "auth_session_key", "session_key", "user_id", "user_role".
  LocationCacheServices authSessionKeyCache;
  LocationCacheServices sessionKeyCache;
  LocationCacheServices userIdCache;
  LocationCacheServices userRoleCache;
};

// Installs the table; main only, before the first policy load.
void SetMetaDataServices(MetaDataServices services);
// The table in force (empty members until filled).
const MetaDataServices& GetMetaDataServices();

// The calls as the session module makes them: each gives the empty result
// when its member is empty.
APIConfigResult smartDetectionReadAPIConfig(const SystemPolicyObject& app);
IncludeHeadersResult smartDetectionUpdateHeadersToPopulate(const SystemPolicyObject& app);
MetaDataConfigResult smartDetectionUpdateMetaDataConfig(const SystemPolicyObject& app);
size_t LocationCacheSize(const LocationCacheServices& cache);
void LocationCacheClearApp(const LocationCacheServices& cache, std::string_view app);

}  // namespace dorrik
