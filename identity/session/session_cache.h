// The session cache: the process-wide store of tracked sessions.
//
// A session is named by its hashed key (session_key.h). The first record
// carrying a key the cache does not know creates the session's entry; later
// records with the same key find it again and touch it. Entries live in two
// structures: a map from hashed key to the entry's element of the timed
// bucket list (core/lru/hashed_lru.h), and that list, which orders them for
// the inactivity walk. The session module's timer walks the list every 60
// seconds and removes sessions idle longer than the inactivity time-out, or
// the shorter aggressive one while the operator's memory-stress switch is
// on; the operator's clear empties the cache.
//
// Memory is bounded as well as time: the cache holds at most MaxSessions()
// entries (SESSION_CACHE_MAX_ENTRIES), and a new session past it first
// takes out the least recently used one (counted in CacheEvicted); each
// entry keeps at most kMaxChildSessionKeys re-derived keys, the oldest
// forgotten first.
//
//   SessionPtr s = sessionLookupCache(key, /*noTouch=*/false);
//   if (!s) s = sessionCreateCache(rec, key, policy);   // one entry per key, always
//   rec.SessionCache = s;                               // the record keeps it
//
// Threads: records of one session run on different workers at once; the
// walk runs on the main loop; the command service reads and clears.
// Lock order: the timed list's lock, then the session map lock, then an
// entry's own lock (`SessionCacheType::Mu`). A look-up touches the list
// only after letting go of the map lock; creation inserts into the list
// before taking it. The clear swaps map and list in one step under the map
// lock; whoever still holds the old pair (a walk, a look-up between its map
// read and its touch) finishes on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "core/lru/hashed_lru.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct SessionPerAppConfigType;
// Per-session state of the control-parameter and identity analyses.
struct ControllingParamCacheType;
struct IdentityParamCacheType;

using SessionTime = std::chrono::system_clock::time_point;

inline constexpr size_t kMaxChildSessionKeys = 64;

// The keys re-derived for one session, the latest last, at most
// kMaxChildSessionKeys. Found by hash, not by a walk: a session whose key is
// re-derived on every record registers its child again and again under the
// session map's write lock.
class ChildSessionKeyList {
 public:
  ChildSessionKeyList() = default;
  ChildSessionKeyList(const ChildSessionKeyList&) = delete;
  ChildSessionKeyList& operator=(const ChildSessionKeyList&) = delete;

  // Files `key` as the latest (moving it when known). When that makes one
  // too many, the oldest is forgotten and returned.
  std::optional<std::string> Add(std::string_view key);
  const std::string* Latest() const { return order_.empty() ? nullptr : &order_.back(); }
  std::vector<std::string> All() const { return {order_.begin(), order_.end()}; }  // oldest first
  size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }

 private:
  std::list<std::string> order_;
  std::unordered_map<std::string_view, std::list<std::string>::iterator> index_;  // views of `order_`
};

struct SessionCacheStatsType {
  std::atomic<uint64_t> Hit{0};  // responses seen in the session
};

// One tracked session. Shared: a record keeps the entry it was given after
// the entry left the cache.
struct SessionCacheType {
  SessionCacheType(std::string key, SessionTime now, SessionTime expected_closure, uint32_t cp_version,
                   uint32_t id_version)
      : SessionKey(std::move(key)),
        ListMovedAt(now.time_since_epoch().count()),
        CreatedTime(now),
        ExpectedClosureTime(expected_closure),
        ControlParamsModuleVersion(cp_version),
        IdentityParamsModuleVersion(id_version),
        LastActivityTime(now) {}
  SessionCacheType(const SessionCacheType&) = delete;
  SessionCacheType& operator=(const SessionCacheType&) = delete;

  // Fixed at creation.
  const std::string SessionKey;  // the hashed key the entry was created under
  // When the entry was last filed at the back of its bucket (creation or a
  // touch that moved it), in the cache clock's ticks. Entries of a bucket
  // stand in the order of this time. Every look-up reads it: it sits at the
  // front, on the cache line of the entry's reference count.
  std::atomic<SessionTime::rep> ListMovedAt;
  const SessionTime CreatedTime;
  // Creation plus the session-cache time-out: decides only the entry's
  // bucket in the timed list, never its end.
  const SessionTime ExpectedClosureTime;
  const SessionTime ClearedTime{};  // nothing sets it
  const uint32_t ControlParamsModuleVersion;
  const uint32_t IdentityParamsModuleVersion;
  // The key the entry was created under, which every record of the session
  // copies as its parent key.
  const std::string* ParentSessionKey() const { return &SessionKey; }

  // The identity, activity and MCP fields, written by the data handler of
  // whichever record touches the entry; all under `Mu`.
  mutable std::mutex Mu;
  std::string UserID;
  std::string UserIDSource;      // display name of the location that gave it
  std::string UserIDJWTEncoded;  // the JWT snippet that carried it
  std::string UserRole;
  SessionTime LastActivityTime;  // the inactivity walk measures from it
  std::string MCPServerID;
  std::string MCPServerHostname;
  // The re-derived keys registered for the entry, the latest last (that one
  // is the entry's child key); under `Mu`.
  ChildSessionKeyList ChildSessionKeys;

  // The latest child key, or empty.
  std::string ChildSessionKey() const {
    std::lock_guard g(Mu);
    const std::string* k = ChildSessionKeys.Latest();
    return k ? *k : std::string();
  }
  SessionTime LastActivity() const {
    std::lock_guard g(Mu);
    return LastActivityTime;
  }

  SessionCacheStatsType Stats;

  std::map<std::string, std::shared_ptr<ControllingParamCacheType>, std::less<>> ControlParams;
  std::shared_mutex ControlParamCacheLock;  // guards ControlParams
  std::shared_ptr<IdentityParamCacheType> IdentityParamCache;  // none until the first store
  std::shared_mutex IdentityParamCacheLock;                    // guards IdentityParamCache

  // Counted among the cache's sessions: set when the entry goes in, cleared
  // by whichever removal (walk, eviction) comes first. Under the cache's map
  // lock.
  bool InCache = false;

  // The bucket of the timed list that holds the entry; set and read by the
  // list through its callbacks, also outside the list's lock.
  std::atomic<lru::ListHashInfoType> ListInfo{-1};
};

using SessionPtr = std::shared_ptr<SessionCacheType>;
using SessionList = lru::HashMappedLRUType<SessionPtr>;

// The entry as the operator's dumps show it.
boost::json::object SessionCacheToJson(const SessionCacheType& s);

// The four callbacks of the timed list.
SessionTime GetExpectedClosureTime(const SessionPtr& s);
lru::ListHashInfoType GetListHashInfo(const SessionPtr& s);
void SetListHashInfo(SessionPtr& s, lru::ListHashInfoType bucket);
// Logs the entry at level error, without a record.
void sessionDump(const SessionPtr& s);
// A new empty timed list with those callbacks.
std::unique_ptr<SessionList> sessionInitList();

// What a new entry takes from its first record and the configuration.
struct NewSessionFacts {
  std::string UserID;
  std::string UserRole;
  uint32_t ControlParamsModuleVersion = 0;
  uint32_t IdentityParamsModuleVersion = 0;
  uint32_t SessionCacheTimeout = 86400;  // seconds
};

// The idle limits of one walk.
struct SessionTimeouts {
  uint32_t InactivityCacheTimeout = 3600;       // seconds
  uint32_t AgressiveInactivityCacheTime = 120;  // seconds, while memory stress is on
  bool MemoryStress = false;
};

class SessionCache {
 public:
  using Clock = std::function<SessionTime()>;
  // The map and the list as one pair; replaced whole by Clear.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  // A key's slot: the entry's element of the timed list and the entry
  // itself, so that a look-up reads the entry without first stopping at
  // the element (one cache miss fewer on a large map).
  struct Slot {
    SessionList::Handle element;
    SessionPtr session;
  };
  struct Store {
    std::unordered_map<std::string, Slot, KeyHash, std::equal_to<>> map;
    std::unique_ptr<SessionList> list = sessionInitList();
    size_t sessions = 0;  // entries (the map also holds their child keys); under the map lock
  };

  // `now` is the clock of creation and expiry (tests inject one).
  explicit SessionCache(Clock now = [] { return std::chrono::system_clock::now(); });
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  // The entry under `key`, or null; touched in the timed list unless
  // `no_touch`. Every touch counts in the list's "Touched", but only a touch
  // at least `kMoveEvery` after the entry's last move moves it to the back
  // of its bucket: a busy session's records would otherwise all queue on
  // the list's one write lock to move an entry already near the back. The
  // walk allows for the lag (see WalkForTimeOut).
  static constexpr std::chrono::seconds kMoveEvery{1};
  SessionPtr Lookup(std::string_view key, bool no_touch);
  // The entry under `key`, created when the map does not hold the key.
  // When two records create one key at once, one entry wins and both get it.
  // A new entry that takes the cache past MaxSessions() takes out the entry
  // least recently used (the oldest front of the timed list's buckets).
  SessionPtr Create(std::string_view key, NewSessionFacts facts);
  // Registers `child` for the entry of `parent`: the entry, or null when
  // `parent` is not in the map. Equal keys only look the parent up (touched).
  // The entry's oldest child key past kMaxChildSessionKeys leaves the map.
  SessionPtr Duplicate(std::string_view parent, std::string_view child);
  // One inactivity walk. An expired entry leaves with every key registered
  // for it (each only while it still leads to it). A live entry ends the
  // walk of its bucket only: the buckets after it are still walked. A live
  // entry that was last moved longer ago than the idle limit (touched since,
  // but within `kMoveEvery` of a move) stands in front of entries that may
  // be idle, so the walk goes on behind it.
  void WalkForTimeOut(const SessionTimeouts& limits);
  // A new empty map and list; holders of the old pair finish on it.
  void Clear();

  // The pair in force, for the operator's dumps. Its map is read under
  // MapLock's read side.
  std::shared_ptr<Store> Current() const;
  std::shared_mutex& MapLock() const { return mu_; }
  // Keys in the map, child keys included.
  size_t Size() const;
  // Entries (sessions) in the cache.
  size_t Sessions() const;

  // At least 1. Set at start from SESSION_CACHE_MAX_ENTRIES; tests set it.
  void SetMaxSessions(size_t n) { max_sessions_.store(n < 1 ? 1 : n, std::memory_order_relaxed); }
  size_t MaxSessions() const { return max_sessions_.load(std::memory_order_relaxed); }

 private:
  // Takes the keys that still lead to the entry of `h` out of the map; true
  // when the entry was still counted in the cache (the caller then takes it
  // out of the timed list). Under the map lock.
  bool EraseKeys(Store& store, const SessionList::Handle& h);
  // Takes out the entry least recently used, but not `keep`.
  void EvictOldest(const std::shared_ptr<Store>& store, const SessionList::Handle& keep);

  Clock now_;
  std::atomic<size_t> max_sessions_;
  // The session map lock: guards `current_` and the map of every pair.
  mutable std::shared_mutex mu_;
  std::shared_ptr<Store> current_;
};

// The process's cache.
SessionCache& Sessions();

// The memory-stress switch, off at start: while on, the walk uses the
// aggressive idle limit.
bool MemoryStress();
void SetMemoryStress(bool on);

// The session module's slots and calls, over the process's cache.
bool sessionInit();
SessionPtr sessionLookupCache(std::string_view key, bool noTouch);
// Takes the user id and role from the record, the ControlParam and
// SmartEngine policy versions of the record's application, and the
// session-cache time-out of the configuration in force.
SessionPtr sessionCreateCache(const NormalizedMsgInfo& rec, std::string_view key,
                              const SessionPerAppConfigType* policy);
SessionPtr sessionDuplicateCache(const NormalizedMsgInfo& rec, std::string_view parent, std::string_view child);
// Every tick: walks once 60 seconds of ticks have gone by.
void sessionTimer();
void sessionDebugDump();

}  // namespace dorrik
