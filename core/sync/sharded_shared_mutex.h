#pragma once

// ShardedSharedMutex: a reader-writer lock for data that every record reads
// and almost nothing writes (compiled filter rules, block lists).
//
// A std::shared_mutex keeps one reader count, so readers on different cores
// all write the same cache line and a read-mostly lock stops scaling past a
// few threads: eight workers reading one filter spent more than half their
// time in pthread_rwlock_rdlock/unlock. Here each thread reads through one
// of kShards locks, each on its own cache line; a writer takes all of them
// in index order, so it still excludes every reader and every other writer.
//
// Meets the SharedMutex requirements, so std::shared_lock, std::unique_lock
// and std::lock_guard work unchanged. The shard is fixed per thread, so a
// shared lock must be released by the thread that took it (as a scoped
// std::shared_lock always is). A writer costs kShards lock operations;
// use this only where writes are rare.

#include <array>
#include <cstddef>
#include <mutex>
#include <shared_mutex>

#include "core/sync/thread_shard.h"

namespace dorrik {

class ShardedSharedMutex {
 public:
  static constexpr size_t kShards = kThreadShards;

  ShardedSharedMutex() = default;
  ShardedSharedMutex(const ShardedSharedMutex&) = delete;
  ShardedSharedMutex& operator=(const ShardedSharedMutex&) = delete;

  void lock() {
    for (Shard& s : shards_) s.mu.lock();
  }
  bool try_lock() {
    for (size_t i = 0; i < kShards; ++i) {
      if (!shards_[i].mu.try_lock()) {
        while (i > 0) shards_[--i].mu.unlock();
        return false;
      }
    }
    return true;
  }
  void unlock() {
    for (size_t i = kShards; i > 0; --i) shards_[i - 1].mu.unlock();
  }

  void lock_shared() { shards_[ThreadShard()].mu.lock_shared(); }
  bool try_lock_shared() { return shards_[ThreadShard()].mu.try_lock_shared(); }
  void unlock_shared() { shards_[ThreadShard()].mu.unlock_shared(); }

 private:
  struct alignas(64) Shard {
    std::shared_mutex mu;
  };

  std::array<Shard, kShards> shards_;
};

}  // namespace dorrik
