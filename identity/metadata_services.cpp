/*
 * Holds one process-wide table of callbacks and forwards calls to it, so callers need not test
 * whether a callback was installed. The policy readers look in that table, while the cache helpers
 * work on whichever cache the caller passes in. A missing callback gives a default result or does
 * nothing.
 */
#include "identity/metadata_services.h"

#include <utility>

namespace dorrik {
namespace {
// Filled once by main before any policy load, read afterwards only.
MetaDataServices g_services;
}  // namespace

// Replaces the whole table without a lock, so no other thread may be reading it at that moment.
void SetMetaDataServices(MetaDataServices services) { g_services = std::move(services); }
const MetaDataServices& GetMetaDataServices() { return g_services; }

APIConfigResult smartDetectionReadAPIConfig(const SystemPolicyObject& app) {
  const auto& f = g_services.smartDetectionReadAPIConfig;
  return f ? f(app) : APIConfigResult{};
}

IncludeHeadersResult smartDetectionUpdateHeadersToPopulate(const SystemPolicyObject& app) {
  const auto& f = g_services.smartDetectionUpdateHeadersToPopulate;
  return f ? f(app) : IncludeHeadersResult{};
}

MetaDataConfigResult smartDetectionUpdateMetaDataConfig(const SystemPolicyObject& app) {
  const auto& f = g_services.smartDetectionUpdateMetaDataConfig;
  return f ? f(app) : MetaDataConfigResult{};
}

size_t LocationCacheSize(const LocationCacheServices& cache) { return cache.Size ? cache.Size() : 0; }

void LocationCacheClearApp(const LocationCacheServices& cache, std::string_view app) {
  if (cache.ClearApp) cache.ClearApp(app);
}

LearnedLocations LocationCacheGet(const LocationCacheServices& cache, std::string_view app, uint64_t api_id) {
  // Null stands for both a missing callback and an API id with nothing learned.
  return cache.Get ? cache.Get(app, api_id) : nullptr;
}

void LocationCacheSet(const LocationCacheServices& cache, std::string_view app, uint64_t api_id,
                      const MetaDataType& loc) {
  if (cache.Set) cache.Set(app, api_id, loc);
}

}  // namespace dorrik
