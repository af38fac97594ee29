#include "core/http/io.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <openssl/ssl.h>

#include "core/http/check_pool.h"
#include "core/log/log.h"
#include "core/sync/thread_name.h"
#include "core/startup/processors.h"

namespace dorrik::http {

namespace {

// The processors the process may run on (its affinity mask, capped by the
// container's quota), not the machine's: a daemon pinned to one core must
// not start pools sized for all of them.
unsigned Processors() { return static_cast<unsigned>(std::max(1, MaxProcs())); }

// OpenSSL keeps per-thread state that it frees when a thread ends, unless
// its own exit handler already ran. Initialising it before the runtime makes
// that handler run after the runtime's threads are joined.
void InitOpenSsl() { OPENSSL_init_ssl(0, nullptr); }

// One io_context per I/O thread: a connection lives on one of them for its
// whole life, so its handlers never contend with other threads' locks.
struct IoRuntime {
  explicit IoRuntime(IoConfig c)
      : workers((InitOpenSsl(), c.worker_threads)),
        check_workers(std::make_unique<detail::CheckPool>(c.check_threads)) {
    for (unsigned i = 0; i < c.io_threads; ++i) {
      contexts.push_back(std::make_unique<boost::asio::io_context>(1));
      // Asio makes a context's reactor (an epoll, an eventfd and a timerfd)
      // on its first timer or socket. Made here, at start, so that a
      // process out of descriptors later cannot fail a first accept onto
      // this context with an exception instead of an error.
      boost::asio::steady_timer warm(*contexts.back());
      guards.emplace_back(contexts.back()->get_executor());
    }
    for (unsigned i = 0; i < c.io_threads; ++i) {
      boost::asio::io_context* io = contexts[i].get();
      threads.emplace_back([io, i] {
        SetThreadName("dk-io", static_cast<long>(i));
        for (;;) {
          try {
            io->run();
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
    guards.clear();
    for (auto& io : contexts) io->stop();
    for (auto& t : threads) t.join();
    workers.stop();
    check_workers.reset();
    workers.join();
  }
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  boost::asio::thread_pool workers;
  std::unique_ptr<detail::CheckPool> check_workers;
  std::vector<std::thread> threads;
  std::atomic<size_t> next{0};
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
    if (c.check_threads == 0) c.check_threads = std::max(8u, 4 * Processors());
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

boost::asio::io_context& IoContext() { return *Runtime().contexts[0]; }

namespace detail {
boost::asio::io_context& NextIoContext() {
  IoRuntime& r = Runtime();
  return *r.contexts[r.next.fetch_add(1, std::memory_order_relaxed) % r.contexts.size()];
}
}  // namespace detail

namespace {
// What a worker runs: `fn`, with the exceptions it lets escape logged.
auto Guarded(std::function<void()> fn) {
  return [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      LError(nullptr, "HTTP: worker caught exception: ", e.what());
    } catch (...) {
      LError(nullptr, "HTTP: worker caught unknown exception");
    }
  };
}
}  // namespace

void PostToWorker(std::function<void()> fn) {
  boost::asio::post(Runtime().workers, [fn = Guarded(std::move(fn))] {
    // The pool's threads are Asio's own: each names itself on its first task.
    thread_local bool named = false;
    if (!named) {
      named = true;
      SetThreadName("dk-work");
    }
    fn();
  });
}

// The check pool's threads are named "dk-check-N" by the pool itself.
void PostToCheckWorker(std::function<void()> fn) { Runtime().check_workers->Post(Guarded(std::move(fn))); }

}  // namespace dorrik::http
