#pragma once

// The calling thread's shard, for structures that spread per-thread writes
// over kThreadShards cache lines (ShardedSharedMutex, ShardedCounter).
//
// A thread takes a shard the first time it asks: one that the fewest live
// threads hold, and gives it back when it ends. So up to kThreadShards
// live threads never share one, however many threads came and went before
// (a pool that replaces its workers, a benchmark that starts new threads
// for every run): handing shards out round robin instead lets a new
// thread land on the shard of a long-lived one once the count wraps. More
// live threads than shards share some, which stays correct and only costs
// some contention again. The shard is fixed for the life of the thread.

#include <cstddef>

namespace dorrik {

inline constexpr size_t kThreadShards = 16;

namespace thread_shard_detail {
// Picks the calling thread's shard and arranges its release at thread exit.
size_t Acquire();
}  // namespace thread_shard_detail

inline size_t ThreadShard() {
  thread_local const size_t shard = thread_shard_detail::Acquire();
  return shard;
}

}  // namespace dorrik
