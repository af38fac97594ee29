/*
 * Keeps short lists of learned locations per application and API id, and owns the named caches. A
 * stored list is never altered: Set copies it, extends the copy and swaps the pointer under the
 * writer lock, so Get can hand out the pointer and let go of its lock. Ids out of range are turned
 * away before the lock is taken.
 */
#include "personaldata/metadata/location_cache.h"

#include <mutex>

#include "core/log/log.h"
#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

bool ValidAPIID(uint64_t id) { return id >= kLocationCacheMinAPIID && id <= kLocationCacheMaxAPIID; }

}  // namespace

LocationCache::ListPtr LocationCache::Get(std::string_view app, uint64_t api_id) const {
  LTrace(nullptr, "Get: app: ", app, " api id: ", api_id);
  if (!ValidAPIID(api_id)) return nullptr;
  std::shared_lock lock(mu_);
  const auto a = apps_.find(app);
  if (a == apps_.end()) return nullptr;
  const auto l = a->second.find(api_id);
  // An entry may hold an empty list, for example under a limit of 0; null covers that too, so
  // callers need one test only.
  if (l == a->second.end() || !l->second || l->second->empty()) return nullptr;
  return l->second;
}

void LocationCache::Set(std::string_view app, uint64_t api_id, const MetaDataType& loc) {
  LTrace(nullptr, "Set: app: ", app, " api: ", api_id);
  if (!ValidAPIID(api_id)) return;
  std::unique_lock lock(mu_);
  auto a = apps_.find(app);
  if (a == apps_.end()) a = apps_.emplace(std::string(app), std::unordered_map<uint64_t, ListPtr>{}).first;
  // The reference points into the map and holds only under the lock; assigning through it is what
  // publishes the new list.
  ListPtr& list = a->second[api_id];
  if (!list) list = std::make_shared<const List>();
  // Duplicates are looked for before the limit, so relearning a known location in a full list
  // counts SetDuplicateReject and not SetCapHit.
  for (const MetaDataType& m : *list) {
    if (m.Loc == loc.Loc && m.SubLocation == loc.SubLocation) {
      Inc(AuthLocationCacheStats.SetDuplicateReject);
      return;
    }
  }
  if (list->size() >= MaxEntries()) {
    Inc(AuthLocationCacheStats.SetCapHit);
    return;
  }
  // Readers may hold the old list: learn into a new one.
  auto grown = std::make_shared<List>(*list);
  grown->push_back(loc);
  list = std::move(grown);
}

void LocationCache::ClearApp(std::string_view app) {
  LTrace(nullptr, "ClearApp: ", app);
  std::unique_lock lock(mu_);
  const auto a = apps_.find(app);
  if (a != apps_.end()) apps_.erase(a);
}

size_t LocationCache::Size() const {
  size_t total = 0;
  {
    std::shared_lock lock(mu_);
    for (const auto& [app, ids] : apps_)
      for (const auto& [id, list] : ids)
        if (list) total += list->size();
  }
  LTrace(nullptr, "Size of the location cache: ", total);
  return total;
}

std::map<uint64_t, size_t> LocationCache::CountPerAPI(std::string_view app) const {
  std::map<uint64_t, size_t> out;
  std::shared_lock lock(mu_);
  const auto a = apps_.find(app);
  if (a == apps_.end()) return out;
  for (const auto& [id, list] : a->second) out[id] = list ? list->size() : 0;
  return out;
}

namespace {
// The four caches, made empty on first use, in the order of their names.
LocationCache* Caches() {
  // A local static is built once even when threads race to the first call, and its elements never
  // move, so pointers to them stay valid.
  static LocationCache caches[kLocationCacheNames.size()];
  return caches;
}
}  // namespace

LocationCache* LocationCacheNamed(std::string_view name) {
  for (size_t i = 0; i < kLocationCacheNames.size(); ++i)
    if (kLocationCacheNames[i] == name) return &Caches()[i];
  return nullptr;
}

void SetAuthLocationCacheMaxEntries(size_t n) {
  // Lists already longer than n are not shortened; the limit only stops further growth.
  for (size_t i = 0; i < kLocationCacheNames.size(); ++i) Caches()[i].SetMaxEntries(n);
}

}  // namespace dorrik
