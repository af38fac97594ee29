// The session cache: look-up with touch on 1 and 8 threads, creation (into
// room and past the cap, where each new session takes out the least
// recently used one), a session's re-derived key registered again and
// again, and one million distinct sessions with the memory they hold
// (malloc's figures) and one inactivity walk that finds them all idle.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/config/key_hash.h"
#include "identity/session/session_cache.h"

namespace dorrik {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Keys(size_t n, const char* prefix) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.push_back(SessionKeyHashSha256(prefix + std::to_string(i)));
  return keys;
}

size_t InUse() { return mallinfo2().uordblks; }

constexpr size_t kLiveSessions = 100000;

// Look-ups of live sessions, each touching its entry. Every thread walks
// the keys from its own offset, so threads hit different entries. With the
// real clock a session comes round again well within a second, so its
// touches are counted and leave it in place, as a busy session's records
// do; the Moving variant's clock runs a second per reading, so every touch
// moves its entry to the back of its bucket.
std::atomic<SessionTime::rep> g_fast_clock{std::chrono::system_clock::now().time_since_epoch().count()};
SessionTime FastClock() {
  return SessionTime(SessionTime::duration(
      g_fast_clock.fetch_add(std::chrono::duration_cast<SessionTime::duration>(1s).count(), std::memory_order_relaxed)));
}

template <bool kMoving>
void BM_LookupTouch(benchmark::State& state) {
  static SessionCache* cache = nullptr;
  static std::vector<std::string>* keys = nullptr;
  if (state.thread_index() == 0) {
    cache = kMoving ? new SessionCache(FastClock) : new SessionCache();
    keys = new std::vector<std::string>(Keys(kLiveSessions, "live-"));
    for (const auto& k : *keys) cache->Create(k, NewSessionFacts{});
  }
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    SessionPtr s = cache->Lookup((*keys)[i % kLiveSessions], false);
    benchmark::DoNotOptimize(s);
    i += 13;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete cache;
    delete keys;
  }
}
BENCHMARK(BM_LookupTouch<false>)->Name("BM_LookupTouch")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LookupTouch<true>)->Name("BM_LookupTouchMoving")->Threads(1)->Threads(8)->UseRealTime();

// Creation of new sessions into a cache that already holds many. The
// cache was filled and cleared once before, as a running daemon's sessions
// come and go: the figure is creation into memory the allocator already
// has, not the first touch of fresh pages.
void BM_Create(benchmark::State& state) {
  static const auto keys = Keys(1000000, "new-");
  SessionCache cache;
  cache.SetMaxSessions(keys.size());
  for (const auto& k : keys) cache.Create(k, NewSessionFacts{});
  cache.Clear();
  size_t i = 0;
  for (auto _ : state) {
    if (i == keys.size()) {
      state.PauseTiming();
      cache.Clear();
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(cache.Create(keys[i++], NewSessionFacts{}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Create);

// Creation into a cache at its cap: every new session first takes out the
// one used least recently, keys and all.
void BM_CreatePastTheCap(benchmark::State& state) {
  constexpr size_t kCap = 100000;
  static const auto keys = Keys(1000000, "flood-");
  SessionCache cache;
  cache.SetMaxSessions(kCap);
  for (size_t i = 0; i < kCap; ++i) cache.Create(keys[i], NewSessionFacts{});
  size_t i = kCap;
  for (auto _ : state) {
    if (i == keys.size()) {
      state.PauseTiming();
      cache.Clear();
      for (i = 0; i < kCap; ++i) cache.Create(keys[i], NewSessionFacts{});
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(cache.Create(keys[i++], NewSessionFacts{}));
  }
  state.SetItemsProcessed(state.iterations());
  if (cache.Sessions() > kCap) state.SkipWithError("the cache grew past its cap");
}
BENCHMARK(BM_CreatePastTheCap);

// A live session whose key is re-derived on records: each registration of
// a child key, of the `range` keys the session has been given, under the
// session map's write lock.
void BM_ReDerivedChildKey(benchmark::State& state) {
  const auto children = Keys(static_cast<size_t>(state.range(0)), "child-");
  SessionCache cache;
  const std::string parent = SessionKeyHashSha256("parent");
  cache.Create(parent, NewSessionFacts{});
  for (const auto& c : children) cache.Duplicate(parent, c);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.Duplicate(parent, children[i]));
    if (++i == children.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["keys_in_map"] = static_cast<double>(cache.Size());
}
BENCHMARK(BM_ReDerivedChildKey)->Arg(64)->Arg(2000);

// One million distinct sessions: the bytes in use per session, then one
// walk that finds them all idle, and the memory in use after it against
// the figure before the sessions were made.
void BM_MillionSessionsAndIdleWalk(benchmark::State& state) {
  constexpr size_t kSessions = 1000000;
  const auto keys = Keys(kSessions, "million-");
  std::atomic<SessionTime::rep> now{std::chrono::system_clock::now().time_since_epoch().count()};
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const size_t before = InUse();
    {
      SessionCache cache([&] { return SessionTime(SessionTime::duration(now.load())); });
      cache.SetMaxSessions(kSessions);
      for (const auto& k : keys) cache.Create(k, NewSessionFacts{});
      const size_t filled = InUse();
      state.counters["bytes_per_session"] = static_cast<double>(filled - before) / kSessions;
      now += std::chrono::duration_cast<SessionTime::duration>(2h).count();
      state.ResumeTiming();
      cache.WalkForTimeOut({3600, 120, false});
      state.PauseTiming();
      if (cache.Size() != 0) state.SkipWithError("sessions left after the walk");
      const size_t after = InUse();
      state.counters["after_walk_vs_before_pct"] =
          100.0 * (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(filled - before);
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MillionSessionsAndIdleWalk)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dorrik
