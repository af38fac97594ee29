// The personal-data module's records: its per-application policy object,
// the static rule caches built from it, and the per-API statistics the
// anonymizers count into.
//
// A policy object (`PIIConfigType`) is built whole by one policy update and
// never changed afterwards. The caches of one application are replaced
// whole by its next enabled policy update; within one generation the rules
// stay fixed and the anonymizers only add samples.
//
// The three anonymization maps of a cache entry are shared: an entry copied
// out of a cache under its read lock still refers to the cache's own maps,
// so that samples merged later (under the write lock) land in the cache,
// and a cache cleared meanwhile keeps the maps alive until the copy goes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "record/metadata_types.h"

namespace dorrik {

enum class PIILocations : uint8_t {
  Unknown = 0,
  RequestHeader = 1,   // "Request.header"
  RequestQuery = 2,    // "Request.query"
  RequestBody = 3,     // "Request.body"
  ResponseHeader = 4,  // "Response.header"
  ResponseBody = 5,    // "Response.body"
};
// The location of a policy word, matched exactly; 0 for any other word.
PIILocations PIILocationOf(std::string_view word);

enum class StaticAction : uint8_t { apply = 1, StaticActionSkip = 2 };

enum EnObjective : int64_t { anonymized = 0, hash = 1, redaction = 2, disabled = 3 };
// The objective of a word, looked up lower-cased; `anonymized` for a word
// not in the table.
EnObjective PIIObjectiveOf(std::string_view word);

enum class ErrorAction : uint8_t { drop = 1, ErrorActionPass = 2 };

// "PIIHTTPMsgReq", "PIIHTTPMsgResp", or "Unknown HTTPMsg Type".
std::string_view PIIHTTPMsgTypeText(int half);

// PIIEvalState values.
inline constexpr PIIEvalState kPIIStateUnformattedBody = 2;
inline constexpr PIIEvalState kPIIStateInfoReady = 4;
inline constexpr PIIEvalState kPIIStateNothingPending = 5;

// The treatment of one PII type.
struct PIIEntityConfigType {
  int32_t MaskValue = 0;  // the mask character; 0: none
  int64_t MaskCharacters = 0;
  EnObjective MaskObjective = anonymized;
};

// One static rule of an endpoint.
struct PIIStaticConfigType {
  StaticAction Action = StaticAction::StaticActionSkip;
  PIILocations Location = PIILocations::Unknown;
  std::string ParamName;  // header name, query name or body path
  std::string PIIType;    // key into PIIEntityConfigMap
};

struct PIIHeaderActionsType {
  bool Redact = false;
};

// The module's policy object of one application.
struct PIIConfigType {
  bool Enabled = true;
  bool HeaderAnonymization = true;
  std::string ServerName = "pii-analyzer";
  std::string ServerPort = "443";
  std::string APIKeyValue;  // never written out
  std::string APIKeyName = "Api-Key";
  std::string AnalyzerAPI = "/app/v1/piianalyze";
  std::string CacheNotifAPI = "/api/controller/*/piicache";
  std::string AnalyzerReqContentType = "application/json";
  int64_t CacheTimeout = 3600;
  int64_t FailedCacheTimeout = 60;
  int64_t SaaSQueryTimeout = 5;
  int64_t ValidationCount = 1;
  std::map<std::string, PIIEntityConfigType, std::less<>> PIIEntityConfigMap;
  std::map<std::string, std::vector<PIIStaticConfigType>> PIIStaticConfigMap;
  // Lower-case header name -> action; absent for a disabled module.
  std::optional<std::map<std::string, PIIHeaderActionsType>> DisabledHeaders;
  ErrorAction QueryTimeoutAction = ErrorAction::drop;
  ErrorAction GenericErrorAction = ErrorAction::ErrorActionPass;
  ErrorAction ResultAwaitAction = ErrorAction::ErrorActionPass;
  int32_t DefaultMaskValue = '#';
  int32_t DefaultMaskNumber = '1';
  int64_t DefaultMaskCharacters = 8;
  bool UnformattedAnonymization = false;
  int64_t CacheStatsStreamInterval = 30;
  bool DynamicCache = false;
};

// The policy object's JSON form ("dp-module-app-policy").
boost::json::object PIIConfigToJson(const PIIConfigType& c);

// The anonymization information of one parameter of a cache entry.
struct PIIAnalyzerResult {
  int64_t End = 0;
  double Score = 0;
  int64_t Start = 0;  // the first byte that masking touches
  std::string Type;   // the PII type
  std::string JSONPath;
  std::string GenJSONPath;  // the path or name the anonymizers act on
  std::optional<boost::json::value> Sample;  // the first replacement written
};

// Name or path -> anonymization information, for one location of an entry.
struct PIIAnonyInfoMap : std::map<std::string, PIIAnalyzerResult> {};

// The anonymization information of one endpoint for one half.
struct PIIEntityType {
  PIIHTTPMsgType CacheHTTPMsgType = PIIHTTPMsgReq;
  std::string Application;
  PIIEvalState State = 0;
  int64_t EvalCount = 0;
  std::shared_ptr<PIIAnonyInfoMap> BodyAnonyInfo;
  std::shared_ptr<PIIAnonyInfoMap> QueryAnonyInfo;
  std::shared_ptr<PIIAnonyInfoMap> HeaderAnonyInfo;
  std::chrono::system_clock::time_point CacheCreationTime{};
  std::chrono::system_clock::time_point CacheUpdateTime{};
  bool SendUpdate = false;
  std::string APIType;
};

// Index 0 the request, 1 the response.
using PIIEntityPair = std::array<PIIEntityType, 2>;

// The rule cache of one application: endpoint (the record's API key) to
// its pair. Read with `Lock` shared, built, cleared and given samples with
// it exclusive.
struct piiAPICacheType {
  std::map<std::string, PIIEntityPair, std::less<>> ApiTable;
  mutable std::shared_mutex Lock;
};

// Per-API statistics.
struct PIIEntityStatType {
  std::string Where;       // "query", "body" or "header"
  std::string EntityType;  // the PII type
  std::atomic<uint64_t> HitCount{0};
};
struct CacheStatsType {
  std::string HTTPmsgType;  // "PIIHTTPMsgReq" or "PIIHTTPMsgResp"
  // GenJSONPath -> statistics. Entries never move once made, so a hit on
  // an existing one needs only the read lock.
  std::map<std::string, PIIEntityStatType, std::less<>> EntityStatMap;
};
struct PIIEntityStatMap {
  std::map<std::string, std::array<CacheStatsType, 2>, std::less<>> CacheStats;
  mutable std::shared_mutex Lock;
};

// Everything the module keeps per application.
struct PIIAppCacheType {
  std::shared_ptr<piiAPICacheType> piiAPICacheStatic;      // rules with action apply
  std::shared_ptr<piiAPICacheType> piiAPISkipCacheStatic;  // every other rule
  std::shared_ptr<PIIEntityStatMap> piiCacheStats;
};

// JSON forms, as the REST commands show them. The caller holds the lock
// of the cache or map the value belongs to.
boost::json::object PIIAnalyzerResultToJson(const PIIAnalyzerResult& r);
boost::json::object PIIEntityTypeToJson(const PIIEntityType& e);
boost::json::value PIIEntityPairToJson(const PIIEntityPair& p);
boost::json::object PIIApiTableToJson(const piiAPICacheType& c);
boost::json::object PIICacheStatsToJson(const PIIEntityStatMap& m);

}  // namespace dorrik
