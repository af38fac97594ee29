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
// A member left empty answers the neutral result: no API table rows, no
// locations, no headers, no value at any location, no token, no user,
// caches that are empty and learn nothing, no response-code override.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// A token parsed at a location: the text that stands for the user or
// session (a claim, the token, the Basic user name), its detected format,
// its hash (only with hashing of tokens on) and the parse error, if any.
struct MetaDataTokenResult {
  std::string value;
  std::optional<std::string> error;
  MetaDataTokenSchemeType scheme = MetaDataTokenSchemeType::MetaDataTokenSchemeNone;
  MetaDataTokenType type = MetaDataTokenType::MetaDataTokenRaw;
  std::string hash;
};

// A claim of a parsed token, with the token's JWT snippet.
struct MetaDataClaimResult {
  std::string value;
  std::string snippet;
};

// A user id or role found for a record: the value, its JWT snippet, the
// location that gave it, or the error "Not found" (and no location).
struct MetaDataUserInfoResult {
  std::string value;
  std::string snippet;
  std::optional<MetaDataType> location;
  std::optional<std::string> error;
};

// Refuses values that never name a user; empty means no validation.
using MetaDataValueValidator = std::function<bool(std::string_view value)>;

// The locations learned for one application and API id, in learning order;
// shared read-only, so a reader keeps it without a copy or a lock.
using LearnedLocations = std::shared_ptr<const std::vector<MetaDataType>>;

// One learned-location cache as the session module sees it.
struct LocationCacheServices {
  // Forgets every list of the application.
  std::function<void(std::string_view app)> ClearApp;
  // The number of locations over all applications.
  std::function<size_t()> Size;
  // The list of (application, API id), or null when none is learned (API
  // ids outside 1 to 16,000,000 never are).
  std::function<LearnedLocations(std::string_view app, uint64_t api_id)> Get;
  // Learns `loc` unless the id is out of range, the list holds one of the
  // same kind and sub-location, or the list is full.
  std::function<void(std::string_view app, uint64_t api_id, const MetaDataType& loc)> Set;
};

struct MetaDataServices {
  // The application's API table and method-and-path lookup, from its API
  // configuration file.
  std::function<APIConfigResult(const SystemPolicyObject& app)> smartDetectionReadAPIConfig;
  // The request and response headers the application keeps.
  std::function<IncludeHeadersResult(const SystemPolicyObject& app)> smartDetectionUpdateHeadersToPopulate;
  // The application's configured locations per API and its wildcard tree.
  std::function<MetaDataConfigResult(const SystemPolicyObject& app)> smartDetectionUpdateMetaDataConfig;

  // The record-side calls of the Session row's data handler.
  //
  // The value at a location of the record; empty when there is none.
  std::function<std::string(const NormalizedMsgInfo& rec, const MetaDataType& loc)> _getMetaDataFromLocation;
  // Parses the value found at `loc` for the metadata name `key_name` as a
  // Basic, bearer, JWT or raw token and keeps it in the record's TokenData.
  std::function<MetaDataTokenResult(NormalizedMsgInfo& rec, std::string_view value, std::string_view key_name,
                                    const MetaDataType& loc)>
      metaDataParseGetAndCacheToken;
  // Lists `loc` (none: nothing to list) for redaction with the token's
  // detected format and hash, when the application redacts and `loc` is
  // marked for it.
  std::function<void(NormalizedMsgInfo& rec, const MetaDataType* loc, MetaDataTokenSchemeType scheme,
                     MetaDataTokenType type, std::string_view hash)>
      metaDataUpdateRedactionList;
  // The claim at JSON path `claim` of the token kept for `loc`.
  std::function<MetaDataClaimResult(const NormalizedMsgInfo& rec, std::string_view claim, const MetaDataType& loc)>
      metaDataGetTokenFieldValue;
  // The record's "user_id" or "user_role" (`key`), learned locations first,
  // request side before response side; a value `validator` refuses counts
  // as not found. Notes `key` + "_source".
  std::function<MetaDataUserInfoResult(NormalizedMsgInfo& rec, std::string_view key,
                                       const SessionPerAppConfigType& cfg, const MetaDataValueValidator& validator)>
      metaDataGetUserInfo;
  // The user-id validator: refuses empty values and the invalid user ids
  // of the global configuration.
  MetaDataValueValidator IsValidUserId;
  // Replaces a record's response code by the one its response carries, as
  // the application's "response_code" locations say; the Session row runs
  // it first on every record.
  std::function<void(NormalizedMsgInfo& rec, const SessionPerAppConfigType& cfg)> OverrideResponseCode;
  // A location's display name ("Request.Header.X-Session"); "Invalid
  // Location" for none.
  std::function<std::string(const MetaDataType* loc)> metaDataLocationTypeToString;
  // A detected token format's name: "basic", "bearer", "jwt", "basic.jwt",
  // "bearer.jwt", or "custom" when neither part is known.
  std::function<std::string(MetaDataTokenFormatType format)> _metaDataTokenFormatToString;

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
LearnedLocations LocationCacheGet(const LocationCacheServices& cache, std::string_view app, uint64_t api_id);
void LocationCacheSet(const LocationCacheServices& cache, std::string_view app, uint64_t api_id,
                      const MetaDataType& loc);

}  // namespace dorrik
