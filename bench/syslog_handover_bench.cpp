// The hand-over of received datagrams from the syslog reader to its worker
// threads: each read's datagrams offered one at a time (Offer) against the
// whole read at once (OfferAll), the worker doing nothing with them. The
// figure is the whole process's CPU time per datagram (reader and worker
// alike), so pin it to the cores the daemon would have:
//
//   ninja -C <build> syslog_handover_bench
//   taskset -c 15 <build>/bench/syslog_handover_bench      # one core
//   taskset -c 14,15 <build>/bench/syslog_handover_bench   # two
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "intake/syslog/cef_udp_listener.h"

namespace dorrik::syslog {
namespace {

double ProcessCpuNanos() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

std::atomic<uint64_t> g_handled{0};

// One pool for each way of offering: its threads run for the process's life.
SyslogWorkerPool& Pool(int way) {
  static std::shared_ptr<SyslogWorkerPool> pools[2];
  auto& p = pools[way];
  if (!p) {
    log::SetLevel(log::Level::Error);
    p = std::make_shared<SyslogWorkerPool>(100, 1 << 20, "", 1,
                                           [](std::string_view, const std::string&, std::string_view) {
                                             g_handled.fetch_add(1, std::memory_order_relaxed);
                                           });
    p->Start();
  }
  return *p;
}

// state.range(0): 0 offers one at a time, 1 the whole read; range(1): the
// datagrams a read brings.
void BM_HandOver(benchmark::State& state) {
  const int way = static_cast<int>(state.range(0));
  const size_t per_read = static_cast<size_t>(state.range(1));
  SyslogWorkerPool& pool = Pool(way);
  const std::string datagram(500, 'x');
  boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address("10.0.0.9"), 514);
  std::vector<cefWorkItem> read;
  read.reserve(per_read);
  uint64_t offered = 0, queued = 0;
  const uint64_t handled0 = g_handled.load();
  const double cpu0 = ProcessCpuNanos();
  for (auto _ : state) {
    for (size_t i = 0; i < per_read; ++i) read.push_back({datagram, from});
    if (way == 0) {
      for (auto& item : read) queued += pool.Offer(std::move(item)) ? 1 : 0;
      read.clear();
    } else {
      queued += pool.OfferAll(read);
    }
    offered += per_read;
  }
  // Every queued datagram handled before the time is read.
  while (g_handled.load() - handled0 < queued) std::this_thread::yield();
  const double cpu = ProcessCpuNanos() - cpu0;
  state.counters["cpu_ns_a_datagram"] = cpu / static_cast<double>(offered);
  state.counters["dropped"] = static_cast<double>(offered - queued);
  state.SetItemsProcessed(static_cast<int64_t>(offered));
}

BENCHMARK(BM_HandOver)->ArgNames({"all_at_once", "per_read"})->ArgsProduct({{0, 1}, {1, 12, 32}})->UseRealTime();

}  // namespace
}  // namespace dorrik::syslog
