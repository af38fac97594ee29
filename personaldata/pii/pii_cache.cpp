#include "personaldata/pii/pii_cache.h"

#include <mutex>
#include <unordered_map>

#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

struct AppCacheMap {
  std::shared_mutex mu;
  std::unordered_map<std::string, PIIAppCacheType> apps;
};

AppCacheMap& piiAppCacheMap() {
  static AppCacheMap m;
  return m;
}

std::optional<PIIAppCacheType> Lookup(const std::string& app) {
  AppCacheMap& m = piiAppCacheMap();
  std::shared_lock g(m.mu);
  auto it = m.apps.find(app);
  if (it == m.apps.end()) return std::nullopt;
  return it->second;
}

}  // namespace

void piiSetCacheStatic(const std::string& app, std::shared_ptr<piiAPICacheType> static_cache,
                       std::shared_ptr<piiAPICacheType> skip_cache) {
  PIIAppCacheType c{std::move(static_cache), std::move(skip_cache), std::make_shared<PIIEntityStatMap>()};
  AppCacheMap& m = piiAppCacheMap();
  std::unique_lock g(m.mu);
  m.apps[app] = std::move(c);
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
  PIIAppCacheType c = PIIGetCacheStatic(app);
  LTrace(nullptr, "Clearing Static PII cache for app:", app);
  // The old tables are destroyed outside the locks.
  decltype(c.piiAPICacheStatic->ApiTable) old_static, old_skip;
  decltype(c.piiCacheStats->CacheStats) old_stats;
  {
    std::unique_lock g(c.piiAPICacheStatic->Lock);
    old_static.swap(c.piiAPICacheStatic->ApiTable);
  }
  {
    std::unique_lock g(c.piiAPISkipCacheStatic->Lock);
    old_skip.swap(c.piiAPISkipCacheStatic->ApiTable);
  }
  {
    std::unique_lock g(c.piiCacheStats->Lock);
    old_stats.swap(c.piiCacheStats->CacheStats);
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
