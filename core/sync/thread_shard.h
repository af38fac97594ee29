#pragma once

// The calling thread's shard, for structures that spread per-thread writes
// over kThreadShards cache lines (ShardedSharedMutex, ShardedCounter).
//
// Threads take shards round robin in the order they first ask, so up to
// kThreadShards threads never share one; more threads share shards, which
// stays correct and only costs some contention again. The shard is fixed
// for the life of the thread.

#include <atomic>
#include <cstddef>

namespace dorrik {

inline constexpr size_t kThreadShards = 16;

inline size_t ThreadShard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kThreadShards;
  return shard;
}

}  // namespace dorrik
