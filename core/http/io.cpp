#include "core/http/io.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/log/log.h"

namespace dorrik::http {

namespace {

unsigned Processors() { return std::max(1u, std::thread::hardware_concurrency()); }

struct IoRuntime {
  explicit IoRuntime(IoConfig c)
      : io(static_cast<int>(c.io_threads)),
        guard(io.get_executor()),
        workers(c.worker_threads) {
    for (unsigned i = 0; i < c.io_threads; ++i) {
      threads.emplace_back([this] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (const std::exception& e) {
            // A handler must not end the I/O thread.
            LError(nullptr, "HTTP: I/O thread caught exception: ", e.what());
          }
        }
      });
    }
  }
  ~IoRuntime() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    workers.stop();
    workers.join();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  boost::asio::thread_pool workers;
  std::vector<std::thread> threads;
};

std::mutex g_config_mu;
IoConfig g_config;
std::atomic<bool> g_started{false};

IoRuntime& Runtime() {
  static IoRuntime runtime([] {
    std::lock_guard lock(g_config_mu);
    IoConfig c = g_config;
    if (c.io_threads == 0) c.io_threads = std::max(2u, Processors());
    if (c.worker_threads == 0) c.worker_threads = std::max(8u, 4 * Processors());
    g_started.store(true);
    return c;
  }());
  return runtime;
}

}  // namespace

bool ConfigureIo(IoConfig config) {
  std::lock_guard lock(g_config_mu);
  if (g_started.load()) return false;
  g_config = config;
  return true;
}

boost::asio::io_context& IoContext() { return Runtime().io; }

void PostToWorker(std::function<void()> fn) {
  boost::asio::post(Runtime().workers, [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      LError(nullptr, "HTTP: worker caught exception: ", e.what());
    } catch (...) {
      LError(nullptr, "HTTP: worker caught unknown exception");
    }
  });
}

}  // namespace dorrik::http
