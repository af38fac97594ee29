#include "personaldata/pii/pii_cache.h"

#include <mutex>
#include <optional>
#include <utility>
#include <unordered_map>

#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

// An application's caches in use, and the rules they were built with,
// kept apart and never handed out, so that clearing can start the caches
// afresh from them.
struct AppEntry {
  PIIAppCacheType caches;
  std::shared_ptr<const piiAPICacheType> static_rules;
  std::shared_ptr<const piiAPICacheType> skip_rules;
};

struct AppCacheMap {
  std::shared_mutex mu;
  std::unordered_map<std::string, AppEntry> apps;
};

AppCacheMap& piiAppCacheMap() {
  static AppCacheMap m;
  return m;
}

std::optional<AppEntry> LookupEntry(const std::string& app) {
  AppCacheMap& m = piiAppCacheMap();
  std::shared_lock g(m.mu);
  auto it = m.apps.find(app);
  if (it == m.apps.end()) return std::nullopt;
  return it->second;
}

std::optional<PIIAppCacheType> Lookup(const std::string& app) {
  AppCacheMap& m = piiAppCacheMap();
  std::shared_lock g(m.mu);
  auto it = m.apps.find(app);
  if (it == m.apps.end()) return std::nullopt;
  return it->second.caches;
}

// A cache with the same rules as `from` and maps of its own, so that
// samples merged into one never reach the other.
std::shared_ptr<piiAPICacheType> CopyRules(const piiAPICacheType& from) {
  auto out = std::make_shared<piiAPICacheType>();
  std::shared_lock g(from.Lock);
  for (const auto& [endpoint, pair] : from.ApiTable) {
    PIIEntityPair copy = pair;
    for (PIIEntityType& e : copy)
      for (std::shared_ptr<PIIAnonyInfoMap>* m : {&e.BodyAnonyInfo, &e.QueryAnonyInfo, &e.HeaderAnonyInfo})
        if (*m) *m = std::make_shared<PIIAnonyInfoMap>(**m);
    out->ApiTable.emplace(endpoint, std::move(copy));
  }
  return out;
}

}  // namespace

void piiSetCacheStatic(const std::string& app, std::shared_ptr<piiAPICacheType> static_cache,
                       std::shared_ptr<piiAPICacheType> skip_cache) {
  AppEntry e;
  e.static_rules = CopyRules(*static_cache);
  e.skip_rules = CopyRules(*skip_cache);
  e.caches = {std::move(static_cache), std::move(skip_cache), std::make_shared<PIIEntityStatMap>()};
  AppCacheMap& m = piiAppCacheMap();
  std::unique_lock g(m.mu);
  m.apps[app] = std::move(e);
}

PIIAppCacheType PIIGetCacheStatic(const std::string& app) {
  if (auto c = Lookup(app)) return *c;
  Inc(PIIGlobalStats.CacheCreatedDataPath);
  piiSetCacheStatic(app, std::make_shared<piiAPICacheType>(), std::make_shared<piiAPICacheType>());
  if (auto c = Lookup(app)) return *c;
  // Not reached: entries are never removed.
  return {std::make_shared<piiAPICacheType>(), std::make_shared<piiAPICacheType>(),
          std::make_shared<PIIEntityStatMap>()};
}

void piiClearStaticCache(const std::string& app) {
  PIIGetCacheStatic(app);  // an application never seen gets its empty caches
  LTrace(nullptr, "Clearing Static PII cache for app:", app);
  std::optional<AppEntry> current = LookupEntry(app);
  if (!current) return;
  // New caches from the rules of the policy in force, with no samples and
  // new statistics, take the old ones' place in one store: a record never
  // finds the application's rules missing, and one that took the old
  // caches finishes with them.
  PIIAppCacheType fresh{CopyRules(*current->static_rules), CopyRules(*current->skip_rules),
                        std::make_shared<PIIEntityStatMap>()};
  PIIAppCacheType old;  // destroyed outside the lock
  {
    AppCacheMap& m = piiAppCacheMap();
    std::unique_lock g(m.mu);
    auto it = m.apps.find(app);
    // A policy update since the look-up has already started afresh.
    if (it == m.apps.end() || it->second.caches.piiAPICacheStatic != current->caches.piiAPICacheStatic) return;
    old = std::exchange(it->second.caches, std::move(fresh));
  }
}

void piiClearAllCache(const std::string& app) {
  LTrace(nullptr, "Clearing PII cache");
  piiClearStaticCache(app);
}

std::string piiGetURI(const NormalizedMsgInfo& rec) {
  if (!rec.APIString.empty()) return rec.APIString;
  if (!rec.API.Name.empty()) return rec.HTTPReq.Method + " " + rec.API.Name;
  return rec.HTTPReq.Method + " " + rec.HTTPReq.Uri;
}

void piiIncCacheStats(PIIEntityStatMap& stats, std::string_view api, std::string_view where, PIIHTTPMsgType half,
                      const PIIAnalyzerResult& entry, uint64_t hits) {
  if (hits == 0) return;
  const int h = half == PIIHTTPMsgResp ? 1 : 0;
  {
    std::shared_lock g(stats.Lock);
    auto it = stats.CacheStats.find(api);
    if (it != stats.CacheStats.end()) {
      auto& per_path = it->second[h].EntityStatMap;
      auto e = per_path.find(entry.GenJSONPath);
      if (e != per_path.end()) {
        e->second.HitCount.fetch_add(hits, std::memory_order_relaxed);
        return;
      }
    }
  }
  std::unique_lock g(stats.Lock);
  auto it = stats.CacheStats.find(api);
  if (it == stats.CacheStats.end()) {
    it = stats.CacheStats.emplace(std::string(api), std::array<CacheStatsType, 2>{}).first;
    it->second[0].HTTPmsgType = "PIIHTTPMsgReq";
    it->second[1].HTTPmsgType = "PIIHTTPMsgResp";
  }
  auto& per_path = it->second[h].EntityStatMap;
  auto e = per_path.find(entry.GenJSONPath);
  if (e == per_path.end()) {
    e = per_path.try_emplace(entry.GenJSONPath).first;
    e->second.Where = std::string(where);
    e->second.EntityType = entry.Type;
  }
  e->second.HitCount.fetch_add(hits, std::memory_order_relaxed);
}

void piiIncCacheStats(std::string_view where, const NormalizedMsgInfo& rec, PIIHTTPMsgType half,
                      const PIIAnalyzerResult& entry) {
  PIIAppCacheType c = PIIGetCacheStatic(rec.IdentifiedApp);
  piiIncCacheStats(*c.piiCacheStats, piiGetURI(rec), where, half, entry);
}

bool piiUpdateCacheSamples(PIIAnonyInfoMap& map, const PIIAnonyInfoMap& samples, piiAPICacheType& cache) {
  if (samples.empty()) return false;
  std::unique_lock g(cache.Lock);
  for (const auto& [key, entry] : samples) map[key] = entry;
  return true;
}

void piiResetCachesForTest() {
  AppCacheMap& m = piiAppCacheMap();
  std::unique_lock g(m.mu);
  m.apps.clear();
}

}  // namespace dorrik
