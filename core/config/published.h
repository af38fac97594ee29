// An immutable value that one task replaces whole while others read it: a
// policy, a configuration, a compiled rule set.
//
// A writer builds the new value apart and publishes it with one store; the
// value in force is never changed in place, so a reader that took it judges
// a whole record (or answers a whole request) under one version. Two ways
// to read:
//
// - load(): a reference-counted snapshot, for readers that keep it for a
//   while or hand it on (the operator's dumps, a policy update comparing
//   with the value in force).
//
// - read(snapshot) / forThread(): for the per-record path. Every store
//   gives the value a sequence number, unique in the process (across all
//   Published values, so one thread-local Snapshot cannot mistake one
//   instance's value for another's, even one built at the same address);
//   a reader keeps its own Snapshot per thread and takes the lock only when
//   the number moved. The common path is one atomic load and no write to a
//   shared line: taking a reference per record would make every worker
//   write the value's shared count. A thread keeps at most one outdated
//   value per Snapshot alive, until its next read through that Snapshot.
//
// The short lock only guards the pointer copy: no reader ever waits for a
// writer's build, and an old value is released outside it. (A lock rather
// than std::atomic<std::shared_ptr>, whose lock bit the thread sanitizer
// cannot see.) Readers take a shared lock on their own thread's shard:
// every worker reads the global record several times per record, and one
// plain mutex made those reads queue behind each other (a futex sleep and
// wake-up per collision). A store takes every shard, which is fine at
// policy-update rates.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/sync/sharded_shared_mutex.h"

namespace dorrik {

namespace published_detail {
// The last sequence number handed out; 0 is never one, so an empty
// Snapshot always reloads.
inline std::atomic<uint64_t> last_seq{0};
inline uint64_t NextSeq() { return last_seq.fetch_add(1, std::memory_order_relaxed) + 1; }
}  // namespace published_detail

template <class T>
class Published {
 public:
  // One thread's copy of the value and its number; default-constructed
  // empty. Keep it thread_local (or otherwise owned by one thread).
  struct Snapshot {
    uint64_t seq = 0;
    std::shared_ptr<const T> value;
  };

  explicit Published(std::shared_ptr<const T> initial)
      : value_(std::move(initial)), seq_(published_detail::NextSeq()) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  std::shared_ptr<const T> load() const {
    std::shared_lock g(mu_);
    return value_;
  }

  void store(std::shared_ptr<const T> next) {
    {
      std::lock_guard g(mu_);
      value_.swap(next);
      seq_.store(published_detail::NextSeq(), std::memory_order_release);
    }
    // `next` now holds the previous value; it is released here, unlocked.
  }

  // The value in force as `s` holds it, refreshed first when a newer one
  // was published (or `s` holds another Published's value). The reference
  // stays valid until the next read through `s`.
  const std::shared_ptr<const T>& read(Snapshot& s) const {
    if (s.seq != seq_.load(std::memory_order_acquire)) {
      std::shared_ptr<const T> old;
      {
        std::shared_lock g(mu_);
        old = std::exchange(s.value, value_);
        s.seq = seq_.load(std::memory_order_relaxed);
      }
    }
    return s.value;
  }

  // read() through the calling thread's one Snapshot for this T: valid
  // until the thread's next forThread() on a Published<T>. Meant for a T
  // that one Published holds; a thread alternating between several
  // instances of one T stays correct but reloads at every switch, so give
  // those a Snapshot each.
  const std::shared_ptr<const T>& forThread() const {
    thread_local Snapshot s;
    return read(s);
  }

 private:
  mutable ShardedSharedMutex mu_;
  std::shared_ptr<const T> value_;
  // The number of `value_`; written only under the exclusive lock.
  std::atomic<uint64_t> seq_;
};

}  // namespace dorrik
