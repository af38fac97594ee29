#include "core/sync/thread_shard.h"

#include <array>
#include <cstdint>
#include <mutex>

namespace dorrik::thread_shard_detail {
namespace {

// Both trivially destructible, so threads that end while the process
// exits can still give their shard back.
std::mutex g_mu;
std::array<uint32_t, kThreadShards> g_holders{};  // live threads per shard
size_t g_next = 0;                                // where the next search starts

struct Release {
  size_t shard = kThreadShards;  // none
  ~Release() {
    if (shard == kThreadShards) return;
    std::lock_guard g(g_mu);
    --g_holders[shard];
  }
};

}  // namespace

size_t Acquire() {
  size_t best;
  {
    std::lock_guard g(g_mu);
    // Ties go to the first from a start that moves on, so that threads
    // spread over the shards in turn while there are free ones.
    best = g_next % kThreadShards;
    for (size_t i = 1; i < kThreadShards; ++i) {
      const size_t s = (g_next + i) % kThreadShards;
      if (g_holders[s] < g_holders[best]) best = s;
    }
    ++g_holders[best];
    g_next = best + 1;
  }
  thread_local Release release;
  release.shard = best;
  return best;
}

}  // namespace dorrik::thread_shard_detail
