// The process-wide registry of the personal-data rule caches: one
// `PIIAppCacheType` per application, replaced whole by the application's
// enabled policy updates and never removed.
//
// Lock order: an anonymizer holding a cache's read lock may take the
// registry's lock and then a statistics lock, one at a time; nothing else
// holds two of these at once.
#pragma once

#include <string>
#include <string_view>

#include "personaldata/pii/pii_types.h"

namespace dorrik {

struct NormalizedMsgInfo;

// Stores new caches for `app`, with an empty statistics map, and keeps a
// copy of their rules for piiClearStaticCache.
void piiSetCacheStatic(const std::string& app, std::shared_ptr<piiAPICacheType> static_cache,
                       std::shared_ptr<piiAPICacheType> skip_cache);

// The application's caches; an application never seen gets empty ones
// (counting CacheCreatedDataPath). Never fails: every member is set.
PIIAppCacheType PIIGetCacheStatic(const std::string& app);

// Drops the samples learned into the static and skip caches of `app` and
// its statistics: new caches holding the rules the application's policy in
// force built, and a new empty statistics map, replace the old ones in one
// store. Redaction goes on throughout: no record of the application is
// anonymized with an empty rule set. A policy update that lands meanwhile
// wins.
void piiClearAllCache(const std::string& app);
void piiClearStaticCache(const std::string& app);

// The record's API key: `APIString`, else the method, a blank and the
// API's name, else the method, a blank and the request Uri.
std::string piiGetURI(const NormalizedMsgInfo& rec);

// Counts one hit of `entry` (under its GenJSONPath) in the per-API
// statistics of the record's application, for the record's API key and
// `half`. `where` is "query", "body" or "header". The form taking the
// statistics map and the key saves the lookups when a caller counts many.
void piiIncCacheStats(std::string_view where, const NormalizedMsgInfo& rec, PIIHTTPMsgType half,
                      const PIIAnalyzerResult& entry);
// `hits` counts several at once (a walk that found many values of one rule
// takes the map's lock once); zero counts nothing.
void piiIncCacheStats(PIIEntityStatMap& stats, std::string_view api, std::string_view where, PIIHTTPMsgType half,
                      const PIIAnalyzerResult& entry, uint64_t hits = 1);

// Puts every sample into `map` under its key, under the cache's write lock.
// False when there are no samples.
bool piiUpdateCacheSamples(PIIAnonyInfoMap& map, const PIIAnonyInfoMap& samples, piiAPICacheType& cache);

// Tests: forget every application.
void piiResetCachesForTest();

}  // namespace dorrik
