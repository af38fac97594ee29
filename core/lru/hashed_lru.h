// The timed bucket list: long-lived objects that expire, kept in 16 buckets
// by the minutes left until each object's expected closure (two minutes a
// bucket, 30 minutes or more in bucket 15), and inside a bucket from the
// least to the most recently used. An expiry walk visits the objects that
// are due first and can stop at the first one still alive.
//
// The list knows nothing of its objects: four callbacks given at creation
// tell it an object's expected closure time, write an object for the dump,
// and store and read the object's bucket reference (the number of the
// bucket it is filed in). The bucket reference is read without the list's
// lock while a walk may be setting it, so the object must keep it where
// such a read is safe (an atomic).
//
//   auto sessions = MappedLRUCreate<std::shared_ptr<Session>>(1, dump, closure, get_ref, set_ref);
//   auto handle = sessions->Insert(session);   // kept in the session
//   sessions->TouchEntry(handle);              // on every use
//   sessions->Walk([&](auto& list, const auto& h, bool new_bucket) {
//     return expired(*h) ? WalkResult{true, false} : WalkResult{false, true};
//   }, -1);
//
// Handles are shared: an entry removed while a walk or any other holder
// still has its handle stays valid (its object readable, a touch or a
// removal of it harmless) until the last holder lets go.
//
// Insert, touch, removal and the re-labelling after a walk take the write
// lock; a walk, the dump and the JSON form take the read lock. A walk calls
// its callback under the read lock, so the callback must not insert, touch
// or remove on the same list: it answers "remove" and the walk removes the
// entries after letting go of the lock. The walk context is whatever the
// callback captures.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/log/text.h"
#include "core/stats/stats_records.h"

namespace dorrik::lru {

using TimePoint = std::chrono::system_clock::time_point;
// The bucket an object is filed in, 0 to 15; -1 before it is filed.
using ListHashInfoType = int32_t;
inline constexpr int kBuckets = 16;

// The bucket of an expected closure time: whole two-minute steps until `t`,
// 0 when `t` has passed, at most 15.
int GetHashedKey(TimePoint t, TimePoint now);
inline int GetHashedKey(TimePoint t) { return GetHashedKey(t, std::chrono::system_clock::now()); }

// One line on standard output, written whole.
void StdoutLine(std::string_view line);
// "0x..." of an address, as handles and lists are shown.
std::string PointerText(const void* p);

struct HashMappedLRUStats {
  std::atomic<uint64_t> Added{0};
  std::atomic<uint64_t> Removed{0};
  std::atomic<uint64_t> IndexMoved{0};  // buckets re-labelled
  std::atomic<uint64_t> ObjectsMoved{0};
  std::atomic<uint64_t> ListsMoved{0};  // whole lists exchanged between buckets
  std::atomic<uint64_t> Touched{0};
  std::atomic<uint64_t> TouchFailed{0};
  std::atomic<uint64_t> Walked{0};
};
// {"Added", "Removed", "Moved", "ObjectsMoved", "ListsMoved", "Touched",
// "TouchFailed", "Walked"}, zero values left out.
boost::json::object StatsJson(const HashMappedLRUStats& s);

// What a walk callback answers for one entry: remove it or not, then go on,
// end the whole walk (`stop`), or end only the walk of this entry's bucket
// and go on with the next one (`next_bucket`).
struct WalkResult {
  bool remove = false;
  bool stop = false;
  bool next_bucket = false;
};

// Where a walk starts.
using WalkPos = int32_t;
inline constexpr WalkPos kWalkFromFirst = -1;  // bucket 0 upwards
inline constexpr WalkPos kWalkFromLast = -2;   // bucket 15 downwards
inline constexpr WalkPos kWalkContinue = -3;   // at BucketIndex upwards

template <class Object>
class HashMappedLRUType {
 public:
  class Entry;
  using Handle = std::shared_ptr<Entry>;

  using ObjectDumpType = std::function<void(const Object&)>;
  using GetExpectedClosureTimeType = std::function<TimePoint(const Object&)>;
  using GetListHashInfoType = std::function<ListHashInfoType(const Object&)>;
  using SetListHashInfoType = std::function<void(Object&, ListHashInfoType)>;
  using WalkCallBackType = std::function<WalkResult(HashMappedLRUType&, const Handle&, bool new_bucket)>;

  struct ListType;

  // One entry: the handle that Insert gives and the other calls take.
  class Entry {
   public:
    explicit Entry(Object v) : value(std::move(v)) {}
    const Object& Value() const { return value; }

   private:
    friend class HashMappedLRUType;
    Object value;
    // The list it is linked in, or null; guarded by the list's lock.
    ListType* owner = nullptr;
    typename std::list<Handle>::iterator pos;
  };

  struct ListType {
    explicit ListType(const HashMappedLRUType* l) : lru(l) {}
    const HashMappedLRUType* lru;
    std::list<Handle> entries;
  };

  struct HashArrayElementType {
    std::unique_ptr<ListType> List;  // none until the first object arrives
    uint64_t Index = 0;
  };

  HashMappedLRUType(ObjectDumpType dump, GetExpectedClosureTimeType closure, GetListHashInfoType get_ref,
                    SetListHashInfoType set_ref)
      : ObjectDump(std::move(dump)),
        GetExpectedClosureTime(std::move(closure)),
        GetListHashInfo(std::move(get_ref)),
        SetListHashInfo(std::move(set_ref)) {}
  HashMappedLRUType(const HashMappedLRUType&) = delete;
  HashMappedLRUType& operator=(const HashMappedLRUType&) = delete;

  // Files the object at the back of the bucket of its expected closure time.
  Handle Insert(Object object) {
    auto entry = std::make_shared<Entry>(std::move(object));
    int b = GetHashedKey(GetExpectedClosureTime(entry->value));
    SetListHashInfo(entry->value, b);
    {
      std::unique_lock lock(lock_);
      ListType& list = ListOf(b);
      entry->pos = list.entries.insert(list.entries.end(), entry);
      entry->owner = &list;
    }
    Stats.Added.fetch_add(1, std::memory_order_relaxed);
    return entry;
  }

  // Moves the entry to the back of its bucket.
  void TouchEntry(const Handle& h) {
    if (!h) return;
    ListHashInfoType b = GetListHashInfo(h->value);
    bool has_list;
    {
      std::unique_lock lock(lock_);
      ListType* list = Valid(b) ? HashArray[b].List.get() : nullptr;
      has_list = list != nullptr;
      if (!list) {
        StdoutLine(text::Print("ArrayTouchEntry: seriously wrong with this entry: ", Address(h)));
      } else if (h->owner == list && std::next(h->pos) != list->entries.end()) {
        list->entries.splice(list->entries.end(), list->entries, h->pos);
      }
    }
    (has_list ? Stats.Touched : Stats.TouchFailed).fetch_add(1, std::memory_order_relaxed);
  }

  // Counts a touch that leaves the entry where it is (its owner found it
  // near enough to the back).
  void CountTouch() { Stats.Touched.fetch_add(1, std::memory_order_relaxed); }

  // Unlinks the entry and gives its object; nothing when the object's
  // bucket has no list.
  std::optional<Object> Remove(const Handle& h) {
    if (!h || MapType != 1) return std::nullopt;
    ListHashInfoType b = GetListHashInfo(h->value);
    std::optional<Object> out;
    {
      std::unique_lock lock(lock_);
      ListType* list = Valid(b) ? HashArray[b].List.get() : nullptr;
      if (!list) {
        StdoutLine(text::Print("HashMappedLRUType: Remove failed for obj1: ", Address(h), " obj: ",
                               ObjectText(h->value)));
        Inc(SessionGlobalStats.HashListNull);
      } else {
        // Linked in this list's own bucket, or in another bucket of this
        // list when a re-labelling moved it after its reference was read.
        if (h->owner && h->owner->lru == this) Unlink(*h);
        out = h->value;
      }
    }
    Stats.Removed.fetch_add(1, std::memory_order_relaxed);
    return out;
  }

  const Object& GetValue(const Handle& h) const { return h->value; }

  // One walk from `pos` (kWalkFromFirst, kWalkFromLast or kWalkContinue)
  // over up to 16 buckets, then the removals the callback asked for, then
  // the re-labelling of the buckets when bucket 0 is empty.
  void Walk(const WalkCallBackType& callback, WalkPos pos) {
    if (MapType != 1) return;
    int b = 0, step = 1;
    if (pos == kWalkContinue) {
      b = static_cast<int>(BucketIndex.load(std::memory_order_relaxed) % kBuckets);
    } else if (pos == kWalkFromLast) {
      b = kBuckets - 1;
      step = kBuckets - 1;  // one down, modulo 16
    }
    BucketIndex.store(b, std::memory_order_relaxed);

    std::vector<Handle> kept;
    {
      std::shared_lock lock(lock_);
      bool earlier_list = false;
      bool stop = false;
      for (int visited = 0; visited < kBuckets && !stop; ++visited, b = (b + step) % kBuckets) {
        BucketIndex.store(b, std::memory_order_relaxed);
        ListType* list = HashArray[b].List.get();
        if (!list) continue;
        bool first = true;
        for (const Handle& h : list->entries) {
          WalkResult r = callback(*this, h, first && earlier_list);
          first = false;
          if (r.remove) {
            ListHashInfoType ref = GetListHashInfo(h->value);
            if (ref != b) StdoutLine(text::Line("HashMappedLRUType::WalkArray: Incorrect index", b, ref));
            kept.push_back(h);
          }
          if (r.stop) {
            stop = true;
            break;
          }
          if (r.next_bucket) break;
        }
        earlier_list = true;
      }
    }
    Stats.Walked.fetch_add(1, std::memory_order_relaxed);
    for (const Handle& h : kept) Remove(h);
    Relabel();
  }

  // The next continuing walk starts at bucket 0.
  void ResetWalkContext() { BucketIndex.store(0, std::memory_order_relaxed); }

  // Every bucket that has a list and its objects, on standard output.
  void Dump() const {
    if (MapType != 1) return;
    std::shared_lock lock(lock_);
    StdoutLine("Dump Array: ");
    for (int b = 0; b < kBuckets; ++b) {
      const ListType* list = HashArray[b].List.get();
      if (!list) continue;
      StdoutLine(text::Print("For Array key: ", b, " list len: ", list->entries.size(), " HashInfo: {",
                             PointerText(list), " ", HashArray[b].Index, "}"));
      if (ObjectDump)
        for (const Handle& h : list->entries) ObjectDump(h->value);
    }
  }

  // {"HashArray": [{"List", "Index"} x16], "MapType", "Stats", "BucketIndex"}.
  boost::json::value ToJson() const {
    boost::json::array buckets;
    {
      std::shared_lock lock(lock_);
      for (const auto& e : HashArray) {
        boost::json::object o;
        if (e.List) o["List"] = boost::json::object{}; else o["List"] = nullptr;
        o["Index"] = e.Index;
        buckets.push_back(std::move(o));
      }
    }
    boost::json::object out{{"HashArray", std::move(buckets)}, {"MapType", MapType}, {"Stats", StatsJson(Stats)}};
    if (uint64_t bi = BucketIndex.load(std::memory_order_relaxed)) out["BucketIndex"] = bi;
    return out;
  }

  // The front (least recently moved) entry of every bucket that has one,
  // bucket 0 first: where a cache over its cap looks for its oldest entry.
  std::vector<Handle> BucketFronts() const {
    std::shared_lock lock(lock_);
    std::vector<Handle> out;
    for (const auto& e : HashArray)
      if (e.List && !e.List->entries.empty()) out.push_back(e.List->entries.front());
    return out;
  }

  // Entries per bucket, for tests and diagnostics.
  std::array<size_t, kBuckets> BucketSizes() const {
    std::shared_lock lock(lock_);
    std::array<size_t, kBuckets> n{};
    for (int b = 0; b < kBuckets; ++b) n[b] = HashArray[b].List ? HashArray[b].List->entries.size() : 0;
    return n;
  }
  // The objects of one bucket from front to back.
  std::vector<Object> BucketObjects(int b) const {
    std::shared_lock lock(lock_);
    std::vector<Object> out;
    if (Valid(b) && HashArray[b].List)
      for (const Handle& h : HashArray[b].List->entries) out.push_back(h->value);
    return out;
  }

  std::array<HashArrayElementType, kBuckets> HashArray;
  const uint32_t MapType = 1;
  const ObjectDumpType ObjectDump;
  const GetExpectedClosureTimeType GetExpectedClosureTime;
  const GetListHashInfoType GetListHashInfo;
  const SetListHashInfoType SetListHashInfo;
  HashMappedLRUStats Stats;
  std::atomic<uint64_t> BucketIndex{0};

 private:
  static bool Valid(ListHashInfoType b) { return b >= 0 && b < kBuckets; }
  static std::string Address(const Handle& h) { return PointerText(h.get()); }

  static std::string ObjectText(const Object& o) {
    std::string s;
    if constexpr (requires { text::AppendText(s, o, false); }) {
      text::AppendText(s, o, false);
    } else {
      s = PointerText(&o);
    }
    return s;
  }

  // Under the write lock.
  ListType& ListOf(int b) {
    auto& e = HashArray[b];
    if (!e.List) {
      e.List = std::make_unique<ListType>(this);
      e.Index = static_cast<uint64_t>(b);
    }
    return *e.List;
  }

  // Under the write lock.
  static void Unlink(Entry& e) {
    e.owner->entries.erase(e.pos);
    e.owner = nullptr;
  }

  // When bucket 0 is empty, moves every bucket whose front object now
  // belongs elsewhere, whole, to that bucket.
  void Relabel() {
    std::unique_lock lock(lock_);
    if (HashArray[0].List && !HashArray[0].List->entries.empty()) return;
    for (int k = 1; k < kBuckets; ++k) {
      auto& src = HashArray[k];
      if (!src.List || src.List->entries.empty()) continue;
      Entry& front = *src.List->entries.front();
      int d = GetHashedKey(GetExpectedClosureTime(front.value));
      if (d == GetListHashInfo(front.value) || d == k) continue;
      StdoutLine(text::Line("WalkArray: moving index:", k, "to index:", d));
      ListType& dst = ListOf(d);
      Stats.ObjectsMoved.fetch_add(src.List->entries.size(), std::memory_order_relaxed);
      for (const Handle& h : src.List->entries) SetListHashInfo(h->value, d);
      if (!dst.entries.empty()) {
        for (const Handle& h : src.List->entries) h->owner = &dst;
        dst.entries.splice(dst.entries.end(), src.List->entries);
      } else {
        std::swap(src.List, HashArray[d].List);
        Stats.ListsMoved.fetch_add(1, std::memory_order_relaxed);
      }
      Stats.IndexMoved.fetch_add(1, std::memory_order_relaxed);
    }
  }

  mutable std::shared_mutex lock_;
};

// A new empty list of kind 1. Kind 2 is no longer supported: the refusal
// goes to standard output and there is no list. Any other kind gives kind 1.
template <class Object>
std::unique_ptr<HashMappedLRUType<Object>> MappedLRUCreate(
    uint32_t kind, typename HashMappedLRUType<Object>::ObjectDumpType dump,
    typename HashMappedLRUType<Object>::GetExpectedClosureTimeType closure,
    typename HashMappedLRUType<Object>::GetListHashInfoType get_ref,
    typename HashMappedLRUType<Object>::SetListHashInfoType set_ref) {
  if (kind == 2) {
    StdoutLine("=========HashMappedLRUCreate: SUPPORT REMOVED===========");
    return nullptr;
  }
  return std::make_unique<HashMappedLRUType<Object>>(std::move(dump), std::move(closure), std::move(get_ref),
                                                     std::move(set_ref));
}

}  // namespace dorrik::lru
