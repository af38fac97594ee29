// Costs on the request path of the exception guard, the latency samples,
// the timed bucket list and the alert hold queue.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/bypass/bypass.h"
#include "core/bypass/latency.h"
#include "core/guard/exception_handler.h"
#include "core/holdqueue/hold_queue.h"
#include "core/log/log.h"
#include "core/lru/hashed_lru.h"

namespace {

using namespace dorrik;
using namespace std::chrono_literals;

std::atomic<uint64_t> g_counter{0};

// A guard whose work ends normally: the cost every request pays.
void BM_GuardNoFault(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) {
    guard::ExceptionHandler("ENVOY", g_counter, [&] { benchmark::DoNotOptimize(++x); });
  }
}
BENCHMARK(BM_GuardNoFault);

// A guard that stops a failure: stack trace, two log lines (discarded), record.
void BM_GuardFault(benchmark::State& state) {
  log::SetOutputForTest([](std::string_view) {});
  for (auto _ : state) {
    guard::ExceptionHandler("ENVOY", g_counter, [] { throw std::runtime_error("bench"); });
  }
  log::SetOutputForTest(nullptr);
}
BENCHMARK(BM_GuardFault);

// AuthzStart + AuthzDone around an empty request, on N threads at once.
void BM_LatencySample(benchmark::State& state) {
  if (state.thread_index() == 0) {
    log::SetOutputForTest([](std::string_view) {});
    bypass::InitBypassPoints(std::nullopt);
    log::SetOutputForTest(nullptr);
  }
  for (auto _ : state) {
    auto [go_on, start] = bypass::AuthzStart();
    benchmark::DoNotOptimize(go_on);
    bypass::AuthzDone(start);
  }
}
BENCHMARK(BM_LatencySample)->Threads(1)->Threads(4);

void BM_Percentiles(benchmark::State& state) {
  bypass::LatencyData ring("Authz");
  for (int i = 0; i < 5000; ++i) ring.UpdateLatencyData((i * 7919) % 100000);
  for (auto _ : state) benchmark::DoNotOptimize(ring.GetPercentiles());
}
BENCHMARK(BM_Percentiles);

struct Session {
  std::atomic<lru::TimePoint::rep> closure;
  std::atomic<lru::ListHashInfoType> ref{-1};
};
using Obj = std::shared_ptr<Session>;

std::unique_ptr<lru::HashMappedLRUType<Obj>> NewList() {
  return lru::MappedLRUCreate<Obj>(
      1, nullptr, [](const Obj& s) { return lru::TimePoint(lru::TimePoint::duration(s->closure.load())); },
      [](const Obj& s) { return s->ref.load(); }, [](Obj& s, lru::ListHashInfoType b) { s->ref = b; });
}

Obj NewSession(std::chrono::system_clock::duration in) {
  auto s = std::make_shared<Session>();
  s->closure = (std::chrono::system_clock::now() + in).time_since_epoch().count();
  return s;
}

// Insert then remove one session in a list of `range(0)` live sessions.
void BM_LruInsertRemove(benchmark::State& state) {
  auto list = NewList();
  std::vector<lru::HashMappedLRUType<Obj>::Handle> keep;
  for (int64_t i = 0; i < state.range(0); ++i) keep.push_back(list->Insert(NewSession(std::chrono::minutes(i % 40))));
  auto s = NewSession(10min);
  for (auto _ : state) {
    auto h = list->Insert(s);
    benchmark::DoNotOptimize(list->Remove(h));
  }
}
BENCHMARK(BM_LruInsertRemove)->Arg(0)->Arg(100000);

void BM_LruTouch(benchmark::State& state) {
  auto list = NewList();
  std::vector<lru::HashMappedLRUType<Obj>::Handle> keep;
  for (int i = 0; i < 100000; ++i) keep.push_back(list->Insert(NewSession(std::chrono::minutes(i % 40))));
  size_t i = 0;
  for (auto _ : state) list->TouchEntry(keep[(i++ * 7919) % keep.size()]);
}
BENCHMARK(BM_LruTouch);

// An expiry walk over 100000 live sessions that stops at the first one alive.
void BM_LruExpiryWalkNothingDue(benchmark::State& state) {
  auto list = NewList();
  std::vector<lru::HashMappedLRUType<Obj>::Handle> keep;
  for (int i = 0; i < 100000; ++i) keep.push_back(list->Insert(NewSession(std::chrono::minutes(1 + i % 40))));
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    list->Walk(
        [&](auto&, const auto& h, bool) {
          bool due = lru::TimePoint(lru::TimePoint::duration(h->Value()->closure.load())) < now;
          return lru::WalkResult{due, !due};
        },
        lru::kWalkFromFirst);
  }
}
BENCHMARK(BM_LruExpiryWalkNothingDue);

struct HeldRecord {
  std::map<uint64_t, std::vector<int>> AlertDebounceCollection{{2600000, {1}}};
};

// Hold and release `range(0)` records in one scan.
void BM_HoldQueueEnqueueRelease(benchmark::State& state) {
  holdqueue::AlertDebounceHandlerType<HeldRecord> registry;
  registry.Register(2600000, [](HeldRecord& r, uint64_t id, const std::vector<int>&) {
    r.AlertDebounceCollection.erase(id);
  });
  size_t released = 0;
  auto t0 = holdqueue::Clock::now();
  holdqueue::HoldQueueType<HeldRecord> q(t0 - 1h);
  int64_t round = 0;
  for (auto _ : state) {
    auto base = t0 + std::chrono::seconds(2 * round++);
    for (int64_t i = 0; i < state.range(0); ++i) q.Enqueue(std::make_unique<HeldRecord>(), 0ms, base);
    q.Traverse(registry, [&](std::unique_ptr<HeldRecord>) { ++released; }, [&] { return base + 1s; });
  }
  state.SetItemsProcessed(static_cast<int64_t>(released));
}
BENCHMARK(BM_HoldQueueEnqueueRelease)->Arg(1000);

}  // namespace
