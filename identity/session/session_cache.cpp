#include "identity/session/session_cache.h"

#include <algorithm>
#include <any>

#include <boost/json/serialize.hpp>

#include "core/config/global_config.h"
#include "core/config/json_time.h"
#include "core/log/log.h"
#include "core/settings/run_mode.h"
#include "core/stats/stats_records.h"
#include "identity/controlparam/control_param_cache.h"
#include "identity/session/identity_cache.h"
#include "pipeline/modules/registry.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace json = boost::json;
namespace {

std::atomic<bool> g_memory_stress{false};
// Ticks since the last walk; the main loop only.
int g_ticks = 0;

// The policy version of a module's object for the application; 0 when it
// has none or the object carries no version.
uint32_t ModuleVersion(ModulesID id, const std::string& app) {
  const std::any& v = GetModuleAppPolicy(id, app).Info.Version;
  if (auto p = std::any_cast<uint32_t>(&v)) return *p;
  if (auto p = std::any_cast<uint64_t>(&v)) return static_cast<uint32_t>(*p);
  if (auto p = std::any_cast<int>(&v)) return static_cast<uint32_t>(*p);
  return 0;
}

}  // namespace

json::object SessionCacheToJson(const SessionCacheType& s) {
  json::object o;
  {
    std::lock_guard g(s.Mu);
    o["UserID"] = s.UserID;
    o["UserIDSource"] = s.UserIDSource;
    o["UserIDJWTEncoded"] = s.UserIDJWTEncoded;
    o["UserRole"] = s.UserRole;
    o["CreatedTime"] = JsonTime(s.CreatedTime);
    o["LastActivityTime"] = JsonTime(s.LastActivityTime);
  }
  o["ClearedTime"] = JsonTime(s.ClearedTime);
  o["Stats"] = json::object{{"Hit", s.Stats.Hit.load(std::memory_order_relaxed)}};
  {
    std::shared_lock g(const_cast<std::shared_mutex&>(s.ControlParamCacheLock));
    if (s.ControlParams.empty()) {
      o["ControlParams"] = nullptr;
    } else {
      json::object cp;
      for (const auto& [api, cache] : s.ControlParams) {
        if (cache) cp[api] = ControllingParamCacheToJson(*cache);
        else cp[api] = nullptr;
      }
      o["ControlParams"] = std::move(cp);
    }
  }
  o["IdentityParamsCache"] = IdentityParamCacheToJson(const_cast<SessionCacheType&>(s));
  o["ExpectedClosureTime"] = JsonTime(s.ExpectedClosureTime);
  const lru::ListHashInfoType bucket = s.ListInfo.load(std::memory_order_relaxed);
  if (bucket < 0) o["ListInfo"] = nullptr;
  else o["ListInfo"] = json::object{{"List", json::object{}}, {"Index", bucket}};
  o["ControlParamsModuleVersion"] = s.ControlParamsModuleVersion;
  o["IdentityParamsModuleVersion"] = s.IdentityParamsModuleVersion;
  std::lock_guard g(s.Mu);
  if (!s.MCPServerID.empty()) o["MCPServerID"] = s.MCPServerID;
  if (!s.MCPServerHostname.empty()) o["MCPServerHostname"] = s.MCPServerHostname;
  return o;
}

SessionTime GetExpectedClosureTime(const SessionPtr& s) { return s->ExpectedClosureTime; }
lru::ListHashInfoType GetListHashInfo(const SessionPtr& s) { return s->ListInfo.load(std::memory_order_acquire); }
void SetListHashInfo(SessionPtr& s, lru::ListHashInfoType bucket) {
  s->ListInfo.store(bucket, std::memory_order_release);
}
void sessionDump(const SessionPtr& s) {
  LError(nullptr, "session: ", s->SessionKey, " ", json::serialize(SessionCacheToJson(*s)));
}

std::unique_ptr<SessionList> sessionInitList() {
  return lru::MappedLRUCreate<SessionPtr>(1, sessionDump, GetExpectedClosureTime, GetListHashInfo, SetListHashInfo);
}

SessionCache::SessionCache(Clock now) : now_(std::move(now)), current_(std::make_shared<Store>()) {}

std::shared_ptr<SessionCache::Store> SessionCache::Current() const {
  std::shared_lock l(mu_);
  return current_;
}

size_t SessionCache::Size() const {
  std::shared_lock l(mu_);
  return current_->map.size();
}

SessionPtr SessionCache::Lookup(std::string_view key, bool no_touch) {
  // The handle and the pair are copied only for a move; otherwise the map,
  // which holds the handle, keeps the entry alive while the lock is held.
  SessionList::Handle h;
  std::shared_ptr<Store> store;
  SessionPtr s;
  {
    std::shared_lock l(mu_);
    auto it = current_->map.find(key);
    if (it == current_->map.end()) return nullptr;
    s = it->second.session;
    if (!no_touch) {
      const SessionTime::rep now = now_().time_since_epoch().count();
      SessionTime::rep last = s->ListMovedAt.load(std::memory_order_relaxed);
      const SessionTime::rep every = std::chrono::duration_cast<SessionTime::duration>(kMoveEvery).count();
      // One of the touches that find the move due takes it.
      if (now - last >= every && s->ListMovedAt.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        h = it->second.element;
        store = current_;
      } else {
        current_->list->CountTouch();
      }
    }
  }
  if (store) store->list->TouchEntry(h);
  return s;
}

SessionPtr SessionCache::Create(std::string_view key, NewSessionFacts facts) {
  LTrace(nullptr, "Adding new session key:", key);
  const SessionTime now = now_();
  auto entry = std::make_shared<SessionCacheType>(std::string(key), now,
                                                  now + std::chrono::seconds(facts.SessionCacheTimeout),
                                                  facts.ControlParamsModuleVersion, facts.IdentityParamsModuleVersion);
  entry->UserID = std::move(facts.UserID);
  entry->UserRole = std::move(facts.UserRole);

  std::shared_ptr<Store> store = Current();
  SessionList::Handle mine = store->list->Insert(entry);
  SessionList::Handle theirs;
  {
    std::unique_lock l(mu_);
    auto [it, inserted] = store->map.try_emplace(std::string(key), Slot{mine, entry});
    if (!inserted) theirs = it->second.element;
  }
  if (theirs) {
    // Another record of the session created it first: take that entry.
    store->list->Remove(mine);
    return theirs->Value();
  }
  Inc(SessionGlobalStats.CacheCreated);
  return entry;
}

SessionPtr SessionCache::Duplicate(std::string_view parent, std::string_view child) {
  if (child == parent) return Lookup(parent, false);
  SessionPtr entry;
  {
    std::unique_lock l(mu_);
    auto it = current_->map.find(parent);
    if (it == current_->map.end()) return nullptr;
    Slot slot = it->second;
    current_->map.insert_or_assign(std::string(child), slot);
    entry = std::move(slot.session);
    std::lock_guard g(entry->Mu);
    auto& keys = entry->ChildSessionKeys;
    auto known = std::find(keys.begin(), keys.end(), child);
    if (known != keys.end()) keys.erase(known);
    keys.emplace_back(child);
  }
  LTrace(nullptr, "Duplicating session cache key:", parent, " to ", child);
  Inc(SessionGlobalStats.SessionKeyOverridden);
  return entry;
}

void SessionCache::WalkForTimeOut(const SessionTimeouts& limits) {
  std::shared_ptr<Store> store = Current();
  const SessionTime now = now_();
  const int64_t timeout = limits.MemoryStress ? limits.AgressiveInactivityCacheTime : limits.InactivityCacheTimeout;
  // checkForSessionTimeOuts: the walk callback for one entry.
  auto check = [&](SessionList&, const SessionList::Handle& h, bool) {
    const SessionPtr& s = h->Value();
    int64_t idle = std::chrono::duration_cast<std::chrono::seconds>(now - s->LastActivity()).count();
    if (idle < timeout) idle = 0;
    lru::WalkResult r;
    if (idle <= 0) {
      // Alive. The rest of this bucket was moved later than this entry, so
      // it is alive too, unless this entry's own move is older than the
      // limit: then only a touch that did not move it keeps it, and the
      // entries behind it must still be looked at.
      const SessionTime moved{SessionTime::duration(s->ListMovedAt.load(std::memory_order_relaxed))};
      r.next_bucket = std::chrono::duration_cast<std::chrono::seconds>(now - moved).count() < timeout;
      return r;
    }
    {
      std::unique_lock l(mu_);
      LTrace(nullptr, "Deleted session:", s->SessionKey);
      auto erase_if_ours = [&](const std::string& key) {
        auto it = store->map.find(key);
        if (it != store->map.end() && it->second.element == h) store->map.erase(it);
      };
      std::vector<std::string> children;
      {
        std::lock_guard g(s->Mu);
        children = s->ChildSessionKeys;
      }
      for (const auto& child : children) {
        LTrace(nullptr, "Deleted child entry session-key:", child);
        erase_if_ours(child);
      }
      erase_if_ours(s->SessionKey);
    }
    Inc(SessionGlobalStats.CacheTimedout);
    r.remove = true;
    return r;
  };
  store->list->Walk(check, lru::kWalkFromFirst);
}

void SessionCache::Clear() {
  auto fresh = std::make_shared<Store>();
  {
    std::unique_lock l(mu_);
    current_.swap(fresh);
  }
  // `fresh` holds the old pair; released here, outside the lock, unless
  // someone still works on it.
}

SessionCache& Sessions() {
  static SessionCache cache;
  return cache;
}

bool MemoryStress() { return g_memory_stress.load(std::memory_order_relaxed); }
void SetMemoryStress(bool on) { g_memory_stress.store(on, std::memory_order_relaxed); }

bool sessionInit() {
  Sessions();
  return true;
}

SessionPtr sessionLookupCache(std::string_view key, bool noTouch) { return Sessions().Lookup(key, noTouch); }

SessionPtr sessionCreateCache(const NormalizedMsgInfo& rec, std::string_view key, const SessionPerAppConfigType*) {
  NewSessionFacts f;
  f.UserID = rec.UserId;
  f.UserRole = rec.UserRole;
  f.ControlParamsModuleVersion = ModuleVersion(ModulesID::ControlParam, rec.IdentifiedApp);
  f.IdentityParamsModuleVersion = ModuleVersion(ModulesID::SmartEngine, rec.IdentifiedApp);
  LTrace(&rec, "_cp_module_version:", f.ControlParamsModuleVersion, " _id_module_version:",
         f.IdentityParamsModuleVersion);
  f.SessionCacheTimeout = GetGlobalConfig()->SessionCacheTimeout;
  return Sessions().Create(key, std::move(f));
}

SessionPtr sessionDuplicateCache(const NormalizedMsgInfo&, std::string_view parent, std::string_view child) {
  return Sessions().Duplicate(parent, child);
}

void sessionTimer() {
  if (++g_ticks * TimerTickSeconds < 60) return;
  g_ticks = 0;
  auto cfg = GetGlobalConfig();
  Sessions().WalkForTimeOut({cfg->InactivityCacheTimeout, cfg->AgressiveInactivityCacheTime, MemoryStress()});
}

void sessionDebugDump() {}

}  // namespace dorrik
