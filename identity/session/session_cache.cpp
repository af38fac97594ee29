#include "identity/session/session_cache.h"

#include <algorithm>
#include <any>

#include <boost/json/serialize.hpp>

#include "core/config/global_config.h"
#include "core/config/json_time.h"
#include "core/log/log.h"
#include "core/settings/env.h"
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
  const ModulePolicyObjType* obj = FindModuleAppPolicy(id, app);
  if (!obj) return 0;
  const std::any& v = obj->Info.Version;
  if (auto p = std::any_cast<uint32_t>(&v)) return *p;
  if (auto p = std::any_cast<uint64_t>(&v)) return static_cast<uint32_t>(*p);
  if (auto p = std::any_cast<int>(&v)) return static_cast<uint32_t>(*p);
  return 0;
}

// The evictions since the last line, summed into one line a second at
// most: a flood of new sessions would otherwise log one line each.
class EvictionLine {
 public:
  void Count(size_t cap) {
    Inc(SessionGlobalStats.CacheEvicted);
    unlogged_.fetch_add(1, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    uint64_t n = 0;
    {
      std::lock_guard g(mu_);
      if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < std::chrono::seconds(1)) return;
      last_ = now;
      n = unlogged_.exchange(0, std::memory_order_relaxed);
    }
    LError(nullptr, "session cache full at ", cap, " sessions: ", n,
           " least recently used sessions removed to make room");
  }

 private:
  std::atomic<uint64_t> unlogged_{0};
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
};

EvictionLine& Evictions() {
  static EvictionLine line;
  return line;
}

}  // namespace

std::optional<std::string> ChildSessionKeyList::Add(std::string_view key) {
  if (auto it = index_.find(key); it != index_.end()) {
    order_.splice(order_.end(), order_, it->second);
    return std::nullopt;
  }
  order_.emplace_back(key);
  index_.emplace(order_.back(), std::prev(order_.end()));
  if (order_.size() <= kMaxChildSessionKeys) return std::nullopt;
  std::string oldest = std::move(order_.front());
  index_.erase(oldest);
  order_.pop_front();
  return oldest;
}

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

SessionCache::SessionCache(Clock now)
    : now_(std::move(now)),
      max_sessions_(static_cast<size_t>(std::max<int64_t>(Env.SessionCacheMaxEntries, 1))),
      current_(std::make_shared<Store>()) {}

std::shared_ptr<SessionCache::Store> SessionCache::Current() const {
  std::shared_lock l(mu_);
  return current_;
}

size_t SessionCache::Size() const {
  std::shared_lock l(mu_);
  return current_->map.size();
}

size_t SessionCache::Sessions() const {
  std::shared_lock l(mu_);
  return current_->sessions;
}

bool SessionCache::EraseKeys(Store& store, const SessionList::Handle& h) {
  const SessionPtr& s = h->Value();
  auto erase_if_ours = [&](const std::string& key) {
    auto it = store.map.find(key);
    if (it == store.map.end() || it->second.element != h) return false;
    store.map.erase(it);
    return true;
  };
  std::vector<std::string> children;
  {
    std::lock_guard g(s->Mu);
    children = s->ChildSessionKeys.All();
  }
  for (const auto& child : children) {
    LTrace(nullptr, "Deleted child entry session-key:", child);
    erase_if_ours(child);
  }
  erase_if_ours(s->SessionKey);
  if (!s->InCache) return false;
  s->InCache = false;
  --store.sessions;
  return true;
}

void SessionCache::EvictOldest(const std::shared_ptr<Store>& store, const SessionList::Handle& keep) {
  // Each bucket's front is its least recently moved entry; the oldest of
  // those is the cache's (a touch moves an entry at most a second late).
  SessionList::Handle oldest;
  SessionTime::rep oldest_at = 0;
  for (const auto& h : store->list->BucketFronts()) {
    if (h == keep) continue;
    const SessionTime::rep at = h->Value()->ListMovedAt.load(std::memory_order_relaxed);
    if (!oldest || at < oldest_at) {
      oldest = h;
      oldest_at = at;
    }
  }
  if (!oldest) return;
  bool gone = false;
  {
    std::unique_lock l(mu_);
    gone = EraseKeys(*store, oldest);
  }
  // A walk or another eviction that took it first counted it.
  if (!gone) return;
  LTrace(nullptr, "Evicted session:", oldest->Value()->SessionKey);
  store->list->Remove(oldest);
  Evictions().Count(MaxSessions());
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
  bool over = false;
  {
    std::unique_lock l(mu_);
    auto [it, inserted] = store->map.try_emplace(std::string(key), Slot{mine, entry});
    if (!inserted) {
      theirs = it->second.element;
    } else {
      entry->InCache = true;
      over = ++store->sessions > MaxSessions();
    }
  }
  if (theirs) {
    // Another record of the session created it first: take that entry.
    store->list->Remove(mine);
    return theirs->Value();
  }
  Inc(SessionGlobalStats.CacheCreated);
  if (over) EvictOldest(store, mine);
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
    entry = slot.session;
    std::optional<std::string> forgotten;
    {
      std::lock_guard g(entry->Mu);
      forgotten = entry->ChildSessionKeys.Add(child);
    }
    // The oldest child key made room: it leads nowhere now, unless another
    // session took it over meanwhile.
    if (forgotten) {
      auto old = current_->map.find(*forgotten);
      if (old != current_->map.end() && old->second.element == slot.element) current_->map.erase(old);
    }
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
    bool ours = false;
    {
      std::unique_lock l(mu_);
      LTrace(nullptr, "Deleted session:", s->SessionKey);
      ours = EraseKeys(*store, h);
    }
    // An entry that an eviction took out meanwhile is counted there.
    if (!ours) return r;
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
  Sessions().SetMaxSessions(static_cast<size_t>(std::max<int64_t>(Env.SessionCacheMaxEntries, 1)));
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
  f.SessionCacheTimeout = GlobalConfigForThread().SessionCacheTimeout;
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
