// An immutable value that one task replaces whole while others read it.
//
// Readers take a reference-counted snapshot and keep it for as long as they
// need a consistent view (one record, one request); a writer builds the new
// value apart and publishes it with one store. The short lock only guards
// the pointer copy: no reader ever waits for a writer's build, and the old
// value is released outside the lock. (A lock rather than
// std::atomic<std::shared_ptr>, whose lock bit the thread sanitizer cannot
// see.)
//
// Readers take a shared lock on their own thread's shard: every worker
// reads the global record several times per record, and one plain mutex
// made those reads queue behind each other (a futex sleep and wake-up per
// collision). A store takes every shard, which is fine at policy-update
// rates.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/sync/sharded_shared_mutex.h"

namespace dorrik {

template <class T>
class Published {
 public:
  explicit Published(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}

  std::shared_ptr<const T> load() const {
    std::shared_lock g(mu_);
    return value_;
  }

  void store(std::shared_ptr<const T> next) {
    {
      std::lock_guard g(mu_);
      value_.swap(next);
    }
    // `next` now holds the previous value; it is released here, unlocked.
  }

 private:
  mutable ShardedSharedMutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace dorrik
