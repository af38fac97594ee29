// The learned locations of identity values.
//
// An application may configure several locations for one identity item
// (header, query parameter, body path, token claim), and trying each costs
// a header lookup, a JSON path query or a token parse. A LocationCache
// remembers, per application and API id, the locations that actually
// yielded a value, so later records of the same API try those first. It is
// learned and bounded and never expires on its own: an application's
// entries leave only when its session policy is updated (ClearApp).
//
// Four caches exist, shown by the command service under their names:
// "auth_session_key" and "session_key" (the session module's session-key
// extraction), "user_id" and "user_role" (the user identity lookup).
//
// Thread-safe: each cache has its own readers-writer lock, held only inside
// its methods and never together with another lock. A hit (Get) takes the
// read side only; the list it answers is shared and immutable, so it stays
// valid, unlocked, for as long as the caller keeps it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "record/metadata_types.h"

namespace dorrik {

// API ids a cache keeps; any other (0 is a record whose API has no
// configured id) is never stored nor found.
inline constexpr uint64_t kLocationCacheMinAPIID = 1;
inline constexpr uint64_t kLocationCacheMaxAPIID = 16000000;
// Locations kept per application and API id unless the start-up setting
// AUTH_LOCATION_CACHE_MAX_ENTRIES says otherwise.
inline constexpr size_t kDefaultLocationCacheMaxEntries = 3;

class LocationCache {
 public:
  using List = std::vector<MetaDataType>;
  using ListPtr = std::shared_ptr<const List>;

  explicit LocationCache(size_t max_entries = kDefaultLocationCacheMaxEntries) : max_entries_(max_entries) {}
  LocationCache(const LocationCache&) = delete;
  LocationCache& operator=(const LocationCache&) = delete;

  // The locations learned for the application and API id, in the order
  // learned; null when there are none (an id out of range included).
  ListPtr Get(std::string_view app, uint64_t api_id) const;

  // Learns `loc` for the application and API id. A location with the
  // same Loc and SubLocation as a learned one is a duplicate
  // (SetDuplicateReject; other fields are not compared); a list already at
  // the limit takes nothing (SetCapHit): the first locations learned stay.
  void Set(std::string_view app, uint64_t api_id, const MetaDataType& loc);

  // Forgets every entry of the application.
  void ClearApp(std::string_view app);

  // The number of locations over all applications and ids.
  size_t Size() const;

  // API id to its number of locations, for one application (empty when
  // the application is unknown).
  std::map<uint64_t, size_t> CountPerAPI(std::string_view app) const;

  // The most locations kept per application and id; set at start-up.
  void SetMaxEntries(size_t n) { max_entries_.store(n, std::memory_order_relaxed); }
  size_t MaxEntries() const { return max_entries_.load(std::memory_order_relaxed); }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unordered_map<uint64_t, ListPtr>, std::less<>> apps_;
  std::atomic<size_t> max_entries_;
};

// The four caches, in the order the command service shows them.
inline constexpr std::array<std::string_view, 4> kLocationCacheNames = {"auth_session_key", "session_key", "user_id",
                                                                        "user_role"};

// The cache of that name, or null for any other name.
LocationCache* LocationCacheNamed(std::string_view name);

// Sets the limit of all four caches (AUTH_LOCATION_CACHE_MAX_ENTRIES, read
// once at start).
void SetAuthLocationCacheMaxEntries(size_t n);

}  // namespace dorrik
