/*
 * Stores and reads what a session has learned about controlling parameters, one cache per API and
 * one list of distinct values per parameter path. The update function holds the exclusive lock
 * from finding the API's slot to storing the entry, so two records of one session cannot lose each
 * other's values. The lookup copies a single entry out under the shared lock. The bypass state
 * covers a whole API: the lookup answers it before it looks at the path, and an update that
 * changes an entry overwrites it.
 */
#include "identity/controlparam/control_param_cache.h"

#include <time.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include <boost/json/array.hpp>

#include "core/config/json_time.h"
#include "core/config/per_app_config.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "core/time/time_text.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace json = boost::json;

bool controlParamValuePresent(const NormalizedMsgInfo* rec, const LearnedList& list, std::string_view value) {
  const bool present = list.Contains(value);
  if (present) LTrace(rec, "Value already present:", value);
  else LTrace(rec, "Value not present:", value);
  return present;
}

// This only logs; the caller must still test the pointer itself before using it.
void controlParamCreateSessionEntry(const SessionCacheType* entry) {
  if (!entry) LError(nullptr, "controlParamCreateSessionEntry: Session cache cannot be null");
}

void controlParamUpdateCache(NormalizedMsgInfo& rec, std::string_view api, std::string_view path,
                             const std::vector<ParamInfoType>& values, RelationShip /*relation*/,
                             ControlParamAPICacheStateType state, const ControlParamPerAppConfigType& cfg) {
  // 1.
  LTrace(&rec, "Updating Controlling API:", api, " with Param:", path, " Value:", values);
  const bool discard = GetGlobalConfigPerAppBool(rec.IdentifiedApp, "controlling-param-cache-discard-old");
  SessionCacheType* session = rec.SessionCache.get();
  controlParamCreateSessionEntry(session);
  if (!session) return;
  const uint64_t max_samples = cfg.controlParamGlobalCfg ? cfg.controlParamGlobalCfg->MaxSamples : 2000;

  // 2.
  std::unique_lock lock(session->ControlParamCacheLock);
  auto slot = session->ControlParams.find(api);
  if (slot == session->ControlParams.end()) slot = session->ControlParams.emplace(std::string(api), nullptr).first;
  // A slot can exist with a null pointer; it is filled here, and the lookup treats it as no cache.
  if (!slot->second) slot->second = std::make_shared<ControllingParamCacheType>();
  ControllingParamCacheType& cache = *slot->second;

  if (state == kControlParamCacheBypass) {
    // 3. The learned values stay as they were.
    cache.State = kControlParamCacheBypass;
    Inc(ControlParamStats.Bypasses);
  } else {
    auto it = cache.ControllingParam.find(path);
    std::shared_ptr<LearnedValueStore> list = it == cache.ControllingParam.end() ? nullptr : it->second.Values;
    bool changed = false;
    if (!values.empty()) {
      // 4.
      if (discard) {
        // Only the local pointer is dropped. The entry keeps its old store until step 6, so the
        // old values survive if nothing gets appended.
        Inc(ControlParamStats.CacheUpdateDiscardsOldValues);
        list = nullptr;
      }
      if (!list) list = LearnedValueStore::Create();
      for (const auto& v : values) {
        // This also catches repeats within the same record. With 42 stored, the values 42, 43, 43
        // append one value and count two duplicates.
        if (list->Contains(v.Value)) {
          LTrace(&rec, "Value already present:", v.Value);
          Inc(ControlParamStats.DuplicateParamValues);
          continue;
        }
        LTrace(&rec, "Value not present:", v.Value);
        // The test comes after the duplicate check, so a full list still recognises known values.
        // The first new value over the limit ends the loop: with a limit of 2 and one value
        // stored, b is added, c stops it, and d is not looked at.
        if (list->size() >= max_samples || list->size() >= LearnedValueStore::kMaxValues) {
          Inc(ControlParamStats.TooManyParamValues);
          break;
        }
        list->Append(v.Value);
        changed = true;
      }
    } else {
      // 5. The parameter was absent: the list stays and its time is renewed.
      changed = true;
    }
    // 6.
    if (!changed) return;
    // Values that were all duplicates do not get this far, so they renew neither the time nor the
    // state, and a bypass stays. The iterator is still good because the lock is held and the map
    // has not changed since the find.
    ControlParamType& entry = it == cache.ControllingParam.end() ? cache.ControllingParam[std::string(path)] : it->second;
    entry.Values = std::move(list);
    entry.UpdatedSessionStartTime = rec.SessionStats.StartTime.value_or(SessionTime{});
    // The state belongs to the API, so a change to one parameter ends the bypass for its other
    // parameters too.
    cache.State = state;
  }
  // 7. The cache is stored in place.
  Inc(ControlParamStats.CacheUpdates);
}

ControllingLookup controlParamLookupControlling(SessionCacheType& session, std::string_view api,
                                               std::string_view path) {
  ControllingLookup out;
  std::shared_lock lock(session.ControlParamCacheLock);
  auto c = session.ControlParams.find(api);
  // The result starts as NoAPICache, so returning it untouched reports that the session has
  // learned nothing for this API.
  if (c == session.ControlParams.end() || !c->second) return out;
  if (c->second->State == kControlParamCacheBypass) {
    out.kind = ControllingLookup::Kind::Bypass;
    return out;
  }
  auto p = c->second->ControllingParam.find(path);
  if (p == c->second->ControllingParam.end()) {
    out.kind = ControllingLookup::Kind::NoParam;
    return out;
  }
  out.kind = ControllingLookup::Kind::Found;
  // The snapshot must be taken while the lock is held, since learning may append to the same
  // store. A null store leaves the list empty.
  if (p->second.Values) out.values = p->second.Values->Snapshot();
  out.updated = p->second.UpdatedSessionStartTime;
  return out;
}

std::string ControlParamTimeText(SessionTime t) {
  // The zero time: an entry learned from a record without a start time.
  if (IsZeroTime(t)) return "0001-01-01 00:00:00 +0000 UTC";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return FormatGoTime(ns, TimeZone::Utc);
}

json::object ControllingParamCacheToJson(const ControllingParamCacheType& cache) {
  json::object params;
  for (const auto& [path, entry] : cache.ControllingParam) {
    // Stays null both for a parameter only seen missing and for an empty store.
    json::value values = nullptr;
    if (entry.Values && entry.Values->size() > 0) {
      json::array a;
      LearnedList l = entry.Values->Snapshot();
      for (size_t i = 0; i < l.size(); ++i) a.emplace_back(l[i]);
      values = std::move(a);
    }
    params[path] = json::object{{"Param", json::object{{"Value", std::move(values)}, {"DataType", 0}}},
                                {"UpdatedSessionStartTime", JsonTime(entry.UpdatedSessionStartTime)}};
  }
  return {{"ControllingParam", std::move(params)}, {"State", cache.State}};
}

}  // namespace dorrik
